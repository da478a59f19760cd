#pragma once
// Cutting log text into lines and keeping the newest ones: the recent lines of a failed
// router start, the answer of "router.logs" and the lines of the diagnostic text.
//
// All functions are pure: no file, lock or clock; each gives a new list and copies only the
// lines it gives back. Lines are oldest first.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::manager {

// Longest line kept from log text; a longer one is cut and marked "[truncated]".
inline constexpr std::size_t kLogLineLimit = 4096;

// The newest `count` lines of `text`. Trailing carriage returns and line feeds are dropped
// first; every line loses its trailing carriage returns and is cut at kLogLineLimit bytes.
// Empty lines between two line feeds stay.
std::vector<std::string> tail_log_lines(std::string_view text, std::size_t count);

// `earlier` followed by `later` with the largest run of lines that ends `earlier` and
// begins `later` written once; then the newest `limit` lines of that.
std::vector<std::string> merge_log_lines(const std::vector<std::string>& earlier, const std::vector<std::string>& later,
                                         std::size_t limit);

// The newest `limit` lines of `lines`, keeping the first line in front when it is the
// failure message itself.
std::vector<std::string> tail_failure_lines(const std::vector<std::string>& lines, std::string_view failure_message,
                                            std::size_t limit);

// The components of a path as texts: the root as "/", "." only where it begins the path,
// ".." and names as they are. Repeated and trailing separators give no component. Bytes
// that are not UTF-8 become U+FFFD.
std::vector<std::string> path_component_texts(const std::filesystem::path& path);

}  // namespace lorq::manager
