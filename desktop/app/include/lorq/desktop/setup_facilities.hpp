#pragma once
// The facilities the setup sequence and the exit handling call whose subsystems are built
// elsewhere: the credential file check, the installation record, start at login, the tray,
// the image workbench, the poll snapshot listener and the quit flow. Each is a replaceable
// function; `stand_in_facilities` gives versions that succeed without effect, and the
// libraries that build the real ones replace them one by one.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <lorq/desktop/desktop_shell.hpp>
#include <lorq/desktop/lifecycle_state.hpp>
#include <lorq/desktop/manager_client.hpp>
#include <lorq/desktop/status_scheduler.hpp>
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/platform/desktop_paths.hpp>

namespace lorq::workbench {
class WorkbenchService;
}

namespace lorq::desktop {

class AsyncRuntime;
struct AppState;
using WorkbenchService = workbench::WorkbenchService;
class ShellServices;

struct SetupFacilities {
  // Removes a malformed "credentials.json"; any other outcome changes nothing.
  std::function<void(const platform::DesktopPaths& paths, AsyncRuntime& runtime)> check_credential_file;
  // Reads or creates "installation.json" in the data folder.
  std::function<std::expected<manager::InstallationOwnership, contract::CommandError>(
      const std::filesystem::path& data_dir)>
      load_installation;
  // Failures are kept for later queries, never reported here.
  std::function<void(DesktopShell& shell)> refresh_autostart;
  std::function<std::expected<void, std::string>(DesktopShell& shell, const ManagerClient& manager,
                                                 const StatusScheduler& scheduler, const std::filesystem::path& log_dir,
                                                 std::shared_ptr<LifecycleState> lifecycle)>
      build_tray;
  // The tray's router status line, set by the start-up orchestration.
  std::function<void(const std::string& state, const std::optional<std::string>& owner)> set_tray_status;
  // Answers the opened service or one of the workbench's fixed messages.
  std::function<std::expected<std::shared_ptr<WorkbenchService>, std::string>(const platform::DesktopPaths& paths)>
      open_workbench;
  std::function<void(const std::shared_ptr<WorkbenchService>& workbench)> cancel_workbench_operation;
  // Its failure is ignored by the caller.
  std::function<void(const std::shared_ptr<WorkbenchService>& workbench)> interrupt_running_jobs;
  // After a saved or deleted key: clears the workbench's cached catalogs and has its
  // readiness recomputed elsewhere; returns at once (it runs on the credential command's
  // runtime thread) and never fails.
  std::function<void(const AppState& state)> credential_changed;
  // The scheduler's listener of every published snapshot.
  std::function<SnapshotListener(DesktopShell& shell, diagnostics::DiagnosticsPersister diagnostics,
                                 ManagerClient manager)>
      snapshot_listener;
  // The native language: English or Chinese labels of the tray menu and the main window
  // title, and the workbench's answer language.
  std::function<std::expected<void, std::string>(DesktopShell& shell, bool english)> apply_native_language;
  std::function<void(const std::shared_ptr<WorkbenchService>& workbench, const std::string& language)>
      set_workbench_language;
  // The quit flow's answer to the unsaved-draft question.
  std::function<void(DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle, bool confirmed)>
      resolve_quit_request;
  // The quit flow: started for an exit request that found the quit unconfirmed. `can_ask`
  // false never asks the window about an unsaved draft (an exit asked for by a signal).
  std::function<void(DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle, bool can_ask)>
      request_app_quit;
  // The final quit work; ends with an exit request that passes.
  std::function<void(DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle)> quit_app;
  std::shared_ptr<ShellServices> services;
};

// The tray, start at login, the snapshot listener and the quit flow of the application
// shell, and the registry the window's commands reach them through (null with stand-ins).
// Replaces those facilities of `facilities`; the registry's runtime is attached by the
// program once its DesktopContext exists.
std::shared_ptr<ShellServices> install_shell_facilities(SetupFacilities& facilities);

// Stand-ins that succeed without effect. The quit flow's stand-in confirms the quit at
// once (no draft question is asked: there is nobody to answer it yet), or defers it while
// a lifecycle operation holds the slot; its final quit work takes the slot and exits with 0.
SetupFacilities stand_in_facilities();

}  // namespace lorq::desktop
