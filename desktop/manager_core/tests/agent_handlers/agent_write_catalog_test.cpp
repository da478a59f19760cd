// The manager's write checks the catalog token again, in a step of its own, before it asks
// the router for the models it offers now: a catalog that check refuses ends the write
// there, with nothing written and the router not asked. The token-signing key is replaced
// (as another manager of the folder would replace it) between the write's first step and
// that check, so the catalog token names a key that no longer signs.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/test_support/file_test_support.hpp>
#include <lorq/test_support/forwarding_file_ops.hpp>
#include <lorq/test_support/trial_services.hpp>

#include "../harness_support.hpp"
#include "../test_support.hpp"
#include "in_process_manager.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using platform::IoResult;
using platform::UniqueFd;
using testing::error_code;
using testing::Manager;
using testing::start_trial_agent_home;
using testing::TrialAgentHome;

constexpr std::string_view kKeyFileName = "token-signing-key.json";
// Another key of the same form: 32 bytes of 7, another generation.
constexpr std::string_view kOtherKey =
    R"({"generation":"0123456789abcdef0123456789abcdef","key":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc","version":1})"
    "\n";

// The real file operations; once armed, the key file is replaced just before its
// `replace_at`-th open.
class KeySwappingFileOps final : public platform::ForwardingFileOps {
 public:
  void arm(int replace_at) {
    std::lock_guard lock(mutex_);
    replace_at_ = replace_at;
    opens_ = 0;
  }
  [[nodiscard]] bool replaced() const {
    std::lock_guard lock(mutex_);
    return replaced_;
  }

  IoResult<UniqueFd> open(const fs::path& path, int flags, mode_t mode) override {
    if (path.filename() == kKeyFileName) {
      std::lock_guard lock(mutex_);
      if (replace_at_ > 0 && ++opens_ == replace_at_) {
        const fs::path staged = path.parent_path() / ".other-key";
        std::ofstream(staged, std::ios::binary | std::ios::trunc) << kOtherKey;
        ::chmod(staged.c_str(), 0600);
        fs::rename(staged, path);
        replaced_ = true;
      }
    }
    return ForwardingFileOps::open(path, flags, mode);
  }

 private:
  mutable std::mutex mutex_;
  int replace_at_ = 0;
  int opens_ = 0;
  bool replaced_ = false;
};

using lorq::contract::testing::read_all;

TEST(AgentWriteCatalog, ACatalogTheCheckRefusesEndsTheWriteBeforeTheRouterIsAsked) {
  testing::TempDir dir;
  TrialAgentHome trial;
  ASSERT_NO_FATAL_FAILURE(start_trial_agent_home(dir.path(), trial));
  const std::string settings_text = "{\"theme\":\"dark\"}\n";
  std::ofstream(trial.home / ".claude" / "settings.json") << settings_text;

  KeySwappingFileOps ops;
  testing::Listener port;
  const std::string listen = "127.0.0.1:" + std::to_string(port.port);
  port.close();
  testing::JoinManagerThreads join_managers;
  Manager manager(trial.data, trial.relay, listen, [&](agent_engine::AgentServiceOptions& options) {
    trial.apply(options);
    options.lock_env.ops = &ops;
  });

  ASSERT_EQ(error_code(manager.call("router.start", Json{{"owner", "desktop"}})), "");
  const Json agents = Json::array({"claude"});
  const Json models =
      manager.call("agent.models", Json{{"owner", "desktop"}, {"agents", agents}, {"api_key", "sk-catalog"}});
  ASSERT_EQ(error_code(models), "") << models.dump();
  const Json config =
      Json::parse(R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"inherit_primary":true},)"
                  R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})");
  const Json preview = manager.call(
      "agent.preview",
      Json{{"agents", agents}, {"catalog_token", models["result"]["catalog_token"]}, {"model_config", config}});
  ASSERT_EQ(error_code(preview), "") << preview.dump();
  const Json write{{"agents", agents},
                   {"catalog_token", models["result"]["catalog_token"]},
                   {"model_config", config},
                   {"revision_token", preview["result"]["revision_token"]},
                   {"approve_managed_overwrite", false},
                   {"approve_codex_auth_change", false},
                   {"api_key", "sk-catalog"}};

  // The write's first step reads the key once; the catalog check reads it next.
  const std::size_t catalogs_before = trial.services->relay().requests_to("/v1/models").size();
  ops.arm(2);
  const Json refused = manager.call("agent.write", write);
  EXPECT_TRUE(ops.replaced());
  EXPECT_EQ(error_code(refused), "MODEL_CATALOG_STALE") << refused.dump();
  EXPECT_EQ(trial.services->relay().requests_to("/v1/models").size(), catalogs_before);
  EXPECT_EQ(read_all(trial.home / ".claude" / "settings.json"), settings_text);
  EXPECT_FALSE(fs::exists(trial.data / "agent-transactions" / "last-applied-model-config.json"));

  EXPECT_EQ(error_code(manager.call("router.stop", Json::object())), "");
  trial.services->stop();
}

}  // namespace
}  // namespace lorq::manager
