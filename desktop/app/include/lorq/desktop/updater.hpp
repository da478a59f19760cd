#pragma once
// The update check and the update install of the window, over the shell's updater facility
// (the build's release host and public key).
//
// On Linux an install replaces the installed program in place: the verified package is
// staged in a private "vornelith-update-*" folder, copied beside the program and renamed
// over it, and the folder is removed after every outcome; then the application restarts.
// Both commands block (network, files) and run on a thread of their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/desktop_shell.hpp>

namespace lorq::desktop {

class AsyncRuntime;

inline constexpr std::chrono::seconds kUpdateCheckTimeout{15};
inline constexpr std::chrono::seconds kUpdateInstallTimeout{300};

// The canonical text of a stable semantic version ("MAJOR.MINOR.PATCH"), or nullopt for
// anything else (a leading "v", leading zeros, a pre-release or build part).
std::optional<std::string> canonical_stable_version(std::string_view text);

// Offered only when stable and greater than `running`.
bool accept_stable_upgrade(std::string_view running, const OfferedRelease& release);

// "2025-06-01 8:30:00.0 +00:00:00" for "2025-06-01T08:30:00Z"; nullopt when not RFC 3339.
std::optional<std::string> published_at_text(std::string_view pub_date);

// {"version", "notes"?, "published_at"?}.
contract::Json update_info_from_release(const OfferedRelease& release);

// Writes the failure record of `code` and gives the error with `stage`, recoverable.
contract::CommandError update_failed(std::string_view stage, contract::CommandErrorCode code, std::string_view message);

// The facility when its settings are usable; else UPDATE_NOT_CONFIGURED (recorded).
std::expected<UpdaterFacility*, contract::CommandError> configured_updater(DesktopShell& shell);

// {"available", "current_version", "update"?}.
std::expected<contract::Json, contract::CommandError> update_check(DesktopShell& shell);

// INVALID_PARAMS "version must be valid SemVer" / "version must identify a stable release".
std::expected<std::string, contract::CommandError> validate_update_version(std::string_view version);

// true: allowed after a stop; false: allowed without one; or UPDATE_BLOCKED_ROUTER_STATE.
std::expected<bool, contract::CommandError> update_preflight(const contract::RouterStatus& status);

// What the install calls besides the shell (tests give their own).
struct UpdateInstallHooks {
  std::function<std::expected<contract::RouterStatus, contract::CommandError>()> router_status;
  std::function<std::expected<contract::RouterStatus, contract::CommandError>()> stop_router;
  std::function<void()> start_router;
  // The final quit work, for a quit deferred while the install ran.
  std::function<void()> quit_app;
  // Where the update folder is made; the system's temporary folder when empty.
  std::filesystem::path temp_dir;
};

// Verifies `package` is a Linux executable, stages it in a new "vornelith-update-*" folder
// of `temp_dir` and replaces `program` with it atomically (mode 0755). The folder is gone
// afterwards whatever happened; on failure `program` is as it was.
std::expected<void, std::string> install_update_package(const std::vector<std::uint8_t>& package,
                                                        const std::filesystem::path& program,
                                                        const std::filesystem::path& temp_dir);

// The install. nullopt: the update succeeded and the application is restarting (the
// window's call is never answered); else the answer (null after a success when a deferred
// quit ends the application instead).
std::optional<std::expected<contract::Json, contract::CommandError>> update_install(
    DesktopShell& shell, const std::shared_ptr<LifecycleState>& lifecycle, std::string_view version,
    const UpdateInstallHooks& hooks);

// The hooks of the running application: the state's manager and scheduler through the
// orchestrations on `runtime`, and the facilities' final quit.
UpdateInstallHooks application_install_hooks(DesktopShell& shell, const std::shared_ptr<AppState>& state,
                                             AsyncRuntime& runtime, std::function<void()> quit_app);

}  // namespace lorq::desktop
