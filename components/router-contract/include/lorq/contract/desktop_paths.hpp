#pragma once
// The desktop's own folders. The desktop and the manager resolve the data folder through
// the one rule of paths.hpp (`resolve_data_dir`), so they always agree.

#include <expected>
#include <filesystem>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/file_ops.hpp>
#include <lorq/contract/paths.hpp>

namespace lorq::contract {

struct DesktopPaths {
  std::filesystem::path data_dir;         // created owner-only (0700)
  std::filesystem::path log_dir;          // data_dir/lorq-router-logs
  std::filesystem::path credential_path;  // data_dir/credentials.json
};

// Resolves the data folder, creates it owner-only, and answers the three paths; fails with
// INVALID_PATH "user data directory is unavailable" when no folder can be found or made.
std::expected<DesktopPaths, CommandError> resolve_desktop_paths(const PathSources& sources = system_path_sources(),
                                                                FileOps& ops = system_file_ops());

}  // namespace lorq::contract
