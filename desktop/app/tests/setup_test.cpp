#include <lorq/desktop/setup.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/contract/time.hpp>
#include <lorq/diagnostics/app_log.hpp>

#include "desktop_fakes.hpp"

namespace lorq::desktop::testing {
namespace {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 when the system gave none.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("lorq-setup-test-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    ::setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
    env_["LORQ_ROUTER_DESKTOP_DATA_DIR"] = (folder_ / "data").string();
    sources_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto found = env_.find(std::string(name));
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    sources_.password_home = [this]() -> std::optional<std::string> { return home_; };
  }

  ~SetupTest() override {
    diagnostics::shutdown_app_log();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  SetupConfig config() {
    SetupConfig config;
    config.relay = manager::RelaySettings{"https://relay.vornelith.invalid", "-----BEGIN CERTIFICATE-----\r\n"};
    config.listen_addr = "127.0.0.1:" + std::to_string(free_port());
    config.path_sources = &sources_;
    config.start_identity_task = false;
    config.runtime_threads = 2;
    return config;
  }

  // The application log's events, oldest first, once `last` is among them (or after 30 s).
  static std::vector<std::string> events_until(std::string_view last) {
    std::vector<std::string> events;
    for (int attempt = 0; attempt < 300; ++attempt) {
      events.clear();
      for (const auto& record : diagnostics::read_app_log(200)) events.push_back(record.event);
      if (std::find(events.begin(), events.end(), last) != events.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return events;
  }

  std::filesystem::path folder_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> home_;
  platform::PathSources sources_;
  RecordingShell shell_;
};

TEST_F(SetupTest, RunsInOrderAndStartsTheRouter) {
  std::vector<std::string> steps;
  SetupConfig setup = config();
  auto& facilities = setup.facilities;
  facilities.check_credential_file = [&steps](const platform::DesktopPaths&, AsyncRuntime&) {
    steps.push_back("credential");
  };
  facilities.refresh_autostart = [&steps](DesktopShell&) { steps.push_back("autostart"); };
  facilities.build_tray = [&steps](DesktopShell&, const ManagerClient&, const StatusScheduler&,
                                   const std::filesystem::path& log_dir,
                                   std::shared_ptr<LifecycleState>) -> std::expected<void, std::string> {
    steps.push_back("tray " + log_dir.filename().string());
    return {};
  };
  facilities.open_workbench =
      [&steps](const platform::DesktopPaths&) -> std::expected<std::shared_ptr<WorkbenchService>, std::string> {
    steps.push_back("workbench");
    return nullptr;
  };
  DesktopContext context(std::move(setup));
  const auto before = std::chrono::floor<std::chrono::milliseconds>(contract::now_utc());
  ASSERT_TRUE(setup_app(shell_, context));
  EXPECT_EQ(steps, (std::vector<std::string>{"credential", "autostart", "tray lorq-router-logs", "workbench"}));
  auto state = context.state().get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->paths.data_dir, folder_ / "data");
  EXPECT_EQ(state->lifecycle->phase(), QuitPhase::kRunning);

  auto events = events_until("router.start_finished");
  EXPECT_EQ(events,
            (std::vector<std::string>{"app.starting", "app.ready", "router.start_requested", "router.start_finished"}));
  // The start's time carries its milliseconds, so the start-up time can be read from the log.
  const auto records = diagnostics::read_app_log(200);
  ASSERT_FALSE(records.empty());
  const auto starting = contract::parse_rfc3339(records.front().ts);
  ASSERT_TRUE(starting) << records.front().ts;
  EXPECT_GE(*starting, before) << records.front().ts;
  // The data folder is the variable's folder itself, without a subfolder of its own.
  EXPECT_TRUE(std::filesystem::exists(folder_ / "data" / "lorq-router-logs" / "app.log"));
  context.shutdown();
  EXPECT_FALSE(context.state().get());
}

TEST_F(SetupTest, FailsWithoutADataFolder) {
  env_.clear();
  DesktopContext context(config());
  auto result = setup_app(shell_, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "INVALID_PATH: user data directory is unavailable (no_data_folder)");
  EXPECT_FALSE(context.state().get());
}

TEST_F(SetupTest, ATrayOrWorkbenchFailureFailsTheSetupBeforeTheStateIsRegistered) {
  SetupConfig tray = config();
  tray.facilities.build_tray = [](DesktopShell&, const ManagerClient&, const StatusScheduler&,
                                  const std::filesystem::path&,
                                  std::shared_ptr<LifecycleState>) -> std::expected<void, std::string> {
    return std::unexpected("tray is unavailable");
  };
  DesktopContext with_tray(std::move(tray));
  auto refused = setup_app(shell_, with_tray);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tray is unavailable");
  EXPECT_FALSE(with_tray.state().get());

  SetupConfig workbench = config();
  workbench.facilities.open_workbench =
      [](const platform::DesktopPaths&) -> std::expected<std::shared_ptr<WorkbenchService>, std::string> {
    return std::unexpected("workbench storage is unreadable");
  };
  DesktopContext with_workbench(std::move(workbench));
  auto result = setup_app(shell_, with_workbench);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "workbench storage is unreadable");
  EXPECT_FALSE(with_workbench.state().get());
}

TEST_F(SetupTest, AFailedManagerStillGivesARunningApplication) {
  SetupConfig setup = config();
  setup.facilities.load_installation =
      [](const std::filesystem::path&) -> std::expected<manager::InstallationOwnership, contract::CommandError> {
    return std::unexpected(contract::new_command_error("INSTALLATION_INVALID", "installation record is invalid"));
  };
  setup.run_startup_orchestration = false;
  DesktopContext context(std::move(setup));
  ASSERT_TRUE(setup_app(shell_, context));
  auto state = context.state().get();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->manager.bootstrap_error());
  EXPECT_EQ(state->manager.bootstrap_error()->code, "INSTALLATION_INVALID");
}

}  // namespace
}  // namespace lorq::desktop::testing
