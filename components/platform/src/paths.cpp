/*
 * Works out where the program keeps its state, data and log files, from environment variables with
 * the user's home directory as the fallback. Lookups go through a PathSources value, so callers
 * can replace the real environment and password database. A value that fails its check is treated
 * as unset and the next source is tried; an error comes back only when no home directory can be
 * found.
 */
#include <lorq/platform/paths.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <lorq/contract/utf8_sequences.hpp>

namespace lorq::platform {
namespace {

std::optional<std::string> process_env(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> password_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report, so 4096 is the starting size then.
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
  // Entries can outgrow the hint; grow the buffer until the lookup fits.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      // The size doubles on each retry: starting at 4096, the eighth and last attempt uses 524288
      // bytes.
      size *= 2;
      continue;
    }
    // getpwuid_r returns 0 with `found` null when the user has no entry, so both are checked.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into `buffer`, which ends with this pass of the loop, so the text is copied
    // out.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// A variable's value when it is set, UTF-8 and not empty; nullopt otherwise.
std::optional<std::string> text_env(const PathSources& sources, std::string_view name) {
  auto value = sources.env(name);
  if (!value || value->empty() || !contract::detail::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A path that a folder rule may use: set, UTF-8 and absolute.
std::optional<std::filesystem::path> usable_dir(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/' || !contract::detail::is_valid_utf8(*value))
    return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

const PathSources& system_path_sources() {
  static const PathSources sources{process_env, password_database_home};
  return sources;
}

std::string_view path_error_text(PathError error) {
  switch (error) {
    case PathError::kHomeUnavailable:
      break;
  }
  return "resolve user home directory";
}

std::expected<std::filesystem::path, PathError> resolve_home_dir(const PathSources& sources) {
  // An empty or relative HOME does not stop the search; the password database is asked next.
  if (auto home = usable_dir(sources.env("HOME"))) return *home;
  if (auto home = usable_dir(sources.password_home())) return *home;
  return std::unexpected(PathError::kHomeUnavailable);
}

std::expected<std::filesystem::path, PathError> resolve_data_dir(const PathSources& sources) {
  // This variable names the data folder itself and is used as it stands, while the bases below get
  // kDataDirName appended. With XDG_DATA_HOME=/srv/data the result is /srv/data/ followed by that
  // name.
  if (auto dir = usable_dir(sources.env("LORQ_ROUTER_DESKTOP_DATA_DIR"))) return *dir;
  if (auto base = usable_dir(sources.env("APPDATA"))) return *base / kDataDirName;
  if (auto base = usable_dir(sources.env("XDG_DATA_HOME"))) return *base / kDataDirName;
  auto home = resolve_home_dir(sources);
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / kDataDirName;
}

std::filesystem::path state_dir(const std::filesystem::path& home, const std::optional<std::string>& xdg_state_home) {
  std::filesystem::path base;
  // An empty value counts as unset, so the folder under `home` is used.
  if (xdg_state_home && !xdg_state_home->empty()) {
    base = std::filesystem::path(*xdg_state_home);
  } else {
    base = home / ".local/state";
  }
  return base / "vornelith-router";
}

std::expected<StatePaths, PathError> resolve_state_paths(const std::filesystem::path& desktop_data_dir,
                                                         const PathSources& sources) {
  // The home directory is resolved first and is required, even when XDG_STATE_HOME and
  // `desktop_data_dir` would supply every folder.
  auto home = resolve_home_dir(sources);
  if (!home) return std::unexpected(home.error());

  // Kept in a named string because `trimmed` below is a view of its text.
  const std::string given = contract::detail::to_valid_utf8(desktop_data_dir.native());

  StatePaths paths;
  paths.state_dir = state_dir(*home, text_env(sources, "XDG_STATE_HOME"));
  paths.router_state_path = paths.state_dir / "router-state.json";

  const auto log_override = text_env(sources, "LORQ_ROUTER_LOG_PATH");
  const std::string_view log_path =
      log_override ? contract::detail::trim_unicode_space(*log_override) : std::string_view{};
  // An override made only of spaces is empty after trimming, so the log goes to its default place
  // in the state folder.
  paths.router_log_path = log_path.empty() ? paths.state_dir / "lorq-router.log" : std::filesystem::path(log_path);

  const std::string_view trimmed = contract::detail::trim_unicode_space(given);
  if (!trimmed.empty()) {
    paths.app_data_dir = std::filesystem::path(trimmed);
  } else {
    // The environment is consulted for the data folder only when the caller gave none or a blank
    // one.
    auto data_dir = resolve_data_dir(sources);
    if (!data_dir) return std::unexpected(data_dir.error());
    paths.app_data_dir = std::move(*data_dir);
  }
  paths.desktop_state_path = paths.app_data_dir / "desktop-state.json";
  paths.app_router_log_path = paths.app_data_dir / "lorq-router.log";
  paths.desktop_owner_lock_path = paths.app_data_dir / "desktop-owner.lock";
  return paths;
}

}  // namespace lorq::platform
