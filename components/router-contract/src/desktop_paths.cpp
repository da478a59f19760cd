/*
 * Names the desktop's three paths from one resolved data folder; failing to find the folder and
 * failing to create it give the same error, and the log folder is not created here.
 */
#include <lorq/contract/desktop_paths.hpp>

#include <lorq/contract/private_file.hpp>

namespace lorq::contract {

std::expected<DesktopPaths, CommandError> resolve_desktop_paths(const PathSources& sources, FileOps& ops) {
  auto unavailable = [] { return std::unexpected(new_command_error("INVALID_PATH", "user data directory is unavailable")); };
  auto data_dir = resolve_data_dir(sources);
  if (!data_dir) return unavailable();
  if (!create_private_dir(*data_dir, ops)) return unavailable();
  return DesktopPaths{*data_dir, *data_dir / "lorq-router-logs", *data_dir / "credentials.json"};
}

}  // namespace lorq::contract
