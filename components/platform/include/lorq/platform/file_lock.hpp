#pragma once
// Cross-process exclusive locks on byte 0 of a lock file, and the retry loop around them.
//
// The lock is an open-file-description lock (`fcntl(F_OFD_SETLK)`, write lock, offset 0,
// length 1). It belongs to one open of the file, not to the process, so it excludes
// other threads of this process that open the file themselves as well as other
// processes, and it also conflicts with classic POSIX locks (`lockf`, `F_SETLK`) of the
// same byte. Closing the descriptor releases it; so does the death of the holder.
//
// Waiting is a poll: one immediate attempt, then one attempt every `interval` until the
// monotonic clock reaches `deadline`. The clock and the sleeper are given, so tests
// move time instead of waiting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include <lorq/contract/time.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::platform {

// How a retry loop pauses; the real one is `real_sleeper()`.
using Sleeper = std::function<void(std::chrono::steady_clock::duration)>;
Sleeper real_sleeper();

struct RetrySchedule {
  std::chrono::steady_clock::duration interval{std::chrono::milliseconds(20)};
  std::chrono::steady_clock::time_point deadline{};
  const contract::Clock* clock = &contract::system_clock();
  Sleeper sleep = real_sleeper();

  // A schedule whose deadline is `timeout` from the clock's monotonic now.
  static RetrySchedule within(std::chrono::steady_clock::duration timeout, std::chrono::steady_clock::duration interval,
                              const contract::Clock& clock = contract::system_clock(), Sleeper sleep = real_sleeper());
};

// Calls `attempt` at once and again after every interval, until it answers true
// (answers true) or an attempt fails at or after the deadline (answers false). An
// attempt is never skipped: with the deadline already past, one attempt is still made.
bool retry_until(const RetrySchedule& schedule, const std::function<bool()>& attempt);

// The lock was not obtained by the deadline; `last` is the error of the last attempt
// (EAGAIN or EACCES while another holder has it).
struct LockError {
  IoError last;
};

// A held lock: the open lock file with byte 0 locked. Releasing unlocks the byte and
// closes the descriptor; the file itself stays. Movable, not copyable; not for use from
// two threads at once.
class FileLock {
 public:
  FileLock() = default;
  FileLock(UniqueFd fd, std::filesystem::path path, FileOps& ops)
      : fd_(std::move(fd)), path_(std::move(path)), ops_(&ops) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { release(); }

  [[nodiscard]] bool held() const { return fd_.valid(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Unlocks and closes; a second call does nothing.
  void release();

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  FileOps* ops_ = nullptr;
};

// Locks byte 0 of the open file `fd` (opened for writing) on `schedule`. Every failed
// attempt, whatever its errno, is retried until the deadline. On failure the
// descriptor is closed.
std::expected<FileLock, LockError> lock_byte_zero(UniqueFd fd, std::filesystem::path path,
                                                  const RetrySchedule& schedule, FileOps& ops = system_file_ops());

}  // namespace lorq::platform
