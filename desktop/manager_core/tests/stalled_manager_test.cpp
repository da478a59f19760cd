// A manager held up (stopped, or starved) across a request's deadline and across its
// handler's own, earlier one wakes to both passed. The handler's answer was due first and
// is the one given, not the request's "operation timed out". The hold-up is the request's
// deadline counted from an hour ago; the Agent methods find their lock taken.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/test_support/file_test_support.hpp>

#include "serve.hpp"
#include "session_state.hpp"
#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;

TEST(StalledManager, AHandlersOwnAnswerDueBeforeTheDeadlineIsGiven) {
  testing::TempDir dir;
  const fs::path state_dir = dir.path() / "data" / "agent-transactions";
  fs::create_directories(dir.path() / "home");
  contract::testing::SteppedClock stepped;
  agent_engine::AgentServiceOptions options;
  options.state_dir = state_dir;
  options.environment.home = dir.path() / "home";
  options.environment.get_env = [](std::string_view) { return std::string(); };
  options.lock_env.clock = &stepped;
  options.lock_env.sleep = stepped.sleeper();
  auto opened = agent_engine::open_agent_service(std::move(options));
  ASSERT_TRUE(opened.has_value());
  ManagerSession session;
  session.info = contract::manager_build_info();
  session.agent_service = std::make_shared<AgentServiceHolder>(*opened, false);
  // A record of an earlier write, so that the cleanup preview goes on to the lock.
  contract::testing::put_file(state_dir / "last-applied-model-config.json", "{}");
  contract::testing::HeldFileLock lock(state_dir / "agent-operation.lock");
  ASSERT_TRUE(lock.held());

  const Json config =
      Json::parse(R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"inherit_primary":true},)"
                  R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})");
  const Json config_params{{"agents", Json::array({"claude"})}, {"catalog_token", "t"}, {"model_config", config}};
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  };
  const Case cases[] = {
      {"router.start", Json{{"owner", "desktop"}}, "OPERATION_TIMEOUT router start timed out"},
      {"agent.detect", Json::object(), "CONFIG_INVALID Agent detection failed"},
      {"agent.render", config_params, "AGENT_OPERATION_BUSY Another Agent operation is in progress"},
      {"agent.preview", config_params, "AGENT_OPERATION_BUSY Another Agent operation is in progress"},
      // Its own look at the deadline comes before the lock.
      {"agent.cleanup.preview", Json{{"agent", "claude"}}, "OPERATION_TIMEOUT Agent operation timed out"},
      {"agent.recovery.keep", Json::object(), "AGENT_OPERATION_BUSY Another Agent operation is in progress"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context runtime(1);
    ServeOptions serve;
    serve.now = [] { return std::chrono::steady_clock::now() - std::chrono::hours(1); };
    const std::string line = contract::to_compact(Json{{"id", "s"}, {"method", c.method}, {"params", c.params}});
    const Json answer = Json::parse(run_management_request(runtime, session, line, serve));
    const Json error = answer.value("error", Json::object());
    EXPECT_EQ(error.value("code", "") + " " + error.value("message", ""), c.answer) << c.method << " " << answer.dump();
  }
}

}  // namespace
}  // namespace lorq::manager
