#pragma once
// Small readers of /proc files, shared by the access-list and process-identity modules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/platform/file_ops.hpp>

namespace lorq::platform::proc {

// Reads a /proc file whole, at most `limit` bytes (more is kInvalidData).
IoResult<std::string> read_file(const std::string& path, std::size_t limit = 65536);

// The four uids (real, effective, saved, file system) of the "Uid:" line of a
// /proc/<pid>/status text.
std::optional<std::array<std::uint32_t, 4>> parse_status_uids(std::string_view status);

// Field 22 (start time in clock ticks after boot) of a /proc/<pid>/stat text, and its
// state letter (field 3). The command name in parentheses may itself hold ") ".
struct StatFields {
  char state = '?';
  std::uint64_t start_ticks = 0;
};
std::optional<StatFields> parse_stat(std::string_view stat);

// The boot time in seconds since the epoch: the "btime" line of a /proc/stat text.
std::optional<std::uint64_t> parse_boot_time(std::string_view stat);

}  // namespace lorq::platform::proc
