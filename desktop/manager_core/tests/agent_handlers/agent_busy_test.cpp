// Two managers of one data folder writing the same home at once: while one holds the Agent
// operation lock in the middle of its write, the other's write is refused as busy once its
// wait for the lock runs out, and the files the first wrote are whole. Both managers run
// in this process with their own sessions, routers and Agent services; the first's file
// operations stop at its first rename until the test lets them go on, and the second waits
// for the lock on a stepped clock, so no real five seconds pass.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/manager/transport.hpp>
#include <lorq/test_support/file_test_support.hpp>
#include <lorq/test_support/forwarding_file_ops.hpp>
#include <lorq/test_support/trial_services.hpp>

#include "../harness_support.hpp"
#include "../test_support.hpp"
#include "in_process_manager.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using platform::IoResult;
using testing::error_code;
using testing::Manager;
using testing::start_trial_agent_home;
using testing::TrialAgentHome;

constexpr auto kGateLimit = std::chrono::seconds(60);

// The real file operations, except that once armed the first rename waits for the gate.
class GatedFileOps final : public platform::ForwardingFileOps {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool wait_until_stopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stopped_; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }

  IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    {
      std::unique_lock lock(mutex_);
      if (armed_) {
        armed_ = false;
        stopped_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kGateLimit, [this] { return opened_; });
      }
    }
    return ForwardingFileOps::rename(from, to);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool stopped_ = false;
  bool opened_ = false;
};

using lorq::contract::testing::read_all;

TEST(AgentBusy, TwoManagersWritingOneHomeAtOnce) {
  testing::TempDir dir;
  TrialAgentHome trial;
  ASSERT_NO_FATAL_FAILURE(start_trial_agent_home(dir.path(), trial));
  const fs::path& data = trial.data;
  const fs::path& home = trial.home;
  auto& services = trial.services;
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".claude" / "settings.json") << "{\"theme\":\"dark\"}\n";
  const RelaySettings& relay = trial.relay;
  auto fixture_home = [&trial](agent_engine::AgentServiceOptions& options) { trial.apply(options); };

  GatedFileOps gated;
  contract::testing::SteppedClock stepped;
  testing::Listener first_port;
  testing::Listener second_port;
  const std::string first_listen = "127.0.0.1:" + std::to_string(first_port.port);
  const std::string second_listen = "127.0.0.1:" + std::to_string(second_port.port);
  first_port.close();
  second_port.close();
  testing::JoinManagerThreads join_managers;
  Manager first(data, relay, first_listen, [&](agent_engine::AgentServiceOptions& options) {
    fixture_home(options);
    options.lock_env.ops = &gated;
  });
  Manager second(data, relay, second_listen, [&](agent_engine::AgentServiceOptions& options) {
    fixture_home(options);
    options.lock_env.clock = &stepped;
    options.lock_env.sleep = stepped.sleeper();
  });

  ASSERT_EQ(error_code(first.call("router.start", Json{{"owner", "desktop"}})), "");
  const Json agents = Json::array({"claude", "opencode", "codex"});
  const Json models =
      first.call("agent.models", Json{{"owner", "desktop"}, {"agents", agents}, {"api_key", "sk-busy"}});
  ASSERT_EQ(error_code(models), "") << models.dump();
  const Json config =
      Json::parse(R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"inherit_primary":true},)"
                  R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
                  R"("opencode":{"default_model":"gpt-5","models":{"gpt-5":{}}},"codex":{"model":"gpt-5-codex"}})");
  const Json preview = first.call(
      "agent.preview",
      Json{{"agents", agents}, {"catalog_token", models["result"]["catalog_token"]}, {"model_config", config}});
  ASSERT_EQ(error_code(preview), "") << preview.dump();
  const Json write{{"agents", agents},
                   {"catalog_token", models["result"]["catalog_token"]},
                   {"model_config", config},
                   {"revision_token", preview["result"]["revision_token"]},
                   {"approve_managed_overwrite", false},
                   {"approve_codex_auth_change", preview["result"]["requires_codex_auth_approval"]},
                   {"api_key", "sk-busy"}};

  // The first write stops inside the lock; the second, of the same preview, finds it held.
  gated.arm();
  auto first_write = std::async(std::launch::async, [&] { return first.call("agent.write", write); });
  bool stopped = false;
  while (!stopped && first_write.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    stopped = gated.wait_until_stopped(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(stopped) << first_write.get().dump();
  const Json refused = second.call("agent.write", write);
  EXPECT_EQ(error_code(refused), "AGENT_OPERATION_BUSY") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "Another Agent operation is in progress");
  EXPECT_GT(stepped.sleeps(), 0);
  gated.open_gate();
  const Json written = first_write.get();
  ASSERT_EQ(error_code(written), "") << written.dump();
  for (const auto& status : written["result"]["agents"]) EXPECT_TRUE(status["success"].get<bool>()) << status.dump();

  // Each file is the first manager's, whole; a second try of the spent preview is stale and
  // changes nothing.
  const std::string router = "http://" + first_listen;
  const Json claude = Json::parse(read_all(home / ".claude" / "settings.json"));
  EXPECT_EQ(claude["theme"], "dark");
  EXPECT_EQ(claude["env"]["ANTHROPIC_BASE_URL"], router);
  const std::vector<fs::path> files = {home / ".claude" / "settings.json",
                                       home / ".config" / "opencode" / "opencode.json", home / ".codex" / "config.toml",
                                       home / ".codex" / "auth.json"};
  std::vector<std::string> contents;
  for (const auto& file : files) contents.push_back(read_all(file));
  EXPECT_NE(contents[1].find(router + "/v1"), std::string::npos) << contents[1];
  EXPECT_NE(contents[2].find(router + "/v1"), std::string::npos) << contents[2];
  EXPECT_NE(contents[3].find("sk-busy"), std::string::npos);
  const Json again = second.call("agent.write", write);
  EXPECT_EQ(error_code(again), "PREVIEW_STALE") << again.dump();
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_all(files[i]), contents[i]) << files[i];

  EXPECT_EQ(error_code(first.call("router.stop", Json::object())), "");
  services->stop();
}

}  // namespace
}  // namespace lorq::manager
