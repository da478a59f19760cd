#pragma once
// The file-system calls that every state file, lock and privacy check goes through.
//
// `FileOps` is a thin interface over the system calls, so a test can put
// `FaultyFileOps` (faulty_file_ops.hpp) in front of the real calls and make the n-th
// one fail. The real implementation is `system_file_ops()`; it is stateless and safe
// to use from any thread.
//
// Every call answers a value: the result, or an `IoError` that carries the errno of the
// failed call or one of three plain kinds. No error carries the system's message text.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace lorq::platform {

enum class IoErrorKind : std::uint8_t {
  kOs,                // the errno of the failed call is in `os_code()`
  kInvalidData,       // something read from the system was malformed
  kInvalidInput,      // a path holds a NUL character, or an argument is unusable
  kPermissionDenied,  // refused by our own rules rather than by the system
};

class IoError {
 public:
  IoError() = default;

  static IoError from_errno(int code) { return IoError(IoErrorKind::kOs, code); }
  static IoError invalid_data() { return IoError(IoErrorKind::kInvalidData, 0); }
  static IoError invalid_input() { return IoError(IoErrorKind::kInvalidInput, 0); }
  static IoError permission_denied() { return IoError(IoErrorKind::kPermissionDenied, 0); }

  [[nodiscard]] IoErrorKind kind() const { return kind_; }
  // The errno for kOs, 0 for the plain kinds.
  [[nodiscard]] int os_code() const { return code_; }
  [[nodiscard]] bool is_os(int code) const { return kind_ == IoErrorKind::kOs && code_ == code; }
  [[nodiscard]] bool is_not_found() const;

  // "errno 2", "invalid data", "invalid input" or "permission denied".
  [[nodiscard]] std::string describe() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, int code) : kind_(kind), code_(code) {}

  IoErrorKind kind_ = IoErrorKind::kOs;
  int code_ = 0;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; the close's own error is ignored (see FileOps::close).
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class FileType : std::uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct FileStat {
  FileType type = FileType::kOther;
  std::uint32_t mode = 0;  // permission bits only (mode & 07777)
  std::uint32_t uid = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  // Last modification, nanoseconds since the epoch: with size, how a reader tells that a
  // file changed under it.
  std::int64_t mtime_ns = 0;
  // Last change of the content or of the inode itself (mode, owner, links), the same clock:
  // a chmod moves it past the modification time, an edit of the content moves both together.
  std::int64_t ctime_ns = 0;
};

// The two POSIX access lists a file may carry in its extended attributes.
enum class AclKind : std::uint8_t {
  kAccess,   // "system.posix_acl_access": who may use the file
  kDefault,  // "system.posix_acl_default": what a directory's new entries inherit
};

// Each method is one system call (or a very small fixed group) and never retries on
// EINTR: the primitives above it decide what to repeat. Paths are passed as they are;
// a path holding a NUL character fails with kInvalidInput before any call is made.
class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual IoResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) = 0;
  virtual IoResult<std::size_t> read(int fd, std::span<std::uint8_t> into) = 0;
  virtual IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult<void> fsync(int fd) = 0;
  // Closes and reports the close's error; `fd` is closed whatever the answer.
  virtual IoResult<void> close(UniqueFd fd) = 0;
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual IoResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& created) = 0;
  virtual IoResult<void> unlink(const std::filesystem::path& path) = 0;
  virtual IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode) = 0;
  virtual IoResult<FileStat> fstat(int fd) = 0;
  virtual IoResult<FileStat> lstat(const std::filesystem::path& path) = 0;
  // Also works on an O_PATH descriptor.
  virtual IoResult<void> fchmod(int fd, mode_t mode) = 0;
  // The raw extended-attribute value of an access list, or nullopt when the file has
  // none (or the file system keeps none). Works on an O_PATH descriptor.
  virtual IoResult<std::optional<std::string>> get_acl(int fd, AclKind kind) = 0;
  virtual IoResult<void> set_acl(int fd, AclKind kind, const std::string& value) = 0;
  // Removing a list the file does not have succeeds.
  virtual IoResult<void> remove_acl(int fd, AclKind kind) = 0;
  // One attempt at an exclusive open-file-description lock of byte 0
  // (`fcntl(F_OFD_SETLK)`); a lock held elsewhere fails with EAGAIN or EACCES.
  virtual IoResult<void> lock_byte_zero(int fd) = 0;
  virtual IoResult<void> unlock_byte_zero(int fd) = 0;
};

// The real system calls.
FileOps& system_file_ops();

// Opens `path` as a regular file only: the open itself never waits (a FIFO or device
// node in the file's place would block it), anything but a regular file is refused with
// invalid data, and the descriptor is then made blocking again unless `flags` ask for
// O_NONBLOCK.
IoResult<UniqueFd> open_regular_file(FileOps& ops, const std::filesystem::path& path, int flags, mode_t mode);

}  // namespace lorq::platform
