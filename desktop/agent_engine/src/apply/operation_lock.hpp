#pragma once
// The cross-process lock every Agent operation runs under: byte 0 of
// `agent-operation.lock` in the transaction state folder (`agent-transactions`), held as
// an open-file-description lock, so another manager process (or another thread opening
// the file itself) never plans or writes the Agents' files at the same time.
//
// Taking it polls every 25 ms for at most 5 seconds, or until the caller's deadline if
// that comes first; one attempt is always made. The guard releases on destruction.
// Failures drop the system's error:
//   acquire_operation_lock          WRITE_FAILED "could not prepare Agent transaction state"
//                                   AGENT_OPERATION_BUSY "Another Agent operation is in progress"
//   acquire_checked_operation_lock  MODEL_STATE_INVALID "invalid transaction state directory",
//                                   "invalid transaction lock", "transaction lock identity
//                                   changed", "transaction lock path identity changed",
//                                   then the same two as above.
// Neither deletes or rewrites the lock file. Call from one thread per guard.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/file_lock.hpp>
#include <lorq/platform/file_ops.hpp>
#include "base/state_files.hpp"

namespace lorq::agent_engine {

inline constexpr std::chrono::milliseconds kOperationLockPoll{25};
inline constexpr std::chrono::seconds kOperationLockWait{5};

class OperationLockGuard {
 public:
  OperationLockGuard() = default;
  explicit OperationLockGuard(platform::FileLock lock) : lock_(std::move(lock)) {}

  [[nodiscard]] bool held() const { return lock_.held(); }
  // Unlocks and closes once; later calls and the destructor do nothing. Never fails.
  void release() { lock_.release(); }

 private:
  platform::FileLock lock_;
};

// Creates the folder (0700, missing parents too) and the lock file (0600, never through
// a link) when missing, makes both owner-only, then waits for the lock. A link, a non-folder
// or another user's folder at the folder's place is WRITE_FAILED naming the folder
// (state_folder.hpp: "Agent state folder <path> is a link", rule `state_folder_link`,
// `state_folder_not_folder` or `state_folder_not_owned`); the same at the lock's place
// names the lock file, with its path and rule `operation_lock_link`,
// `operation_lock_not_file` or `operation_lock_not_owned`; so does a lock file that is
// there but cannot be opened: another user's (`operation_lock_not_owned`), a refusal of
// the user's own (`operation_lock_denied`, "cannot be opened: permission denied"), or any
// other failure of the open (`operation_lock_unopenable`, "cannot be opened"). The user's
// own folder or lock file that stays open to others (a read-only file system takes no
// chmod) is named too: `state_folder_not_private` or `operation_lock_not_private`,
// "cannot be made owner-only".
std::expected<OperationLockGuard, OperationError> acquire_operation_lock(const std::filesystem::path& state_dir,
                                                                         Deadline deadline,
                                                                         const OperationLockEnv& env = {});

// Creates nothing: the folder must be a real directory of this user (repaired to
// owner-only when it is not), the lock file a regular file that stays the same file (type,
// size, modification time) from the first look through the open to a second look. What
// acquire_operation_lock names at the folder's or the lock's place carries its path and
// rule here too, another user's lock file, one that cannot be opened and a folder or lock
// that cannot be made owner-only among them; a lock file that is not there is named with
// `operation_lock_missing`.
std::expected<OperationLockGuard, OperationError> acquire_checked_operation_lock(const std::filesystem::path& state_dir,
                                                                                 Deadline deadline,
                                                                                 const OperationLockEnv& env = {});

// The lock every installation of this user shares for the length of a write or cleanup of
// the Agents' files (each has its own state folder, but they all write the same home):
// byte 0 of `lorq-router-agent-files.lock` in the user's runtime folder, never in an
// Agent's folder. The runtime folder must be a real directory of this user that no one
// else may enter (0700 or stricter); it is neither made nor repaired. The lock file is
// created 0600, never through a link, and must be this user's. Same wait and answers as
// acquire_operation_lock.
inline constexpr std::string_view kUserFilesLockFileName = "lorq-router-agent-files.lock";
std::expected<OperationLockGuard, OperationError> acquire_user_files_lock(const std::filesystem::path& runtime_dir,
                                                                          Deadline deadline,
                                                                          const OperationLockEnv& env = {});

// True when `path` is owner-only, after applying owner-only access if it was not.
bool ensure_owner_only(const std::filesystem::path& path, bool directory,
                       platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::agent_engine
