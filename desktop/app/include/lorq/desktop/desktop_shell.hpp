#pragma once
// What the desktop needs of the application shell, and nothing more: the program wires it
// to the GTK shell, tests and the harness give their own. The desktop library itself
// knows no window system.
//
// Every member may be called from any thread; the shell marshals window work to its main
// thread.

#include <string_view>

#include <lorq/contract/json.hpp>

namespace lorq::desktop {

// The one window of the application.
inline constexpr std::string_view kMainWindowLabel = "main";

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
};

}  // namespace lorq::desktop
