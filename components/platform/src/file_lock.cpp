/*
 * Takes an exclusive lock on byte zero of an open file, trying again until a deadline on the
 * monotonic clock, and hands it back as a FileLock that owns the descriptor. lock_byte_zero drives
 * retry_until with the caller's RetrySchedule; FileLock::release unlocks and closes.
 */
#include <lorq/platform/file_lock.hpp>

#include <thread>

namespace lorq::platform {

using contract::Clock;
using contract::system_clock;

Sleeper real_sleeper() {
  return [](std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); };
}

RetrySchedule RetrySchedule::within(std::chrono::steady_clock::duration timeout,
                                    std::chrono::steady_clock::duration interval, const Clock& clock, Sleeper sleep) {
  RetrySchedule schedule;
  schedule.interval = interval;
  schedule.deadline = clock.monotonic_now() + timeout;
  // Only the address is kept, so the clock must outlive the schedule.
  schedule.clock = &clock;
  schedule.sleep = std::move(sleep);
  return schedule;
}

// The deadline is checked after an attempt and before the pause, so at least one attempt is made.
// With a 100 ms timeout and a 40 ms interval, instant attempts fall at 0, 40, 80 and 120 ms.
bool retry_until(const RetrySchedule& schedule, const std::function<bool()>& attempt) {
  const Clock& clock = schedule.clock != nullptr ? *schedule.clock : system_clock();
  for (;;) {
    if (attempt()) return true;
    if (clock.monotonic_now() >= schedule.deadline) return false;
    if (schedule.sleep) schedule.sleep(schedule.interval);
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    ops_ = other.ops_;
  }
  return *this;
}

void FileLock::release() {
  if (!fd_.valid()) return;
  FileOps& ops = ops_ != nullptr ? *ops_ : system_file_ops();
  // Closing alone would also drop the lock; unlocking first keeps the release explicit
  // even if someone duplicated the descriptor.
  (void)ops.unlock_byte_zero(fd_.get());
  (void)ops.close(std::move(fd_));
}

std::expected<FileLock, LockError> lock_byte_zero(UniqueFd fd, std::filesystem::path path,
                                                  const RetrySchedule& schedule, FileOps& ops) {
  IoError last;
  bool locked = retry_until(schedule, [&] {
    auto attempt = ops.lock_byte_zero(fd.get());
    if (attempt) return true;
    last = attempt.error();
    return false;
  });
  // Any error is retried, not just a held lock, and the latest is reported; fd closes on return.
  if (!locked) return std::unexpected(LockError{last});
  return FileLock(std::move(fd), std::move(path), ops);
}

}  // namespace lorq::platform
