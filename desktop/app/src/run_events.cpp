/*
 * Translates window and exit events of the shell into scheduler visibility, log records and quit
 * requests. Closing the main window only hides it, while the scheduler hears of visibility changes
 * from every window. An exit request first stops workbench work, then either passes because the
 * quit is confirmed or is turned into a quit request.
 */
#include <lorq/desktop/run_events.hpp>

#include <lorq/diagnostics/app_log.hpp>

namespace lorq::desktop {
namespace {

void log_window(std::string_view event) {
  diagnostics::AppLogEvent record;
  record.level = "info";
  record.event = event;
  record.component = "lifecycle";
  record.outcome = "success";
  record.stage = "window";
  // Window events do not wait for the record to be written, unlike the startup records.
  record.wait_for_write = false;
  diagnostics::log_app_event(record);
}

}  // namespace

bool on_window_event(DesktopShell& shell, AppState& state, std::string_view label, WindowEventKind kind) {
  const bool main = label == kMainWindowLabel;
  switch (kind) {
    case WindowEventKind::kCloseRequested:
      if (main) {
        shell.hide_window(kMainWindowLabel);
        log_window("app.window_hidden");
      }
      state.scheduler.set_visible(false);
      // True only for the main window, which was hidden above; any other window gets false.
      return main;
    case WindowEventKind::kDestroyed:
      if (main) log_window("app.window_hidden");
      state.scheduler.set_visible(false);
      return false;
    case WindowEventKind::kFocused:
      if (main) log_window("app.window_shown");
      state.scheduler.set_visible(true);
      if (main) shell.emit_to(kMainWindowLabel, "main-window-focused", contract::Json(nullptr));
      return false;
    case WindowEventKind::kUnfocused:
      return false;
  }
  return false;
}

bool on_exit_requested(DesktopShell& shell, AppState& state, const SetupFacilities& facilities, bool can_ask) {
  diagnostics::flush_app_log();
  // Running workbench work stops even when the quit is later cancelled.
  facilities.cancel_workbench_operation(state.workbench);
  facilities.interrupt_running_jobs(state.workbench);
  // Once the quit is confirmed, false is returned without a new request; otherwise the exit raised
  // by the quit itself would ask again.
  if (state.lifecycle->phase() == QuitPhase::kQuitConfirmed) return false;
  facilities.request_app_quit(shell, state.lifecycle, can_ask);
  return true;
}

}  // namespace lorq::desktop
