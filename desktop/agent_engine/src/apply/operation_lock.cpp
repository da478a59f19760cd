#include "apply/operation_lock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include <lorq/contract/unicode_text.hpp>
#include <lorq/platform/access_list.hpp>
#include <lorq/platform/private_file.hpp>
#include "base/state_folder.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using platform::FileType;
using platform::UniqueFd;

constexpr std::string_view kLockPrepareFailed = "could not prepare Agent transaction state";
constexpr std::string_view kBusy = "Another Agent operation is in progress";
constexpr std::string_view kInvalidDir = "invalid transaction state directory";
constexpr std::string_view kInvalidLock = "invalid transaction lock";
constexpr std::string_view kIdentityChanged = "transaction lock identity changed";
constexpr std::string_view kPathIdentityChanged = "transaction lock path identity changed";

std::unexpected<OperationError> lock_failure(ErrorCode code, std::string_view message) {
  return std::unexpected(operation_error(code, std::string(message)));
}

std::expected<OperationLockGuard, OperationError> lock_open_file(UniqueFd fd, const std::filesystem::path& path,
                                                                 Deadline deadline, const OperationLockEnv& env) {
  const auto now = env.clock->monotonic_now();
  auto until = now + kOperationLockWait;
  if (deadline) until = std::min(until, *deadline);
  platform::RetrySchedule schedule;
  schedule.interval = kOperationLockPoll;
  schedule.deadline = until;
  schedule.clock = env.clock;
  schedule.sleep = env.sleep;

  bool locked = false;
  bool broken = false;
  platform::retry_until(schedule, [&] {
    auto attempt = env.ops->lock_byte_zero(fd.get());
    if (attempt) {
      locked = true;
      return true;
    }
    // Only a lock held elsewhere is worth waiting for.
    if (attempt.error().is_os(EAGAIN) || attempt.error().is_os(EACCES)) return false;
    broken = true;
    return true;
  });
  if (locked) return OperationLockGuard(platform::FileLock(std::move(fd), path, *env.ops));
  if (broken) return lock_failure(ErrorCode::kWriteFailed, kLockPrepareFailed);
  return lock_failure(ErrorCode::kAgentOperationBusy, kBusy);
}

bool same_identity(const platform::FileStat& a, const platform::FileStat& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// The error naming what stands at a lock file's place: `rule` and a sentence part, or
// nothing to fall back on the plain preparation failure.
using UnusableLock = std::function<OperationError(std::string_view rule, std::string_view what)>;

struct LockFault {
  std::string_view rule;
  std::string_view what;
};

// Why a lock file that is there could not be opened. A normal user meets another user's
// lock file (one a run under another account left) as a refused open: the file's owner
// tells that from a refusal of the user's own file.
LockFault open_fault(const platform::IoError& io, const std::filesystem::path& path, platform::FileOps& ops) {
  if (io.is_os(EACCES) || io.is_os(EPERM)) {
    auto seen = ops.lstat(path);
    if (seen && seen->uid != platform::current_uid()) return {"operation_lock_not_owned", "belongs to another user"};
    return {"operation_lock_denied", "cannot be opened: permission denied"};
  }
  return {"operation_lock_unopenable", "cannot be opened"};
}

// Opens (creating) the lock file at `path`, which must be a regular file of this user
// and private to it, and takes the lock. With `unusable`, a link, a non-file or another
// user's file at `path` is refused by name.
std::expected<OperationLockGuard, OperationError> open_private_and_lock(const std::filesystem::path& path,
                                                                        int extra_flags, Deadline deadline,
                                                                        const OperationLockEnv& env,
                                                                        const UnusableLock& unusable = {}) {
  const auto refuse = [&](std::string_view rule, std::string_view what) {
    if (!unusable) return lock_failure(ErrorCode::kWriteFailed, kLockPrepareFailed);
    return std::unexpected(unusable(rule, what));
  };
  platform::FileOps& ops = *env.ops;
  auto fd = ops.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | extra_flags, 0600);
  if (!fd && fd.error().is_os(ELOOP)) return refuse("operation_lock_link", "is a link");
  if (!fd && (fd.error().is_os(EISDIR) || fd.error().is_os(ENXIO))) {
    return refuse("operation_lock_not_file", "is not a regular file");
  }
  if (!fd) {
    const LockFault fault = open_fault(fd.error(), path, ops);
    return refuse(fault.rule, fault.what);
  }
  auto st = ops.fstat(fd->get());
  if (!st) return lock_failure(ErrorCode::kWriteFailed, kLockPrepareFailed);
  if (st->type != FileType::kRegular) return refuse("operation_lock_not_file", "is not a regular file");
  if (st->uid != platform::current_uid()) return refuse("operation_lock_not_owned", "belongs to another user");
  if (auto made = platform::ensure_fd_private_to_current_user(fd->get(), ops); !made || !*made) {
    return refuse("operation_lock_not_private", "cannot be made owner-only");
  }
  return lock_open_file(std::move(*fd), path, deadline, env);
}

}  // namespace

bool ensure_owner_only(const std::filesystem::path& path, bool directory, platform::FileOps& ops) {
  if (platform::is_private_to_current_user(path, ops)) return true;
  if (!platform::restrict_to_current_user(path, directory, ops)) return false;
  return platform::is_private_to_current_user(path, ops);
}

std::expected<OperationLockGuard, OperationError> acquire_operation_lock(const std::filesystem::path& state_dir,
                                                                         Deadline deadline,
                                                                         const OperationLockEnv& env) {
  platform::FileOps& ops = *env.ops;
  // The lock file lives in the folder: a folder that is not one is named before any lock.
  if (auto made =
          prepare_state_folder(state_dir, ops, lock_failure(ErrorCode::kWriteFailed, kLockPrepareFailed).error());
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  const auto path = state_dir / kOperationLockFileName;
  // Something else at the lock's place is the user's to remove: the answer names it.
  const auto unusable = [&path](std::string_view rule, std::string_view what) {
    const std::string lock = contract::to_valid_utf8(path.native());
    return OperationError{ErrorCode::kWriteFailed, "Agent operation lock " + lock + " " + std::string(what), lock,
                          std::string(rule)};
  };
  return open_private_and_lock(path, O_NOCTTY, deadline, env, unusable);
}

std::expected<OperationLockGuard, OperationError> acquire_user_files_lock(const std::filesystem::path& runtime_dir,
                                                                          Deadline deadline,
                                                                          const OperationLockEnv& env) {
  platform::FileOps& ops = *env.ops;
  // The user mends the folder by hand, so the answer says which folder and what is wrong.
  const auto unusable = [&](std::string_view rule, std::string_view what) {
    const std::string folder = contract::to_valid_utf8(runtime_dir.native());
    return std::unexpected(OperationError{ErrorCode::kWriteFailed,
                                          "runtime folder " + folder + " (XDG_RUNTIME_DIR) " + std::string(what),
                                          folder, std::string(rule)});
  };
  auto dir = ops.lstat(runtime_dir);
  if (!dir && dir.error().is_not_found()) return unusable("runtime_dir_missing", "does not exist");
  if (!dir) return unusable("runtime_dir_unreadable", "cannot be read");
  if (dir->type == FileType::kSymlink) return unusable("runtime_dir_link", "is a link");
  if (dir->type != FileType::kDirectory) return unusable("runtime_dir_not_folder", "is not a folder");
  if (dir->uid != platform::current_uid()) return unusable("runtime_dir_not_owned", "belongs to another user");
  if ((dir->mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(dir->mode & 07777));
    return unusable("runtime_dir_open", std::string("is open to other users (mode ") + mode + ")");
  }
  const auto lock_path = runtime_dir / kUserFilesLockFileName;
  if (auto lock = ops.lstat(lock_path); lock && lock->type == FileType::kSymlink) {
    return unusable("runtime_lock_link", "holds its lock file " + std::string(kUserFilesLockFileName) + " as a link");
  } else if (lock && (lock->type != FileType::kRegular || lock->uid != platform::current_uid())) {
    return unusable("runtime_lock_unusable",
                    "holds a lock file " + std::string(kUserFilesLockFileName) + " that is not this user's own file");
  }
  return open_private_and_lock(lock_path, O_NOCTTY | O_CLOEXEC, deadline, env);
}

std::expected<OperationLockGuard, OperationError> acquire_checked_operation_lock(const std::filesystem::path& state_dir,
                                                                                 Deadline deadline,
                                                                                 const OperationLockEnv& env) {
  platform::FileOps& ops = *env.ops;
  // Named as acquire_operation_lock names it, under this variant's own words; another
  // user's folder is refused as it is, never made owner-only first.
  if (auto fault = state_folder_fault(state_dir, ops)) {
    return std::unexpected(state_folder_error(state_dir, *fault, ErrorCode::kModelStateInvalid, kInvalidDir));
  }
  auto dir = ops.lstat(state_dir);
  if (!dir || dir->type != FileType::kDirectory) return lock_failure(ErrorCode::kModelStateInvalid, kInvalidDir);
  if (!ensure_owner_only(state_dir, true, ops)) {
    return std::unexpected(
        state_folder_error(state_dir, kStateFolderNotPrivate, ErrorCode::kModelStateInvalid, kInvalidDir));
  }

  const auto path = state_dir / kOperationLockFileName;
  // A lock file the user cannot open or mend is named, with what is wrong with it.
  const auto named = [&path](std::string_view rule) {
    return std::unexpected(OperationError{ErrorCode::kModelStateInvalid, std::string(kInvalidLock),
                                          contract::to_valid_utf8(path.native()), std::string(rule)});
  };
  auto seen = ops.lstat(path);
  if (seen && seen->type != FileType::kRegular) {
    // Named as acquire_operation_lock names it, under this variant's own words.
    return named(seen->type == FileType::kSymlink ? "operation_lock_link" : "operation_lock_not_file");
  }
  // This variant makes no lock file: a missing one (a folder that takes no new file, such
  // as a read-only one, never got it) is named as the others name one they cannot make.
  if (!seen && seen.error().is_not_found()) return named("operation_lock_missing");
  if (!seen) return named(open_fault(seen.error(), path, ops).rule);
  if (seen->uid != platform::current_uid()) return named("operation_lock_not_owned");
  if (!ensure_owner_only(path, false, ops)) return named("operation_lock_not_private");
  auto fd = ops.open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return named(open_fault(fd.error(), path, ops).rule);

  auto opened = ops.fstat(fd->get());
  if (!opened || opened->type != FileType::kRegular || !same_identity(*opened, *seen) || opened->inode != seen->inode ||
      opened->device != seen->device) {
    return lock_failure(ErrorCode::kModelStateInvalid, kIdentityChanged);
  }
  auto again = ops.lstat(path);
  if (!again || again->type != FileType::kRegular || !same_identity(*again, *opened) || again->inode != opened->inode ||
      again->device != opened->device || !ensure_owner_only(path, false, ops)) {
    return lock_failure(ErrorCode::kModelStateInvalid, kPathIdentityChanged);
  }
  return lock_open_file(std::move(*fd), path, deadline, env);
}

}  // namespace lorq::agent_engine
