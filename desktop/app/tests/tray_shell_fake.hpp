/*
 * Stands in for the native side of the desktop. TrayShell notes window, event, opener and exit
 * requests as lines of text, and keeps the TraySpec so a test can fire its menu and pointer
 * callbacks. The handle from create_tray writes into a FakeTrayView shared with the shell, where
 * tests read what the tray shows. Public switches make single operations fail and have to be set
 * before the call they affect.
 */
#pragma once
// A shell with a window, a tray and a start-at-login facility, recording what the desktop
// asked of them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lorq/desktop/desktop_shell.hpp>

namespace lorq::desktop::testing {

// Holds what was changed through the handle. The first labels, tooltip and icon stay in the
// TraySpec, so an item has no entry here until its first update.
struct FakeTrayView {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> enabled;
  std::string tooltip;
  TrayImage icon;
  // Counts set_icon calls, which lets a test tell a new drawing from a skipped one.
  int icons_set = 0;
};

// The mutex keeps writers apart. Tests read the view directly, so they do so once the updates have
// finished.
class FakeTrayHandle final : public TrayHandle {
 public:
  explicit FakeTrayHandle(std::shared_ptr<FakeTrayView> view) : view_(std::move(view)) {}
  std::expected<void, std::string> set_tooltip(std::string text) override {
    std::lock_guard lock(mutex_);
    view_->tooltip = std::move(text);
    return {};
  }
  std::expected<void, std::string> set_icon(TrayImage image) override {
    std::lock_guard lock(mutex_);
    view_->icon = std::move(image);
    ++view_->icons_set;
    return {};
  }
  std::expected<void, std::string> set_item_text(std::string_view id, std::string text) override {
    std::lock_guard lock(mutex_);
    // Returns before the map is touched, so a refused text leaves the old one in place.
    if (fail_texts) return std::unexpected(std::string("text refused"));
    view_->texts[std::string(id)] = std::move(text);
    return {};
  }
  std::expected<void, std::string> set_item_enabled(std::string_view id, bool enabled) override {
    std::lock_guard lock(mutex_);
    view_->enabled[std::string(id)] = enabled;
    return {};
  }
  bool fail_texts = false;

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeTrayView> view_;
};

// Each method logs its call before it looks at its switch, so refused calls are in the list too. A
// refused enable or disable leaves registered as it was.
class FakeAutostart final : public AutostartFacility {
 public:
  std::expected<bool, std::string> is_enabled() override {
    calls.push_back("query");
    if (fail_query) return std::unexpected(std::string("no"));
    return registered && !query_lies;
  }
  std::expected<void, std::string> enable() override {
    calls.push_back("enable");
    if (fail_enable) return std::unexpected(std::string("no"));
    registered = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    calls.push_back("disable");
    if (fail_disable) return std::unexpected(std::string("no"));
    registered = false;
    return {};
  }
  bool registered = false;
  bool fail_query = false;
  bool fail_enable = false;
  bool fail_disable = false;
  bool query_lies = false;  // answers false whatever is registered
  std::vector<std::string> calls;
};

class TrayShell final : public DesktopShell {
 public:
  // Only the main label can be present, and only while window is true. Hiding, showing or focusing
  // doesn't look at this and succeeds for any label.
  [[nodiscard]] bool has_window(std::string_view label) const override { return window && label == kMainWindowLabel; }
  bool hide_window(std::string_view label) override { return note("hide " + std::string(label)); }
  bool emit_to(std::string_view label, std::string_view event, const contract::Json&) override {
    // Noted before the result is chosen, so a refused delivery still appears in the list. The
    // payload is dropped.
    note("emit " + std::string(label) + " " + std::string(event));
    return emit_works;
  }
  // Returns to the caller, so the test process lives on and can check what happens after an exit.
  void exit(int code) override { note("exit " + std::to_string(code)); }
  bool show_window(std::string_view label) override { return note("show " + std::string(label)); }
  bool unminimize_window(std::string_view label) override { return note("unminimize " + std::string(label)); }
  bool focus_window(std::string_view label) override { return note("focus " + std::string(label)); }
  bool set_window_title(std::string_view label, std::string title) override {
    return note("title " + std::string(label) + " " + title);
  }
  // The word "broadcast" keeps these lines apart from those of emit_to, which start with "emit"
  // and name a label.
  void emit(std::string_view event, const contract::Json&) override { note("broadcast " + std::string(event)); }
  bool open_with_system_opener(std::string_view target) override {
    note("open " + std::string(target));
    return open_works;
  }
  std::expected<std::shared_ptr<TrayHandle>, std::string> create_tray(TraySpec created) override {
    // A refusal leaves spec, handle and view untouched.
    if (!tray_works) return std::unexpected(std::string("no tray here"));
    spec = std::move(created);
    // Every handle gets the same view, so its contents carry over if a tray is created again.
    handle = std::make_shared<FakeTrayHandle>(view);
    return handle;
  }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    if (!config_dir) return std::unexpected(std::string("unknown"));
    return *config_dir;
  }
  // Points into this shell, so it must not be used after the shell is gone.
  AutostartFacility* autostart() override { return &facility; }
  UpdaterFacility* updater() override { return updater_facility; }
  [[nodiscard]] std::filesystem::path program_path() const override { return program; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // The whole line must match, such as "exit 0". It searches the copy from calls(), which takes
  // the lock itself; locking here as well would deadlock.
  bool has_call(const std::string& call) const {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

  bool window = true;
  bool emit_works = true;
  bool open_works = true;
  bool tray_works = true;
  std::optional<std::filesystem::path> config_dir;
  FakeAutostart facility;
  UpdaterFacility* updater_facility = nullptr;
  std::filesystem::path program;
  std::optional<TraySpec> spec;
  std::shared_ptr<FakeTrayView> view = std::make_shared<FakeTrayView>();
  std::shared_ptr<FakeTrayHandle> handle;

 private:
  // The result is true so that callers can return it as their own success.
  bool note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace lorq::desktop::testing
