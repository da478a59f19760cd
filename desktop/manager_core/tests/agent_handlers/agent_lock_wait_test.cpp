// The Agent methods while another manager holds the operation lock: each answers with its
// own busy result before the request's deadline, and a session that started on the isolated
// stand-in goes back to the normal service once the lock is free. Requests are served with
// a short deadline, so the waits here are well under a second each.

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/test_support/file_test_support.hpp>

#include "../harness_support.hpp"
#include "../test_support.hpp"
#include "serve.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using contract::testing::HeldFileLock;

constexpr auto kShortDeadline = std::chrono::milliseconds(800);

agent_engine::AgentServiceOptions service_options(const fs::path& root) {
  agent_engine::AgentServiceOptions options;
  options.state_dir = root / "data" / "agent-transactions";
  options.environment.home = root / "home";
  options.environment.get_env = [](std::string_view) { return std::string(); };
  return options;
}

Json serve(ManagerSession& session, const std::string& method, const Json& params) {
  boost::asio::io_context runtime(1);
  ServeOptions options;
  options.deadline_for = [](contract::Method) { return std::chrono::steady_clock::duration(kShortDeadline); };
  const std::string line = contract::to_compact(Json{{"id", "w"}, {"method", method}, {"params", params}});
  return Json::parse(run_management_request(runtime, session, line, options));
}

const Json& model_config() {
  static const Json config =
      Json::parse(R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"inherit_primary":true},)"
                  R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})");
  return config;
}

TEST(AgentLockWait, BusyLockAnswersEachMethodsOwnResultBeforeTheDeadline) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "home");
  auto opened = agent_engine::open_agent_service(service_options(dir.path()));
  ASSERT_TRUE(opened.has_value());
  ManagerSession session;
  session.agent_service = std::make_shared<AgentServiceHolder>(*opened, false);
  // A record of an earlier write, so that the cleanup preview goes on to the lock (its
  // content is read only under the lock).
  contract::testing::put_file(dir.path() / "data" / "agent-transactions" / "last-applied-model-config.json", "{}");
  HeldFileLock lock(dir.path() / "data" / "agent-transactions" / "agent-operation.lock");
  ASSERT_TRUE(lock.held());

  const Json config_params{
      {"agents", Json::array({"claude"})}, {"catalog_token", "t"}, {"model_config", model_config()}};
  struct Case {
    std::string method;
    Json params;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"agent.detect", Json::object(), "CONFIG_INVALID", "Agent detection failed"},
      {"agent.render", config_params, "AGENT_OPERATION_BUSY", "Another Agent operation is in progress"},
      {"agent.preview", config_params, "AGENT_OPERATION_BUSY", "Another Agent operation is in progress"},
      {"agent.cleanup.preview", Json{{"agent", "claude"}}, "AGENT_OPERATION_BUSY",
       "Another Agent operation is in progress"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Json answer = serve(session, c.method, c.params);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShortDeadline) << c.method;
    EXPECT_EQ(testing::error_code(answer), c.code) << c.method << " " << answer.dump();
    EXPECT_EQ(answer["error"]["message"], c.message) << c.method;
  }
}

TEST(AgentLockWait, StandInGivesWayToTheNormalServiceOnceTheLockIsFree) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "home");
  const fs::path state_dir = dir.path() / "data" / "agent-transactions";
  ASSERT_TRUE(agent_engine::open_agent_service(service_options(dir.path())).has_value());
  HeldFileLock lock(state_dir / "agent-operation.lock");
  ASSERT_TRUE(lock.held());

  // The lock's waits pass on a stepped clock, so a retry while the lock is held ends at once.
  contract::testing::SteppedClock stepped;
  int reopens = 0;
  auto reopen = [&](std::optional<std::chrono::steady_clock::time_point>)
      -> std::expected<std::shared_ptr<AgentService>, contract::OperationError> {
    ++reopens;
    auto options = service_options(dir.path());
    if (lock.held()) {
      options.lock_env.clock = &stepped;
      options.lock_env.sleep = stepped.sleeper();
    }
    auto service = agent_engine::open_agent_service(std::move(options));
    if (!service) return std::unexpected(contract::OperationError{service.error().code, service.error().message});
    return std::move(*service);
  };
  auto failed = reopen(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(failed.error().code, contract::ErrorCode::kAgentOperationBusy);
  agent_engine::IsolatedServiceOptions isolated;
  isolated.runtime_dir = dir.path();
  ManagerSession session;
  const auto stand_in = agent_engine::open_isolated_agent_service(
      agent_engine::operation_error(failed.error().code, failed.error().message), isolated);
  session.agent_service = std::make_shared<AgentServiceHolder>(stand_in, true, reopen);

  // Still held: one retry, and the stand-in answers with the reason.
  const Json first = serve(session, "agent.detect", Json::object());
  ASSERT_EQ(testing::error_code(first), "") << first.dump();
  EXPECT_EQ(first["result"]["manager_code"], "AGENT_OPERATION_BUSY");
  EXPECT_EQ(reopens, 2);
  EXPECT_TRUE(session.agent_service->stand_in());

  lock.release();
  const Json second = serve(session, "agent.detect", Json::object());
  ASSERT_EQ(testing::error_code(second), "") << second.dump();
  EXPECT_FALSE(second["result"].contains("manager_code")) << second.dump();
  for (const auto& one : second["result"]["agents"]) {
    for (const auto& reason : one["recovery"]["reasons"]) EXPECT_NE(reason, "writes_disabled") << one.dump();
    EXPECT_EQ(one["path"], (dir.path() / "home" /
                            (one["agent"] == "claude"     ? ".claude/settings.json"
                             : one["agent"] == "opencode" ? ".config/opencode/opencode.json"
                                                          : ".codex/config.toml"))
                               .string());
  }
  EXPECT_FALSE(session.agent_service->stand_in());
  EXPECT_NE(session.agent_service->current(), stand_in);

  // Once back, no further retries.
  ASSERT_EQ(testing::error_code(serve(session, "agent.detect", Json::object())), "");
  EXPECT_EQ(reopens, 3);
}

}  // namespace
}  // namespace lorq::manager
