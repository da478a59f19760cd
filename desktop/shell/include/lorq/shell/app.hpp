#pragma once
// The application shell: building the application, running its loop, and the handle through
// which the desktop reaches the window, the page, the tray, the dialogs and the opener.
//
// Threads. `AppBuilder`, `App::run` and every callback given to the shell run on the main
// thread (the thread that builds the application). `AppHandle` may be used from any thread:
// what touches the window system is marshalled to the main thread.
//
// Building touches nothing: no display, no file, no socket. Everything happens in `run`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/shell/dialogs.hpp>
#include <lorq/shell/dispatcher.hpp>
#include <lorq/shell/events.hpp>
#include <lorq/shell/plugins.hpp>
#include <lorq/shell/scheme.hpp>
#include <lorq/shell/tray.hpp>

namespace lorq::shell {

namespace detail {
class AppCore;
}

// The one window. Sizes are logical pixels.
struct WindowSpec {
  std::string label = "main";
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  // Path of the first page on the app origin.
  std::string path = "/";
};

struct AppConfig {
  // Reverse-DNS identifier; names the single-instance files and the configuration folder.
  std::string identifier;
  // Starts the shell's own lines on standard error ("VornelithRouter: ...").
  std::string product_name;
  WindowSpec window;
  // The data folder. The web view keeps its local storage in "webview" inside it; without a
  // data folder the web view keeps nothing across restarts.
  std::optional<std::filesystem::path> data_dir;
  // A front-end development server ("http://127.0.0.1:1420"), only for development builds.
  // Its origin then takes the place of the app origin. Loopback IP literals only.
  std::optional<std::string> dev_server_url;
};

struct ShellError {
  std::string message;
  [[nodiscard]] const std::string& text() const { return message; }
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with `payload` to the page of window `label`. False when there is no such
  // window. The page's listeners receive {event, id, payload}.
  virtual bool emit_to(std::string_view label, std::string_view event, const contract::Json& payload) = 0;
  // Sends `event` to every window.
  virtual void emit(std::string_view event, const contract::Json& payload) = 0;

  // Window operations. Each answers false when there is no window `label`; otherwise the
  // change is made on the main thread (at once when called there).
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool set_window_title(std::string_view label, std::string title) = 0;

  // Puts `text` on the CLIPBOARD selection, which the application then owns and serves
  // until another program takes it or the application ends. Made on the main thread (at
  // once when called there); false when no display is open.
  virtual bool set_clipboard_text(std::string text) = 0;

  // Through the registered opener; an error when none is registered.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;

  // Shows an open or save dialog, transient for window "main" while that is shown; `done`
  // runs once on the main thread, also when the application ends first (with an error).
  virtual void show_file_dialog(FileDialogOptions options, FileDialogCallback done) = 0;
  // Shows a notice, modal for window "main" while that is shown; nothing waits for its
  // answer. While one is open, another only brings it forward.
  virtual void show_message_dialog(MessageDialogOptions options) = 0;

  // Creates the tray icon. Main thread only.
  virtual std::expected<std::shared_ptr<TrayIcon>, ShellError> create_tray(TraySpec spec) = 0;

  // The plugin registered under `name`, or null.
  [[nodiscard]] virtual Plugin* find_plugin(std::string_view name) const = 0;
  template <class T>
  [[nodiscard]] T* plugin(std::string_view name) const {
    return dynamic_cast<T*>(find_plugin(name));
  }

  // The application's configuration folder: the user's configuration folder joined with the
  // identifier. Nothing is created.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;

  // Raises an exit request with `code`; when nobody holds it the loop ends and `App::run`
  // returns `code`.
  virtual void exit(int code) = 0;

  // Runs `task` on the main thread, later.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // True on the thread that runs the main loop.
  [[nodiscard]] virtual bool on_main_thread() const = 0;
};

// How a download of the page came to be refused. The web view downloads nothing: whatever
// the page would save that way is refused before a byte is written.
enum class DownloadRefusal : std::uint8_t {
  kNavigation,  // a navigation to content the page made (blob:, data:), as a download link does
  kResponse,    // a response the view cannot show, which it would otherwise save
  kDownload,    // a download the engine started itself (an attachment, say)
};

// "navigation", "response" or "download": how the refusal is named in logs.
constexpr std::string_view refusal_name(DownloadRefusal refusal) {
  switch (refusal) {
    case DownloadRefusal::kNavigation:
      return "navigation";
    case DownloadRefusal::kResponse:
      return "response";
    case DownloadRefusal::kDownload:
      return "download";
  }
  return "download";
}

struct RefusedDownload {
  DownloadRefusal refusal = DownloadRefusal::kNavigation;
  // The address's scheme ("blob", "data", "lorq"), empty when it has none; never the address,
  // which can carry the content itself.
  std::string scheme;
};

// Runs once, on the main thread, after window "main" exists and before the loop delivers any
// event. An error ends the application: "Failed to setup app: " and the text on standard
// error, and `run` returns 1.
using SetupHook = std::function<std::expected<void, std::string>(AppHandle& app)>;
using WindowEventListener = std::function<void(AppHandle& app, WindowEvent& event)>;
using RunEventCallback = std::function<void(AppHandle& app, RunEvent& event)>;
// Runs on the main thread for every refused download, to tell the user and the log; without
// one the shell says it on standard error.
using DownloadRefusedListener = std::function<void(AppHandle& app, const RefusedDownload& download)>;

class App;

class AppBuilder {
 public:
  AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;
  ~AppBuilder();

  // Plugins keep the order they are registered in; a name given twice is a build error.
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  // A scheme of the desktop's own, such as "image-asset".
  AppBuilder& register_uri_scheme(std::string scheme, std::shared_ptr<SchemeHandler> handler);
  // What the app origin serves; without one a built-in placeholder page is served.
  AppBuilder& app_content(std::shared_ptr<SchemeHandler> handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventListener listener);
  AppBuilder& on_download_refused(DownloadRefusedListener listener);
  AppBuilder& invoke_handler(std::shared_ptr<CommandDispatcher> dispatcher);

  // Checks the configuration and the registrations; consumes the builder.
  [[nodiscard]] std::expected<App, ShellError> build(AppConfig config);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  // Single-instance activation first (a second instance ends here with 0), then the display,
  // window "main", the setup hook and the loop. Returns the exit code once the loop has
  // ended and the window is gone. Call once.
  int run(RunEventCallback on_run_event);

  [[nodiscard]] AppHandle& handle();

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace lorq::shell
