#pragma once
// A `FileOps` for tests that makes chosen calls fail.
//
// It passes every call to an inner `FileOps` (the real one by default) and counts it.
// A test arms faults before it runs the code under test:
//
//   FaultyFileOps ops;
//   ops.fail_nth_call(3);                      // the third call of any kind fails (EIO)
//   ops.fail_nth(FileOp::kRename, 1, IoError::from_errno(EXDEV));
//
// A failure-matrix test runs the operation once cleanly to learn `total_calls()`, then
// once for each n in 1..total with `fail_nth_call(n)`, checking after each run that the
// old or the new state survives whole. A failed call makes no system call at all, except
// `close`, which still closes the descriptor so no test leaks one.
//
// `report_owner` makes fstat and lstat answer another owner, which root cannot arrange
// with real files. `on_call` lets a test see each call as it comes, or hold it there (a
// slow disk) while the code under test is raced by another thread. Thread-safe: one mutex
// guards the counters.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <lorq/platform/file_ops.hpp>

namespace lorq::platform {

enum class FileOp : std::uint8_t {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kClose,
  kRename,
  kLink,
  kUnlink,
  kMkdir,
  kFstat,
  kLstat,
  kFchmod,
  kGetAcl,
  kSetAcl,
  kRemoveAcl,
  kLock,
  kUnlock,
};

class FaultyFileOps final : public FileOps {
 public:
  explicit FaultyFileOps(FileOps& inner = system_file_ops()) : inner_(inner) {}

  // The n-th call (1-based, counted from the last reset) of `op` fails with `error`.
  void fail_nth(FileOp op, std::size_t n, IoError error = IoError::from_errno(EIO));
  // Every call of `op` from the n-th on fails with `error`.
  void fail_from(FileOp op, std::size_t n, IoError error = IoError::from_errno(EIO));
  // The n-th call of any kind fails with `error`.
  void fail_nth_call(std::size_t n, IoError error = IoError::from_errno(EIO));
  // fstat and lstat report this uid as the owner of every file.
  void report_owner(std::uint32_t uid);
  // Each write accepts at most `bytes` bytes (a short write).
  void limit_writes(std::size_t bytes);
  // `hook` is called with each call's kind and its 1-based number among all calls, before
  // the call is made or failed, outside the lock: it may block.
  void on_call(std::function<void(FileOp op, std::size_t n)> hook);
  // Clears counters, faults and overrides.
  void reset();

  [[nodiscard]] std::size_t calls(FileOp op) const;
  [[nodiscard]] std::size_t total_calls() const;
  // Every call in order, the failed ones included.
  [[nodiscard]] std::vector<FileOp> call_log() const;
  // How many calls were made to fail.
  [[nodiscard]] std::size_t injected_failures() const;

  IoResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  IoResult<std::size_t> read(int fd, std::span<std::uint8_t> into) override;
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
  IoResult<void> fsync(int fd) override;
  IoResult<void> close(UniqueFd fd) override;
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  IoResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& created) override;
  IoResult<void> unlink(const std::filesystem::path& path) override;
  IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode) override;
  IoResult<FileStat> fstat(int fd) override;
  IoResult<FileStat> lstat(const std::filesystem::path& path) override;
  IoResult<void> fchmod(int fd, mode_t mode) override;
  IoResult<std::optional<std::string>> get_acl(int fd, AclKind kind) override;
  IoResult<void> set_acl(int fd, AclKind kind, const std::string& value) override;
  IoResult<void> remove_acl(int fd, AclKind kind) override;
  IoResult<void> lock_byte_zero(int fd) override;
  IoResult<void> unlock_byte_zero(int fd) override;

 private:
  struct Fault {
    std::optional<FileOp> op;  // nullopt: any call
    std::size_t n = 0;
    bool onward = false;
    IoError error;
  };

  // Counts the call; answers the error it must fail with, if any.
  std::optional<IoError> enter(FileOp op);
  FileStat adjust(FileStat st) const;

  FileOps& inner_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<FileOp> log_;
  std::size_t injected_ = 0;
  std::optional<std::uint32_t> owner_;
  std::optional<std::size_t> write_limit_;
  std::function<void(FileOp, std::size_t)> hook_;
};

}  // namespace lorq::platform
