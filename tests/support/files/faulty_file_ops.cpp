/*
 * Wraps a real set of file operations, inner_, and makes chosen calls fail, write short or report
 * another owner. Each operation first goes through enter, which logs the call, looks for a
 * matching fault and runs the hook. If enter returns an error, the operation returns it without
 * calling inner_, so the injected failure leaves the file system as it was, apart from what close
 * does with its descriptor. Otherwise the call is forwarded. The faults, log, hook and overrides
 * are shared state guarded by mutex_, which is not held during the inner call.
 */
#include <lorq/test_support/faulty_file_ops.hpp>

#include <algorithm>
#include <utility>

namespace lorq::platform {

// Counting starts at 1 and includes calls of this kind logged before the fault was set: after two
// writes, n = 3 hits the next one and n = 1 no longer hits. With n = 0 it does not fire.
void FaultyFileOps::fail_nth(FileOp op, std::size_t n, IoError error) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{op, n, false, error});
}

// Fails call n of this kind and those after it, until reset.
void FaultyFileOps::fail_from(FileOp op, std::size_t n, IoError error) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{op, n, true, error});
}

// With no operation set, n is compared with the count of calls of all kinds.
void FaultyFileOps::fail_nth_call(std::size_t n, IoError error) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{std::nullopt, n, false, error});
}

void FaultyFileOps::report_owner(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  owner_ = uid;
}

void FaultyFileOps::limit_writes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  write_limit_ = bytes;
}

// Replaces the previous hook; an empty function removes it.
void FaultyFileOps::on_call(std::function<void(FileOp op, std::size_t n)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Clearing the log also restarts the numbering, so faults set afterwards count from 1 again.
void FaultyFileOps::reset() {
  std::lock_guard lock(mutex_);
  hook_ = nullptr;
  faults_.clear();
  log_.clear();
  injected_ = 0;
  owner_.reset();
  write_limit_.reset();
}

// Includes calls that were made to fail, since enter logs before it decides.
std::size_t FaultyFileOps::calls(FileOp op) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), op));
}

std::size_t FaultyFileOps::total_calls() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::vector<FileOp> FaultyFileOps::call_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FaultyFileOps::injected_failures() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

std::optional<IoError> FaultyFileOps::enter(FileOp op) {
  std::function<void(FileOp, std::size_t)> hook;
  std::size_t number = 0;
  std::optional<IoError> failure;
  {
    std::lock_guard lock(mutex_);
    // Logged before counting, so the current call is included and both counts are at least 1.
    log_.push_back(op);
    number = log_.size();
    hook = hook_;
    const auto of_kind = static_cast<std::size_t>(std::count(log_.begin(), log_.end(), op));
    for (const Fault& fault : faults_) {
      if (fault.op.has_value() && *fault.op != op) continue;
      // After open, write, write the last call has of_kind 2 and number 3, so write fault 2 and
      // any-call fault 3 both match it.
      const std::size_t count = fault.op.has_value() ? of_kind : number;
      if (count == fault.n || (fault.onward && count > fault.n)) {
        ++injected_;
        failure = fault.error;
        // The first matching fault in the order they were set wins, and one call adds at most one
        // to injected_.
        break;
      }
    }
  }
  // Runs on a copy after the lock is released, so the hook can call back into this object. It gets
  // the overall call number, runs before the inner operation and also for a call about to fail. A
  // fault it sets affects later calls, as this outcome is already decided.
  if (hook) hook(op, number);
  return failure;
}

FileStat FaultyFileOps::adjust(FileStat st) const {
  std::lock_guard lock(mutex_);
  if (owner_.has_value()) st.uid = *owner_;
  return st;
}

IoResult<UniqueFd> FaultyFileOps::open(const std::filesystem::path& path, int flags, mode_t mode) {
  if (auto error = enter(FileOp::kOpen)) return std::unexpected(*error);
  return inner_.open(path, flags, mode);
}

IoResult<std::size_t> FaultyFileOps::read(int fd, std::span<std::uint8_t> into) {
  if (auto error = enter(FileOp::kRead)) return std::unexpected(*error);
  return inner_.read(fd, into);
}

IoResult<std::size_t> FaultyFileOps::write(int fd, std::span<const std::uint8_t> bytes) {
  if (auto error = enter(FileOp::kWrite)) return std::unexpected(*error);
  std::optional<std::size_t> limit;
  {
    std::lock_guard lock(mutex_);
    limit = write_limit_;
  }
  // With a limit of 4, a 10-byte write passes on its first 4 bytes. The result is inner_'s count,
  // so the caller sees a short write and must send the rest itself.
  if (limit.has_value() && bytes.size() > *limit) bytes = bytes.first(*limit);
  return inner_.write(fd, bytes);
}

IoResult<void> FaultyFileOps::fsync(int fd) {
  if (auto error = enter(FileOp::kFsync)) return std::unexpected(*error);
  return inner_.fsync(fd);
}

IoResult<void> FaultyFileOps::close(UniqueFd fd) {
  if (auto error = enter(FileOp::kClose)) {
    // The caller has already given up ownership, so the descriptor is released here even though
    // the close reports failure.
    fd.reset();
    return std::unexpected(*error);
  }
  return inner_.close(std::move(fd));
}

IoResult<void> FaultyFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto error = enter(FileOp::kRename)) return std::unexpected(*error);
  return inner_.rename(from, to);
}

IoResult<void> FaultyFileOps::link(const std::filesystem::path& existing, const std::filesystem::path& created) {
  if (auto error = enter(FileOp::kLink)) return std::unexpected(*error);
  return inner_.link(existing, created);
}

IoResult<void> FaultyFileOps::unlink(const std::filesystem::path& path) {
  if (auto error = enter(FileOp::kUnlink)) return std::unexpected(*error);
  return inner_.unlink(path);
}

IoResult<void> FaultyFileOps::mkdir(const std::filesystem::path& path, mode_t mode) {
  if (auto error = enter(FileOp::kMkdir)) return std::unexpected(*error);
  return inner_.mkdir(path, mode);
}

IoResult<FileStat> FaultyFileOps::fstat(int fd) {
  if (auto error = enter(FileOp::kFstat)) return std::unexpected(*error);
  auto st = inner_.fstat(fd);
  // An error from inner_ is passed on as it is; the owner override applies to successful results.
  if (!st) return st;
  return adjust(*st);
}

IoResult<FileStat> FaultyFileOps::lstat(const std::filesystem::path& path) {
  if (auto error = enter(FileOp::kLstat)) return std::unexpected(*error);
  auto st = inner_.lstat(path);
  if (!st) return st;
  // The same override as in fstat, so checks by path and by descriptor see the same owner.
  return adjust(*st);
}

IoResult<void> FaultyFileOps::fchmod(int fd, mode_t mode) {
  if (auto error = enter(FileOp::kFchmod)) return std::unexpected(*error);
  return inner_.fchmod(fd, mode);
}

IoResult<std::optional<std::string>> FaultyFileOps::get_acl(int fd, AclKind kind) {
  if (auto error = enter(FileOp::kGetAcl)) return std::unexpected(*error);
  return inner_.get_acl(fd, kind);
}

IoResult<void> FaultyFileOps::set_acl(int fd, AclKind kind, const std::string& value) {
  if (auto error = enter(FileOp::kSetAcl)) return std::unexpected(*error);
  return inner_.set_acl(fd, kind, value);
}

IoResult<void> FaultyFileOps::remove_acl(int fd, AclKind kind) {
  if (auto error = enter(FileOp::kRemoveAcl)) return std::unexpected(*error);
  return inner_.remove_acl(fd, kind);
}

IoResult<void> FaultyFileOps::lock_byte_zero(int fd) {
  if (auto error = enter(FileOp::kLock)) return std::unexpected(*error);
  return inner_.lock_byte_zero(fd);
}

IoResult<void> FaultyFileOps::unlock_byte_zero(int fd) {
  // An injected failure returns before inner_ is called, so a lock already held is not released by
  // this call.
  if (auto error = enter(FileOp::kUnlock)) return std::unexpected(*error);
  return inner_.unlock_byte_zero(fd);
}

}  // namespace lorq::platform
