#pragma once
// How the Agent engine changes a file: never in place. New content goes to a fresh
// temporary file beside the target (`.<name>-<32 hex digits>`), is flushed, and is renamed
// over the target, then the folder is flushed, so a reader sees the old bytes or the new
// ones. Before a change the old content is copied to a verified owner-only backup
// `<name>.<label>-YYYYMMDD-HHMMSS.nnnnnnnnn-<32 hex digits>` beside the file.
//
// Errors are the failed call's I/O error or one of this module's own texts; callers turn
// them into their own Agent error and show neither. All functions block on the file
// system and keep no state. The FileOps given must outlive the call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <lorq/contract/time.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::agent_engine {

inline constexpr std::string_view kBackupLabel = "bak";
inline constexpr std::string_view kMissingParent = "missing parent";
inline constexpr std::string_view kNoUniqueBackupPath = "could not allocate unique backup path";
inline constexpr std::string_view kBackupIdentityUnsafe = "backup identity is unsafe";
inline constexpr std::string_view kBackupIdentityChanged = "backup identity changed";
inline constexpr std::string_view kBackupPathIdentityChanged = "backup path identity changed";
inline constexpr std::string_view kBackupReadBackFailed = "backup read-back failed";
inline constexpr std::string_view kBackupContentMismatch = "backup content mismatch";

// One failed step: `text` is empty when `io` (the system's error) says it all.
struct FileStepError {
  platform::IoError io;
  std::string text;

  static FileStepError os(platform::IoError io) { return FileStepError{io, {}}; }
  static FileStepError message(std::string_view text, platform::IoError io = platform::IoError::invalid_data()) {
    return FileStepError{io, std::string(text)};
  }
  [[nodiscard]] std::string describe() const { return text.empty() ? io.describe() : text; }
};

template <class T>
using FileStepResult = std::expected<T, FileStepError>;

// The label of the backups a restore takes of the files it overwrites.
std::string rollback_label(std::string_view transaction_id);

// Replaces (or creates) `target` with `content`; missing parent folders are created
// 0700. Protection of the new file:
//   - keep_owner_only: 0600 and no extended access list, whatever the old file had (the
//     journal, the model state and every file holding the API key);
//   - else, replacing an existing file: that file's mode and access list;
//   - else, creating: `mode` & 0777 (the mode a revision recorded, so a restored file
//     gets back what it had).
// A failure before the rename leaves the target untouched and no temporary file; a
// failure of the folder's flush comes after it.
FileStepResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                           std::uint32_t mode, bool keep_owner_only,
                                           platform::FileOps& ops = platform::system_file_ops());

// As write_file_atomically, but the new file gets exactly `mode` & 0777 and no extended
// access list, whatever it replaces: a restore puts back the mode its revision recorded.
FileStepResult<void> write_file_with_mode(const std::filesystem::path& target, std::string_view content,
                                          std::uint32_t mode, platform::FileOps& ops = platform::system_file_ops());

// Writes `content` (the source's bytes as the caller read them; the source is not read
// again) to a new 0600 backup beside `source` and verifies it by reading it back. The
// backup file appears whole or not at all; a name already taken moves on to a new
// timestamp and UUID, 16 times at most ("could not allocate unique backup path"). A
// backup that fails verification is removed before the error is returned.
FileStepResult<std::filesystem::path> create_verified_backup(const std::filesystem::path& source,
                                                             std::string_view content, std::string_view label,
                                                             platform::FileOps& ops = platform::system_file_ops(),
                                                             const contract::Clock& clock = contract::system_clock());

// Checks that `backup` is the same regular file at the path before and after it is
// opened, and that it holds exactly `expected`.
FileStepResult<void> verify_backup_readback(const std::filesystem::path& backup, std::string_view expected,
                                            platform::FileOps& ops = platform::system_file_ops());

// Deletes one file; one that is already gone counts as deleted.
FileStepResult<void> remove_journal_file(const std::filesystem::path& path,
                                         platform::FileOps& ops = platform::system_file_ops());

// "YYYYMMDD-HHMMSS.nnnnnnnnn" in UTC.
std::string backup_timestamp(contract::Timestamp at);

// The file name a temporary or backup name is built on: the last component when it is
// valid UTF-8, else `fallback`.
std::string name_for_derived_file(const std::filesystem::path& path, std::string_view fallback);

}  // namespace lorq::agent_engine
