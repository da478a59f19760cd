/*
 * Reads small /proc files and picks single fields out of their text. Reading and parsing are
 * separate: the parsers work on text already in memory and do no I/O. They are strict, giving
 * nullopt for a missing or malformed field instead of a partial result.
 */
#include "proc_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace lorq::platform::proc {
namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end must be reached too:
  // "12x" is refused, as are "-1" and a number too large for T.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

IoResult<std::string> read_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Closes the descriptor on every return below.
  UniqueFd owned(fd);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so `out` may pass the limit by up to one buffer before the read
    // is refused. A file of exactly `limit` bytes is accepted.
    if (out.size() > limit) return std::unexpected(IoError::invalid_data());
  }
  return out;
}

std::optional<std::array<std::uint32_t, 4>> parse_status_uids(std::string_view status) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // Steps over the newline. After a last line without one, `at` lies past the end and the loop
    // stops.
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    std::array<std::uint32_t, 4> uids{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      while (pos < line.size() && is_blank(line[pos])) ++pos;
      std::size_t start = pos;
      while (pos < line.size() && !is_blank(line[pos])) ++pos;
      auto value = parse_unsigned<std::uint32_t>(line.substr(start, pos - start));
      // A line with fewer than four numbers ends here, since the missing one is parsed as empty
      // text.
      if (!value) return std::nullopt;
      uids[i] = *value;
    }
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    // Anything after the fourth number makes the line invalid. "Uid:\t1000\t1000\t1000\t1000"
    // passes; a fifth number would not.
    if (pos != line.size()) return std::nullopt;
    return uids;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view stat) {
  std::size_t at = 0;
  while (at < stat.size()) {
    std::size_t end = stat.find('\n', at);
    if (end == std::string_view::npos) end = stat.size();
    std::string_view line = stat.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("btime ")) continue;
    // The first "btime " line decides: if its number is malformed, later lines are not tried.
    return parse_unsigned<std::uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

std::optional<StatFields> parse_stat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the fields
  // start after the last ')'.
  std::size_t close = stat.rfind(')');
  // With no '(' at all, find gives npos, which is greater than `close`, so that text is refused
  // here too.
  if (close == std::string_view::npos || stat.find('(') > close) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 is the first after the name; field 22 is the twentieth.
  StatFields out;
  std::size_t pos = 0;
  for (int field = 3; field <= 22; ++field) {
    // Exactly one space must come before each field. For "7 (a) b) S 1 ...", `rest` begins " S 1",
    // so field 3 is "S" and field 4 is "1". A double space gives an empty field, which is refused
    // below.
    if (pos >= rest.size() || rest[pos] != ' ') return std::nullopt;
    ++pos;
    std::size_t start = pos;
    while (pos < rest.size() && rest[pos] != ' ' && rest[pos] != '\n') ++pos;
    std::string_view value = rest.substr(start, pos - start);
    if (value.empty()) return std::nullopt;
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      out.state = value[0];
    } else if (field == 22) {
      auto ticks = parse_unsigned<std::uint64_t>(value);
      if (!ticks) return std::nullopt;
      out.start_ticks = *ticks;
    }
  }
  return out;
}

}  // namespace lorq::platform::proc
