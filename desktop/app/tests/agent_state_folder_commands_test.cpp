// Something the user must move aside at the Agent state folder's place, or at its lock's,
// reaches the window through every Agent command: a real manager session behind the real
// dispatcher (as `lorq-dev invoke` runs it) answers with the manager's own code and message
// and the engine's path and rule in the details.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/agent_engine/error.hpp>

#include "live_desktop.hpp"

namespace lorq::desktop::testing {
namespace {

namespace fs = std::filesystem;
using contract::Json;

struct Place {
  std::string name;
  // Puts the thing in place under the data folder; answers the path the answer must name.
  std::function<fs::path(const fs::path& data)> make;
  std::string rule;
};

struct Command {
  std::string name;
  Json args;
  std::string code;
  std::string message;
};

TEST(AgentStateFolderCommands, EveryAgentCommandNamesWhatToMoveAside) {
  const std::vector<Place> places = {
      {"a regular file at the folder's place",
       [](const fs::path& data) {
         std::ofstream(data / "agent-transactions") << "not a folder";
         return data / "agent-transactions";
       },
       "state_folder_not_folder"},
      {"a link to a folder at the folder's place",
       [](const fs::path& data) {
         fs::create_directories(data / "elsewhere");
         fs::create_directory_symlink(data / "elsewhere", data / "agent-transactions");
         return data / "agent-transactions";
       },
       "state_folder_link"},
      {"a dangling link at the folder's place",
       [](const fs::path& data) {
         fs::create_symlink(data / "nothing", data / "agent-transactions");
         return data / "agent-transactions";
       },
       "state_folder_link"},
      // Beside a record of a write, so that a cleanup has something to take back.
      {"a folder at the lock's place",
       [](const fs::path& data) {
         fs::create_directories(data / "agent-transactions" / "agent-operation.lock");
         std::ofstream(data / "agent-transactions" / "last-applied-model-config.json") << "{}";
         return data / "agent-transactions" / "agent-operation.lock";
       },
       "operation_lock_not_file"},
      {"a link at the lock's place",
       [](const fs::path& data) {
         fs::create_directories(data / "agent-transactions");
         std::ofstream(data / "agent-transactions" / "last-applied-model-config.json") << "{}";
         std::ofstream(data / "lock-target") << "";
         fs::create_symlink(data / "lock-target", data / "agent-transactions" / "agent-operation.lock");
         return data / "agent-transactions" / "agent-operation.lock";
       },
       "operation_lock_link"},
  };
  const std::vector<Command> commands = {
      {"agent_detect", Json::object(), "CONFIG_INVALID", "Agent detection failed"},
      {"agent_cleanup_preview", Json{{"request", {{"agent", "claude"}}}}, "MODEL_STATE_INVALID",
       "Agent model state is invalid"},
      {"agent_cleanup_write",
       Json{{"request", {{"agent", "claude"}, {"revision_token", "t"}, {"approve_managed_overwrite", false}}}}, "", ""},
      {"agent_recovery_keep", Json::object(), "", ""},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    LiveDesktop desktop;
    const fs::path data = desktop.data_dir();
    // Once the service has made its folder (a first detection answers after it did), that
    // folder gives way to what the user leaves there.
    ASSERT_TRUE(desktop.invoke("agent_detect").resolved);
    std::error_code ignored;
    fs::remove_all(data / "agent-transactions", ignored);
    const fs::path named = place.make(data);
    EXPECT_NE(std::ranges::find(agent_engine::kStateFolderRules, place.rule), agent_engine::kStateFolderRules.end());
    for (const auto& command : commands) {
      SCOPED_TRACE(command.name);
      const CommandAnswerSeen answer = desktop.invoke(command.name, command.args);
      ASSERT_FALSE(answer.resolved) << answer.value.dump();
      EXPECT_EQ(answer.value.value("details", Json()), (Json{{"path", named.string()}, {"rule", place.rule}}))
          << answer.value.dump();
      if (!command.code.empty()) {
        // The codes and messages callers rely on stay as they were.
        EXPECT_EQ(answer.value.value("code", ""), command.code);
        EXPECT_EQ(answer.value.value("message", ""), command.message);
      }
    }
    // Nothing was moved, mended or removed: the user decides.
    EXPECT_TRUE(fs::exists(fs::symlink_status(named)));
  }
}

}  // namespace
}  // namespace lorq::desktop::testing
