#pragma once
// File revisions: the fingerprint of one file at one moment (present or not, length,
// permission bits, keyed digest of the content), compared byte for byte before every
// change, after every write and during recovery.
//
// The digest comes from a `RevisionMac`: the file-revision MAC under the token-signing
// key for one revision kind, bound by the caller, so a revision ties the content to the
// place it was seen and to the purpose it was taken for. Version-1 journals carry plain
// revisions, whose digest is the SHA-256 of the content in hexadecimal.
//
// Every failure is MODEL_STATE_INVALID "Agent revision state could not be created"
// without path or rule; callers that need their own words replace the message. Nothing
// here writes; all functions are safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::agent_engine {

inline constexpr std::string_view kRevisionStateInvalid = "Agent revision state could not be created";

struct FileRevision {
  bool exists = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits, never above 0777
  std::string digest;

  // The revision of a file that does not exist.
  static FileRevision absent() { return {}; }
  bool operator==(const FileRevision&) const = default;
};

// The keyed digest of `content` seen at `path_text` (normalised), for one key and one
// revision kind: 43 characters of unpadded base64url, or nullopt when the MAC refuses
// the path text (empty, over 4096 bytes, surrounding white space).
using RevisionMac = std::function<std::optional<std::string>(std::string_view path_text, std::string_view content)>;

struct RevisionRead {
  FileRevision revision;
  contract::SecureBuffer content;   // empty for an absent file; wiped when released
  std::uint32_t write_mode = 0600;  // the mode to give the file when it is written again
};

// The file's current revision with its content. A missing file (or a missing folder on
// the way) is the absent revision with mode 0600 to write. Refused: a symbolic link, a
// directory, anything but a regular file (without opening it, so a FIFO never blocks),
// more than 16 MiB, a read failure, and a file whose size, modification time or
// identity changed while it was read. On Linux the revision and the write mode carry the
// file's real permission bits.
std::expected<RevisionRead, OperationError> read_file_revision(const RevisionMac& mac,
                                                               const std::filesystem::path& path,
                                                               platform::FileOps& ops = platform::system_file_ops());

// The same read with the plain SHA-256 digest of version-1 journals.
std::expected<RevisionRead, OperationError> read_plain_file_revision(
    const std::filesystem::path& path, platform::FileOps& ops = platform::system_file_ops());

// Succeeds when the file's current revision equals `expected` in all four fields.
std::expected<void, OperationError> check_file_revision(const RevisionMac& mac, const std::filesystem::path& path,
                                                        const FileRevision& expected,
                                                        platform::FileOps& ops = platform::system_file_ops());

// The revision `content` will have once written at `path` with `mode` (masked to 0777).
std::expected<FileRevision, OperationError> revision_of_content(const RevisionMac& mac, std::string_view content,
                                                                std::uint32_t mode, const std::filesystem::path& path);

// The lexically normalised text of a path, as digests and token claims carry it: `.`
// dropped, `name/..` folded, `..` above the root dropped (kept on a relative path),
// repeated and trailing slashes collapsed; "" becomes ".". Ill-formed UTF-8 becomes
// U+FFFD.
std::string normalize_path_text(const std::filesystem::path& path);

// Two lower-case hexadecimal digits per byte.
std::string hex_digest(std::span<const std::uint8_t> bytes);

}  // namespace lorq::agent_engine
