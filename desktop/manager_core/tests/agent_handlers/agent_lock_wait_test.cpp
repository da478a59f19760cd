// The Agent methods while another manager holds the operation lock: each answers with its
// own busy result before the request's deadline, also in a session that started while the
// lock was taken or unusable, and a session on the isolated stand-in goes back to the normal
// service once it opens. Requests are served with a short deadline, so the waits here are
// well under a second each.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/test_support/file_test_support.hpp>

#include "../harness_support.hpp"
#include "../test_support.hpp"
#include "in_process_manager.hpp"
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

// "CODE message" of an error answer; "" for a result.
std::string code_and_message(const Json& answer) {
  if (!answer.contains("error")) return "";
  return testing::error_code(answer) + " " + answer["error"].value("message", "");
}

// The Agent methods whose wait for the lock comes before anything else they ask of the
// outside (agent.models asks the router first), with params that get each that far.
struct LockingMethod {
  std::string method;
  Json params;
};

std::vector<LockingMethod> locking_methods() {
  const Json config_params{
      {"agents", Json::array({"claude"})}, {"catalog_token", "t"}, {"model_config", model_config()}};
  Json write = config_params;
  write["revision_token"] = "r";
  write["approve_managed_overwrite"] = false;
  write["approve_codex_auth_change"] = false;
  write["api_key"] = "sk-lock-wait";
  return {
      {"agent.detect", Json::object()},
      {"agent.render", config_params},
      {"agent.preview", config_params},
      {"agent.write", write},
      {"agent.cleanup.preview", Json{{"agent", "claude"}}},
      {"agent.cleanup.write", Json{{"agent", "claude"}, {"revision_token", "r"}, {"approve_managed_overwrite", false}}},
      {"agent.recovery.keep", Json::object()}};
}

// No relay is reached here: the router never starts.
const RelaySettings kNoRelay{"https://relay.vornelith.invalid", "", "", "https://enroll.vornelith.invalid"};

// The real monotonic time, moved on by the lock's waits instead of sleeping through them, so
// that they end at once while the request deadlines they are cut at stay the real ones.
// `settle` forgets what the waits skipped.
class SkippingClock final : public contract::Clock {
 public:
  [[nodiscard]] contract::Timestamp now() const override { return contract::system_clock().now(); }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_.load());
  }
  platform::Sleeper sleeper() {
    return [this](std::chrono::steady_clock::duration pause) {
      skipped_ += std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
    };
  }
  void settle() { skipped_ = 0; }

 private:
  std::atomic<std::int64_t> skipped_{0};
};

// A manager session that starts while `data/agent-transactions` is as the test left it; its
// lock waits pass on a skipping clock.
struct SessionAtLock {
  fs::path data;
  fs::path state_dir;
  fs::path lock_file;
  SkippingClock skipping;

  explicit SessionAtLock(const fs::path& root)
      : data(root / "data"), state_dir(data / "agent-transactions"), lock_file(state_dir / "agent-operation.lock") {
    fs::create_directories(root / "home");
    fs::create_directories(state_dir);
    // A record of an earlier write, so that the cleanup methods go on to the lock.
    contract::testing::put_file(state_dir / "last-applied-model-config.json", "{}");
  }

  std::function<void(agent_engine::AgentServiceOptions&)> adjust(const fs::path& root) {
    return [this, root](agent_engine::AgentServiceOptions& options) {
      options.environment.home = root / "home";
      options.environment.get_env = [](std::string_view) { return std::string(); };
      options.lock_env.clock = &skipping;
      options.lock_env.sleep = skipping.sleeper();
    };
  }
};

TEST(AgentLockWait, ALockTakenWhenTheSessionStartsIsAnsweredAsBusyUntilItIsFree) {
  testing::TempDir dir;
  testing::JoinManagerThreads join;
  SessionAtLock at(dir.path());
  HeldFileLock lock(at.lock_file);
  ASSERT_TRUE(lock.held());
  testing::Manager manager(at.data, kNoRelay, "127.0.0.1:1", at.adjust(dir.path()));

  for (const auto& [method, params] : locking_methods()) {
    const Json answer = manager.call(method, params);
    if (method == "agent.detect") {
      EXPECT_EQ(code_and_message(answer), "CONFIG_INVALID Agent detection failed") << answer.dump();
    } else {
      EXPECT_EQ(code_and_message(answer), "AGENT_OPERATION_BUSY Another Agent operation is in progress")
          << method << " " << answer.dump();
    }
  }
  EXPECT_EQ(testing::stand_in_homes(), std::vector<std::string>{});

  // Free: the next request opens the service and answers from the user's home.
  lock.release();
  at.skipping.settle();
  fs::remove(at.state_dir / "last-applied-model-config.json");
  const Json detected = manager.call("agent.detect", Json::object());
  ASSERT_EQ(testing::error_code(detected), "") << detected.dump();
  EXPECT_FALSE(detected["result"].contains("manager_code")) << detected.dump();
  for (const auto& one : detected["result"]["agents"]) {
    EXPECT_TRUE(one["path"].get<std::string>().starts_with((dir.path() / "home").string())) << one.dump();
    for (const auto& reason : one["recovery"]["reasons"]) EXPECT_NE(reason, "writes_disabled") << one.dump();
  }
  const Json kept = manager.call("agent.recovery.keep", Json::object());
  EXPECT_EQ(kept["result"], (Json{{"writes_enabled", true}})) << kept.dump();
}

// Something else at the state folder's place, or at the lock's inside it: every method names
// that place and what is wrong with it (detection and the cleanup preview in their details),
// and the place stays as it was for the user to mend.
TEST(AgentLockWait, SomethingElseAtTheStateFoldersOrTheLocksPlaceIsNamedByEveryMethod) {
  struct Kind {
    std::string name;
    bool folder;  // at the state folder's place, else at the lock's
    std::function<void(const fs::path& place)> make;
    std::string rule;
    std::string what;
  };
  // The folder's kinds keep the record of an earlier write behind them, where there is a
  // behind, so that the cleanup methods go on to the lock.
  const auto moved_away = [](const fs::path& place) {
    fs::rename(place, place.parent_path() / "elsewhere");
    return place.parent_path() / "elsewhere";
  };
  const Kind kinds[] = {
      {"lock: link", false, [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); },
       "operation_lock_link", "is a link"},
      {"lock: fifo", false, [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "operation_lock_not_file", "is not a regular file"},
      {"lock: folder", false, [](const fs::path& lock) { fs::create_directory(lock); }, "operation_lock_not_file",
       "is not a regular file"},
      {"folder: file", true,
       [&](const fs::path& folder) {
         moved_away(folder);
         contract::testing::put_file(folder, "not a folder\n");
       },
       "state_folder_not_folder", "is not a folder"},
      {"folder: link to a folder", true,
       [&](const fs::path& folder) { fs::create_directory_symlink(moved_away(folder), folder); }, "state_folder_link",
       "is a link"},
      {"folder: fifo", true,
       [&](const fs::path& folder) {
         moved_away(folder);
         ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
       },
       "state_folder_not_folder", "is not a folder"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    testing::JoinManagerThreads join;
    SessionAtLock at(dir.path());
    const fs::path place = kind.folder ? at.state_dir : at.lock_file;
    kind.make(place);
    const auto seen = fs::symlink_status(place).type();
    const fs::path elsewhere = at.data / "elsewhere";
    const auto elsewhere_names =
        fs::is_directory(elsewhere) ? contract::testing::names_in(elsewhere) : std::vector<std::string>{};
    testing::Manager manager(at.data, kNoRelay, "127.0.0.1:1", at.adjust(dir.path()));
    const Json details{{"path", place.string()}, {"rule", kind.rule}};
    const std::string named =
        (kind.folder ? "Agent state folder " : "Agent operation lock ") + place.string() + " " + kind.what;
    for (const auto& [method, params] : locking_methods()) {
      const Json answer = manager.call(method, params);
      std::string expected = "WRITE_FAILED Agent configuration write failed: " + named;
      if (method == "agent.detect") expected = "CONFIG_INVALID Agent detection failed";
      if (method == "agent.cleanup.preview") expected = "MODEL_STATE_INVALID Agent model state is invalid";
      EXPECT_EQ(code_and_message(answer), expected) << method << " " << answer.dump();
      EXPECT_EQ(answer.value("error", Json::object()).value("details", Json()), details) << method;
    }
    EXPECT_EQ(testing::stand_in_homes(), std::vector<std::string>{});
    // Left as it was: nothing made at the place or through it.
    EXPECT_EQ(fs::symlink_status(place).type(), seen);
    if (fs::is_directory(elsewhere)) {
      EXPECT_EQ(contract::testing::names_in(elsewhere), elsewhere_names);
    }
    // Mended by hand: the next request goes on.
    fs::remove(place);
    EXPECT_EQ(testing::error_code(manager.call("agent.detect", Json::object())), "");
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
