#pragma once
// The setup sequence and the context that owns what it starts.
//
// `DesktopContext` owns the async runtime, the AppState registration and the in-process
// manager's setup. The program makes one, runs `setup_app` once on the shell's main thread
// when the window "main" exists, and calls `shutdown` (or destroys the context) after the
// event loop has ended: the runtime's tasks are dropped, the manager threads end, and the
// router thread is joined on the calling thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/desktop_shell.hpp>
#include <lorq/desktop/manager_client.hpp>
#include <lorq/desktop/manager_link.hpp>
#include <lorq/desktop/setup_facilities.hpp>
#include <lorq/desktop/url_opener.hpp>
#include <lorq/identity/client.hpp>
#include <lorq/identity/maintenance.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/platform/paths.hpp>

namespace lorq::desktop {

class AsyncRuntime;

struct SetupConfig {
  // Build-time settings: the program passes its own, tests and the harness theirs.
  manager::RelaySettings relay;
  identity::IdentityServiceConfig identity;
  // A listen address of the caller's own in place of the listen override (tests, harness).
  std::optional<std::string> listen_addr;
  const platform::PathSources* path_sources = nullptr;  // the process's own when null
  SetupFacilities facilities = stand_in_facilities();
  // The application's release page (a build-time setting), opened by open_github_releases.
  std::string release_page_url;
  // Opens the identity sign-in page; the system's opener when null.
  std::shared_ptr<UrlOpener> url_opener;
  // Harnesses and tests only: a launcher of their own in place of the in-process manager's
  // (given that one, so it may stand in front of it).
  std::function<ManagerLinkLauncher(ManagerLinkLauncher)> wrap_manager_launcher;
  // The harness runs single commands: no background identity task, no router start-up.
  bool start_identity_task = true;
  bool run_startup_orchestration = true;
  // One: the runtime's work is short (every blocking call has its own pool), and at rest a
  // second thread only adds wake-ups: every post from another thread wakes the idle one, and
  // every timer it arms then wakes the one waiting in the reactor.
  std::size_t runtime_threads = 1;
};

class DesktopContext {
 public:
  explicit DesktopContext(SetupConfig config);
  DesktopContext(const DesktopContext&) = delete;
  DesktopContext& operator=(const DesktopContext&) = delete;
  ~DesktopContext();

  [[nodiscard]] const SetupConfig& config() const { return config_; }
  [[nodiscard]] AsyncRuntime& runtime() { return *runtime_; }
  [[nodiscard]] AppStateRegistry& state() { return state_; }
  [[nodiscard]] UrlOpener& url_opener() { return *config_.url_opener; }

  // Ends what the setup started, in order: stops and joins the identity task, drops
  // AppState, stops and joins the runtime
  // (its tasks, and with them every manager client, are dropped), waits up to
  // `manager_limit` for the manager threads, then releases the manager's setup, which
  // joins the router thread unless a manager thread still holds it. Idempotent.
  void shutdown(std::chrono::milliseconds manager_limit = std::chrono::seconds(10));

 private:
  friend ManagerClient create_manager_client(std::string_view data_dir, DesktopContext& context);
  friend std::expected<void, std::string> setup_app(DesktopShell& shell, DesktopContext& context);

  SetupConfig config_;
  std::unique_ptr<AsyncRuntime> runtime_;
  AppStateRegistry state_;
  std::shared_ptr<const manager::ManagerSetup> manager_setup_;
  std::optional<identity::IdentityMaintenanceTask> identity_task_;
};

// Reads the installation record, initialises the in-process manager and spawns its
// client on the context's runtime. Never fails: a failure becomes the client's recorded
// bootstrap error.
ManagerClient create_manager_client(std::string_view data_dir, DesktopContext& context);

// The setup hook. Fails only when there is no data folder, the tray cannot be built or the
// workbench cannot be opened; the error is the text the shell prints after
// "Failed to setup app: ".
std::expected<void, std::string> setup_app(DesktopShell& shell, DesktopContext& context);

}  // namespace lorq::desktop
