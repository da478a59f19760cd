/*
 * Turns raw log text into bounded lists of lines, joins or shortens such lists, and splits a path
 * into printable components. The functions share no state and return new values, so they can run
 * in any order and on any thread. Text goes through the tail step first, which cuts and cleans
 * each line; merging and shortening then compare those finished lines as whole strings.
 */
#include <lorq/manager/log_lines.hpp>

#include <algorithm>
#include <deque>

#include <lorq/contract/redaction.hpp>
#include <lorq/contract/unicode_text.hpp>

namespace lorq::manager {
namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

std::string_view trim_trailing_cr(std::string_view piece) {
  while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return piece;
}

std::string line_from_piece(std::string_view piece) {
  return contract::truncate_for_log(trim_trailing_cr(piece), kLogLineLimit);
}

}  // namespace

// Trailing line ends are dropped first, so blank lines at the end do not use up the count. With
// "a\r\nb\n\n" and a count of 2, the text shrinks to "a\r\nb" and gives "a", "b".
std::vector<std::string> tail_log_lines(std::string_view text, std::size_t count) {
  while (!text.empty() && is_line_end(text.back())) text.remove_suffix(1);
  if (text.empty() || count == 0) return {};
  // Walk back from the end so that only the lines given back are copied.
  std::deque<std::string> newest;
  std::size_t end = text.size();
  while (newest.size() < count) {
    // A text that begins with a line feed brings `end` to 0; `end - 1` would then wrap around and
    // find the last feed again.
    const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t begin = feed == std::string_view::npos ? 0 : feed + 1;
    newest.push_front(line_from_piece(text.substr(begin, end - begin)));
    if (feed == std::string_view::npos) break;
    end = feed;
  }
  return {std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end())};
}

std::vector<std::string> merge_log_lines(const std::vector<std::string>& earlier, const std::vector<std::string>& later,
                                         std::size_t limit) {
  const std::size_t n = std::min(earlier.size(), later.size());
  std::size_t overlap = 0;
  // The longest overlap wins, so the search starts at the largest. Earlier a, b, c and later b, c,
  // d overlap by 2; a limit of 3 then skips "a" and gives b, c, d.
  for (std::size_t k = n; k > 0; --k) {
    if (std::equal(earlier.end() - static_cast<std::ptrdiff_t>(k), earlier.end(), later.begin())) {
      overlap = k;
      break;
    }
  }
  const std::size_t total = earlier.size() + later.size() - overlap;
  const std::size_t keep = std::min(total, limit);
  std::size_t skip = total - keep;
  std::vector<std::string> out;
  out.reserve(keep);
  for (const auto& line : earlier) {
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(line);
  }
  for (std::size_t i = overlap; i < later.size(); ++i) {
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(later[i]);
  }
  return out;
}

std::vector<std::string> tail_failure_lines(const std::vector<std::string>& lines, std::string_view failure_message,
                                            std::size_t limit) {
  if (lines.size() <= limit) return lines;
  std::vector<std::string> out;
  out.reserve(limit);
  // The failure message keeps its place at the head and costs one line of the limit: with 3, the
  // list m, 1, 2, 3, 4 becomes m, 3, 4.
  if (limit > 0 && lines.front() == failure_message) {
    out.push_back(lines.front());
    out.insert(out.end(), lines.end() - static_cast<std::ptrdiff_t>(limit - 1), lines.end());
    return out;
  }
  out.insert(out.end(), lines.end() - static_cast<std::ptrdiff_t>(limit), lines.end());
  return out;
}

// Repeated and trailing slashes add nothing: "//usr/./lib/" gives "/", "usr", "lib", while "./a"
// gives ".", "a". A ".." is kept as it stands, not resolved.
std::vector<std::string> path_component_texts(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string_view rest = native;
  std::vector<std::string> out;
  if (!rest.empty() && rest.front() == '/') {
    out.emplace_back("/");
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  bool first = out.empty();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (piece.empty()) continue;
    // "." only counts where it begins a relative path; elsewhere it names nothing.
    if (piece == "." && !first) continue;
    first = false;
    out.push_back(contract::to_valid_utf8(piece));
  }
  return out;
}

}  // namespace lorq::manager
