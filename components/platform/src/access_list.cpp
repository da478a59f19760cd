#include <lorq/platform/access_list.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "proc_fs.hpp"

namespace lorq::platform {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

// O_PATH opens without reading rights and without side effects (a FIFO does not block,
// a device is not touched); O_NOFOLLOW makes a final symbolic link open as itself.
IoResult<UniqueFd> open_node(const std::filesystem::path& path, FileOps& ops) {
  return ops.open(path, O_PATH | O_NOFOLLOW, 0);
}

}  // namespace

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::string current_user_sid() { return std::to_string(current_uid()); }

IoResult<std::string> process_user_sid(std::uint32_t pid) {
  auto status = proc::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::unexpected(status.error());
  auto uids = proc::parse_status_uids(*status);
  if (!uids) return std::unexpected(IoError::invalid_data());
  return std::to_string((*uids)[1]);
}

IoResult<void> restrict_fd_to_current_user(int fd, FileOps& ops) {
  auto st = ops.fstat(fd);
  if (!st) return std::unexpected(st.error());
  if (st->type == FileType::kSymlink) return std::unexpected(IoError::from_errno(ELOOP));
  const bool directory = st->type == FileType::kDirectory;
  // Already owner-only: nothing is changed. A lock taken every few seconds would otherwise
  // touch its inode (and its folder's) each time, which the disk then writes back.
  if (is_fd_private_to_current_user(fd, ops)) return {};
  // The lists go first: while an access list exists, chmod sets its mask entry rather
  // than the group bits.
  if (auto removed = ops.remove_acl(fd, AclKind::kAccess); !removed) return removed;
  if (directory) {
    if (auto removed = ops.remove_acl(fd, AclKind::kDefault); !removed) return removed;
  }
  return ops.fchmod(fd, directory ? kPrivateDirMode : kPrivateFileMode);
}

bool is_fd_private_to_current_user(int fd, FileOps& ops) {
  auto st = ops.fstat(fd);
  if (!st || st->uid != current_uid()) return false;
  if (st->type == FileType::kRegular) {
    if (st->mode != kPrivateFileMode) return false;
  } else if (st->type == FileType::kDirectory) {
    if (st->mode != kPrivateDirMode) return false;
  } else {
    return false;
  }
  auto access = ops.get_acl(fd, AclKind::kAccess);
  if (!access || access->has_value()) return false;
  if (st->type == FileType::kDirectory) {
    auto inherited = ops.get_acl(fd, AclKind::kDefault);
    if (!inherited || inherited->has_value()) return false;
  }
  return true;
}

IoResult<bool> ensure_fd_private_to_current_user(int fd, FileOps& ops) {
  if (is_fd_private_to_current_user(fd, ops)) return true;
  if (auto restricted = restrict_fd_to_current_user(fd, ops); !restricted) return std::unexpected(restricted.error());
  return is_fd_private_to_current_user(fd, ops);
}

IoResult<void> restrict_to_current_user(const std::filesystem::path& path, bool directory, FileOps& ops) {
  auto fd = open_node(path, ops);
  if (!fd) return std::unexpected(fd.error());
  auto st = ops.fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (st->type == FileType::kSymlink) return std::unexpected(IoError::from_errno(ELOOP));
  if (directory && st->type != FileType::kDirectory) return std::unexpected(IoError::from_errno(ENOTDIR));
  if (!directory && st->type == FileType::kDirectory) return std::unexpected(IoError::from_errno(EISDIR));
  return restrict_fd_to_current_user(fd->get(), ops);
}

bool is_private_to_current_user(const std::filesystem::path& path, FileOps& ops) {
  auto fd = open_node(path, ops);
  if (!fd) return false;
  return is_fd_private_to_current_user(fd->get(), ops);
}

IoResult<void> copy_private_dacl(const std::filesystem::path& target, const std::filesystem::path& source,
                                 FileOps& ops) {
  auto from = open_node(source, ops);
  if (!from) return std::unexpected(from.error());
  auto from_st = ops.fstat(from->get());
  if (!from_st) return std::unexpected(from_st.error());
  if (from_st->type == FileType::kSymlink) return std::unexpected(IoError::from_errno(ELOOP));

  auto to = open_node(target, ops);
  if (!to) return std::unexpected(to.error());
  auto to_st = ops.fstat(to->get());
  if (!to_st) return std::unexpected(to_st.error());
  if (to_st->type == FileType::kSymlink) return std::unexpected(IoError::from_errno(ELOOP));

  auto copy_list = [&](AclKind kind) -> IoResult<void> {
    auto list = ops.get_acl(from->get(), kind);
    if (!list) return std::unexpected(list.error());
    if (list->has_value()) return ops.set_acl(to->get(), kind, **list);
    return ops.remove_acl(to->get(), kind);
  };
  if (auto copied = copy_list(AclKind::kAccess); !copied) return copied;
  if (from_st->type == FileType::kDirectory && to_st->type == FileType::kDirectory) {
    if (auto copied = copy_list(AclKind::kDefault); !copied) return copied;
  }
  // Setting the list already set the mode's group bits to its mask; chmod with the
  // source's bits keeps both in step. Set-id and sticky bits are not carried over.
  return ops.fchmod(to->get(), static_cast<mode_t>(from_st->mode & 0777));
}

}  // namespace lorq::platform
