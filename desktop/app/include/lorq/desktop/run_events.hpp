#pragma once
// The handlers of the shell's run loop and window events. Both run on the shell's main
// thread and return quickly; the shell acts on their answers (prevent the close, hold the
// exit).

#include <cstdint>
#include <string_view>

#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/desktop_shell.hpp>
#include <lorq/desktop/setup_facilities.hpp>

namespace lorq::desktop {

enum class WindowEventKind : std::uint8_t { kCloseRequested, kDestroyed, kFocused, kUnfocused };

// Closing the main window only hides it; a focus gain shows it again to the scheduler and
// tells the page. Answers true when the close must be prevented.
bool on_window_event(DesktopShell& shell, AppState& state, std::string_view label, WindowEventKind kind);

// An exit request: flushes the application log, stops the workbench's running work and,
// unless the quit was confirmed, starts the quit flow. Answers true when the exit must be
// held. `can_ask` false (a signal) never asks the window about an unsaved draft.
bool on_exit_requested(DesktopShell& shell, AppState& state, const SetupFacilities& facilities, bool can_ask = true);

}  // namespace lorq::desktop
