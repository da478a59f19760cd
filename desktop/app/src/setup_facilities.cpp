/*
 * Fills the table of functions through which setup, events and commands reach the platform.
 * stand_in_facilities gives every entry a simple version, many of which do nothing and report
 * success. install_shell_facilities then replaces the entries for tray, autostart, snapshots,
 * language and quitting with ones that share a single ShellServices object. The remaining entries,
 * among them the credential check, the installation and the workbench, keep what they had.
 */
#include <lorq/desktop/setup_facilities.hpp>

#include <lorq/manager/installation.hpp>

#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/tray.hpp>

namespace lorq::desktop {

SetupFacilities stand_in_facilities() {
  SetupFacilities facilities;
  facilities.check_credential_file = [](const platform::DesktopPaths& paths, AsyncRuntime&) {
    // A temporary store is enough here, as it only discards a malformed file at this path.
    CredentialStore(paths.credential_path).discard_malformed_credential_file();
  };
  facilities.load_installation = [](const std::filesystem::path& data_dir)
      -> std::expected<manager::InstallationOwnership, contract::CommandError> {
    auto metadata = manager::load_installation_metadata(data_dir);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // Callers get only the ownership derived from the metadata; a load error is passed on
    // unchanged.
    return manager::installation_ownership(*metadata);
  };
  facilities.refresh_autostart = [](DesktopShell&) {};
  facilities.build_tray = [](DesktopShell&, const ManagerClient&, const StatusScheduler&, const std::filesystem::path&,
                             std::shared_ptr<LifecycleState>) -> std::expected<void, std::string> { return {}; };
  facilities.set_tray_status = [](const std::string&, const std::optional<std::string>&) {};
  facilities.open_workbench =
      [](const platform::DesktopPaths&) -> std::expected<std::shared_ptr<WorkbenchService>, std::string> {
    // A null service counts as success, so setup goes on. The workbench functions below ignore
    // their argument, so they work with null; a replacement that uses the service has to expect
    // it.
    return std::shared_ptr<WorkbenchService>();
  };
  facilities.cancel_workbench_operation = [](const std::shared_ptr<WorkbenchService>&) {};
  facilities.interrupt_running_jobs = [](const std::shared_ptr<WorkbenchService>&) {};
  facilities.credential_changed = [](const AppState&) {};
  // Snapshots are accepted and dropped, so the scheduler has a listener to call even without a
  // shell.
  facilities.snapshot_listener = [](DesktopShell&, diagnostics::DiagnosticsPersister, ManagerClient) {
    return SnapshotListener([](PollSnapshot) {});
  };
  facilities.apply_native_language = [](DesktopShell&, bool) -> std::expected<void, std::string> { return {}; };
  facilities.set_workbench_language = [](const std::shared_ptr<WorkbenchService>&, const std::string&) {};
  facilities.quit_app = [](DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle) {
    // Only the one holder of the final slot exits; the exit it raises then passes.
    if (lifecycle->begin_quit_operation()) shell.exit(0);
  };
  // The quit function is copied at this moment. Replacing facilities.quit_app later does not
  // change this entry or resolve_quit_request, so the three have to be replaced together, as
  // install_shell_facilities does.
  facilities.request_app_quit = [quit = facilities.quit_app](DesktopShell& shell,
                                                             const std::shared_ptr<LifecycleState>& lifecycle, bool) {
    // Nobody can answer a draft question yet, so none is asked. A deferred quit is
    // finished by the slot's holder, which sees the confirmation when it releases it.
    if (lifecycle->request_quit(false) == QuitAnswer::kConfirmed) quit(shell, lifecycle);
  };
  facilities.resolve_quit_request = [quit = facilities.quit_app](DesktopShell& shell,
                                                                 const std::shared_ptr<LifecycleState>& lifecycle,
                                                                 bool confirmed) {
    // Any answer other than kConfirmed leaves the application running, for example when the user
    // declined.
    if (lifecycle->resolve_quit(confirmed) == QuitAnswer::kConfirmed) quit(shell, lifecycle);
  };
  return facilities;
}

// Expects a table that is already filled, since it overwrites only some entries. The returned
// services are the same object that the table and each new function hold, so what the caller
// changes in them is seen by all.
std::shared_ptr<ShellServices> install_shell_facilities(SetupFacilities& facilities) {
  auto services = std::make_shared<ShellServices>();
  facilities.services = services;
  // The inner call is the free function of the same name, not this entry. autostart() is read at
  // each call, so a value set after the installation still takes effect.
  facilities.refresh_autostart = [services](DesktopShell& shell) { refresh_autostart(shell, services->autostart()); };
  facilities.build_tray = [services](DesktopShell& shell, const ManagerClient& manager,
                                     const StatusScheduler& scheduler, const std::filesystem::path& log_dir,
                                     std::shared_ptr<LifecycleState> lifecycle) {
    return build_tray(shell, *services, manager, scheduler, log_dir, std::move(lifecycle));
  };
  facilities.set_tray_status = [services](const std::string& state, const std::optional<std::string>& owner) {
    // Without a tray the status is dropped, not kept for later; with one, state and owner are
    // first mapped to a tray status.
    if (auto tray = services->tray()) set_tray_status(*tray, tray_status_for_router_state(state, owner));
  };
  facilities.snapshot_listener = [services](DesktopShell& shell, diagnostics::DiagnosticsPersister diagnostics,
                                            ManagerClient manager) {
    // The listener keeps the shell by reference and everything else by value, so the shell must
    // outlive the scheduler that holds the listener.
    return SnapshotListener(
        [services, &shell, diagnostics = std::move(diagnostics), manager = std::move(manager)](PollSnapshot snapshot) {
          on_poll_snapshot(shell, *services, diagnostics, manager, snapshot);
        });
  };
  facilities.quit_app = [services](DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle) {
    quit_app(shell, *services, lifecycle);
  };
  facilities.request_app_quit = [services](DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle,
                                           bool can_ask) { request_app_quit(shell, *services, lifecycle, can_ask); };
  facilities.resolve_quit_request = [services](DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle,
                                               bool confirmed) {
    resolve_quit_request(shell, *services, lifecycle, confirmed);
  };
  facilities.apply_native_language = [services](DesktopShell& shell, bool english) {
    // The flag knows two languages only: true selects English, false Chinese.
    return apply_native_language(shell, *services, english ? kLanguageEnglish : kLanguageChinese);
  };
  return services;
}

}  // namespace lorq::desktop
