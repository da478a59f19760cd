#pragma once
// What the desktop needs of the application shell, and nothing more: the program wires it
// to the GTK shell, tests and the harness give their own. The desktop library itself
// knows no window system.
//
// Every member may be called from any thread; the shell marshals window work to its main
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>

namespace lorq::desktop {

// The one window of the application.
inline constexpr std::string_view kMainWindowLabel = "main";
// The exit code with which the program starts itself anew once it has shut down.
inline constexpr int kRestartExitCode = 75;

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  // False when there is no such window or it could not be hidden.
  virtual bool hide_window(std::string_view label) = 0;
  // Sends `event` with `payload` to the page of window `label`; false when it cannot.
  virtual bool emit_to(std::string_view label, std::string_view event, const contract::Json& payload) = 0;
  // Raises an exit request with `code`, later, on the shell's main thread.
  virtual void exit(int code) = 0;
  // Opens an existing folder in the file manager, anything else (a web address) with the
  // system's default handler; false when that could not be started.
  virtual bool open_with_system_opener(std::string_view /*target*/) { return false; }
  // Ends this instance through the ordinary exit path (the quit already confirmed) so that
  // a new instance of the program starts in its place.
  virtual void restart_application() { exit(kRestartExitCode); }
  // A modal save dialog suggesting `default_name`, with one filter `filter_name` for files
  // ending in `extension`; the chosen path, or nullopt when cancelled. Blocks until the
  // user answers: call it from a blocking worker thread, never from the main thread.
  virtual std::optional<std::filesystem::path> pick_save_file(const std::string& /*default_name*/,
                                                              std::string_view /*filter_name*/,
                                                              std::string_view /*extension*/) {
    return std::nullopt;
  }
};

}  // namespace lorq::desktop
