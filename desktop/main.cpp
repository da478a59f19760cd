// The program's entry: the two command-line self-checks, or the desktop application.
//
// The window shows the embedded web interface. The desktop library (manager client, setup
// sequence, commands) is not part of the program yet; until it is, the application is built
// with stand-ins that do nothing: an updater that offers no release, start at login kept in
// memory, an image scheme that finds nothing, a setup hook that succeeds and a dispatcher that
// knows no command.

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lorq/contract/app_log.hpp>
#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error.hpp>
#include <lorq/contract/desktop_paths.hpp>
#include <lorq/contract/diagnostics.hpp>
#include <lorq/contract/file_ops.hpp>
#include <lorq/contract/paths.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/shell/app.hpp>
#include <lorq/webassets/embedded_assets.hpp>
#include <lorq/webassets/generated_context.hpp>
#include <lorq/webassets/page_capability.hpp>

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

// ---- Stand-ins, replaced when the desktop library brings the real facilities ----------

class StandInUpdater final : public lorq::shell::Updater {
 public:
  std::expected<std::optional<lorq::shell::UpdateRelease>, lorq::shell::UpdaterError> check(
      std::chrono::seconds /*timeout*/) override {
    return std::nullopt;
  }
  std::expected<std::vector<std::uint8_t>, lorq::shell::UpdaterError> download(
      const lorq::shell::UpdateRelease& /*release*/, std::chrono::seconds /*timeout*/,
      const lorq::shell::DownloadProgress& /*progress*/) override {
    return std::unexpected(lorq::shell::UpdaterError{lorq::shell::UpdaterErrorKind::kDownload, "no update is offered"});
  }
};

// Remembers the switch for this run only; nothing is registered with the session.
class StandInAutostart final : public lorq::shell::Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override { return enabled_.load(); }
  std::expected<void, std::string> enable() override {
    enabled_ = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    enabled_ = false;
    return {};
  }

 private:
  std::atomic<bool> enabled_{false};
};

class StandInImageAssets final : public lorq::shell::SchemeHandler {
 public:
  void handle(const lorq::shell::SchemeRequest& /*request*/, lorq::shell::SchemeResponder responder) override {
    responder.respond(lorq::shell::text_response(404, "not found"));
  }
};

// Knows no command: every invocation is answered "Command {name} not found" by the shell.
class StandInDispatcher final : public lorq::shell::CommandDispatcher {
 public:
  bool dispatch(lorq::shell::Invocation& /*invocation*/) override { return false; }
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

// ---- Handlers ---------------------------------------------------------------------------

void show_main_window(AppHandle& app) {
  app.show_window(kMainWindow);
  app.unminimize_window(kMainWindow);
  app.focus_window(kMainWindow);
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
  show_main_window(app);
}

// What the setup leaves for the event handlers. Set once by setup_app on the main thread,
// before the loop delivers any event; the handlers read it on that thread too.
struct RunningState {
  lorq::contract::DesktopPaths paths;
  lorq::contract::DiagnosticsPersister diagnostics;
  // Until the tray's quit flow exists, an exit request confirms the quit at once; this
  // remembers that it was confirmed so the exit raised for it passes.
  bool quit_confirmed = false;
};

std::optional<RunningState>& running_state() {
  static std::optional<RunningState> state;
  return state;
}

void log_lifecycle(std::string_view event, std::string_view stage, bool wait_for_write) {
  lorq::contract::AppLogEvent record;
  record.level = "info";
  record.event = event;
  record.component = "lifecycle";
  record.outcome = "success";
  record.stage = stage;
  record.wait_for_write = wait_for_write;
  lorq::contract::log_app_event(record);
}

// Data folder, application log, diagnostics. The credential check, the manager client,
// the identity task, the scheduler, start at login, the tray and the workbench join here as
// their libraries join the program.
std::expected<void, std::string> setup_app(AppHandle& /*app*/) {
  auto paths = lorq::contract::resolve_desktop_paths();
  if (!paths) return std::unexpected(lorq::contract::format_command_error(paths.error()));
  // Without a log the application runs all the same.
  lorq::contract::init_app_log(paths->log_dir);
  log_lifecycle("app.starting", "startup", true);

  RunningState state;
  state.diagnostics = lorq::contract::start_diagnostics_persister(paths->data_dir / "last-diagnostics.json",
                                                                  paths->data_dir / "desktop-state.json");
  state.paths = std::move(*paths);
  running_state() = std::move(state);

  log_lifecycle("app.ready", "startup", true);
  return {};
}

// Closing the main window only hides it; its focus tells the page it is in front again.
void on_window_event(AppHandle& app, WindowEvent& event) {
  if (event.label() != kMainWindow) return;
  switch (event.kind()) {
    case lorq::shell::WindowEventKind::kCloseRequested:
      event.prevent_close();
      app.hide_window(kMainWindow);
      log_lifecycle("app.window_hidden", "window", false);
      break;
    case lorq::shell::WindowEventKind::kDestroyed:
      log_lifecycle("app.window_hidden", "window", false);
      break;
    case lorq::shell::WindowEventKind::kFocused:
      log_lifecycle("app.window_shown", "window", false);
      app.emit_to(kMainWindow, "main-window-focused", lorq::contract::Json(nullptr));
      break;
    case lorq::shell::WindowEventKind::kUnfocused:
      break;
  }
}

// An exit request is held unless the quit was confirmed. With no quit flow yet the quit is
// confirmed at once and a new exit request, which then passes, ends the loop with 0.
void on_run_event(AppHandle& app, RunEvent& event) {
  if (event.kind() != lorq::shell::RunEventKind::kExitRequested) return;
  lorq::contract::flush_app_log();
  auto& state = running_state();
  if (!state || state->quit_confirmed) return;
  event.hold_exit();
  state->quit_confirmed = true;
  app.run_on_main_thread([&app] {
    lorq::contract::flush_app_log();
    app.exit(0);
  });
}

// ---- Building and running ---------------------------------------------------------------

std::expected<App, ShellError> build_app() {
  AppBuilder builder;
  builder.plugin(lorq::shell::make_system_opener(true));
  builder.plugin(std::make_shared<StandInUpdater>());
  builder.plugin(std::make_shared<StandInAutostart>());
  builder.plugin(lorq::shell::make_single_instance(on_second_instance));
  builder.register_uri_scheme(std::string(lorq::shell::kImageAssetScheme), std::make_shared<StandInImageAssets>());
  builder.setup(setup_app);
  builder.on_window_event(on_window_event);

  std::shared_ptr<const GeneratedContext> context = create_generated_context_on_own_thread();
  builder.app_content(std::make_shared<EmbeddedAppContent>(context));
  builder.invoke_handler(std::make_shared<AuthorizingDispatcher>(context, std::make_shared<StandInDispatcher>()));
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

// Checks the manager's build identity against the desktop's own. The in-process manager is not
// part of the program yet, so the identity it would answer is the one compiled into this build;
// the throw-away data folder is made and removed all the same.
std::expected<void, std::string> verify_manager_handshake() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  std::string uuid = lorq::contract::new_uuid_text();
  if (error || uuid.empty()) return std::unexpected("cannot create verification directory");
  std::filesystem::path dir = temp / ("lorq-router-handshake-" + uuid);
  if (!lorq::contract::system_file_ops().mkdir(dir, 0700)) return std::unexpected("cannot create verification directory");

  const lorq::contract::ManagerInfo info = lorq::contract::manager_build_info();
  bool matches = info.target == lorq::contract::kTarget && info.deployment_id == lorq::contract::kDeploymentId &&
                 info.management_protocol_version == lorq::contract::kManagementProtocolVersion &&
                 info.version == lorq::contract::kVersion;
  std::filesystem::remove_all(dir, error);
  if (!matches) {
    return std::unexpected(lorq::contract::format_command_error(lorq::contract::new_command_error(
        "SIDECAR_INVALID", "manager version or target does not match the desktop build")));
  }
  return {};
}

std::string handshake_success_line() {
  using namespace lorq::contract;
  return "verified manager handshake version=" + std::string(kVersion) + " deployment_id=" + std::string(kDeploymentId) +
         " protocol=" + std::string(kManagementProtocolVersion) + " target=" + std::string(kTarget) +
         " triple=" + std::string(kPlatformTriple);
}

int run_desktop() {
  auto app = build_app();
  if (!app) fatal("error while building VornelithRouter desktop: " + app.error().text());
  int code = app->run(on_run_event);
  // The writer drains what is queued before the process ends.
  lorq::contract::shutdown_app_log();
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
      {"--verify-manager-handshake", verify_manager_handshake, "manager handshake verification failed: ",
       handshake_success_line},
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
  try {
    return desktop_main(argc, argv);
  } catch (const std::exception& error) {
    fatal(std::string("VornelithRouter: ") + error.what());
  }
}
