#pragma once
// The desktop's own folders. The desktop and the manager resolve the data folder through
// the one rule of paths.hpp (`resolve_data_dir`), so they always agree.

#include <expected>
#include <filesystem>

#include <lorq/contract/command_error.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/platform/paths.hpp>

namespace lorq::platform {

struct DesktopPaths {
  std::filesystem::path data_dir;         // created owner-only (0700)
  std::filesystem::path log_dir;          // data_dir/lorq-router-logs
  std::filesystem::path credential_path;  // data_dir/credentials.json
};

// Resolves the data folder (white space around it trimmed, as the manager does; a folder
// that is itself a link replaced by its real path), creates it owner-only, and answers the
// three paths; fails with INVALID_PATH "user data directory is unavailable" when no folder
// can be found or made, with the reason as the error's stage ("no_data_folder",
// "broken_link", "not_a_directory", "not_owner_only", "cannot_create").
std::expected<DesktopPaths, contract::CommandError> resolve_desktop_paths(
    const PathSources& sources = system_path_sources(), FileOps& ops = system_file_ops());

}  // namespace lorq::platform
