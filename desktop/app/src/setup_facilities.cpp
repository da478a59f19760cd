#include <lorq/desktop/setup_facilities.hpp>

#include <lorq/manager/installation.hpp>

#include <lorq/desktop/credential_store.hpp>

namespace lorq::desktop {

SetupFacilities stand_in_facilities() {
  SetupFacilities facilities;
  facilities.check_credential_file = [](const contract::DesktopPaths& paths, AsyncRuntime&) {
    CredentialStore(paths.credential_path).discard_malformed_credential_file();
  };
  facilities.load_installation = [](const std::filesystem::path& data_dir)
      -> std::expected<manager::InstallationOwnership, contract::CommandError> {
    auto metadata = manager::load_installation_metadata(data_dir);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return manager::installation_ownership(*metadata);
  };
  facilities.refresh_autostart = [](DesktopShell&) {};
  facilities.build_tray = [](DesktopShell&, const ManagerClient&, const StatusScheduler&, const std::filesystem::path&,
                             std::shared_ptr<LifecycleState>) -> std::expected<void, std::string> { return {}; };
  facilities.set_tray_status = [](const std::string&, const std::optional<std::string>&) {};
  facilities.open_workbench =
      [](const contract::DesktopPaths&) -> std::expected<std::shared_ptr<WorkbenchService>, std::string> {
    return std::shared_ptr<WorkbenchService>();
  };
  facilities.cancel_workbench_operation = [](const std::shared_ptr<WorkbenchService>&) {};
  facilities.interrupt_running_jobs = [](const std::shared_ptr<WorkbenchService>&) {};
  facilities.credential_changed = [](const AppState&) {};
  facilities.snapshot_listener = [](DesktopShell&, contract::DiagnosticsPersister, ManagerClient) {
    return SnapshotListener([](PollSnapshot) {});
  };
  facilities.apply_native_language = [](DesktopShell&, bool) -> std::expected<void, std::string> { return {}; };
  facilities.set_workbench_language = [](const std::shared_ptr<WorkbenchService>&, const std::string&) {};
  facilities.quit_app = [](DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle) {
    // Only the one holder of the final slot exits; the exit it raises then passes.
    if (lifecycle->begin_quit_operation()) shell.exit(0);
  };
  facilities.request_app_quit = [quit = facilities.quit_app](DesktopShell& shell,
                                                              const std::shared_ptr<LifecycleState>& lifecycle) {
    // Nobody can answer a draft question yet, so none is asked. A deferred quit is
    // finished by the slot's holder, which sees the confirmation when it releases it.
    if (lifecycle->request_quit(false) == QuitAnswer::kConfirmed) quit(shell, lifecycle);
  };
  facilities.resolve_quit_request = [quit = facilities.quit_app](DesktopShell& shell,
                                                                 const std::shared_ptr<LifecycleState>& lifecycle,
                                                                 bool confirmed) {
    if (lifecycle->resolve_quit(confirmed) == QuitAnswer::kConfirmed) quit(shell, lifecycle);
  };
  return facilities;
}

}  // namespace lorq::desktop
