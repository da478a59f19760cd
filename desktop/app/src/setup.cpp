/*
 * Brings the application up in a fixed order and takes it down again. setup_app resolves the
 * paths, opens the log, creates the manager client, scheduler, tray and workbench, and gathers
 * them in one AppState before polling starts. The context owns what must outlive that call: the
 * runtime, the registered state, the identity task and the manager setup. shutdown releases these
 * in an order that lets the manager threads end.
 */
#include <lorq/desktop/setup.hpp>

#include <lorq/contract/uuid.hpp>
#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/manager_link.hpp>
#include <lorq/desktop/orchestration.hpp>
#include <lorq/desktop/status_poll_loop.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/identity/maintenance.hpp>
#include <lorq/manager/transport.hpp>

#include "model_flows.hpp"
#include "pending_occupant.hpp"

namespace lorq::desktop {
namespace {

void log_startup(std::string_view event) {
  diagnostics::AppLogEvent record;
  record.level = "info";
  record.event = event;
  record.component = "lifecycle";
  record.outcome = "success";
  record.stage = "startup";
  // The main thread waits until the writer has the record on disk.
  record.wait_for_write = true;
  diagnostics::log_app_event(record);
}

}  // namespace

// The runtime reads its thread count from config_, not from the moved-from parameter, so config_
// has to be declared before runtime_ in the class.
DesktopContext::DesktopContext(SetupConfig config)
    : config_(std::move(config)), runtime_(std::make_unique<AsyncRuntime>(config_.runtime_threads)) {
  if (!config_.url_opener) config_.url_opener = system_url_opener();
}

DesktopContext::~DesktopContext() { shutdown(); }

// The identity task and the registered state go first, since the state holds a manager client of
// its own. Waiting for the manager threads before the clients are gone would only use up the
// limit. The destructor calls this again after an explicit shutdown and then finds the pointers
// already empty.
void DesktopContext::shutdown(std::chrono::milliseconds manager_limit) {
  identity_task_.reset();
  state_.clear();
  // Dropping the runtime's tasks drops the last manager client, which closes the manager's
  // transport: each manager thread then ends after the request it serves.
  runtime_.reset();
  if (manager_setup_) {
    manager::wait_for_manager_threads(manager_limit);
    // The last holder of the router joins its thread here, not at process exit.
    manager_setup_.reset();
  }
}

// A failure is not returned as an error: the caller gets a client made from it, so setup_app
// carries on and the application still starts without a working manager.
ManagerClient create_manager_client(std::string_view data_dir, DesktopContext& context) {
  const SetupConfig& config = context.config();
  const std::filesystem::path folder(data_dir);
  auto installation = config.facilities.load_installation(folder);
  if (!installation) return failed_manager_client(std::move(installation.error()));
  const std::string session_id = contract::new_uuid_text();
  auto setup = config.listen_addr ? manager::init_embedded_manager_listening(session_id, *installation, folder,
                                                                             config.relay, *config.listen_addr)
                                  : manager::init_embedded_manager(session_id, *installation, folder, config.relay);
  if (!setup) return failed_manager_client(std::move(setup.error()));
  // Kept in the context so that shutdown knows there are manager threads to wait for. After a
  // failure above it stays empty and shutdown skips the wait.
  context.manager_setup_ = *setup;
  ManagerLinkLauncher launcher = in_process_manager_launcher(manager::make_manager_launcher(*setup));
  // The wrapper takes over the finished launcher and returns the one that is used in its place.
  if (config.wrap_manager_launcher) launcher = config.wrap_manager_launcher(std::move(launcher));
  return spawn_manager_client(context.runtime(), std::move(launcher));
}

std::expected<void, std::string> setup_app(DesktopShell& shell, DesktopContext& context) {
  const SetupConfig& config = context.config();
  const SetupFacilities& facilities = config.facilities;

  auto paths =
      config.path_sources ? platform::resolve_desktop_paths(*config.path_sources) : platform::resolve_desktop_paths();
  if (!paths) {
    // The reason (a link, a file in the folder's place ...) tells the user what to fix.
    auto text = contract::format_command_error(paths.error());
    // The stage, when there is one, follows the message in brackets, as in "message (stage)".
    if (paths.error().stage) text += " (" + *paths.error().stage + ")";
    return std::unexpected(std::move(text));
  }

  // Without a log the application runs all the same.
  diagnostics::init_app_log(paths->log_dir);
  log_startup("app.starting");

  // Runs before the manager client and the credential store of the AppState are created, so
  // neither precedes the check of the file.
  facilities.check_credential_file(*paths, context.runtime());

  ManagerClient manager = create_manager_client(paths->data_dir.string(), context);

  if (config.start_identity_task) {
    // No identity task when the service cannot be built; nothing is reported.
    if (auto service = identity::create_identity_service(paths->data_dir, config.identity)) {
      context.identity_task_ = identity::spawn_identity_maintenance(std::move(*service));
    }
  }

  diagnostics::DiagnosticsPersister diagnostics = diagnostics::start_diagnostics_persister(
      paths->data_dir / "last-diagnostics.json", paths->data_dir / "desktop-state.json");

  // The scheduler and its listener each get their own clone of the client; these clones also have
  // to be gone before the manager's transport closes.
  StatusScheduler scheduler =
      new_status_scheduler(manager.clone(), facilities.snapshot_listener(shell, diagnostics, manager.clone()));

  auto lifecycle = std::make_shared<LifecycleState>();

  facilities.refresh_autostart(shell);

  if (auto tray = facilities.build_tray(shell, manager.clone(), scheduler, paths->log_dir, lifecycle); !tray) {
    // An error from here on leaves the manager setup, and the identity task if started, in the
    // context, where shutdown releases them.
    return std::unexpected(tray.error());
  }

  auto workbench = facilities.open_workbench(*paths);
  // Only an error stops the setup; a null service inside a successful result is accepted and
  // stored as it is.
  if (!workbench) return std::unexpected(workbench.error());

  auto state =
      std::make_shared<AppState>(AppState{.diagnostics = diagnostics,
                                          .paths = *paths,
                                          .manager = manager.clone(),
                                          .scheduler = scheduler,
                                          .model_flows = std::make_shared<ModelFlowMap>(),
                                          .pending_occupant_inspection = std::make_shared<PendingOccupantSlot>(),
                                          .credentials = std::make_shared<CredentialStore>(paths->credential_path),
                                          .lifecycle = lifecycle,
                                          .workbench = std::move(*workbench)});
  // Registered before the scheduler and the startup orchestration start, so the state is already
  // in place when their work begins.
  context.state().register_state(std::move(state));

  start_status_scheduler(scheduler, context.runtime());

  log_startup("app.ready");

  if (config.run_startup_orchestration) {
    // The quit callback holds the shell by reference, so the shell must outlive the orchestration;
    // the lifecycle and the quit function are held by value.
    StartupShell startup{.set_tray_status = facilities.set_tray_status,
                         .quit_app = [&shell, lifecycle, quit = facilities.quit_app] { quit(shell, lifecycle); }};
    run_startup_orchestration(manager, scheduler, lifecycle, std::move(startup), context.runtime());
  }
  return {};
}

}  // namespace lorq::desktop
