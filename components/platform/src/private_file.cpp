#include <lorq/platform/private_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <lorq/contract/uuid.hpp>
#include <lorq/platform/access_list.hpp>

namespace lorq::platform {

using contract::format_rfc3339;
using contract::new_uuid_text;
using contract::SecureBuffer;
using contract::Timestamp;

namespace {

using Code = PrivateFileErrorCode;

std::unexpected<PrivateFileError> unavailable(IoError io) { return std::unexpected(PrivateFileError::unavailable(io)); }

std::unexpected<PrivateFileError> fail(Code code) { return std::unexpected(PrivateFileError::of(code)); }

// An open refused by O_NOFOLLOW means the last component is a link.
std::unexpected<PrivateFileError> open_failure(const IoError& io) {
  if (io.is_os(ELOOP)) return fail(Code::kWrongType);
  return unavailable(io);
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the open file is the current user's. Asked before any repair, so that another
// user's file is refused as it is, never changed first.
PrivateFileResult<void> require_own(int fd, FileOps& ops) {
  auto st = ops.fstat(fd);
  if (!st) return unavailable(st.error());
  if (st->uid != current_uid()) return fail(Code::kNotPrivate);
  return {};
}

// Owner-only made sure of for an open file or folder of the current user.
PrivateFileResult<void> make_fd_private(int fd, FileOps& ops) {
  if (auto own = require_own(fd, ops); !own) return own;
  auto made = ensure_fd_private_to_current_user(fd, ops);
  if (!made) return unavailable(made.error());
  if (!*made) return fail(Code::kNotPrivate);
  return {};
}

// Sets 0600 on the regular file `path` names (never through a link), through a
// descriptor that needs no access to the file itself.
void repair_owner_access(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    (void)::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0600);
  }
  ::close(fd);
}

PrivateFileResult<void> require_regular(int fd, FileOps& ops) {
  auto st = ops.fstat(fd);
  if (!st) return unavailable(st.error());
  if (st->type != FileType::kRegular) return fail(Code::kWrongType);
  return {};
}

IoResult<void> make_dirs(const std::filesystem::path& dir, mode_t mode, FileOps& ops, int depth = 0) {
  auto made = ops.mkdir(dir, mode);
  if (made || made.error().is_os(EEXIST)) return {};
  if (!made.error().is_os(ENOENT) || depth > 256) return made;
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return made;
  if (auto parents = make_dirs(parent, mode, ops, depth + 1); !parents) return parents;
  made = ops.mkdir(dir, mode);
  if (made || made.error().is_os(EEXIST)) return {};
  return made;
}

IoResult<void> write_all(int fd, std::string_view bytes, FileOps& ops) {
  auto rest = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    auto written = ops.write(fd, rest);
    if (!written) {
      if (written.error().is_os(EINTR)) continue;
      return std::unexpected(written.error());
    }
    if (*written == 0) return std::unexpected(IoError::from_errno(EIO));
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  return {};
}

struct Staged {
  std::filesystem::path folder;
  std::filesystem::path temp;
};

// Writes `bytes` into a fresh temporary file beside `target`, fsync'ed and closed. On
// failure the temporary file is gone again.
PrivateFileResult<Staged> stage(const std::filesystem::path& target, std::string_view bytes,
                                const WriteOptions& options, FileOps& ops) {
  const std::string& prefix = options.temp_prefix;
  const std::string& suffix = options.temp_suffix;
  if (prefix.empty() || prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos ||
      suffix.find('/') != std::string::npos || suffix.find('\0') != std::string::npos) {
    return unavailable(IoError::invalid_input());
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return unavailable(IoError::invalid_input());
  std::string uuid = new_uuid_text();
  if (uuid.empty()) return unavailable(IoError::invalid_data());
  if (options.plain_uuid) std::erase(uuid, '-');
  Staged staged{folder, folder / (prefix + uuid + suffix)};

  auto fd = ops.open(staged.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode & 07777);
  // The name is not ours when the exclusive create failed, so it is not removed.
  if (!fd) return unavailable(fd.error());
  auto fail_staged = [&](IoError io) {
    fd->reset();
    (void)ops.unlink(staged.temp);
    return unavailable(io);
  };

  if (options.access_from.has_value()) {
    if (auto copied = copy_private_dacl(staged.temp, *options.access_from, ops); !copied) {
      return fail_staged(copied.error());
    }
  } else {
    // A folder with a default access list hands it to new files; the mode alone decides.
    if (auto removed = ops.remove_acl(fd->get(), AclKind::kAccess); !removed) return fail_staged(removed.error());
    if (auto changed = ops.fchmod(fd->get(), options.mode & 07777); !changed) return fail_staged(changed.error());
  }
  if (auto written = write_all(fd->get(), bytes, ops); !written) return fail_staged(written.error());
  if (auto synced = ops.fsync(fd->get()); !synced) return fail_staged(synced.error());
  if (auto closed = ops.close(std::move(*fd)); !closed) return fail_staged(closed.error());
  return staged;
}

}  // namespace

PrivateFileResult<void> create_private_dir(const std::filesystem::path& dir_in, FileOps& ops) {
  if (dir_in.empty() || dir_in.native().find('\0') != std::string::npos) {
    return unavailable(IoError::invalid_input());
  }
  const std::filesystem::path dir = without_trailing_separators(dir_in);
  if (auto made = make_dirs(dir, 0700, ops); !made) return unavailable(made.error());
  auto fd = ops.open(dir, O_PATH | O_NOFOLLOW, 0);
  if (!fd) return open_failure(fd.error());
  auto st = ops.fstat(fd->get());
  if (!st) return unavailable(st.error());
  if (st->type != FileType::kDirectory) return fail(Code::kWrongType);
  // Another user's folder is refused as it is, never changed first.
  return make_fd_private(fd->get(), ops);
}

PrivateFileResult<void> check_private_file(const std::filesystem::path& path, FileOps& ops) {
  auto st = ops.lstat(path);
  if (!st) return unavailable(st.error());
  if (st->type != FileType::kRegular) return fail(Code::kWrongType);
  auto fd = ops.open(path, O_PATH | O_NOFOLLOW, 0);
  if (!fd) return open_failure(fd.error());
  // The name may have been replaced since the first look.
  if (auto regular = require_regular(fd->get(), ops); !regular) return regular;
  return make_fd_private(fd->get(), ops);
}

PrivateFileResult<std::optional<SecureBuffer>> read_checked_file(const std::filesystem::path& path,
                                                                 const ReadOptions& options, FileOps& ops) {
  auto st = ops.lstat(path);
  if (!st) {
    if (st.error().is_not_found()) return std::optional<SecureBuffer>{};
    return unavailable(st.error());
  }
  if (st->type != FileType::kRegular) return fail(Code::kWrongType);
  // An owner-only file that shuts out its owner too (mode 000 or 200) would fail to open;
  // the owner's access is put back first.
  if (options.ownership == FileOwnership::kPrivate && st->uid == current_uid() && (st->mode & 0600) != 0600) {
    repair_owner_access(path);
  }

  auto fd = ops.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) {
    if (fd.error().is_not_found()) return std::optional<SecureBuffer>{};
    return open_failure(fd.error());
  }
  auto opened = ops.fstat(fd->get());
  if (!opened) return unavailable(opened.error());
  if (opened->type != FileType::kRegular) return fail(Code::kWrongType);

  switch (options.ownership) {
    case FileOwnership::kAny:
      break;
    case FileOwnership::kCurrentUser:
      if (opened->uid != current_uid()) return fail(Code::kNotPrivate);
      break;
    case FileOwnership::kPrivate:
      if (auto made = make_fd_private(fd->get(), ops); !made) return std::unexpected(made.error());
      break;
  }
  if (opened->size > options.max_bytes) return fail(Code::kTooLarge);

  auto bytes = read_open_file(fd->get(), options.max_bytes, opened->size, ops);
  if (!bytes) return std::unexpected(bytes.error());
  (void)ops.close(std::move(*fd));
  return std::optional<SecureBuffer>{std::move(*bytes)};
}

PrivateFileResult<SecureBuffer> read_open_file(int fd, std::size_t max_bytes, std::uint64_t size_hint, FileOps& ops) {
  // One byte past the limit tells a file that grew since fstat from one that fits.
  const std::size_t cap = max_bytes + 1;
  SecureBuffer bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap, size_hint + 1)));
  std::size_t used = 0;
  while (used < cap) {
    std::size_t chunk = std::min<std::size_t>(cap - used, 65536);
    // Within the room the size hint made, so that the read that finds the end (one byte
    // past the hint) does not grow a file's buffer to twice its size.
    if (used < bytes.capacity()) chunk = std::min(chunk, bytes.capacity() - used);
    bytes.resize(used + chunk);
    auto got = ops.read(fd, bytes.bytes().subspan(used, chunk));
    if (!got) {
      if (got.error().is_os(EINTR)) {
        bytes.resize(used);
        continue;
      }
      return unavailable(got.error());
    }
    used += *got;
    bytes.resize(used);
    if (*got == 0) break;
  }
  if (used > max_bytes) return fail(Code::kTooLarge);
  return bytes;
}

IoResult<void> create_dirs(const std::filesystem::path& dir, mode_t mode, FileOps& ops) {
  if (dir.empty() || dir.native().find('\0') != std::string::npos) return std::unexpected(IoError::invalid_input());
  return make_dirs(without_trailing_separators(dir), mode, ops);
}

PrivateFileResult<std::optional<SecureBuffer>> read_private_file(const std::filesystem::path& path,
                                                                 std::size_t max_bytes, FileOps& ops) {
  return read_checked_file(path, ReadOptions{max_bytes, FileOwnership::kPrivate}, ops);
}

IoResult<void> sync_directory(const std::filesystem::path& dir, FileOps& ops) {
  auto fd = ops.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(fd.error());
  // Some file systems (network and FUSE ones among them) cannot sync a folder and say so
  // with EINVAL; the entries are then as safe as that file system makes them, and the
  // write stands, as SQLite lets it stand.
  if (auto synced = ops.fsync(fd->get()); !synced && !synced.error().is_os(EINVAL)) return synced;
  return ops.close(std::move(*fd));
}

PrivateFileResult<void> write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                           const WriteOptions& options, FileOps& ops) {
  auto staged = stage(target, bytes, options, ops);
  if (!staged) return std::unexpected(staged.error());
  if (auto renamed = ops.rename(staged->temp, target); !renamed) {
    (void)ops.unlink(staged->temp);
    return unavailable(renamed.error());
  }
  if (!options.sync_folder) return {};
  if (auto synced = sync_directory(staged->folder, ops); !synced) return unavailable(synced.error());
  return {};
}

PrivateFileResult<void> write_new_private_file(const std::filesystem::path& target, std::string_view bytes,
                                               const WriteOptions& options, FileOps& ops) {
  auto staged = stage(target, bytes, options, ops);
  if (!staged) return std::unexpected(staged.error());
  auto linked = ops.link(staged->temp, target);
  // The target is complete once linked; a temporary name that cannot be removed is
  // left behind rather than reported, since nothing reads it.
  (void)ops.unlink(staged->temp);
  if (!linked) return unavailable(linked.error());
  if (auto synced = sync_directory(staged->folder, ops); !synced) return unavailable(synced.error());
  return {};
}

PrivateFileResult<FileLock> lock_private_file(const std::filesystem::path& path, const RetrySchedule& schedule,
                                              FileOps& ops) {
  if (auto existing = ops.lstat(path)) {
    if (existing->type == FileType::kRegular && existing->uid == current_uid() && (existing->mode & 0600) != 0600) {
      repair_owner_access(path);
    }
    if (auto checked = check_private_file(path, ops); !checked) return std::unexpected(checked.error());
  }
  auto fd = ops.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (!fd) return open_failure(fd.error());
  if (auto regular = require_regular(fd->get(), ops); !regular) return std::unexpected(regular.error());
  if (auto made = make_fd_private(fd->get(), ops); !made) return std::unexpected(made.error());
  auto locked = lock_byte_zero(std::move(*fd), path, schedule, ops);
  if (!locked) return std::unexpected(PrivateFileError{Code::kBusy, locked.error().last});
  return std::move(*locked);
}

PrivateFileResult<std::filesystem::path> set_aside_file(const std::filesystem::path& path, Timestamp now,
                                                        FileOps& ops) {
  std::string stamp = format_rfc3339(now, 0);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  auto aside = path;
  aside += ".invalid-" + stamp;
  {
    auto fd = ops.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (!fd) return std::unexpected(PrivateFileError::unavailable(fd.error()));
    if (auto regular = require_regular(fd->get(), ops); !regular) return std::unexpected(regular.error());
    if (auto made = ops.fchmod(fd->get(), 0600); !made) {
      return std::unexpected(PrivateFileError::unavailable(made.error()));
    }
  }
  if (auto moved = ops.rename(path, aside); !moved)
    return std::unexpected(PrivateFileError::unavailable(moved.error()));
  if (auto synced = sync_directory(path.parent_path(), ops); !synced) {
    return std::unexpected(PrivateFileError::unavailable(synced.error()));
  }
  return aside;
}

}  // namespace lorq::platform
