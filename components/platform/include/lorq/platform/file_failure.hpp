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
//   file_folder_no_files  ENOENT when writing into a folder that is there: a file system
//                         that makes no new files, such as /proc or /sys
//   file_missing          ENOENT when reading: the file is gone
//   file_link             ELOOP: a link where none is followed
//   file_not_regular      EISDIR, ENXIO, ENODEV, or a wrong type the caller saw itself
//   file_failed           anything else (EIO, a malformed answer, ...)

#include <array>
#include <cstdint>
#include <filesystem>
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

// The rule of a failed write of `destination`. An ENOENT names a missing folder only when
// the folder is indeed not there (looked at after the failure, links followed); in a
// folder that is there it is a file system that takes no new files.
std::string_view file_write_failure_rule(const IoError& error, const std::filesystem::path& destination, FileOps& ops);

// `error` with {path, rule} as its details: the file's path (bytes that are no UTF-8
// replaced) and `rule`. A path the details cannot hold (relative, over 1,024 bytes, with a
// control character) leaves `error` as it was.
contract::CommandError with_file_failure(contract::CommandError error, const std::filesystem::path& path,
                                         std::string_view rule);

}  // namespace lorq::platform
