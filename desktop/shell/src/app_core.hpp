#pragma once
// The application behind `App` and `AppHandle`. Internal: the library's sources and its tests
// include this; nothing else does.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <lorq/shell/app.hpp>

#include "bridge_protocol.hpp"
#include "single_instance.hpp"

namespace lorq::shell::detail {

struct Registrations {
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<std::pair<std::string, std::shared_ptr<SchemeHandler>>> schemes;
  std::shared_ptr<SchemeHandler> content;
  SetupHook setup;
  WindowEventListener window_listener;
  DownloadRefusedListener download_listener;
  std::shared_ptr<CommandDispatcher> dispatcher;
};

// Holds the callback given to `make_single_instance`.
class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  [[nodiscard]] std::string_view name() const override { return kSingleInstancePlugin; }
  [[nodiscard]] const SecondInstanceCallback& callback() const { return callback_; }

 private:
  SecondInstanceCallback callback_;
};

struct ReplyTarget;

class AppCore final : public AppHandle, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppConfig config, std::string own_origin, Registrations registrations);
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;
  ~AppCore() override;

  int run(RunEventCallback on_run_event);

  bool emit_to(std::string_view label, std::string_view event, const contract::Json& payload) override;
  void emit(std::string_view event, const contract::Json& payload) override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool set_window_title(std::string_view label, std::string title) override;
  bool set_clipboard_text(std::string text) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  void show_file_dialog(FileDialogOptions options, FileDialogCallback done) override;
  void show_message_dialog(MessageDialogOptions options) override;
  std::expected<std::shared_ptr<TrayIcon>, ShellError> create_tray(TraySpec spec) override;
  [[nodiscard]] Plugin* find_plugin(std::string_view name) const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> task) override;
  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // For the shell's tests: the window's GTK widgets, null when there is no such window.
  [[nodiscard]] GtkWindow* gtk_window(std::string_view label) const;
  [[nodiscard]] WebKitWebView* web_view(std::string_view label) const;
  [[nodiscard]] const std::string& own_origin() const { return own_origin_; }

 private:
  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  // Single-instance activation; false when this process is the second one and is done.
  bool claim_single_instance(int& exit_code);
  bool create_web_context();
  void create_main_window();
  void teardown();
  void request_exit(std::optional<int> code);
  void deliver_window_event(const std::string& label, WindowEventKind kind, bool* prevented);
  Window* find_window(std::string_view label);
  const Window* find_window(std::string_view label) const;
  const Window* window_of(GtkWidget* widget) const;
  bool window_op(std::string_view label, const char* name, void (*op)(Window& window, const std::string& arg),
                 std::string arg = {});

  // GTK and WebKit signal handlers.
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data);
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_unix_signal(gpointer data);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);

  // Whether the main window shows the application's own page and, when `view_known`, whether
  // `from_view` (null for none) is the main window's view.
  [[nodiscard]] bool page_is_own(const WebKitWebView* from_view, bool view_known) const;
  // Tells the user and the log that a download of the page was refused; main thread.
  void refuse_download(DownloadRefusal refusal, std::string_view uri);
  void handle_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_ipc_request(WebKitURISchemeRequest* request);
  // Dispatches one parsed call, or answers its refusal.
  void dispatch_message(std::shared_ptr<ReplyTarget> target, std::expected<InvokeMessage, InvokeMessageError> message);
  Responder make_responder(std::shared_ptr<ReplyTarget> target, std::uint64_t id, std::string name);

  AppConfig config_;
  std::string own_origin_;
  std::string start_url_;
  std::string prefix_;
  Registrations registrations_;
  Opener* opener_ = nullptr;
  std::thread::id main_thread_;

  RunEventCallback on_run_event_;
  bool ran_ = false;
  bool exiting_ = false;
  bool tearing_down_ = false;
  int exit_code_ = 0;
  GMainLoop* loop_ = nullptr;
  std::vector<guint> signal_sources_;

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  // The address of the ipc scheme that only the page's bridge script knows.
  std::string ipc_secret_;
  std::vector<Window> windows_;
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;

  std::optional<PrimaryInstance> instance_;
  // The answers of the file dialogs still open; main thread only.
  std::vector<std::shared_ptr<FileDialogCallback>> open_dialogs_;
  // The notice shown now, or null; main thread only.
  GtkWidget* message_dialog_ = nullptr;
};

}  // namespace lorq::shell::detail
