#include <glib-unix.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <lorq/contract/codec.hpp>
#include <lorq/platform/library_environment.hpp>
#include <lorq/platform/private_file.hpp>

#include "app_core.hpp"
#include "bridge_protocol.hpp"
#include "dialogs.hpp"
#include "embedded_texts.hpp"
#include "main_thread.hpp"
#include "navigation_policy.hpp"
#include "request_body.hpp"
#include "test_probe.hpp"
#include "tray.hpp"
#include "uri.hpp"

namespace lorq::shell {

namespace detail {

namespace {

// The script world that alone holds the native message handler (see bridge_world.js).
constexpr const char* kBridgeWorld = "lorq-bridge";
constexpr const char* kBridgeHandler = "lorq";
constexpr const char* kBridgeSignal = "script-message-with-reply-received::lorq";

// Calls that carry bytes (a pasted or dropped file) come as POST requests of this scheme,
// their message's text as the request's body, to "ipc://localhost/<secret>". The secret is
// made at each start and written into the page's bridge script in place of the mark; nothing
// else learns it. The page's policy lets it connect to this scheme.
constexpr const char* kIpcScheme = "ipc";
constexpr std::string_view kIpcSecretMark = "@LORQ_IPC_SECRET@";
// Far above the largest call: a reference image of 20 MiB is a message of about 76 MB.
constexpr std::size_t kIpcBodyLimit = std::size_t{128} << 20;

// Scheme names the web view already gives a meaning to.
constexpr std::array<std::string_view, 10> kReservedSchemes{"http", "https",      "file", "data", "about",
                                                            "blob", "javascript", "ws",   "wss",  "ftp"};

// In MiB; the memory pressure thresholds of the web process are fractions of it.
constexpr guint kWebMemoryLimitMb = 512;

constexpr std::string_view kForeignPageRefusal = "the bridge accepts calls only from the application's page";

// The placeholder's policy: nothing but its own inline style.
constexpr std::string_view kPlaceholderPolicy = "default-src 'none'; style-src 'unsafe-inline'";

void hook(const std::string& line) { test_event(line); }

// A question the toolkit runs in a main loop of its own (the file chooser's "replace it?")
// keeps the application's loop from returning until somebody answers it, which at a logout
// nobody does. Called when the run ends from inside such a loop: each open modal dialog but
// the choosers is answered as closed, which ends its loop, and the run returns as it does
// without one. The choosers themselves run on the application's loop and go with the run.
void close_nested_dialogs() {
  if (g_main_depth() <= 1) return;
  // An answer may destroy other windows of the list: each is held until the end.
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) g_object_ref(item->data);
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (GTK_IS_DIALOG(window) && !GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window) != FALSE &&
        gtk_window_get_modal(GTK_WINDOW(window)) != FALSE) {
      hook("nested-dialog-closed");
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
    }
  }
  g_list_free_full(windows, g_object_unref);
}

// A response whose Content-Disposition asks for it to be saved rather than shown.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  // The engine keeps no headers of our own schemes' answers; it still reads the file name a
  // Content-Disposition gives, which only a file meant to be saved carries.
  if (headers == nullptr) return webkit_uri_response_get_suggested_filename(response) != nullptr;
  char* disposition = nullptr;
  if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr) == FALSE) return false;
  const bool attachment = disposition != nullptr && g_ascii_strcasecmp(disposition, "inline") != 0;
  g_free(disposition);
  return attachment;
}

class PlaceholderContent final : public SchemeHandler {
 public:
  void handle(const SchemeRequest& /*request*/, SchemeResponder responder) override {
    SchemeResponse response{200,
                            "text/html; charset=utf-8",
                            {{"Content-Security-Policy", std::string(kPlaceholderPolicy)}},
                            std::string(kPlaceholderPage)};
    responder.respond(std::move(response));
  }
};

struct SchemeBinding {
  std::string scheme;
  std::shared_ptr<SchemeHandler> handler;
};

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body (an image of up to 20 MiB) is handed over, not copied.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty())
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  if (!response.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* binding = static_cast<const SchemeBinding*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = scheme_request_path(uri != nullptr ? uri : "", binding->scheme);
  if (!path) {
    finish_scheme_request(request, text_response(404, "not found"));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SchemeRequest scheme_request{method != nullptr ? method : "GET", uri, std::move(*path)};

  // The request is finished and released on the main thread, whoever answers.
  g_object_ref(request);
  std::shared_ptr<WebKitURISchemeRequest> held(
      request, [](WebKitURISchemeRequest* done) { post_to_main([done] { g_object_unref(done); }); });
  SchemeResponder responder([held = std::move(held)](SchemeResponse response) mutable {
    post_to_main([held = std::move(held), response = std::move(response)]() mutable {
      finish_scheme_request(held.get(), std::move(response));
    });
  });
  try {
    binding->handler->handle(scheme_request, std::move(responder));
  } catch (...) {
    // The responder, if the handler did not keep it, has answered 500 on its way out.
  }
}

std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string current_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

}  // namespace

// One pending answer to the page, made and let go on the main thread.
struct ReplyTarget {
  ReplyTarget() = default;
  ReplyTarget(const ReplyTarget&) = delete;
  ReplyTarget& operator=(const ReplyTarget&) = delete;
  virtual ~ReplyTarget() = default;

  void send(std::uint64_t id, bool ok, const contract::Json& value) {
    std::string text = format_reply(id, ok, value);
    // Replies can be large; the line is made only for a probe.
    if (test_probe() != nullptr) hook("bridge-reply " + text);
    deliver(std::move(text));
  }

 private:
  virtual void deliver(std::string text) = 0;
};

namespace {

// A call of the bridge's world: the message's reply handle and the script context its value
// lives in.
class ScriptReplyTarget final : public ReplyTarget {
 public:
  ScriptReplyTarget(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(context) {
    g_object_ref(context_);
  }
  ~ScriptReplyTarget() override {
    post_to_main([r = reply_, c = context_] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

 private:
  void deliver(std::string text) override {
    JSCValue* answer = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, answer);
    g_object_unref(answer);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// A call that came as a request of the ipc scheme: the answer is the response's body. The
// page's origin differs from the scheme's, so the response names it as allowed to read it.
class IpcReplyTarget final : public ReplyTarget {
 public:
  IpcReplyTarget(WebKitURISchemeRequest* request, std::string page_origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), page_origin_(std::move(page_origin)) {}
  ~IpcReplyTarget() override {
    post_to_main([request = request_, answered = answered_] {
      if (!answered) finish_scheme_request(request, text_response(500, "not answered"));
      g_object_unref(request);
    });
  }

 private:
  void deliver(std::string text) override {
    if (std::exchange(answered_, true)) return;
    finish_scheme_request(request_,
                          SchemeResponse{200,
                                         "application/json",
                                         {{"Access-Control-Allow-Origin", page_origin_}, {"Cache-Control", "no-store"}},
                                         std::move(text)});
  }

  WebKitURISchemeRequest* request_;
  std::string page_origin_;
  bool answered_ = false;
};

// The request's whole body, or nothing when it cannot be read or is longer than `limit`.
std::optional<std::string> read_request_body(WebKitURISchemeRequest* request, std::size_t limit) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return std::string();
  auto body = read_body(stream, limit);
  g_object_unref(stream);
  return body;
}

// Compares the whole of both, whatever their first difference.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_ipc_secret() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return contract::hex_encode(bytes);
}

bool session_bus_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

AppCore::AppCore(AppConfig config, std::string own_origin, Registrations registrations)
    : config_(std::move(config)),
      own_origin_(std::move(own_origin)),
      registrations_(std::move(registrations)),
      main_thread_(std::this_thread::get_id()) {
  if (!config_.product_name.empty()) prefix_ = config_.product_name + ": ";
  start_url_ = config_.dev_server_url ? *config_.dev_server_url : std::string(kAppOrigin) + config_.window.path;
  if (config_.dev_server_url) {
    // The development server's own page path is its business.
    while (!start_url_.empty() && start_url_.back() == '/') start_url_.pop_back();
    start_url_ += config_.window.path;
  }
  if (auto* plugin = find_plugin(kOpenerPlugin)) opener_ = dynamic_cast<Opener*>(plugin);
  if (!registrations_.content) registrations_.content = std::make_shared<PlaceholderContent>();
  if (TestProbe* probe = test_probe()) {
    if (auto content = probe->app_content()) registrations_.content = std::move(content);
  }
}

AppCore::~AppCore() { teardown(); }

int AppCore::run(RunEventCallback on_run_event) {
  if (ran_) return 1;
  ran_ = true;
  on_run_event_ = std::move(on_run_event);
  // The engine's memory monitors stay off (unless the environment says otherwise): a thread
  // of this process that reads /proc/meminfo and the cgroup's files a byte per system call
  // every one to five seconds, and the web process's own check, which above its threshold
  // lets go of its caches and collected script memory (and when the window is closed to the
  // tray, of everything it can) at every pass. Set here, before any thread of ours reads the
  // environment and before the first web context reads it once for the process.
  platform::set_library_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  // The page's script heap is a few MiB, which one marker collects in a millisecond or two.
  // The engine's default, a marker for each core up to eight, wakes seven helper threads for
  // every collection of it, even the small ones the sign-in gate's refresh brings every few
  // seconds, and each helper's allocation cache keeps the allocator's scavenger busy while
  // the window is at rest. Read by the web process as it starts, from this environment.
  platform::set_library_variable("JSC_numberOfGCMarkers", "1");
  // The engine's own allocator keeps a scavenger thread that wakes several times a second
  // for seconds after the engine's allocations, to give memory back: at rest, with the page's
  // call every few seconds and the health line's change, it hardly ever sleeps, and it was
  // about a fifth of the web process's time. The engine's own switch puts its allocations on
  // the C library's allocator, which gives memory back as it frees it. The engine's cages
  // for script memory go with it; they guard against pages the engine did not make, and this
  // view shows only the program's own page (see on_decide_policy). Read by the web process
  // as it starts; this process's allocator read its environment before main.
  platform::set_library_variable("Malloc", "1");
  // Without a session bus GSettings' dconf backend warns at every file dialog and keeps
  // nothing anyway; the memory backend says nothing. A set backend is left as it is.
  if (!session_bus_reachable()) platform::set_library_variable("GSETTINGS_BACKEND", "memory");

  int exit_code = 0;
  if (!claim_single_instance(exit_code)) return exit_code;

  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "%scannot open a display\n", prefix_.c_str());
    teardown();
    return 1;
  }
  if (!create_web_context()) {
    teardown();
    return 1;
  }
  create_main_window();

  if (registrations_.setup) {
    std::expected<void, std::string> setup;
    try {
      setup = registrations_.setup(*this);
    } catch (const std::exception& error) {
      setup = std::unexpected(std::string(error.what()));
    } catch (...) {
      setup = std::unexpected(std::string("unknown error"));
    }
    if (!setup) {
      std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
      teardown();
      return 1;
    }
  }

  // A hang-up (the terminal or session gone) asks the end as a logout's SIGTERM does, unless
  // the program was started to outlive it (nohup leaves SIGHUP ignored).
  struct sigaction hangup {};
  const bool hangup_ignored = ::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (signal == SIGHUP && hangup_ignored) continue;
    signal_sources_.push_back(g_unix_signal_add(signal, &AppCore::on_unix_signal, this));
  }
  // The program blocks these at its start so none can kill it before this point; a request
  // that came meanwhile is delivered now and ends the run in order.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);

  loop_ = g_main_loop_new(nullptr, FALSE);
  if (!exiting_) g_main_loop_run(loop_);

  RunEvent ended(RunEventKind::kExit, exit_code_);
  if (on_run_event_) on_run_event_(*this, ended);
  hook("exit code=" + std::to_string(exit_code_));
  teardown();
  return exit_code_;
}

bool AppCore::claim_single_instance(int& exit_code) {
  auto* plugin = dynamic_cast<SingleInstancePlugin*>(find_plugin(kSingleInstancePlugin));
  if (plugin == nullptr) return true;
  auto paths = choose_instance_paths(config_.identifier, std::getenv("XDG_RUNTIME_DIR"), config_.data_dir);
  auto claim = paths ? claim_instance(*paths) : std::unexpected(paths.error());
  if (!claim) {
    std::fprintf(stderr, "%ssingle-instance activation is unavailable: %s\n", prefix_.c_str(), claim.error().c_str());
    return true;
  }
  if (std::holds_alternative<SecondaryInstance>(*claim)) {
    auto sent = notify_primary(paths->socket, Activation{own_arguments(), current_directory()});
    if (!sent) {
      std::fprintf(stderr, "%scannot reach the running instance: %s\n", prefix_.c_str(), sent.error().c_str());
      exit_code = 1;
      return false;
    }
    hook("second-instance-handed-over");
    exit_code = 0;
    return false;
  }
  instance_.emplace(std::move(std::get<PrimaryInstance>(*claim)));
  auto started = instance_->start([weak = weak_from_this()](Activation activation) {
    post_to_main([weak, activation = std::move(activation)] {
      auto core = weak.lock();
      if (!core || core->tearing_down_) return;
      hook("second-instance");
      auto* plugin = dynamic_cast<SingleInstancePlugin*>(core->find_plugin(kSingleInstancePlugin));
      if (plugin != nullptr && plugin->callback()) plugin->callback()(*core, activation.args, activation.cwd);
    });
  });
  if (!started) {
    std::fprintf(stderr, "%ssingle-instance activation is unavailable: %s\n", prefix_.c_str(), started.error().c_str());
  }
  return true;
}

bool AppCore::create_web_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (config_.data_dir) {
    auto dir = *config_.data_dir / "webview";
    if (!platform::create_private_dir(dir)) {
      std::fprintf(stderr, "%scannot create the web view's data folder %s\n", prefix_.c_str(), dir.c_str());
      return false;
    }
    auto cache = dir / "cache";
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // Only where the environment turns the engine's memory monitors back on (see run()): then
  // the web process lets go of what it can drop without harm (caches, collected script
  // memory) above 205 MiB at each check, and of more above 307 MiB, instead of at the
  // engine's own limit (the machine's memory, up to 3 GB).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.6);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context_, "download-started", G_CALLBACK(&AppCore::on_download_started), this);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  std::vector<std::pair<std::string, std::shared_ptr<SchemeHandler>>> schemes = registrations_.schemes;
  schemes.emplace_back(std::string(kAppScheme), registrations_.content);
  for (const auto& [scheme, handler] : schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &on_scheme_request,
                                           new SchemeBinding{scheme, handler},
                                           [](gpointer binding) { delete static_cast<SchemeBinding*>(binding); });
  }

  ipc_secret_ = new_ipc_secret();
  if (ipc_secret_.empty()) {
    std::fprintf(stderr, "%scannot make the bridge's secret\n", prefix_.c_str());
    return false;
  }
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_web_context_register_uri_scheme(context_, kIpcScheme, &AppCore::on_ipc_request, this, nullptr);

  content_manager_ = webkit_user_content_manager_new();
  g_signal_connect(content_manager_, kBridgeSignal, G_CALLBACK(&AppCore::on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kBridgeHandler,
                                                                         kBridgeWorld);
  std::string world_script(kBridgeWorldScript);
  std::string page_script(kBridgePageScript);
  if (auto at = page_script.find(kIpcSecretMark); at != std::string::npos) {
    page_script.replace(at, kIpcSecretMark.size(), ipc_secret_);
  }
  WebKitUserScript* world =
      webkit_user_script_new_for_world(world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, world);
  webkit_user_content_manager_add_script(content_manager_, page);
  webkit_user_script_unref(world);
  webkit_user_script_unref(page);
  return true;
}

void AppCore::create_main_window() {
  const WindowSpec& spec = config_.window;
  WebKitSettings* settings = webkit_settings_new();
  // Drawn on the processor: the page is a still control panel, and composited drawing starts
  // a GL context in the web process (without a GPU, Mesa compiling shaders for seconds
  // before the first frame) and keeps its driver mapped for the life of the window.
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
               test_probe() != nullptr ? TRUE : FALSE, "hardware-acceleration-policy",
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content_manager_, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.width), static_cast<int>(spec.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(spec.min_width);
  hints.min_height = static_cast<int>(spec.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(&AppCore::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&AppCore::on_destroy), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&AppCore::on_focus_in), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&AppCore::on_focus_out), this);
  g_signal_connect(window, "map-event", G_CALLBACK(&AppCore::on_map), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&AppCore::on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(&AppCore::on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&AppCore::on_load_changed), this);

  windows_.push_back(Window{spec.label, window, view});
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(spec.label);
  }
  webkit_web_view_load_uri(view, start_url_.c_str());
  gtk_widget_show_all(window);
}

void AppCore::teardown() {
  if (tearing_down_) return;
  tearing_down_ = true;
  if (instance_) {
    instance_->stop();
    instance_.reset();
  }
  for (guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  for (auto& dialog : std::exchange(open_dialogs_, {})) {
    if (*dialog) std::exchange(*dialog, nullptr)(std::unexpected(std::string("the application is closing")));
  }
  if (message_dialog_ != nullptr) gtk_widget_destroy(std::exchange(message_dialog_, nullptr));
  for (auto& window : windows_) {
    g_signal_handlers_disconnect_by_data(window.view, this);
    g_signal_handlers_disconnect_by_data(window.window, this);
    gtk_widget_destroy(window.window);
  }
  windows_.clear();
  remove_tray_icon_files();
  {
    std::lock_guard lock(labels_mutex_);
    labels_.clear();
  }
  if (content_manager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_manager_, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_manager_, kBridgeHandler,
                                                                           kBridgeWorld);
    g_object_unref(content_manager_);
    content_manager_ = nullptr;
  }
  if (context_ != nullptr) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
}

void AppCore::request_exit(std::optional<int> code) {
  if (exiting_ || tearing_down_) return;
  RunEvent event(RunEventKind::kExitRequested, code);
  if (on_run_event_) on_run_event_(*this, event);
  if (event.exit_held()) {
    hook("exit-held");
    return;
  }
  exiting_ = true;
  exit_code_ = code.value_or(0);
  if (loop_ != nullptr) g_main_loop_quit(loop_);
  close_nested_dialogs();
}

void AppCore::deliver_window_event(const std::string& label, WindowEventKind kind, bool* prevented) {
  WindowEvent event(label, kind);
  if (registrations_.window_listener) registrations_.window_listener(*this, event);
  if (prevented != nullptr) *prevented = event.close_prevented();
}

AppCore::Window* AppCore::find_window(std::string_view label) {
  auto it = std::ranges::find(windows_, label, &Window::label);
  return it != windows_.end() ? &*it : nullptr;
}

const AppCore::Window* AppCore::find_window(std::string_view label) const {
  return const_cast<AppCore*>(this)->find_window(label);
}

const AppCore::Window* AppCore::window_of(GtkWidget* widget) const {
  auto it = std::ranges::find(windows_, widget, &Window::window);
  return it != windows_.end() ? &*it : nullptr;
}

gboolean AppCore::on_delete(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  auto* self = static_cast<AppCore*>(data);
  const Window* window = self->window_of(widget);
  if (window == nullptr) return FALSE;
  bool prevented = false;
  std::string label = window->label;
  self->deliver_window_event(label, WindowEventKind::kCloseRequested, &prevented);
  hook(std::string(prevented ? "close-prevented" : "close-allowed") + " label=" + label);
  return prevented ? TRUE : FALSE;
}

void AppCore::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<AppCore*>(data);
  auto it = std::ranges::find(self->windows_, widget, &Window::window);
  if (it == self->windows_.end()) return;
  std::string label = it->label;
  g_signal_handlers_disconnect_by_data(it->view, self);
  self->windows_.erase(it);
  {
    std::lock_guard lock(self->labels_mutex_);
    self->labels_.erase(label);
  }
  self->deliver_window_event(label, WindowEventKind::kDestroyed, nullptr);
  // As in other shells, the last window going asks the application to end.
  if (self->windows_.empty()) self->request_exit(std::nullopt);
}

gboolean AppCore::on_focus_in(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  auto* self = static_cast<AppCore*>(data);
  if (const Window* window = self->window_of(widget)) {
    std::string label = window->label;
    self->deliver_window_event(label, WindowEventKind::kFocused, nullptr);
  }
  return FALSE;
}

gboolean AppCore::on_focus_out(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  auto* self = static_cast<AppCore*>(data);
  if (const Window* window = self->window_of(widget)) {
    std::string label = window->label;
    self->deliver_window_event(label, WindowEventKind::kUnfocused, nullptr);
  }
  return FALSE;
}

gboolean AppCore::on_map(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  if (test_probe() != nullptr) {
    if (const Window* window = static_cast<AppCore*>(data)->window_of(widget)) {
      int width = 0;
      int height = 0;
      gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
      hook("window-shown label=" + window->label + " width=" + std::to_string(width) +
           " height=" + std::to_string(height) + " title=" + gtk_window_get_title(GTK_WINDOW(widget)));
    }
  }
  return FALSE;
}

gboolean AppCore::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<AppCore*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show, and what is sent as an attachment, would become a download;
    // the page saves through the window's own dialogs instead.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response) == FALSE ||
        is_attachment(webkit_response_policy_decision_get_response(response))) {
      webkit_policy_decision_ignore(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      self->refuse_download(DownloadRefusal::kResponse, uri != nullptr ? uri : "");
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest request;
  request.kind =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::kNewWindow : NavigationKind::kFrame;
  request.uri = uri != nullptr ? uri : "";
  request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.mouse_button = webkit_navigation_action_get_mouse_button(action);
  request.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  request.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  request.alt = (modifiers & GDK_MOD1_MASK) != 0;
  request.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;

  bool opens_links = self->opener_ != nullptr && self->opener_->opens_links();
  const NavigationVerdict verdict = decide_navigation(request, self->own_origin_, opens_links);
  switch (verdict) {
    case NavigationVerdict::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::kOpenExternally: {
      webkit_policy_decision_ignore(decision);
      auto opened = self->opener_->open_url(request.uri);
      hook(std::string(opened ? "navigation-opened" : "navigation-open-failed") + " uri=" + request.uri);
      break;
    }
    case NavigationVerdict::kRefuse:
    case NavigationVerdict::kRefuseDownload:
      webkit_policy_decision_ignore(decision);
      hook("navigation-refused uri=" + request.uri);
      if (verdict == NavigationVerdict::kRefuseDownload)
        self->refuse_download(DownloadRefusal::kNavigation, request.uri);
      break;
  }
  return TRUE;
}

void AppCore::on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer data) {
  // Cancelled before its destination is decided, so nothing reaches the disk.
  webkit_download_cancel(download);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  static_cast<AppCore*>(data)->refuse_download(DownloadRefusal::kDownload, uri != nullptr ? uri : "");
}

void AppCore::refuse_download(DownloadRefusal refusal, std::string_view uri) {
  RefusedDownload refused{refusal, scheme_of(uri)};
  const std::string_view how = refusal_name(refusal);
  hook("download-refused refusal=" + std::string(how) + " scheme=" + refused.scheme);
  if (registrations_.download_listener) {
    registrations_.download_listener(*this, refused);
    return;
  }
  std::fprintf(stderr, "%srefused a download of the page (%s, %s)\n", prefix_.c_str(), std::string(how).c_str(),
               refused.scheme.c_str());
}

GtkWidget* AppCore::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/, gpointer /*data*/) {
  // One window only; new-window requests are settled in on_decide_policy.
  return nullptr;
}

void AppCore::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer /*data*/) {
  if (test_probe() != nullptr) {
    if (event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(view);
      hook(std::string("page-loaded uri=") + (uri != nullptr ? uri : ""));
    }
  }
}

gboolean AppCore::on_bridge_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<AppCore*>(data)->handle_bridge_message(value, reply);
  return TRUE;
}

// The main window's document must be ours; a request of the ipc scheme must also come from
// its view (the bridge world lives in that view's top frame only).
bool AppCore::page_is_own(const WebKitWebView* from_view, bool view_known) const {
  const Window* main = windows_.empty() ? nullptr : &windows_.front();
  const char* page = main != nullptr ? webkit_web_view_get_uri(main->view) : nullptr;
  if (page != nullptr && origin_of(page) == own_origin_ && (!view_known || from_view == main->view)) return true;
  hook(std::string("bridge-refused page=") + (page != nullptr ? page : ""));
  return false;
}

void AppCore::handle_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto target = std::make_shared<ScriptReplyTarget>(reply, jsc_value_get_context(value));
  if (!page_is_own(nullptr, false)) {
    target->send(0, false, contract::Json(kForeignPageRefusal));
    return;
  }
  if (jsc_value_is_string(value) == FALSE) {
    target->send(0, false, contract::Json("invalid invoke message: not a string"));
    return;
  }
  // Read in place: a large message is let go right after its parse.
  gchar* raw = jsc_value_to_string(value);
  auto message = parse_invoke_message(raw != nullptr ? std::string_view(raw) : std::string_view());
  g_free(raw);
  dispatch_message(std::move(target), std::move(message));
}

void AppCore::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<AppCore*>(data)->handle_ipc_request(request);
}

void AppCore::handle_ipc_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Without the secret there is nothing at this scheme.
  if (method == nullptr || std::string_view(method) != "POST" || path == nullptr || *path != '/' ||
      !same_secret(path + 1, ipc_secret_)) {
    finish_scheme_request(request, text_response(404, "not found"));
    return;
  }
  auto target = std::make_shared<IpcReplyTarget>(request, own_origin_);
  if (!page_is_own(webkit_uri_scheme_request_get_web_view(request), true)) {
    target->send(0, false, contract::Json(kForeignPageRefusal));
    return;
  }
  auto body = read_request_body(request, kIpcBodyLimit);
  if (!body) {
    target->send(0, false, contract::Json("invalid invoke message: unreadable or too long"));
    return;
  }
  auto message = parse_ipc_message(*body);
  body.reset();
  dispatch_message(std::move(target), std::move(message));
}

void AppCore::dispatch_message(std::shared_ptr<ReplyTarget> target,
                               std::expected<InvokeMessage, InvokeMessageError> message) {
  if (!message) {
    target->send(message.error().id.value_or(0), false, contract::Json(message.error().message));
    return;
  }
  std::string name = message->cmd;
  Invocation invocation{name, contract::Json::object(), make_responder(std::move(target), message->id, name),
                        std::move(message->args)};
  dispatch_invocation(registrations_.dispatcher.get(), invocation);
}

Responder AppCore::make_responder(std::shared_ptr<ReplyTarget> target, std::uint64_t id, std::string name) {
  return Responder(std::move(name), [target = std::move(target), id](bool ok, contract::Json value) mutable {
    post_to_main([target = std::move(target), id, ok, value = std::move(value)] { target->send(id, ok, value); });
  });
}

gboolean AppCore::on_unix_signal(gpointer data) {
  static_cast<AppCore*>(data)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

bool AppCore::emit_to(std::string_view label, std::string_view event, const contract::Json& payload) {
  if (!has_window(label)) return false;
  auto task = [weak = weak_from_this(), label = std::string(label), script = event_script(event, payload)] {
    auto core = weak.lock();
    if (!core) return;
    if (auto* window = core->find_window(label)) {
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                          kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (on_main_thread()) {
    task();
  } else {
    post_to_main(std::move(task));
  }
  return true;
}

void AppCore::emit(std::string_view event, const contract::Json& payload) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(labels_mutex_);
    labels.assign(labels_.begin(), labels_.end());
  }
  for (const auto& label : labels) emit_to(label, event, payload);
}

bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

bool AppCore::window_op(std::string_view label, const char* name, void (*op)(Window& window, const std::string& arg),
                        std::string arg) {
  if (!has_window(label)) return false;
  auto task = [weak = weak_from_this(), label = std::string(label), name, op, arg = std::move(arg)] {
    auto core = weak.lock();
    if (!core) return;
    if (auto* window = core->find_window(label)) {
      op(*window, arg);
      hook(std::string("window-op label=") + label + " op=" + name);
    }
  };
  if (on_main_thread()) {
    task();
  } else {
    post_to_main(std::move(task));
  }
  return true;
}

bool AppCore::show_window(std::string_view label) {
  return window_op(label, "show", [](Window& window, const std::string&) { gtk_widget_show(window.window); });
}

bool AppCore::hide_window(std::string_view label) {
  return window_op(label, "hide", [](Window& window, const std::string&) { gtk_widget_hide(window.window); });
}

bool AppCore::unminimize_window(std::string_view label) {
  return window_op(label, "unminimize",
                   [](Window& window, const std::string&) { gtk_window_deiconify(GTK_WINDOW(window.window)); });
}

bool AppCore::focus_window(std::string_view label) {
  return window_op(label, "focus",
                   [](Window& window, const std::string&) { gtk_window_present(GTK_WINDOW(window.window)); });
}

bool AppCore::set_window_title(std::string_view label, std::string title) {
  return window_op(
      label, "title",
      [](Window& window, const std::string& text) { gtk_window_set_title(GTK_WINDOW(window.window), text.c_str()); },
      std::move(title));
}

bool AppCore::set_clipboard_text(std::string text) {
  auto put = [weak = weak_from_this(), text = std::move(text)] {
    auto core = weak.lock();
    GdkDisplay* display = gdk_display_get_default();
    if (!core || core->tearing_down_ || display == nullptr) return false;
    // GTK copies the text and answers other programs' requests for it from the main loop.
    gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    // The length only: what the page copies stays out of every record.
    hook("clipboard-set bytes=" + std::to_string(text.size()));
    return true;
  };
  if (on_main_thread()) return put();
  if (!has_window(config_.window.label)) return false;
  post_to_main([put = std::move(put)] { put(); });
  return true;
}

std::expected<void, std::string> AppCore::open_url(std::string_view url) {
  if (opener_ == nullptr) return std::unexpected("the opener is not registered");
  return opener_->open_url(url);
}

std::expected<void, std::string> AppCore::open_path(const std::filesystem::path& path) {
  if (opener_ == nullptr) return std::unexpected("the opener is not registered");
  return opener_->open_path(path);
}

void AppCore::show_file_dialog(FileDialogOptions options, FileDialogCallback done) {
  post_to_main([weak = weak_from_this(), options = std::move(options), done = std::move(done)]() mutable {
    auto core = weak.lock();
    if (!core || core->tearing_down_) {
      if (done) done(std::unexpected(std::string("the application is closing")));
      return;
    }
    // Answered by the dialog, or by teardown when the application ends first.
    auto once = std::make_shared<FileDialogCallback>(std::move(done));
    core->open_dialogs_.push_back(once);
    auto answer = [weak, once](FileDialogAnswer chosen) {
      if (auto owner = weak.lock()) std::erase(owner->open_dialogs_, once);
      if (*once) std::exchange(*once, nullptr)(std::move(chosen));
    };
    // A dialog without a shown parent may open behind the window; a hidden one is no parent.
    GtkWindow* parent = core->gtk_window("main");
    if (parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(parent)) == FALSE) parent = nullptr;
    hook(std::string("file-dialog-shown kind=") + (options.kind == FileDialogKind::kSave ? "save" : "open") +
         " transient=" + (parent != nullptr ? "main" : "none"));
    show_native_file_dialog(parent, std::move(options), std::move(answer));
  });
}

void AppCore::show_message_dialog(MessageDialogOptions options) {
  post_to_main([weak = weak_from_this(), options = std::move(options)] {
    auto core = weak.lock();
    if (!core || core->tearing_down_) return;
    if (core->message_dialog_ != nullptr) {
      gtk_window_present(GTK_WINDOW(core->message_dialog_));
      return;
    }
    GtkWindow* parent = core->gtk_window("main");
    if (parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(parent)) == FALSE) parent = nullptr;
    const auto flags =
        static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | (parent != nullptr ? GTK_DIALOG_MODAL : 0));
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, flags, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", options.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (!options.detail.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.detail.c_str());
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.close_label.empty() ? "_Close" : options.close_label.c_str(),
                          GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    // Any answer (the button, Escape, the window's close) ends it.
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* shown, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(shown)); }),
                     nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                       auto* owner = static_cast<AppCore*>(data);
                       if (owner->message_dialog_ == gone) owner->message_dialog_ = nullptr;
                     }),
                     core.get());
    core->message_dialog_ = dialog;
    hook("message-dialog-shown title=" + options.title + " transient=" + (parent != nullptr ? "main" : "none"));
    gtk_widget_show_all(dialog);
  });
}

std::expected<std::shared_ptr<TrayIcon>, ShellError> AppCore::create_tray(TraySpec spec) {
  if (!on_main_thread()) return std::unexpected(ShellError{"the tray is created on the main thread"});
  auto tray = create_app_indicator_tray(std::move(spec));
  if (!tray) return std::unexpected(ShellError{tray.error().message});
  return *tray;
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& plugin : registrations_.plugins) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

std::expected<std::filesystem::path, std::string> AppCore::app_config_dir() const {
  auto config = known_folder(KnownFolder::kConfig);
  if (!config) return std::unexpected("the user's configuration folder is unknown");
  return *config / config_.identifier;
}

void AppCore::exit(int code) {
  post_to_main([weak = weak_from_this(), code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}

void AppCore::run_on_main_thread(std::function<void()> task) { post_to_main(std::move(task)); }

GtkWindow* AppCore::gtk_window(std::string_view label) const {
  const Window* window = find_window(label);
  return window != nullptr ? GTK_WINDOW(window->window) : nullptr;
}

WebKitWebView* AppCore::web_view(std::string_view label) const {
  const Window* window = find_window(label);
  return window != nullptr ? window->view : nullptr;
}

}  // namespace detail

std::shared_ptr<Plugin> make_single_instance(SecondInstanceCallback on_second_instance) {
  return std::make_shared<detail::SingleInstancePlugin>(std::move(on_second_instance));
}

struct AppBuilder::State {
  detail::Registrations registrations;
};

AppBuilder::AppBuilder() : state_(std::make_unique<State>()) {}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  state_->registrations.plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, std::shared_ptr<SchemeHandler> handler) {
  state_->registrations.schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::app_content(std::shared_ptr<SchemeHandler> handler) {
  state_->registrations.content = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  state_->registrations.setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
  state_->registrations.window_listener = std::move(listener);
  return *this;
}

AppBuilder& AppBuilder::on_download_refused(DownloadRefusedListener listener) {
  state_->registrations.download_listener = std::move(listener);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(std::shared_ptr<CommandDispatcher> dispatcher) {
  state_->registrations.dispatcher = std::move(dispatcher);
  return *this;
}

std::expected<App, ShellError> AppBuilder::build(AppConfig config) {
  auto fail = [](std::string message) { return std::unexpected(ShellError{std::move(message)}); };
  if (!state_) return fail("the builder was already used");
  auto registrations = std::move(state_->registrations);
  state_.reset();

  const auto& id = config.identifier;
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.')
    return fail("invalid application identifier");
  const WindowSpec& window = config.window;
  if (window.label.empty()) return fail("the window needs a label");
  if (!(window.width > 0 && window.height > 0 && window.min_width >= 0 && window.min_height >= 0)) {
    return fail("invalid window size");
  }
  if (window.path.empty() || window.path.front() != '/') return fail("the window's path must start with /");
  if (config.data_dir && !config.data_dir->is_absolute()) return fail("the data folder must be an absolute path");

  std::string own_origin(kAppOrigin);
  if (config.dev_server_url) {
    auto origin = detail::dev_server_origin(*config.dev_server_url);
    if (!origin) return fail(origin.error());
    own_origin = *origin;
  }

  std::set<std::string_view> plugin_names;
  for (const auto& plugin : registrations.plugins) {
    if (!plugin) return fail("a plugin is missing");
    if (!plugin_names.insert(plugin->name()).second)
      return fail("plugin " + std::string(plugin->name()) + " is registered twice");
  }
  std::set<std::string_view> scheme_names{kAppScheme, detail::kIpcScheme};
  for (const auto& [scheme, handler] : registrations.schemes) {
    if (!handler) return fail("the scheme " + scheme + " has no handler");
    if (!detail::is_valid_scheme_name(scheme)) return fail("invalid scheme name " + scheme);
    if (std::ranges::find(detail::kReservedSchemes, scheme) != detail::kReservedSchemes.end() ||
        !scheme_names.insert(scheme).second) {
      return fail("the scheme " + scheme + " is already taken");
    }
  }
  return App(std::make_shared<detail::AppCore>(std::move(config), std::move(own_origin), std::move(registrations)));
}

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

int App::run(RunEventCallback on_run_event) { return core_->run(std::move(on_run_event)); }

AppHandle& App::handle() { return *core_; }

}  // namespace lorq::shell
