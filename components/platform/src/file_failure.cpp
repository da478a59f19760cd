/*
 * Turns an IoError into a short rule name and attaches that name and the path to a CommandError.
 * Kind or errno settles the name, except for ENOENT on a write, where the destination folder is
 * looked up again. The FolderIdentity from folder_to_write_again can be passed to
 * file_write_failure_rule as tried_in, to tell a folder that vanished or was replaced from one
 * that is there yet takes no file.
 */
#include <lorq/platform/file_failure.hpp>

#include <fcntl.h>

#include <cerrno>

#include <lorq/contract/unicode_text.hpp>

namespace lorq::platform {

std::string_view file_failure_rule(const IoError& error, FileAccess access) {
  switch (error.kind()) {
    case IoErrorKind::kPermissionDenied:
      return "file_no_permission";
    case IoErrorKind::kInvalidData:
    case IoErrorKind::kInvalidInput:
      return "file_failed";
    case IoErrorKind::kOs:
      break;
  }
  switch (error.os_code()) {
    case EACCES:
    case EPERM:
      return "file_no_permission";
    case EROFS:
    case ETXTBSY:
      return "file_read_only";
    case ENOSPC:
    case EDQUOT:
      return "file_no_space";
    case ENOTDIR:
      return "file_folder_missing";
    case ENOENT:
      // A write creates a missing file, so ENOENT there points at the folder.
      return access == FileAccess::kWrite ? "file_folder_missing" : "file_missing";
    case ELOOP:
      return "file_link";
    case EISDIR:
    // Opening a FIFO for writing with no reader gives ENXIO under O_NONBLOCK, which
    // open_regular_file sets.
    case ENXIO:
    case ENODEV:
      return "file_not_regular";
    default:
      return "file_failed";
  }
}

namespace {

// The folder `destination` is written into, as its path names it now, held open.
std::optional<FolderIdentity> folder_of(const std::filesystem::path& destination, FileOps& ops) {
  const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
  auto opened = ops.open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (!opened) return std::nullopt;
  auto seen = ops.fstat(opened->get());
  // The folder exists but could not be identified; the result still counts as found.
  if (!seen) return FolderIdentity{};
  // Holding the descriptor keeps the inode number from being reused, so a later comparison cannot
  // mistake a new folder for this one.
  return FolderIdentity{seen->device, seen->inode, std::move(*opened)};
}

// Whether the folder `tried_in` holds was removed since: a removed folder keeps no links.
bool removed(const FolderIdentity& tried_in, FileOps& ops) {
  if (!tried_in.held.valid()) return false;
  auto seen = ops.fstat(tried_in.held.get());
  return seen && seen->links == 0;
}

}  // namespace

std::optional<FolderIdentity> folder_to_write_again(const IoError& error, const std::filesystem::path& destination,
                                                    FileOps& ops) {
  if (!error.is_os(ENOENT)) return std::nullopt;
  return folder_of(destination, ops);
}

std::string_view file_write_failure_rule(const IoError& error, const std::filesystem::path& destination, FileOps& ops,
                                         const std::optional<FolderIdentity>& tried_in) {
  const std::string_view rule = file_failure_rule(error, FileAccess::kWrite);
  if (!error.is_os(ENOENT)) return rule;
  const auto folder = folder_of(destination, ops);
  // The folder is gone, is another one now, or was removed after the attempt: plain
  // file_folder_missing stands.
  if (!folder || (tried_in && (*folder != *tried_in || removed(*tried_in, ops)))) return rule;
  return "file_folder_no_files";
}

contract::CommandError with_file_failure(contract::CommandError error, const std::filesystem::path& path,
                                         std::string_view rule) {
  return contract::command_error_with_details(std::move(error), contract::to_valid_utf8(path.native()), rule);
}

}  // namespace lorq::platform
