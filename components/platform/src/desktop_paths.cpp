#include <lorq/platform/desktop_paths.hpp>

#include <sys/stat.h>

#include <lorq/contract/command_error_code.hpp>
#include <lorq/platform/private_file.hpp>

#include <lorq/contract/utf8_sequences.hpp>

namespace lorq::platform {

using contract::CommandError;
using contract::new_command_error;

namespace {

CommandError unavailable_data_dir(std::string_view reason) {
  auto error = new_command_error(contract::CommandErrorCode::kInvalidPath, "user data directory is unavailable");
  error.stage = std::string(reason);
  return error;
}

std::string_view refusal_reason(const PrivateFileError& error) {
  switch (error.code) {
    case PrivateFileErrorCode::kWrongType:
      return "not_a_directory";
    case PrivateFileErrorCode::kNotPrivate:
      return "not_owner_only";
    default:
      return "cannot_create";
  }
}

}  // namespace

std::expected<DesktopPaths, CommandError> resolve_desktop_paths(const PathSources& sources, FileOps& ops) {
  auto resolved = resolve_data_dir(sources);
  if (!resolved) return std::unexpected(unavailable_data_dir("no_data_folder"));
  // The manager trims the folder it is handed; trimming here too gives every component
  // the same folder.
  std::filesystem::path data_dir(std::string(contract::detail::trim_unicode_space(resolved->native())));
  // A configured folder may be a link (a moved folder linked back): it is followed once,
  // here, and everything below it is still refused when it is a link.
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto real = std::filesystem::canonical(data_dir, ec);
    if (ec) return std::unexpected(unavailable_data_dir("broken_link"));
    data_dir = std::move(real);
  }
  if (auto created = create_private_dir(data_dir, ops); !created) {
    return std::unexpected(unavailable_data_dir(refusal_reason(created.error())));
  }
  return DesktopPaths{data_dir, data_dir / "lorq-router-logs", data_dir / "credentials.json"};
}

}  // namespace lorq::platform
