#pragma once
// Why a file the user chose (an export's destination, an import's source, a support
// bundle) could not be written or read, as one rule word from a closed list. The window
// answers it in a failure's details beside the file's path, and the page turns each rule
// into a sentence of its own in the user's language; the system's own text never travels.
//
//   file_no_permission    EACCES, EPERM, or a refusal by our own rules
//   file_read_only        EROFS, ETXTBSY (a file system or file that cannot be written)
//   file_no_space         ENOSPC, EDQUOT
//   file_folder_missing   a folder on the way is gone or is no folder (ENOTDIR; ENOENT
//                         when writing, where only the folder can be missing)
//   file_folder_no_files  ENOENT when writing into a folder that is there, again after one
//                         more try: a file system that makes no new files, such as /proc
//   file_missing          ENOENT when reading: the file is gone
//   file_link             ELOOP: a link where none is followed
//   file_not_regular      EISDIR, ENXIO, ENODEV, or a wrong type the caller saw itself
//   file_failed           anything else (EIO, a malformed answer, ...)

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::platform {

enum class FileAccess : std::uint8_t { kRead, kWrite };

inline constexpr std::array<std::string_view, 9> kFileFailureRules = {
    "file_no_permission", "file_read_only", "file_no_space",    "file_folder_missing", "file_folder_no_files",
    "file_missing",       "file_link",      "file_not_regular", "file_failed",
};

// The rule of a failed call's error, for a file being read or written. Never fails.
std::string_view file_failure_rule(const IoError& error, FileAccess access);

// Which folder a folder's path names: one removed and made again is another. It holds the
// folder open, so that while it lives no folder made again at that path is given the same
// inode (ext4 gives a new folder the inode of one just removed); two are the same folder
// when their device and inode are.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  UniqueFd held;
  bool operator==(const FolderIdentity& other) const { return device == other.device && inode == other.inode; }
};

// After a write of `destination` failed with `error`: the folder it writes into when the
// failure was an ENOENT while that folder is there now (links followed). A folder removed
// and made again during the write gives that, so the write is worth one more try; a folder
// that takes no new file fails the try as well. nullopt for any other failure.
std::optional<FolderIdentity> folder_to_write_again(const IoError& error, const std::filesystem::path& destination,
                                                    FileOps& ops);

// The rule of a failed write of `destination`. An ENOENT names a missing folder when the
// folder is not there (looked at after the failure, links followed), or when it is no
// longer `tried_in`, the folder the last try wrote into, or that folder was removed: it went
// during that try too. Only in the very folder the try wrote into, still in its place, is it
// a file system that takes no new files.
std::string_view file_write_failure_rule(const IoError& error, const std::filesystem::path& destination, FileOps& ops,
                                         const std::optional<FolderIdentity>& tried_in = std::nullopt);

// `error` with {path, rule} as its details: the file's path (bytes that are no UTF-8
// replaced) and `rule`. A path the details cannot hold (relative, over 1,024 bytes, with a
// control character) leaves `error` as it was.
contract::CommandError with_file_failure(contract::CommandError error, const std::filesystem::path& path,
                                         std::string_view rule);

}  // namespace lorq::platform
