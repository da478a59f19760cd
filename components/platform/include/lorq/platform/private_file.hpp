#pragma once
// The file primitives that every state file, lock and log folder of the system uses.
//
//   create_private_dir     a folder (and its missing parents) that is owner-only (0700)
//   check_private_file     re-applies and verifies owner-only access of an existing file
//   read_private_file      reads an owner-only file whole, with a size limit
//   read_checked_file      the same reader for files where ownership matters less
//   write_private_file     replaces a file whole: temporary beside it, fsync, rename,
//                          fsync of the folder
//   write_new_private_file creates a file whole that must not replace anything: the
//                          same temporary, then link, then fsync of the folder
//   lock_private_file      opens (creating it if needed) an owner-only lock file and
//                          takes the lock of its byte 0 (file_lock.hpp)
//   sync_directory         flushes a folder's entries after a rename, link or unlink
//
// "Owner-only" is the rule of access_list.hpp. No primitive follows a symbolic link in
// the last component of a path, and no open can block: readers open with O_NONBLOCK
// and refuse anything but a regular file, so a FIFO cannot hang them.
//
// Each primitive takes the `FileOps` it calls (the real calls by default; tests pass
// `FaultyFileOps`). Nothing is kept between calls; all are safe from any thread, and
// each may block on the file system (run them on a blocking worker from async code).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/file_lock.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::platform {

enum class PrivateFileErrorCode : std::uint8_t {
  kUnavailable,  // a file-system call failed (metadata, create, open, access list, read,
                 // write, fsync, rename, link); `io` holds its error
  kWrongType,    // a directory, symbolic link, FIFO, socket or device where a regular file is
                 // expected, or anything but a directory where a folder is expected
  kNotPrivate,   // owner-only access does not verify after it was applied (another
                 // owner, a list the system keeps), or the owner is not the current user
  kTooLarge,     // the file is larger than the reader's limit
  kBusy,         // the lock stayed held elsewhere until the deadline
};

struct PrivateFileError {
  PrivateFileErrorCode code = PrivateFileErrorCode::kUnavailable;
  // The failed call's error for kUnavailable; the last attempt's for kBusy.
  IoError io;

  static PrivateFileError unavailable(IoError io) { return {PrivateFileErrorCode::kUnavailable, io}; }
  static PrivateFileError of(PrivateFileErrorCode code) { return {code, IoError{}}; }

  // The file is there but unusable (wrong type, not private, too large): the identity
  // store's "state invalid" as against "storage unavailable" or "busy".
  [[nodiscard]] bool invalid_state() const {
    return code == PrivateFileErrorCode::kWrongType || code == PrivateFileErrorCode::kNotPrivate ||
           code == PrivateFileErrorCode::kTooLarge;
  }
  bool operator==(const PrivateFileError&) const = default;
};

template <class T>
using PrivateFileResult = std::expected<T, PrivateFileError>;

// Creates `dir` with every missing parent (each new folder 0700; an existing one is
// fine and left as it is), then requires `dir` itself to be a directory and not a link
// (kWrongType), makes it owner-only (kUnavailable on failure) and verifies it
// (kNotPrivate).
PrivateFileResult<void> create_private_dir(const std::filesystem::path& dir, FileOps& ops = system_file_ops());

// Creates `dir` and every missing parent, each new folder with `mode`; folders that
// exist already are left as they are. The errno of the first failed mkdir otherwise.
IoResult<void> create_dirs(const std::filesystem::path& dir, mode_t mode, FileOps& ops = system_file_ops());

// For an existing file: its metadata (kUnavailable when it cannot be read, also when
// it does not exist), a regular file and not a link (kWrongType), owner-only access
// applied (kUnavailable) and verified (kNotPrivate).
PrivateFileResult<void> check_private_file(const std::filesystem::path& path, FileOps& ops = system_file_ops());

enum class FileOwnership : std::uint8_t {
  kAny,          // any owner and mode (files the user may have written by hand)
  kCurrentUser,  // owned by the effective uid; mode left as it is
  kPrivate,      // as check_private_file: owner-only applied, then verified
};

struct ReadOptions {
  // Files of more bytes are refused with kTooLarge; exactly this many are read.
  std::size_t max_bytes = 0;
  FileOwnership ownership = FileOwnership::kPrivate;
};

// Reads a regular file whole. nullopt when it does not exist; kWrongType for a link, a
// directory or anything else but a regular file; kTooLarge above `max_bytes` (at most
// max_bytes + 1 bytes are ever read); kNotPrivate when the ownership rule fails;
// kUnavailable for a failed call. The bytes live in a SecureBuffer, so a reader of
// secrets has them wiped; on a failure whatever was read is wiped before the answer.
PrivateFileResult<std::optional<contract::SecureBuffer>> read_checked_file(const std::filesystem::path& path,
                                                                           const ReadOptions& options,
                                                                           FileOps& ops = system_file_ops());

// Reads the open file `fd` from its current offset to the end: kTooLarge past
// `max_bytes` (at most max_bytes + 1 bytes are read), kUnavailable for a failed read.
// The descriptor stays open. `size_hint` (the size fstat saw) sizes the buffer once.
PrivateFileResult<contract::SecureBuffer> read_open_file(int fd, std::size_t max_bytes, std::uint64_t size_hint,
                                                         FileOps& ops = system_file_ops());

// read_checked_file with FileOwnership::kPrivate.
PrivateFileResult<std::optional<contract::SecureBuffer>> read_private_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes,
                                                                           FileOps& ops = system_file_ops());

struct WriteOptions {
  // The temporary file is the target's folder joined with this prefix and a fresh
  // random version-4 UUID (lower-case, hyphenated), e.g. ".identity-stage-". Required;
  // it may not hold a '/'.
  std::string temp_prefix;
  // Permission bits of the new file; 0600 unless the file is meant to be shared.
  mode_t mode = 0600;
  // When set, the temporary file takes this file's permission bits and access list
  // instead of `mode` (copy_private_dacl), so a replaced file keeps its access.
  std::optional<std::filesystem::path> access_from;
  // The UUID as 32 plain lower-case digits instead of the hyphenated form.
  bool plain_uuid = false;
  // Appended after the UUID (".tmp" for files whose temporaries carry it); no '/'.
  std::string temp_suffix;
  // write_private_file only: false skips the folder's fsync after the rename, for copies
  // that are rewritten anyway and need not survive a crash.
  bool sync_folder = true;
};

// Replaces `target` whole with `bytes`:
//   1. the temporary file is created exclusively (O_EXCL, never through a link) with the
//      mode, any inherited access list removed;
//   2. every byte is written (an interrupted write is repeated, a write that takes
//      nothing is a failure), the file fsync'ed and closed;
//   3. it is renamed over the target; then the folder is fsync'ed.
// Errors are kUnavailable (also for a target without a folder, or a bad prefix, as
// kInvalidInput). A failure up to the rename leaves the target as it was and removes
// the temporary file; a failure of the folder's fsync comes after the rename, so the
// target then already holds the new bytes, whole, but they may not survive a crash.
PrivateFileResult<void> write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                           const WriteOptions& options, FileOps& ops = system_file_ops());

// As write_private_file, but the finished temporary file is linked to `target`, which
// must not exist (kUnavailable with EEXIST otherwise), then unlinked, then the folder is
// fsync'ed. A failure of the link leaves no target and no temporary file; the target,
// once linked, is always complete.
PrivateFileResult<void> write_new_private_file(const std::filesystem::path& target, std::string_view bytes,
                                               const WriteOptions& options, FileOps& ops = system_file_ops());

// Flushes the entries of the folder `dir` (after a rename, link or unlink in it), so the
// change survives a crash. An fsync refused with EINVAL means the file system cannot sync
// folders: that is success. Any other failure of the open, fsync or close is its error.
// Every primitive here that changes a folder's entries ends with it.
IoResult<void> sync_directory(const std::filesystem::path& dir, FileOps& ops = system_file_ops());

// Takes the lock of byte 0 of `path` on `schedule`:
//   1. an existing file must pass check_private_file (its error is the answer);
//   2. the file is opened for reading and writing, created 0600 when missing, never
//      truncated, never through a link (kWrongType) (other failures kUnavailable);
//   3. owner-only access is applied and verified again on the open descriptor;
//   4. lock_byte_zero; kBusy when the deadline passes.
// The lock file is never removed. On every failure the descriptor is closed.
PrivateFileResult<FileLock> lock_private_file(const std::filesystem::path& path, const RetrySchedule& schedule,
                                              FileOps& ops = system_file_ops());

// Moves a file that can no longer be used out of the way, so the program can start over:
// `path` is renamed to "<name>.invalid-<UTC time, e.g. 20261215T132749Z>" beside it, made
// owner-only (0600) first, and the folder fsync'ed. Never follows a link; a missing file
// is kUnavailable with ENOENT. Gives the new path.
PrivateFileResult<std::filesystem::path> set_aside_file(const std::filesystem::path& path, contract::Timestamp now,
                                                        FileOps& ops = system_file_ops());

}  // namespace lorq::platform
