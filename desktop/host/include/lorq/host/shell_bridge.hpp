#pragma once
// The desktop over the shell: the shell's application handle, tray icon and start-at-login
// plugin as the desktop library sees them.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <lorq/desktop/desktop_shell.hpp>
#include <lorq/host/file_dialogs.hpp>
#include <lorq/shell/app.hpp>
#include <lorq/shell/plugins.hpp>
#include <lorq/shell/tray.hpp>
#include <updater_bridge.hpp>

namespace lorq::host {

// This process's file, also after an update has renamed a new one over it (the link then
// names the path with " (deleted)" appended); empty when it cannot be read.
[[nodiscard]] std::filesystem::path installed_program_path();

// The shell's tray icon as the desktop sees it.
class TrayBridge final : public desktop::TrayHandle {
 public:
  explicit TrayBridge(std::shared_ptr<shell::TrayIcon> icon);

  std::expected<void, std::string> set_tooltip(std::string text) override;
  std::expected<void, std::string> set_icon(desktop::TrayImage image) override;
  std::expected<void, std::string> set_item_text(std::string_view item_id, std::string text) override;
  std::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) override;

 private:
  std::shared_ptr<shell::TrayIcon> icon_;
};

// The shell's start-at-login plugin as the desktop sees it.
class AutostartBridge final : public desktop::AutostartFacility {
 public:
  explicit AutostartBridge(shell::Autostart& plugin) : plugin_(plugin) {}
  std::expected<bool, std::string> is_enabled() override { return plugin_.is_enabled(); }
  std::expected<void, std::string> enable() override { return plugin_.enable(); }
  std::expected<void, std::string> disable() override { return plugin_.disable(); }

 private:
  shell::Autostart& plugin_;
};

// The desktop's view of the shell's application handle; does nothing until attached.
class ShellBridge final : public desktop::DesktopShell {
 public:
  void attach(shell::AppHandle& app);
  // The main loop has ended: dialogs still waited for answer an error.
  void detach_dialogs() { dialogs_->close(); }
  // The one dialog facility of the window, shared with the workbench.
  [[nodiscard]] const std::shared_ptr<FileDialogs>& file_dialogs() const { return dialogs_; }

  [[nodiscard]] bool has_window(std::string_view label) const override;
  bool hide_window(std::string_view label) override;
  bool emit_to(std::string_view label, std::string_view event, const contract::Json& payload) override;
  void exit(int code) override;
  bool open_with_system_opener(std::string_view target) override;
  std::expected<std::optional<std::filesystem::path>, std::string> pick_save_file(desktop::SaveDialogPurpose purpose,
                                                                                  const std::string& default_name,
                                                                                  std::string_view filter_name,
                                                                                  std::string_view extension) override;
  std::expected<std::optional<std::filesystem::path>, std::string> pick_open_file(desktop::OpenDialogPurpose purpose,
                                                                                  std::string_view filter_name,
                                                                                  std::string_view extension) override;
  bool show_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool set_window_title(std::string_view label, std::string title) override;
  void emit(std::string_view event, const contract::Json& payload) override;
  bool set_clipboard_text(std::string text) override;
  std::expected<std::shared_ptr<desktop::TrayHandle>, std::string> create_tray(desktop::TraySpec spec) override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override;
  desktop::AutostartFacility* autostart() override { return autostart_.get(); }
  desktop::UpdaterFacility* updater() override { return updater_.get(); }
  [[nodiscard]] std::filesystem::path program_path() const override { return installed_program_path(); }

 private:
  shell::AppHandle* app_ = nullptr;
  std::shared_ptr<FileDialogs> dialogs_ = std::make_shared<FileDialogs>();
  std::unique_ptr<AutostartBridge> autostart_;
  std::unique_ptr<desktop::UpdaterBridge> updater_;
};

}  // namespace lorq::host
