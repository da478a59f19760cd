#pragma once
// Owner-only access for files and directories that hold credentials, identity material,
// transaction state, backups, signing keys, locks or logs.
//
// On Linux a path is private to the current user when all of these hold:
//   - it is a regular file with permission bits exactly 0600, or a directory with exactly
//     0700 (no set-id or sticky bit either); links, FIFOs and devices never are;
//   - its owner is the effective uid of this process;
//   - it carries no POSIX access list in its extended attributes, and a directory no
//     default list either (an extended list could grant others access behind the mode).
// The "user id" of this process or another is the decimal effective uid.
//
// Callers either restrict and then verify, or verify, restrict only when that fails and
// verify again, and refuse the path with their own error when the last answer is false.
// No function follows a symbolic link: a link is never restricted and never private.
// Every call opens and closes its own descriptors; all are safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include <lorq/platform/file_ops.hpp>

namespace lorq::platform {

// The effective uid of this process: the owner every private file must have.
std::uint32_t current_uid();

// The decimal effective uid of this process.
std::string current_user_sid();

// The decimal effective uid of process `pid`, read from /proc/<pid>/status. A process
// that is gone fails with ENOENT; a status file without a readable Uid line fails with
// kInvalidData.
IoResult<std::string> process_user_sid(std::uint32_t pid);

// Makes `path` owner-only: mode 0600 (file form) or 0700 (directory form), extended
// access lists removed. Errors: ELOOP for a symbolic link, ENOTDIR when the directory
// form is asked for something else, EISDIR when the file form is asked for a directory,
// the errno of a failed call, kInvalidInput for a path holding a NUL. The owner is not
// changed: a file of another user stays not private.
IoResult<void> restrict_to_current_user(const std::filesystem::path& path, bool directory,
                                        FileOps& ops = system_file_ops());

// True when `path` is private as described above; every failure answers false.
bool is_private_to_current_user(const std::filesystem::path& path, FileOps& ops = system_file_ops());

// Gives `target` the permission bits (0777 part) and the access list of `source`, so the
// target is owner-only exactly when the source is. A directory source also gives its
// default list to a directory target. Neither path may be a symbolic link (ELOOP).
IoResult<void> copy_private_dacl(const std::filesystem::path& target, const std::filesystem::path& source,
                                 FileOps& ops = system_file_ops());

// The same operations on an open descriptor (O_PATH is enough), free of the races of a
// second lookup by name. The directory form is chosen by the file's own type.
IoResult<void> restrict_fd_to_current_user(int fd, FileOps& ops = system_file_ops());
bool is_fd_private_to_current_user(int fd, FileOps& ops = system_file_ops());
// Owner-only for an open descriptor: one look when it is so already (every time but the
// first, for a file the program keeps), else restricted and looked at again. True when it
// is private at the end; the restriction's own error when that failed.
IoResult<bool> ensure_fd_private_to_current_user(int fd, FileOps& ops = system_file_ops());

}  // namespace lorq::platform
