#pragma once
// What the desktop needs of the application shell, and nothing more: the program wires it
// to the GTK shell, tests and the harness give their own. The desktop library itself
// knows no window system.
//
// Every member may be called from any thread; the shell marshals window work to its main
// thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::desktop {

// The one window of the application.
inline constexpr std::string_view kMainWindowLabel = "main";
// The exit code with which the program starts itself anew once it has shut down.
inline constexpr int kRestartExitCode = 75;

// ---- The tray seam: an icon with a menu, as the shell offers it ----

// Rows from the top, 4 bytes a pixel: red, green, blue, alpha.
struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayMenuEntry {
  bool separator = false;
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

enum class TrayButton : std::uint8_t { kLeft, kMiddle, kRight };
enum class TrayButtonState : std::uint8_t { kDown, kUp };

struct TrayPointer {
  TrayButton button = TrayButton::kLeft;
  TrayButtonState state = TrayButtonState::kUp;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  TrayImage icon;
  std::vector<TrayMenuEntry> menu;
  // Both run on the shell's main thread; the menu never opens on a left click.
  std::function<void(std::string_view item_id)> on_menu_item;
  std::function<void(const TrayPointer& event)> on_pointer;
};

// The created icon. Every method may be called from any thread; errors are the shell's text.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  virtual std::expected<void, std::string> set_tooltip(std::string text) = 0;
  virtual std::expected<void, std::string> set_icon(TrayImage image) = 0;
  virtual std::expected<void, std::string> set_item_text(std::string_view item_id, std::string text) = 0;
  virtual std::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) = 0;
};

// Start at login for the current user: the program itself, started without arguments.
// Error texts are the facility's own and are never shown.
class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// ---- The updater seam: the release host of the build, signed packages ----

struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  // The manifest's "pub_date" as it stands (RFC 3339).
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

enum class UpdaterFailure : std::uint8_t {
  kCheck,      // the release host could not be asked or answered something unusable
  kDownload,   // the package could not be fetched whole
  kSignature,  // the package's signature does not verify or cannot be decoded
};

// Called with the running version and an offered release; only an accepted one is offered.
using ReleaseFilter = std::function<bool(std::string_view running, const OfferedRelease& release)>;
// Called for every received piece: its length and the size the host declared, if any.
using PieceProgress = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// Safe from any thread; each call blocks until it has its answer or its time-out passed.
class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  // The build's endpoint and key are usable; the error text is the facility's own.
  virtual std::expected<void, std::string> configured() = 0;
  virtual std::expected<std::optional<OfferedRelease>, UpdaterFailure> check(std::chrono::seconds timeout,
                                                                             const ReleaseFilter& filter) = 0;
  // The whole package, its signature verified against the build's key.
  virtual std::expected<std::vector<std::uint8_t>, UpdaterFailure> download(const OfferedRelease& release,
                                                                            std::chrono::seconds timeout,
                                                                            const PieceProgress& progress) = 0;
};

// What a save dialog saves; the shell titles the dialog after it.
enum class SaveDialogPurpose : std::uint8_t { kSupportBundle, kModelConfig };
// What an open dialog opens; the shell titles the dialog after it.
enum class OpenDialogPurpose : std::uint8_t { kModelConfig };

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
  // A modal save dialog for `purpose` (which names its title) suggesting `default_name`,
  // with one filter `filter_name` for files ending in `extension`; the chosen path, nullopt
  // when cancelled, or the shell's text when no dialog could be shown. Blocks until the user
  // answers: call it from a blocking worker thread, never from the main thread. Without a
  // window system it is cancelled.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_save_file(
      SaveDialogPurpose /*purpose*/, const std::string& /*default_name*/, std::string_view /*filter_name*/,
      std::string_view /*extension*/) {
    return std::nullopt;
  }
  // A modal open dialog for `purpose` (which names its title), with one filter
  // `filter_name` for files ending in `extension` and one for every file; the chosen path,
  // nullopt when cancelled, or the shell's text when no dialog could be shown. Blocks as
  // pick_save_file does; without a window system it is cancelled.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_open_file(
      OpenDialogPurpose /*purpose*/, std::string_view /*filter_name*/, std::string_view /*extension*/) {
    return std::nullopt;
  }

  // What a shell without a window system lacks has a default that does nothing.
  // Window operations answer false when there is no such window or the change failed.
  virtual bool show_window(std::string_view /*label*/) { return false; }
  virtual bool unminimize_window(std::string_view /*label*/) { return false; }
  virtual bool focus_window(std::string_view /*label*/) { return false; }
  virtual bool set_window_title(std::string_view /*label*/, std::string /*title*/) { return false; }
  // Sends `event` to every window and listener.
  virtual void emit(std::string_view /*event*/, const contract::Json& /*payload*/) {}
  // Puts `text` on the system clipboard, which keeps it while the program runs or until
  // another program takes the clipboard; false when there is no window system.
  virtual bool set_clipboard_text(std::string /*text*/) { return false; }
  // Main thread only.
  virtual std::expected<std::shared_ptr<TrayHandle>, std::string> create_tray(TraySpec /*spec*/) {
    return std::unexpected(std::string("no tray"));
  }
  // The application's configuration folder (not created); the error is the shell's text.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_config_dir() const {
    return std::unexpected(std::string("no configuration folder"));
  }
  // The start-at-login facility, or null.
  virtual AutostartFacility* autostart() { return nullptr; }
  // The updater facility, or null.
  virtual UpdaterFacility* updater() { return nullptr; }
  // The installed program, which an update replaces; empty when unknown.
  [[nodiscard]] virtual std::filesystem::path program_path() const { return {}; }
};

}  // namespace lorq::desktop
