#include <lorq/host/program.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/run_events.hpp>
#include <lorq/desktop/tray.hpp>
#include <lorq/desktop/typed_calls.hpp>
#include <lorq/desktop/workbench_commands.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/host/content.hpp>
#include <lorq/host/file_dialogs.hpp>
#include <lorq/host/page_gate.hpp>
#include <lorq/host/shell_bridge.hpp>
#include <lorq/platform/desktop_paths.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/platform/library_environment.hpp>
#include <lorq/webassets/built_in_config.hpp>

namespace lorq::host {

namespace {

using shell::AppHandle;
using shell::RunEvent;
using shell::WindowEvent;

// The program's settings with the application shell's own facilities: the workbench's
// file dialogs are the window's, titled in the page's language.
desktop::SetupConfig desktop_setup_config(const ProgramSettings& settings, std::shared_ptr<FileDialogs> dialogs) {
  desktop::SetupConfig config = settings.setup_config();
  desktop::install_shell_facilities(config.facilities);
  follow_native_language(config.facilities, dialogs);
  if (config.facilities.open_workbench) {
    desktop::use_workbench_facilities(config.facilities, make_workbench_dialogs(std::move(dialogs)));
  }
  return config;
}

// Everything the running application shares; made once, on the main thread, when the
// application first needs it, and never destroyed.
struct Desktop {
  explicit Desktop(const ProgramSettings& settings) : context(desktop_setup_config(settings, shell.file_dialogs())) {
    context.config().facilities.services->attach_runtime(context.runtime());
  }

  ShellBridge shell;
  desktop::DesktopContext context;
  std::shared_ptr<desktop::CommandDispatcher> commands = std::make_shared<desktop::CommandDispatcher>(shell, context);
};

// The first caller's settings make it.
Desktop& desktop(const ProgramSettings& settings) {
  static Desktop* instance = new Desktop(settings);
  return *instance;
}

void on_window_event(Desktop& running, WindowEvent& event) {
  auto state = running.context.state().get();
  if (!state) return;
  desktop::WindowEventKind kind = desktop::WindowEventKind::kUnfocused;
  switch (event.kind()) {
    case shell::WindowEventKind::kCloseRequested:
      kind = desktop::WindowEventKind::kCloseRequested;
      break;
    case shell::WindowEventKind::kDestroyed:
      kind = desktop::WindowEventKind::kDestroyed;
      break;
    case shell::WindowEventKind::kFocused:
      kind = desktop::WindowEventKind::kFocused;
      break;
    case shell::WindowEventKind::kUnfocused:
      kind = desktop::WindowEventKind::kUnfocused;
      break;
  }
  if (desktop::on_window_event(running.shell, *state, event.label(), kind)) event.prevent_close();
}

// A download the web view refused: a line in the application log (how, and the address's
// scheme where it is a plain word) and the notice in the page's language.
void on_download_refused(Desktop& running, AppHandle& app, const shell::RefusedDownload& download) {
  std::string stage(shell::refusal_name(download.refusal));
  if (!download.scheme.empty() && diagnostics::is_log_stage(download.scheme)) stage += "_" + download.scheme;
  diagnostics::AppLogEvent record;
  record.level = "warn";
  record.event = "app.download_refused";
  record.component = "lifecycle";
  record.outcome = "denied";
  record.stage = stage;
  diagnostics::log_app_event(record);
  app.show_message_dialog(download_refused_message(running.shell.file_dialogs()->english()));
}

// SIGTERM, SIGINT and SIGHUP arrive here as exit requests too; the quit flow decides.
void on_run_event(Desktop& running, RunEvent& event) {
  if (event.kind() != shell::RunEventKind::kExitRequested) return;
  auto state = running.context.state().get();
  if (!state) {
    diagnostics::flush_app_log();
    return;
  }
  // A signal's request carries no code; nobody is asked about an unsaved draft then.
  const bool can_ask = event.code().has_value();
  if (desktop::on_exit_requested(running.shell, *state, running.context.config().facilities, can_ask)) {
    event.hold_exit();
  }
}

// A restart replaces this process by a fresh run of the same program, without arguments.
// Returns only when that could not be done.
void restart_program() {
  const std::filesystem::path self = installed_program_path();
  if (self.empty()) return;
  std::string name = self.filename().string();
  char* const args[] = {name.data(), nullptr};
  // Started as the user started this one: what this run set for its libraries it sets again.
  platform::OtherProgramEnvironment environment;
  ::execve(self.c_str(), args, environment.envp());
}

}  // namespace

std::expected<shell::App, shell::ShellError> build_app(const ProgramSettings& settings) {
  auto program = std::make_shared<const ProgramSettings>(settings);
  shell::AppBuilder builder;
  builder.plugin(shell::make_system_opener(true));
  builder.plugin(shell::make_https_updater({.endpoint = settings.updater.endpoint,
                                            .public_key = settings.updater.public_key,
                                            .running_version = std::string(contract::kVersion)}));
  // The running program's own file, which a start at login runs again.
  builder.plugin(shell::make_xdg_autostart(std::string(webassets::kIdentifier), std::string(webassets::kProductName),
                                           installed_program_path()));
  builder.plugin(shell::make_single_instance(
      [program](AppHandle& /*app*/, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
        desktop::on_second_instance(desktop(*program).shell);
      }));
  builder.register_uri_scheme(std::string(shell::kImageAssetScheme), std::make_shared<WorkbenchImageAssets>([program] {
                                return desktop(*program).context.state().get();
                              }));
  builder.setup([program](AppHandle& app) -> std::expected<void, std::string> {
    Desktop& running = desktop(*program);
    running.shell.attach(app);
    return desktop::setup_app(running.shell, running.context);
  });
  builder.on_window_event(
      [program](AppHandle& /*app*/, WindowEvent& event) { on_window_event(desktop(*program), event); });
  builder.on_download_refused([program](AppHandle& app, const shell::RefusedDownload& download) {
    on_download_refused(desktop(*program), app, download);
  });

  std::shared_ptr<const webassets::GeneratedContext> context = load_generated_context();
  builder.app_content(std::make_shared<EmbeddedAppContent>(context));
  builder.invoke_handler(make_page_dispatcher(context, desktop(*program).commands));
  shell::AppConfig config = shell_config(*context);
  // Only read here; the folder is made when the application runs.
  if (auto data_dir = platform::resolve_data_dir()) config.data_dir = *data_dir;
  return builder.build(std::move(config));
}

std::expected<int, std::string> run_desktop(const ProgramSettings& settings) {
  int code = 0;
  {
    auto app = build_app(settings);
    if (!app) return std::unexpected(app.error().text());
    code = app->run([&settings](AppHandle& /*app*/, RunEvent& event) { on_run_event(desktop(settings), event); });
    // A command still waiting for a dialog is answered before the runtime is shut down.
    desktop(settings).shell.detach_dialogs();
    // The runtime, the manager threads and the router thread end before the process does.
    desktop(settings).context.shutdown();
    // The writer drains what is queued before the process ends.
    diagnostics::shutdown_app_log();
  }
  // The window and the single-instance lock went with the app.
  if (code == desktop::kRestartExitCode) restart_program();
  return code;
}

std::expected<void, std::string> verify_app_startup(const ProgramSettings& settings) {
  auto app = build_app(settings);
  if (!app) return std::unexpected("application initialization failed: " + app.error().text());
  return {};
}

std::expected<void, std::string> verify_manager_handshake(const ProgramSettings& settings) {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  std::string uuid = contract::new_uuid_text();
  if (error || uuid.empty()) return std::unexpected("cannot create verification directory");
  std::filesystem::path dir = temp / ("lorq-router-handshake-" + uuid);
  if (!platform::system_file_ops().mkdir(dir, 0700)) return std::unexpected("cannot create verification directory");

  std::expected<void, std::string> result;
  {
    desktop::SetupConfig config = settings.setup_config();
    config.start_identity_task = false;
    config.run_startup_orchestration = false;
    desktop::DesktopContext context(std::move(config));
    desktop::ManagerClient client = desktop::create_manager_client(dir.string(), context);
    using Outcome = std::expected<contract::ManagerInfo, contract::CommandError>;
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> answer = promise->get_future();
    desktop::call_manager_info(client, contract::Json::object(),
                               [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      result = std::unexpected("embedded manager handshake timed out");
    } else if (Outcome info = answer.get(); !info) {
      result = std::unexpected(contract::format_command_error(info.error()));
    } else if (info->target != contract::kTarget || info->deployment_id != contract::kDeploymentId ||
               info->management_protocol_version != contract::kManagementProtocolVersion ||
               info->version != contract::kVersion) {
      result = std::unexpected(contract::format_command_error(contract::new_command_error(
          "SIDECAR_INVALID", "manager version or target does not match the desktop build")));
    }
  }
  std::filesystem::remove_all(dir, error);
  return result;
}

std::string handshake_success_line() {
  using namespace contract;
  return "verified manager handshake version=" + std::string(kVersion) +
         " deployment_id=" + std::string(kDeploymentId) + " protocol=" + std::string(kManagementProtocolVersion) +
         " target=" + std::string(kTarget) + " triple=" + std::string(kPlatformTriple);
}

}  // namespace lorq::host
