/*
 * Stands in for the outside world in desktop tests, so that no dialog, window or working manager
 * is needed. Side effects become lines of text in one list, in the order they were requested,
 * which a test reads back through `calls`. Dialogs give preset answers and the clipboard can be
 * switched to refusing, so a test sets these before it triggers the action. One mutex guards the
 * list and both answers, since calls may come from other threads than the test's.
 */
#pragma once
// A shell that records what the desktop asked of it, and an AppState over a manager
// client that answers every call with a start-up failure.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lorq/contract/command_error.hpp>
#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/desktop_shell.hpp>

namespace lorq::desktop::testing {

class RecordingShell final : public DesktopShell {
 public:
  // Only the main window exists here, yet hiding and emitting don't check the label: a request for
  // another window is still noted and reported as done.
  [[nodiscard]] bool has_window(std::string_view label) const override { return label == kMainWindowLabel; }
  bool hide_window(std::string_view label) override { return note("hide " + std::string(label)); }
  bool emit_to(std::string_view label, std::string_view event, const contract::Json& payload) override {
    // The payload goes in as compact JSON, so label "w", event "tick" and {"a":1} give the line
    // `emit w tick {"a":1}`.
    return note("emit " + std::string(label) + " " + std::string(event) + " " + contract::to_compact(payload));
  }
  void exit(int code) override { note("exit " + std::to_string(code)); }
  // Answers what `answer_save_dialogs` set (cancelled until then), noting the suggested name.
  std::expected<std::optional<std::filesystem::path>, std::string> pick_save_file(SaveDialogPurpose /*purpose*/,
                                                                                  const std::string& default_name,
                                                                                  std::string_view /*filter_name*/,
                                                                                  std::string_view extension) override {
    // `note` takes the mutex itself and releases it on return. The lock below must come after it,
    // as locking a std::mutex twice on one thread is undefined.
    note("save-dialog " + default_name + " *." + std::string(extension));
    std::lock_guard lock(mutex_);
    // Returns a copy, so the same answer serves each later dialog until a test sets another.
    return save_answer_;
  }
  void answer_save_dialogs(std::expected<std::optional<std::filesystem::path>, std::string> answer) {
    std::lock_guard lock(mutex_);
    save_answer_ = std::move(answer);
  }
  // Answers what `answer_open_dialogs` set (cancelled until then), noting the filter.
  std::expected<std::optional<std::filesystem::path>, std::string> pick_open_file(OpenDialogPurpose /*purpose*/,
                                                                                  std::string_view filter_name,
                                                                                  std::string_view extension) override {
    note("open-dialog " + std::string(filter_name) + " *." + std::string(extension));
    std::lock_guard lock(mutex_);
    return open_answer_;
  }
  void answer_open_dialogs(std::expected<std::optional<std::filesystem::path>, std::string> answer) {
    std::lock_guard lock(mutex_);
    open_answer_ = std::move(answer);
  }

  // Takes every text, noted whole, while the clipboard is not refused.
  bool set_clipboard_text(std::string text) override {
    // A refused text leaves no line in `calls`. The flag is atomic because it is read here outside
    // the mutex.
    if (clipboard_refused_) return false;
    return note("clipboard " + text);
  }
  void refuse_clipboard(bool refused) { clipboard_refused_ = refused; }

  // Copies under the lock, so a test can walk the result while other threads still add lines.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The constant true lets callers return it directly as their success result.
  bool note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> clipboard_refused_ = false;
  // Three outcomes fit in here: a path, nullopt for a cancelled dialog, or an error string for one
  // that failed.
  std::expected<std::optional<std::filesystem::path>, std::string> save_answer_ = std::nullopt;
  std::expected<std::optional<std::filesystem::path>, std::string> open_answer_ = std::nullopt;
};

// Each call builds a fresh lifecycle, and the scheduler works on a clone of the manager with a
// callback that drops its snapshots. The null members limit this state to tests whose code path
// doesn't dereference them.
inline std::shared_ptr<AppState> offline_app_state() {
  ManagerClient manager = failed_manager_client(contract::manager_failed_error());
  StatusScheduler scheduler = new_status_scheduler(manager.clone(), [](PollSnapshot) {});
  return std::make_shared<AppState>(AppState{.diagnostics = {},
                                             .paths = {},
                                             .manager = manager,
                                             .scheduler = scheduler,
                                             .model_flows = nullptr,
                                             .pending_occupant_inspection = nullptr,
                                             .credentials = nullptr,
                                             .lifecycle = std::make_shared<LifecycleState>(),
                                             .workbench = nullptr});
}

}  // namespace lorq::desktop::testing
