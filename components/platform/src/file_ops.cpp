/*
 * Implements the file operations behind FileOps with direct Linux system calls, turning a failed
 * call into an IoError that carries its errno. SystemFileOps keeps no state of its own, and
 * system_file_ops hands out one shared instance. Descriptors opened with O_PATH are supported for
 * modes and access lists by going through /proc/self/fd. open_regular_file builds on any FileOps
 * to open a path without blocking and refuse whatever is not a regular file.
 */
#include <lorq/platform/file_ops.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace lorq::platform {

bool IoError::is_not_found() const { return is_os(ENOENT); }

std::string IoError::describe() const {
  switch (kind_) {
    case IoErrorKind::kOs:
      return "errno " + std::to_string(code_);
    case IoErrorKind::kInvalidData:
      return "invalid data";
    case IoErrorKind::kInvalidInput:
      return "invalid input";
    case IoErrorKind::kPermissionDenied:
      return "permission denied";
  }
  return "invalid data";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Takes ownership of fd and closes the one held before; a negative fd leaves the object empty. A
// failed close goes unreported here, unlike in SystemFileOps::close.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Reads errno, so it must run before any other call that could overwrite it.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// c_str() ends at the first NUL, so a path "a\0b" would silently name "a". The path operations
// refuse such a path as invalid input.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

const char* acl_name(AclKind kind) {
  return kind == AclKind::kAccess ? "system.posix_acl_access" : "system.posix_acl_default";
}

FileStat from_stat(const struct stat& st) {
  FileStat out;
  if (S_ISREG(st.st_mode)) {
    out.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    out.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = FileType::kSymlink;
  } else {
    out.type = FileType::kOther;
  }
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100600 becomes 0600,
  // while a set-gid folder 042700 becomes 02700 and so does not equal 0700.
  out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  out.uid = static_cast<std::uint32_t>(st.st_uid);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  // Widened to 64 bits before multiplying; 5 s and 25 ns give 5000000025.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

// An O_PATH descriptor refuses fchmod and the f*xattr calls; its /proc/self/fd entry
// names the same file without a second lookup of the original path.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A descriptor whose flags cannot be read counts as an ordinary one, so the direct call that
// follows reports the error.
bool is_path_only(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
}

// ENODATA means the file has no such list, the other two that its file system does not support
// them. Both count as having no list rather than as a failure.
bool no_acl_errno(int code) { return code == ENODATA || code == ENOTSUP || code == EOPNOTSUPP; }

class SystemFileOps final : public FileOps {
 public:
  // O_CLOEXEC is added to whatever the caller asks for, so the descriptor does not leak into a
  // program started by exec.
  IoResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    if (has_nul(path)) return std::unexpected(IoError::invalid_input());
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return last_error();
    return UniqueFd(fd);
  }

  // One call, which may return fewer bytes than asked for; 0 for a non-empty span means end of
  // file. An interrupted call comes back as EINTR, not retried.
  IoResult<std::size_t> read(int fd, std::span<std::uint8_t> into) override {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  // May write only part of the bytes; the caller has to continue from the returned count.
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  IoResult<void> fsync(int fd) override {
    if (::fsync(fd) != 0) return last_error();
    return {};
  }

  IoResult<void> close(UniqueFd fd) override {
    // Ownership is given up before the call, so the destructor cannot close the number again.
    // Linux frees the descriptor even when close reports an error, and by then another thread may
    // have been given the same number.
    if (::close(fd.release()) != 0) return last_error();
    return {};
  }

  // Replaces an existing target in one step; across file systems it fails with EXDEV.
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (has_nul(from) || has_nul(to)) return std::unexpected(IoError::invalid_input());
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  // Unlike rename, fails with EEXIST when the new name is already taken.
  IoResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& created) override {
    if (has_nul(existing) || has_nul(created)) return std::unexpected(IoError::invalid_input());
    if (::link(existing.c_str(), created.c_str()) != 0) return last_error();
    return {};
  }

  IoResult<void> unlink(const std::filesystem::path& path) override {
    if (has_nul(path)) return std::unexpected(IoError::invalid_input());
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode) override {
    if (has_nul(path)) return std::unexpected(IoError::invalid_input());
    if (::mkdir(path.c_str(), mode) != 0) return last_error();
    return {};
  }

  IoResult<FileStat> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return from_stat(st);
  }

  IoResult<FileStat> lstat(const std::filesystem::path& path) override {
    if (has_nul(path)) return std::unexpected(IoError::invalid_input());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return from_stat(st);
  }

  IoResult<void> fchmod(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) == 0) return {};
    // Only EBADF from an O_PATH descriptor leads to the /proc path. For a descriptor that is not
    // open, the fcntl in is_path_only fails with EBADF too, so last_error still reports the right
    // code.
    if (errno != EBADF || !is_path_only(fd)) return last_error();
    if (::chmod(proc_fd_path(fd).c_str(), mode) != 0) return last_error();
    return {};
  }

  // Gives the raw attribute bytes, an empty optional when there is no list, or an error. Callers
  // must keep the last two apart: is_fd_private_to_current_user treats an error as not private.
  IoResult<std::optional<std::string>> get_acl(int fd, AclKind kind) override {
    const bool path_only = is_path_only(fd);
    const std::string proc = proc_fd_path(fd);
    auto query = [&](void* buffer, std::size_t size) {
      return path_only ? ::getxattr(proc.c_str(), acl_name(kind), buffer, size)
                       : ::fgetxattr(fd, acl_name(kind), buffer, size);
    };
    // The list may change between asking for its size and reading it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // A zero-size query returns only the length needed.
      ssize_t size = query(nullptr, 0);
      if (size < 0) {
        if (no_acl_errno(errno)) return std::optional<std::string>{};
        return last_error();
      }
      std::string value(static_cast<std::size_t>(size), '\0');
      ssize_t got = query(value.data(), value.size());
      if (got >= 0) {
        // The list may have shrunk since it was measured; if 44 bytes were expected and 36
        // arrived, the tail is cut off.
        value.resize(static_cast<std::size_t>(got));
        return std::optional<std::string>{std::move(value)};
      }
      if (no_acl_errno(errno)) return std::optional<std::string>{};
      // ERANGE means the list grew past the buffer, so it is measured again, up to four rounds in
      // all.
      if (errno != ERANGE) return last_error();
    }
    return std::unexpected(IoError::from_errno(ERANGE));
  }

  IoResult<void> set_acl(int fd, AclKind kind, const std::string& value) override {
    int rc = is_path_only(fd) ? ::setxattr(proc_fd_path(fd).c_str(), acl_name(kind), value.data(), value.size(), 0)
                              : ::fsetxattr(fd, acl_name(kind), value.data(), value.size(), 0);
    if (rc != 0) return last_error();
    return {};
  }

  IoResult<void> remove_acl(int fd, AclKind kind) override {
    int rc =
        is_path_only(fd) ? ::removexattr(proc_fd_path(fd).c_str(), acl_name(kind)) : ::fremovexattr(fd, acl_name(kind));
    // A list that is already absent counts as removed, so callers need not check first.
    if (rc != 0 && !no_acl_errno(errno)) return last_error();
    return {};
  }

  IoResult<void> lock_byte_zero(int fd) override { return set_lock(fd, F_WRLCK); }

  IoResult<void> unlock_byte_zero(int fd) override { return set_lock(fd, F_UNLCK); }

 private:
  static IoResult<void> set_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 would lock to the end of the file and beyond. Byte zero can be locked even in
    // an empty file.
    lock.l_len = 1;
    // Open-file-description locks need l_pid 0; they belong to this descriptor's open
    // file, so a second open of the same file (another thread) is excluded as well.
    lock.l_pid = 0;
    // F_OFD_SETLK does not wait: a lock held elsewhere fails at once, and the waiting is left to
    // retry_until. The write lock needs a descriptor open for writing.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return last_error();
    return {};
  }
};

}  // namespace

FileOps& system_file_ops() {
  // Never destroyed: writer threads (the diagnostics persister's) may still call it while
  // the process's static objects are torn down at exit.
  static SystemFileOps* ops = new SystemFileOps;
  return *ops;
}

IoResult<UniqueFd> open_regular_file(FileOps& ops, const std::filesystem::path& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is checked on the open descriptor, so the path
  // cannot change in between.
  auto fd = ops.open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return std::unexpected(fd.error());
  auto st = ops.fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::kRegular) return std::unexpected(IoError::invalid_data());
  // Non-blocking mode served only the open; it is cleared again, other status flags kept, unless
  // the caller asked for it.
  if ((flags & O_NONBLOCK) == 0) {
    const int current = ::fcntl(fd->get(), F_GETFL);
    if (current < 0 || ::fcntl(fd->get(), F_SETFL, current & ~O_NONBLOCK) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return std::move(*fd);
}

}  // namespace lorq::platform
