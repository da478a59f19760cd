#pragma once
// Start at login: switched on by the first start, re-registered on every later start while
// it stays on, switched by the window's settings. The entry itself belongs to the shell's
// facility; this module decides when to register, re-register, remove and query it.
//
// The marker "autostart-initialized" in the application's configuration folder records that
// the first start (or the user) has decided; once it exists no start switches the entry on
// by itself.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <lorq/contract/json.hpp>
#include <lorq/desktop/desktop_shell.hpp>

namespace lorq::desktop {

inline constexpr std::string_view kAutostartMarkerName = "autostart-initialized";

// The failure text of the start-up refresh, shown by autostart_get until a successful
// autostart_set empties it. Unregistered until refresh_autostart has run. Any thread.
class AutostartDiagnostic {
 public:
  void register_text(std::optional<std::string> text);
  // Null JSON when unregistered or empty.
  [[nodiscard]] contract::Json text() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  bool registered_ = false;
  std::optional<std::string> text_;
};

// The marker's path, or "could not resolve the application configuration directory".
std::expected<std::filesystem::path, std::string> autostart_marker_path(const DesktopShell& shell);

// Creates the marker ("1\n") once, with its missing parent folders; an existing marker is
// left as it is.
std::expected<void, std::string> persist_autostart_marker(const std::filesystem::path& marker);

// Once during setup, on the main thread. Never fails: the outcome text is registered.
void refresh_autostart(DesktopShell& shell, AutostartDiagnostic& diagnostic);

// The commands. Errors are the plain texts the window receives as JSON strings.
std::expected<contract::Json, std::string> autostart_get(DesktopShell& shell, const AutostartDiagnostic& diagnostic);
std::expected<contract::Json, std::string> autostart_set(DesktopShell& shell, AutostartDiagnostic& diagnostic,
                                                         bool enabled);
std::expected<contract::Json, std::string> prepare_for_uninstall();

}  // namespace lorq::desktop
