#pragma once
// Where the router's and the desktop's state files live.
//
// The data folder follows one rule for the whole program (`resolve_data_dir`); the router's
// state folder is `$XDG_STATE_HOME/vornelith-router` or `~/.local/state/vornelith-router`.
// Nothing here creates a folder: callers create what they write into (the data folder
// owner-only). The environment is read on every call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorq::platform {

// Folder name of the desktop's data under the base folders.
inline constexpr std::string_view kDataDirName = "com.vornelith.lorq-router";

// What the path functions read from the process. Tests hand in their own.
struct PathSources {
  // The value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The home directory of the effective uid in the password database, or nullopt.
  std::function<std::optional<std::string>()> password_home;
};

// The process environment and password database.
const PathSources& system_path_sources();

enum class PathError : std::uint8_t {
  // Neither $HOME nor the password database names a usable home directory.
  kHomeUnavailable,
};

// "resolve user home directory"
std::string_view path_error_text(PathError error);

// `$HOME`, else the password database entry of the effective uid. A value that is empty,
// relative or not UTF-8 counts as unset.
std::expected<std::filesystem::path, PathError> resolve_home_dir(const PathSources& sources = system_path_sources());

// The desktop data folder, the first that applies:
//   `LORQ_ROUTER_DESKTOP_DATA_DIR` as it is;
//   `$APPDATA/com.vornelith.lorq-router`;
//   `$XDG_DATA_HOME/com.vornelith.lorq-router`;
//   the home directory's `.local/share/com.vornelith.lorq-router`.
// A variable that is empty, relative or not UTF-8 counts as unset; values are not trimmed.
// Fails only when it gets to the home directory and there is none.
std::expected<std::filesystem::path, PathError> resolve_data_dir(const PathSources& sources = system_path_sources());

struct StatePaths {
  std::filesystem::path state_dir;
  std::filesystem::path router_state_path;        // state_dir/router-state.json
  std::filesystem::path router_log_path;          // $LORQ_ROUTER_LOG_PATH trimmed, else state_dir/lorq-router.log
  std::filesystem::path app_data_dir;             // the given folder trimmed, else resolve_data_dir()
  std::filesystem::path desktop_state_path;       // app_data_dir/desktop-state.json
  std::filesystem::path app_router_log_path;      // app_data_dir/lorq-router.log
  std::filesystem::path desktop_owner_lock_path;  // app_data_dir/desktop-owner.lock

  bool operator==(const StatePaths&) const = default;
};

// The state paths for the desktop data folder `desktop_data_dir` (blank means "use
// `resolve_data_dir`"). Fails with kHomeUnavailable when there is no home directory.
std::expected<StatePaths, PathError> resolve_state_paths(const std::filesystem::path& desktop_data_dir,
                                                         const PathSources& sources = system_path_sources());

// `xdg_state_home` when it is set and not empty (used as it is), else `home/.local/state`;
// joined with "vornelith-router".
std::filesystem::path state_dir(const std::filesystem::path& home, const std::optional<std::string>& xdg_state_home);

}  // namespace lorq::platform
