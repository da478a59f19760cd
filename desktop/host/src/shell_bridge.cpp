/*
 * Carries out what the desktop code asks of its shell by forwarding to the application handle,
 * converting types and reducing errors to their message text. The handle arrives with attach;
 * until then the yes-or-no calls return false, exit and emit do nothing, and calls with a richer
 * result return an error. File choices go through the shared dialogs object, which keeps its own
 * handle and its own closing rule.
 */
#include <lorq/host/shell_bridge.hpp>

#include <system_error>
#include <utility>

namespace lorq::host {

namespace {

std::expected<void, std::string> lift(std::expected<void, shell::TrayError> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return {};
}

}  // namespace

// Finds the running program through the /proc/self/exe link. An empty path means the link could
// not be read, so callers must test for it.
std::filesystem::path installed_program_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link when the running file has been unlinked, as when a new one
  // replaces it. Cutting its 10 characters turns "/usr/bin/app (deleted)" back into
  // "/usr/bin/app", where the replacement would be.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

TrayBridge::TrayBridge(std::shared_ptr<shell::TrayIcon> icon) : icon_(std::move(icon)) {}

std::expected<void, std::string> TrayBridge::set_tooltip(std::string text) {
  return lift(icon_->set_tooltip(std::move(text)));
}

std::expected<void, std::string> TrayBridge::set_icon(desktop::TrayImage image) {
  // The pixel buffer is moved rather than copied; image is a by-value parameter, so the caller's
  // copy is not affected.
  return lift(icon_->set_icon(shell::RgbaImage{image.width, image.height, std::move(image.rgba)}));
}

std::expected<void, std::string> TrayBridge::set_item_text(std::string_view item_id, std::string text) {
  return lift(icon_->set_item_text(item_id, std::move(text)));
}

std::expected<void, std::string> TrayBridge::set_item_enabled(std::string_view item_id, bool enabled) {
  return lift(icon_->set_item_enabled(item_id, enabled));
}

void ShellBridge::attach(shell::AppHandle& app) {
  // Only the address is stored, so the handle must outlive its use through this bridge.
  app_ = &app;
  dialogs_->attach(app);
  // A null result means the plugin is not there, and autostart_ is then left as it was.
  if (auto* plugin = app.plugin<shell::Autostart>(shell::kAutostartPlugin)) {
    autostart_ = std::make_unique<AutostartBridge>(*plugin);
  }
  if (auto* plugin = app.plugin<shell::Updater>(shell::kUpdaterPlugin)) {
    updater_ = std::make_unique<desktop::UpdaterBridge>(*plugin);
  }
}

// The null test comes first and stops the evaluation, so the handle is never dereferenced before
// attach. False can mean either no application or no such window.
bool ShellBridge::has_window(std::string_view label) const { return app_ != nullptr && app_->has_window(label); }

bool ShellBridge::hide_window(std::string_view label) { return app_ != nullptr && app_->hide_window(label); }

bool ShellBridge::emit_to(std::string_view label, std::string_view event, const contract::Json& payload) {
  return app_ != nullptr && app_->emit_to(label, event, payload);
}

// Only queues the exit, so code after this call still runs. The task captures the handle and the
// code by value and does not depend on this bridge.
void ShellBridge::exit(int code) {
  if (app_ == nullptr) return;
  // Never inside the handler that is deciding about an exit request.
  app_->run_on_main_thread([app = app_, code] { app->exit(code); });
}

bool ShellBridge::open_with_system_opener(std::string_view target) {
  if (app_ == nullptr) return false;
  std::error_code error;
  const std::filesystem::path path(target);
  // The error_code overload does not throw: a web address or a missing path simply counts as no
  // directory and goes to open_url, as does a regular file.
  if (std::filesystem::is_directory(path, error)) return app_->open_path(path).has_value();
  return app_->open_url(target).has_value();
}

std::expected<std::optional<std::filesystem::path>, std::string> ShellBridge::pick_save_file(
    desktop::SaveDialogPurpose purpose, const std::string& default_name, std::string_view filter_name,
    std::string_view extension) {
  // Blocks until the user answers or the application closes, so it must be called off the main
  // thread.
  return dialogs_->ask(save_dialog_options(purpose, default_name, filter_name, extension, dialogs_->english()));
}

std::expected<std::optional<std::filesystem::path>, std::string> ShellBridge::pick_open_file(
    desktop::OpenDialogPurpose purpose, std::string_view filter_name, std::string_view extension) {
  return dialogs_->ask(open_dialog_options(purpose, filter_name, extension, dialogs_->english()));
}

bool ShellBridge::show_window(std::string_view label) { return app_ != nullptr && app_->show_window(label); }

bool ShellBridge::unminimize_window(std::string_view label) {
  return app_ != nullptr && app_->unminimize_window(label);
}

bool ShellBridge::focus_window(std::string_view label) { return app_ != nullptr && app_->focus_window(label); }

bool ShellBridge::set_window_title(std::string_view label, std::string title) {
  return app_ != nullptr && app_->set_window_title(label, std::move(title));
}

void ShellBridge::emit(std::string_view event, const contract::Json& payload) {
  if (app_ != nullptr) app_->emit(event, payload);
}

bool ShellBridge::set_clipboard_text(std::string text) {
  return app_ != nullptr && app_->set_clipboard_text(std::move(text));
}

std::expected<std::shared_ptr<desktop::TrayHandle>, std::string> ShellBridge::create_tray(desktop::TraySpec spec) {
  if (app_ == nullptr) return std::unexpected(std::string("no application"));
  shell::TraySpec shell_spec;
  shell_spec.id = std::move(spec.id);
  shell_spec.tooltip = std::move(spec.tooltip);
  shell_spec.icon = shell::RgbaImage{spec.icon.width, spec.icon.height, std::move(spec.icon.rgba)};
  // Iterates by non-const reference so the strings can be moved out of spec, which belongs to this
  // function.
  for (auto& entry : spec.menu) {
    shell_spec.menu.push_back(
        shell::TrayMenuEntry{entry.separator, std::move(entry.id), std::move(entry.text), entry.enabled});
  }
  shell_spec.on_menu_item = std::move(spec.on_menu_item);
  shell_spec.on_pointer = [on_pointer = std::move(spec.on_pointer)](const shell::TrayPointerEvent& event) {
    // The wrapper is installed even when the desktop side gave no pointer handler, so the empty
    // case is caught here.
    if (!on_pointer) return;
    desktop::TrayPointer pointer;
    // Anything other than left or middle is reported as the right button.
    pointer.button = event.button == shell::TrayButton::kLeft     ? desktop::TrayButton::kLeft
                     : event.button == shell::TrayButton::kMiddle ? desktop::TrayButton::kMiddle
                                                                  : desktop::TrayButton::kRight;
    // Likewise, any state other than up counts as down.
    pointer.state =
        event.state == shell::TrayButtonState::kUp ? desktop::TrayButtonState::kUp : desktop::TrayButtonState::kDown;
    on_pointer(pointer);
  };
  auto icon = app_->create_tray(std::move(shell_spec));
  if (!icon) return std::unexpected(std::move(icon.error().message));
  // The returned handle holds the icon, and later changes to tooltip, image or menu items go
  // through it.
  return std::make_shared<TrayBridge>(std::move(*icon));
}

std::expected<std::filesystem::path, std::string> ShellBridge::app_config_dir() const {
  if (app_ == nullptr) return std::unexpected(std::string("no application"));
  return app_->app_config_dir();
}

}  // namespace lorq::host
