// The Agent operation lock as `lorq-dev manager` meets it when its session starts: taken by
// this (another) process, or something else at its place. Every Agent method answers so,
// none from a stand-in home, and the session goes on once the lock is usable.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>
#include <lorq/test_support/file_test_support.hpp>

#include "harness_support.hpp"
#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using testing::Harness;
using testing::TempDir;

constexpr const char* kConfig =
    R"({"agents":["claude"],"catalog_token":"t","model_config":{"version":1,"claude":{"primary":{"model":"m"},)"
    R"("haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}}})";

std::string code_and_message(const Json& answer) {
  if (!answer.contains("error")) return "";
  return answer["error"].value("code", "") + " " + answer["error"].value("message", "");
}

TEST(HarnessAgentLock, SomethingElseAtTheLocksPlaceIsNamed) {
  struct Kind {
    std::string name;
    std::function<bool(const fs::path& lock)> make;
    std::string what;
  };
  const Kind kinds[] = {
      {"fifo", [](const fs::path& lock) { return ::mkfifo(lock.c_str(), 0600) == 0; }, "is not a regular file"},
      {"link",
       [](const fs::path& lock) {
         fs::create_symlink(lock.parent_path() / "elsewhere", lock);
         return true;
       },
       "is a link"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir data;
    const fs::path lock = data.path() / "agent-transactions" / "agent-operation.lock";
    fs::create_directories(lock.parent_path());
    ASSERT_TRUE(kind.make(lock));
    Harness manager(data.path(), "127.0.0.1:1");
    const std::string named =
        "WRITE_FAILED Agent configuration write failed: Agent operation lock " + lock.string() + " " + kind.what;
    EXPECT_EQ(code_and_message(manager.call("agent.recovery.keep", "{}")), named);
    EXPECT_EQ(code_and_message(manager.call("agent.render", kConfig)), named);
    const Json detected = manager.call("agent.detect", "{}");
    EXPECT_EQ(code_and_message(detected), "CONFIG_INVALID Agent detection failed") << detected.dump();
    EXPECT_EQ(detected.value("error", Json::object()).value("details", Json::object()).value("path", ""), lock.string())
        << detected.dump();
    EXPECT_EQ(testing::stand_in_homes(), std::vector<std::string>{});
  }
}

// The session's open waits its five seconds for the lock, the render its own deadline: the
// one real wait of these tests.
TEST(HarnessAgentLock, ALockHeldByAnotherProcessIsBusyUntilItIsLetGo) {
  TempDir data;
  const fs::path lock = data.path() / "agent-transactions" / "agent-operation.lock";
  fs::create_directories(lock.parent_path());
  contract::testing::HeldFileLock held(lock);
  ASSERT_TRUE(held.held());
  Harness manager(data.path(), "127.0.0.1:1");
  EXPECT_EQ(code_and_message(manager.call("agent.render", kConfig)),
            "AGENT_OPERATION_BUSY Another Agent operation is in progress");
  EXPECT_EQ(testing::stand_in_homes(), std::vector<std::string>{});

  held.release();
  const Json kept = manager.call("agent.recovery.keep", "{}");
  EXPECT_EQ(kept["result"], (Json{{"writes_enabled", true}})) << kept.dump();
  const Json detected = manager.call("agent.detect", "{}");
  ASSERT_EQ(code_and_message(detected), "") << detected.dump();
  EXPECT_FALSE(detected["result"].contains("manager_code")) << detected.dump();
}

}  // namespace
}  // namespace lorq::manager
