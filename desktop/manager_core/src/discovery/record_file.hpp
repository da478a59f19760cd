#pragma once
// The three small record files of the data folder (installation.json, listen-override.json,
// legacy-migration.json): read whole with a 1 MiB cap, written pretty through a temporary
// file ".<base>-<uuid>.tmp" beside them that is flushed and renamed over the target.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::manager {

inline constexpr std::size_t kRecordFileLimit = 1024 * 1024;

enum class RecordReadFailure : std::uint8_t {
  kUnreadable,  // the file is there but cannot be read
  kTooLarge,    // above the cap: counts as invalid content
};

// The file's bytes, nullopt when it does not exist. A link or anything but a regular file is
// unreadable.
std::expected<std::optional<std::string>, RecordReadFailure> read_record_file(const std::filesystem::path& path,
                                                                              platform::FileOps& ops);

// Writes `value` two-space indented with no line feed at the end. `base` names the
// temporary file (".installation-<uuid>.tmp"). False on any failure; the target is then
// unchanged and no temporary file is left.
bool write_record_file(const std::filesystem::path& path, std::string_view base, const contract::Json& value,
                       platform::FileOps& ops);

}  // namespace lorq::manager
