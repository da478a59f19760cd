/*
 * Reads a small JSON record whole and replaces one on disk, folding the platform layer's detailed
 * errors into the few outcomes a caller here can act on.
 */
#include "discovery/record_file.hpp"

#include <lorq/platform/private_file.hpp>

namespace lorq::manager {

std::expected<std::optional<std::string>, RecordReadFailure> read_record_file(const std::filesystem::path& path,
                                                                              platform::FileOps& ops) {
  // These files keep the permissions of their folder, so any owner is read.
  auto read = platform::read_checked_file(
      path, platform::ReadOptions{.max_bytes = kRecordFileLimit, .ownership = platform::FileOwnership::kAny}, ops);
  if (!read) {
    return std::unexpected(read.error().code == platform::PrivateFileErrorCode::kTooLarge
                               ? RecordReadFailure::kTooLarge
                               : RecordReadFailure::kUnreadable);
  }
  // A missing file is a success that holds nullopt, not an error, so callers must check both
  // levels. A file that exists with no content comes back as an empty string instead.
  if (!*read) return std::optional<std::string>{};
  return std::optional<std::string>{std::string((*read)->view())};
}

bool write_record_file(const std::filesystem::path& path, std::string_view base, const contract::Json& value,
                       platform::FileOps& ops) {
  const std::string text = contract::to_pretty(value);
  platform::WriteOptions options;
  // For the base "installation" the prefix becomes ".installation-", so the temporary file starts
  // with a dot.
  options.temp_prefix = "." + std::string(base) + "-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  return platform::write_private_file(path, text, options, ops).has_value();
}

}  // namespace lorq::manager
