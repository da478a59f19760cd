// The program's entry: the two command-line self-checks, or the desktop application.
//
// The window shows the embedded web interface; the desktop library runs the setup, the
// commands, the tray, the updater and the event handling. The image scheme answers the
// workbench's stored images.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/run_events.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/desktop/tray.hpp>
#include <lorq/desktop/typed_calls.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/platform/desktop_paths.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/platform/paths.hpp>
#include <lorq/shell/app.hpp>
#include <lorq/webassets/embedded_assets.hpp>
#include <lorq/webassets/generated_context.hpp>
#include <lorq/webassets/page_capability.hpp>
#include <lorq/workbench/scheme.hpp>
#include <program_config.hpp>
#include <updater_bridge.hpp>

namespace {

using lorq::shell::App;
using lorq::shell::AppBuilder;
using lorq::shell::AppConfig;
using lorq::shell::AppHandle;
using lorq::shell::RunEvent;
using lorq::shell::ShellError;
using lorq::shell::WindowEvent;

constexpr std::string_view kMainWindow = "main";

// The process ends with this code when the application cannot be built.
constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

// The installed program: this process's file, also after an update has renamed a new one
// over it (the link then names the path with " (deleted)" appended).
std::filesystem::path installed_program_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// ---- Stand-ins, replaced when the desktop library brings the real facilities ----------

// Stored workbench images for the page; 404 until setup has opened the workbench.
class WorkbenchImageAssets final : public lorq::shell::SchemeHandler {
 public:
  using StateSource = std::function<std::shared_ptr<lorq::desktop::AppState>()>;
  explicit WorkbenchImageAssets(StateSource state) : state_(std::move(state)) {}
  void handle(const lorq::shell::SchemeRequest& request, lorq::shell::SchemeResponder responder) override {
    auto state = state_();
    auto answer = lorq::workbench::serve_image_asset(state ? state->workbench.get() : nullptr, request.uri);
    lorq::shell::SchemeResponse response;
    response.status = answer.status;
    for (auto& [name, value] : answer.headers) {
      if (name == "Content-Type") {
        response.content_type = value;
      } else {
        response.headers.emplace_back(name, value);
      }
    }
    response.body = std::move(answer.body);
    responder.respond(std::move(response));
  }

 private:
  StateSource state_;
};

// ---- Built-in configuration ------------------------------------------------------------

using lorq::webassets::GeneratedContext;

// The page path of a configured window address ("index.html" is the origin's root document).
std::string window_path(std::string_view url) {
  if (url.empty() || url == "index.html") return "/";
  return url.front() == '/' ? std::string(url) : "/" + std::string(url);
}

// The shell's configuration from the built-in one: identity and the window "main".
AppConfig shell_config(const GeneratedContext& context) {
  AppConfig config;
  config.identifier = context.config.identifier;
  config.product_name = context.config.product_name.value_or(std::string(lorq::webassets::kProductName));
  const lorq::webassets::WindowSettings* main = lorq::webassets::main_window(context.config);
  if (main == nullptr) fatal("the built-in configuration has no window \"main\"");
  config.window.label = main->label;
  config.window.title = main->title;
  config.window.width = main->width;
  config.window.height = main->height;
  config.window.min_width = main->min_width.value_or(0);
  config.window.min_height = main->min_height.value_or(0);
  config.window.path = window_path(main->url);
  return config;
}

// The configuration is made once, on a thread of its own with an 8 MiB stack, joined before
// the application is built.
std::shared_ptr<const GeneratedContext> create_generated_context_on_own_thread() {
  struct Job {
    std::optional<std::expected<GeneratedContext, lorq::webassets::ContextError>> context;
    bool panicked = false;
  } job;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread{};
  bool created = pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) == 0 &&
                 pthread_create(
                     &thread, &attributes,
                     +[](void* data) -> void* {
                       auto* running = static_cast<Job*>(data);
                       try {
                         running->context =
                             lorq::webassets::build_generated_context(lorq::webassets::embedded_asset_table());
                       } catch (...) {
                         running->panicked = true;
                       }
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) fatal("the generated application context panicked during creation");
  if (!job.context->has_value()) fatal("error while building the application context: " + job.context->error().message);
  return std::make_shared<const GeneratedContext>(std::move(**job.context));
}

// The app origin, served from the embedded web interface with the built-in policy.
class EmbeddedAppContent final : public lorq::shell::SchemeHandler {
 public:
  explicit EmbeddedAppContent(std::shared_ptr<const GeneratedContext> context) : context_(std::move(context)) {}

  void handle(const lorq::shell::SchemeRequest& request, lorq::shell::SchemeResponder responder) override {
    auto asset = lorq::webassets::find_asset(*context_, request.path);
    if (!asset) {
      responder.respond(lorq::shell::text_response(500, "failed to load asset " + request.path));
      return;
    }
    lorq::shell::SchemeResponse response;
    response.status = 200;
    response.content_type = std::move(asset->content_type);
    response.body = std::move(asset->body);
    if (asset->content_security_policy) {
      response.headers.emplace_back("Content-Security-Policy", std::move(*asset->content_security_policy));
    }
    responder.respond(std::move(response));
  }

 private:
  std::shared_ptr<const GeneratedContext> context_;
};

// Every call of the page passes the page's grant first: commands go on to the desktop's
// dispatcher, event subscriptions stay in the page (the bridge keeps its listeners there), and
// anything else is refused with the grant's text. The bridge admits calls from the app's own
// page in window "main" only, so the call's origin is local.
class AuthorizingDispatcher final : public lorq::shell::CommandDispatcher {
 public:
  AuthorizingDispatcher(std::shared_ptr<const GeneratedContext> context,
                        std::shared_ptr<lorq::shell::CommandDispatcher> commands)
      : context_(std::move(context)), commands_(std::move(commands)) {}

  bool dispatch(lorq::shell::Invocation& invocation) override {
    auto route = lorq::webassets::authorize_page_call(context_->permissions, invocation.name, kMainWindow,
                                                      lorq::webassets::PageOrigin::kLocal);
    if (!route) {
      invocation.responder.reject(lorq::contract::Json(route.error()));
      return true;
    }
    switch (*route) {
      case lorq::webassets::PageRoute::kCommand:
        return commands_->dispatch(invocation);
      case lorq::webassets::PageRoute::kEventListen:
      case lorq::webassets::PageRoute::kEventUnlisten:
        invocation.responder.resolve(lorq::contract::Json(nullptr));
        return true;
    }
    return false;
  }

 private:
  std::shared_ptr<const GeneratedContext> context_;
  std::shared_ptr<lorq::shell::CommandDispatcher> commands_;
};

// ---- The desktop over the shell ------------------------------------------------------

// The shell's tray icon as the desktop sees it.
class TrayBridge final : public lorq::desktop::TrayHandle {
 public:
  explicit TrayBridge(std::shared_ptr<lorq::shell::TrayIcon> icon) : icon_(std::move(icon)) {}

  std::expected<void, std::string> set_tooltip(std::string text) override {
    return lift(icon_->set_tooltip(std::move(text)));
  }
  std::expected<void, std::string> set_icon(lorq::desktop::TrayImage image) override {
    return lift(icon_->set_icon(lorq::shell::RgbaImage{image.width, image.height, std::move(image.rgba)}));
  }
  std::expected<void, std::string> set_item_text(std::string_view item_id, std::string text) override {
    return lift(icon_->set_item_text(item_id, std::move(text)));
  }
  std::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) override {
    return lift(icon_->set_item_enabled(item_id, enabled));
  }

 private:
  static std::expected<void, std::string> lift(std::expected<void, lorq::shell::TrayError> result) {
    if (!result) return std::unexpected(std::move(result.error().message));
    return {};
  }

  std::shared_ptr<lorq::shell::TrayIcon> icon_;
};

// The shell's start-at-login plugin as the desktop sees it.
class AutostartBridge final : public lorq::desktop::AutostartFacility {
 public:
  explicit AutostartBridge(lorq::shell::Autostart& plugin) : plugin_(plugin) {}
  std::expected<bool, std::string> is_enabled() override { return plugin_.is_enabled(); }
  std::expected<void, std::string> enable() override { return plugin_.enable(); }
  std::expected<void, std::string> disable() override { return plugin_.disable(); }

 private:
  lorq::shell::Autostart& plugin_;
};

// The desktop's view of the shell's application handle.
class ShellBridge final : public lorq::desktop::DesktopShell {
 public:
  void attach(AppHandle& app) {
    app_ = &app;
    if (auto* plugin = app.plugin<lorq::shell::Autostart>(lorq::shell::kAutostartPlugin)) {
      autostart_ = std::make_unique<AutostartBridge>(*plugin);
    }
    if (auto* plugin = app.plugin<lorq::shell::Updater>(lorq::shell::kUpdaterPlugin)) {
      updater_ = std::make_unique<lorq::desktop::UpdaterBridge>(*plugin);
    }
  }

  [[nodiscard]] bool has_window(std::string_view label) const override {
    return app_ != nullptr && app_->has_window(label);
  }
  bool hide_window(std::string_view label) override { return app_ != nullptr && app_->hide_window(label); }
  bool emit_to(std::string_view label, std::string_view event, const lorq::contract::Json& payload) override {
    return app_ != nullptr && app_->emit_to(label, event, payload);
  }
  void exit(int code) override {
    if (app_ == nullptr) return;
    // Never inside the handler that is deciding about an exit request.
    app_->run_on_main_thread([app = app_, code] { app->exit(code); });
  }
  bool open_with_system_opener(std::string_view target) override {
    if (app_ == nullptr) return false;
    std::error_code error;
    const std::filesystem::path path(target);
    if (std::filesystem::is_directory(path, error)) return app_->open_path(path).has_value();
    return app_->open_url(target).has_value();
  }
  bool show_window(std::string_view label) override { return app_ != nullptr && app_->show_window(label); }
  bool unminimize_window(std::string_view label) override { return app_ != nullptr && app_->unminimize_window(label); }
  bool focus_window(std::string_view label) override { return app_ != nullptr && app_->focus_window(label); }
  bool set_window_title(std::string_view label, std::string title) override {
    return app_ != nullptr && app_->set_window_title(label, std::move(title));
  }
  void emit(std::string_view event, const lorq::contract::Json& payload) override {
    if (app_ != nullptr) app_->emit(event, payload);
  }
  std::expected<std::shared_ptr<lorq::desktop::TrayHandle>, std::string> create_tray(
      lorq::desktop::TraySpec spec) override {
    if (app_ == nullptr) return std::unexpected(std::string("no application"));
    lorq::shell::TraySpec shell_spec;
    shell_spec.id = std::move(spec.id);
    shell_spec.tooltip = std::move(spec.tooltip);
    shell_spec.icon = lorq::shell::RgbaImage{spec.icon.width, spec.icon.height, std::move(spec.icon.rgba)};
    for (auto& entry : spec.menu) {
      shell_spec.menu.push_back(
          lorq::shell::TrayMenuEntry{entry.separator, std::move(entry.id), std::move(entry.text), entry.enabled});
    }
    shell_spec.on_menu_item = std::move(spec.on_menu_item);
    shell_spec.on_pointer = [on_pointer = std::move(spec.on_pointer)](const lorq::shell::TrayPointerEvent& event) {
      if (!on_pointer) return;
      lorq::desktop::TrayPointer pointer;
      pointer.button = event.button == lorq::shell::TrayButton::kLeft     ? lorq::desktop::TrayButton::kLeft
                       : event.button == lorq::shell::TrayButton::kMiddle ? lorq::desktop::TrayButton::kMiddle
                                                                          : lorq::desktop::TrayButton::kRight;
      pointer.state = event.state == lorq::shell::TrayButtonState::kUp ? lorq::desktop::TrayButtonState::kUp
                                                                       : lorq::desktop::TrayButtonState::kDown;
      on_pointer(pointer);
    };
    auto icon = app_->create_tray(std::move(shell_spec));
    if (!icon) return std::unexpected(std::move(icon.error().message));
    return std::make_shared<TrayBridge>(std::move(*icon));
  }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    if (app_ == nullptr) return std::unexpected(std::string("no application"));
    return app_->app_config_dir();
  }
  lorq::desktop::AutostartFacility* autostart() override { return autostart_.get(); }
  lorq::desktop::UpdaterFacility* updater() override { return updater_.get(); }
  [[nodiscard]] std::filesystem::path program_path() const override { return installed_program_path(); }

 private:
  AppHandle* app_ = nullptr;
  std::unique_ptr<AutostartBridge> autostart_;
  std::unique_ptr<lorq::desktop::UpdaterBridge> updater_;
};

// The desktop's dispatcher behind the shell's command channel.
class DesktopCommands final : public lorq::shell::CommandDispatcher {
 public:
  explicit DesktopCommands(std::shared_ptr<lorq::desktop::CommandDispatcher> commands)
      : commands_(std::move(commands)) {}

  bool dispatch(lorq::shell::Invocation& invocation) override {
    lorq::desktop::CommandCall call;
    call.name = invocation.name;
    call.args = invocation.args;
    auto responder = std::make_shared<lorq::shell::Responder>(std::move(invocation.responder));
    call.respond = [responder](bool resolved, lorq::contract::Json value) {
      if (resolved) {
        responder->resolve(std::move(value));
      } else {
        responder->reject(std::move(value));
      }
    };
    if (commands_->invoke_handler(call)) return true;
    // Declined: the shell answers "Command {name} not found" with the responder given back.
    invocation.responder = std::move(*responder);
    return false;
  }

 private:
  std::shared_ptr<lorq::desktop::CommandDispatcher> commands_;
};

// The program's settings with the application shell's own facilities.
lorq::desktop::SetupConfig desktop_setup_config() {
  lorq::desktop::SetupConfig config = lorq::desktop::program_setup_config();
  lorq::desktop::install_shell_facilities(config.facilities);
  return config;
}

// Everything the running application shares; made once by run_desktop on the main thread.
struct Desktop {
  Desktop() { context.config().facilities.services->attach_runtime(context.runtime()); }

  ShellBridge shell;
  lorq::desktop::DesktopContext context{desktop_setup_config()};
  std::shared_ptr<lorq::desktop::CommandDispatcher> commands =
      std::make_shared<lorq::desktop::CommandDispatcher>(shell, context);
};

Desktop& desktop() {
  static Desktop* instance = new Desktop();
  return *instance;
}

void on_second_instance(AppHandle& /*app*/, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
  lorq::desktop::on_second_instance(desktop().shell);
}

std::expected<void, std::string> setup_app(AppHandle& app) {
  Desktop& running = desktop();
  running.shell.attach(app);
  return lorq::desktop::setup_app(running.shell, running.context);
}

void on_window_event(AppHandle& /*app*/, WindowEvent& event) {
  Desktop& running = desktop();
  auto state = running.context.state().get();
  if (!state) return;
  lorq::desktop::WindowEventKind kind = lorq::desktop::WindowEventKind::kUnfocused;
  switch (event.kind()) {
    case lorq::shell::WindowEventKind::kCloseRequested:
      kind = lorq::desktop::WindowEventKind::kCloseRequested;
      break;
    case lorq::shell::WindowEventKind::kDestroyed:
      kind = lorq::desktop::WindowEventKind::kDestroyed;
      break;
    case lorq::shell::WindowEventKind::kFocused:
      kind = lorq::desktop::WindowEventKind::kFocused;
      break;
    case lorq::shell::WindowEventKind::kUnfocused:
      kind = lorq::desktop::WindowEventKind::kUnfocused;
      break;
  }
  if (lorq::desktop::on_window_event(running.shell, *state, event.label(), kind)) event.prevent_close();
}

// SIGTERM and SIGINT arrive here as exit requests too; the quit flow decides.
void on_run_event(AppHandle& /*app*/, RunEvent& event) {
  if (event.kind() != lorq::shell::RunEventKind::kExitRequested) return;
  Desktop& running = desktop();
  auto state = running.context.state().get();
  if (!state) {
    lorq::contract::flush_app_log();
    return;
  }
  // A signal's request carries no code; nobody is asked about an unsaved draft then.
  const bool can_ask = event.code().has_value();
  if (lorq::desktop::on_exit_requested(running.shell, *state, running.context.config().facilities, can_ask)) {
    event.hold_exit();
  }
}

// ---- Building and running ---------------------------------------------------------------

// The running program's own file, which a start at login runs again.
std::expected<App, ShellError> build_app() {
  AppBuilder builder;
  builder.plugin(lorq::shell::make_system_opener(true));
  const lorq::desktop::ProgramUpdaterSettings release_host = lorq::desktop::program_updater_settings();
  builder.plugin(lorq::shell::make_https_updater({.endpoint = release_host.endpoint,
                                                  .public_key = release_host.public_key,
                                                  .running_version = std::string(lorq::contract::kVersion)}));
  builder.plugin(lorq::shell::make_xdg_autostart(std::string(lorq::webassets::kIdentifier),
                                                 std::string(lorq::webassets::kProductName), installed_program_path()));
  builder.plugin(lorq::shell::make_single_instance(on_second_instance));
  builder.register_uri_scheme(std::string(lorq::shell::kImageAssetScheme),
                              std::make_shared<WorkbenchImageAssets>([] { return desktop().context.state().get(); }));
  builder.setup(setup_app);
  builder.on_window_event(on_window_event);

  std::shared_ptr<const GeneratedContext> context = create_generated_context_on_own_thread();
  builder.app_content(std::make_shared<EmbeddedAppContent>(context));
  builder.invoke_handler(
      std::make_shared<AuthorizingDispatcher>(context, std::make_shared<DesktopCommands>(desktop().commands)));
  AppConfig config = shell_config(*context);
  // Only read here; the folder is made when the application runs.
  if (auto data_dir = lorq::contract::resolve_data_dir()) config.data_dir = *data_dir;
  return builder.build(std::move(config));
}

std::expected<void, std::string> verify_app_startup() {
  auto app = build_app();
  if (!app) return std::unexpected("application initialization failed: " + app.error().text());
  return {};
}

// Checks the in-process manager's build identity against the desktop's own, with a
// throw-away data folder that is removed afterwards.
std::expected<void, std::string> verify_manager_handshake() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  std::string uuid = lorq::contract::new_uuid_text();
  if (error || uuid.empty()) return std::unexpected("cannot create verification directory");
  std::filesystem::path dir = temp / ("lorq-router-handshake-" + uuid);
  if (!lorq::contract::system_file_ops().mkdir(dir, 0700))
    return std::unexpected("cannot create verification directory");

  std::expected<void, std::string> result;
  {
    lorq::desktop::SetupConfig config = lorq::desktop::program_setup_config();
    config.start_identity_task = false;
    config.run_startup_orchestration = false;
    lorq::desktop::DesktopContext context(std::move(config));
    lorq::desktop::ManagerClient client = lorq::desktop::create_manager_client(dir.string(), context);
    using Outcome = std::expected<lorq::contract::ManagerInfo, lorq::contract::CommandError>;
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> answer = promise->get_future();
    lorq::desktop::call_manager_info(client, lorq::contract::Json::object(),
                                     [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      result = std::unexpected("embedded manager handshake timed out");
    } else if (Outcome info = answer.get(); !info) {
      result = std::unexpected(lorq::contract::format_command_error(info.error()));
    } else if (info->target != lorq::contract::kTarget || info->deployment_id != lorq::contract::kDeploymentId ||
               info->management_protocol_version != lorq::contract::kManagementProtocolVersion ||
               info->version != lorq::contract::kVersion) {
      result = std::unexpected(lorq::contract::format_command_error(lorq::contract::new_command_error(
          "SIDECAR_INVALID", "manager version or target does not match the desktop build")));
    }
  }
  std::filesystem::remove_all(dir, error);
  return result;
}

std::string handshake_success_line() {
  using namespace lorq::contract;
  return "verified manager handshake version=" + std::string(kVersion) +
         " deployment_id=" + std::string(kDeploymentId) + " protocol=" + std::string(kManagementProtocolVersion) +
         " target=" + std::string(kTarget) + " triple=" + std::string(kPlatformTriple);
}

// A restart replaces this process by a fresh run of the same program, without arguments.
// Returns only when that could not be done.
void restart_program() {
  const std::filesystem::path self = installed_program_path();
  if (self.empty()) return;
  std::string name = self.filename().string();
  char* const args[] = {name.data(), nullptr};
  ::execv(self.c_str(), args);
}

int run_desktop() {
  int code = 0;
  {
    auto app = build_app();
    if (!app) fatal("error while building VornelithRouter desktop: " + app.error().text());
    code = app->run(on_run_event);
    // The runtime, the manager threads and the router thread end before the process does.
    desktop().context.shutdown();
    // The writer drains what is queued before the process ends.
    lorq::contract::shutdown_app_log();
  }
  // The window and the single-instance lock went with the app.
  if (code == lorq::desktop::kRestartExitCode) restart_program();
  return code;
}

struct SelfCheck {
  std::string_view flag;
  std::expected<void, std::string> (*check)();
  std::string_view failure_prefix;
  std::string (*success_line)();
};

int desktop_main(int argc, char** argv) {
  static const SelfCheck kChecks[] = {
      {"--verify-app-startup", verify_app_startup, "application startup verification failed: ",
       [] { return std::string("verified application startup initialization"); }},
      {"--verify-manager-handshake", verify_manager_handshake,
       "manager handshake verification failed: ", handshake_success_line},
  };
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return run_desktop();
  for (const auto& self_check : kChecks) {
    if (args.front() != self_check.flag) continue;
    if (args.size() > 1) {
      std::fprintf(stderr, "%.*s accepts no arguments\n", static_cast<int>(self_check.flag.size()),
                   self_check.flag.data());
      return 2;
    }
    auto result = self_check.check();
    if (!result) {
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(self_check.failure_prefix.size()),
                   self_check.failure_prefix.data(), result.error().c_str());
      return 1;
    }
    std::printf("%s\n", self_check.success_line().c_str());
    return 0;
  }
  // Anything else starts the application; no other option exists.
  return run_desktop();
}

}  // namespace

int main(int argc, char** argv) {
  // Until the main loop's handlers are in place (the shell unblocks them then), a
  // termination request waits instead of killing the process; every thread started from
  // here on inherits the block, so the request reaches the main loop.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  try {
    return desktop_main(argc, argv);
  } catch (const std::exception& error) {
    fatal(std::string("VornelithRouter: ") + error.what());
  }
}
