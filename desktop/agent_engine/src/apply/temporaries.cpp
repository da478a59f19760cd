/*
 * Tells by name which files in a folder are leftovers of interrupted writes, then unlinks the old
 * ones. The sweep tests each entry's name against the given bases before it looks at the file
 * itself, so files with other names are not touched. The caller passes the age limit. The process
 * start time computed here is in the same unit and on the same clock as that limit.
 */
#include "apply/temporaries.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <lorq/platform/access_list.hpp>
#include "apply/atomic_file.hpp"

namespace lorq::agent_engine {
namespace {

constexpr std::size_t kHexDigits = 32;

bool is_lower_hex(std::string_view text) {
  return text.size() == kHexDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<label>-YYYYMMDD-HHMMSS.nnnnnnnnn-<32 hex>" with the label "bak" or "rollback-<id>".
bool is_backup_suffix(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("bak-")) {
    rest = text.substr(4);
  } else if (text.starts_with("rollback-")) {
    // The label's transaction id is ours too; what follows it is fixed.
    constexpr std::size_t kTail = 8 + 1 + 6 + 1 + 9 + 1 + kHexDigits;
    // The shortest match is 9 + 1 + 1 + 58 = 69 characters, with an id of one character. Without
    // this check the subtraction below could wrap around.
    if (text.size() < 9 + 1 + 1 + kTail) return false;
    // Cut from the end, so an id that itself contains dashes still parses.
    rest = text.substr(text.size() - kTail);
    if (text[text.size() - kTail - 1] != '-') return false;
  } else {
    return false;
  }
  return rest.size() == 8 + 1 + 6 + 1 + 9 + 1 + kHexDigits && is_digits(rest.substr(0, 8), 8) && rest[8] == '-' &&
         is_digits(rest.substr(9, 6), 6) && rest[15] == '.' && is_digits(rest.substr(16, 9), 9) && rest[25] == '-' &&
         is_lower_hex(rest.substr(26));
}

// Gives 0 on failure, which process_start_ns takes as unknown for the time since boot.
std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Field 22 of /proc/self/stat: the start in clock ticks after boot.
std::int64_t start_ticks_after_boot() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The process name in parentheses may itself contain spaces or ')', so only the last ')' ends
  // it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // After the name come the state (field 3) and the rest; the start is the 20th of them.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return -1;
  }
  try {
    return std::stoll(field);
  } catch (...) {
    return -1;
  }
}

}  // namespace

bool is_temporary_of(std::string_view name, std::string_view base) {
  // The size check leaves at least one character after the base, so rest[0] below exists. The
  // leading dot keeps finished backups out.
  if (base.empty() || name.size() < base.size() + 2 || name[0] != '.' || name.substr(1, base.size()) != base) {
    return false;
  }
  const std::string_view rest = name.substr(1 + base.size());
  if (rest.size() == 1 + kHexDigits && rest[0] == '-') return is_lower_hex(rest.substr(1));
  // A backup's temporary: ".<base>.<backup suffix>-<32 hex>".
  if (rest[0] != '.' || rest.size() < 2 + kHexDigits || rest[rest.size() - kHexDigits - 1] != '-') return false;
  // For a "bak" temporary rest has 96 characters: taking off the dot, the last dash and 32 hex
  // digits leaves the 62 of the suffix.
  return is_lower_hex(rest.substr(rest.size() - kHexDigits)) &&
         is_backup_suffix(rest.substr(1, rest.size() - kHexDigits - 2));
}

std::size_t sweep_temporaries(const std::filesystem::path& folder, const std::vector<std::string>& bases,
                              std::int64_t before_ns, platform::FileOps& ops) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const bool ours =
        std::any_of(bases.begin(), bases.end(), [&](const std::string& base) { return is_temporary_of(name, base); });
    if (!ours) continue;
    // lstat does not follow a link, so a link with a matching name is left in place.
    auto st = ops.lstat(it->path());
    if (!st || st->type != platform::FileType::kRegular || st->uid != platform::current_uid() ||
        st->mtime_ns >= before_ns) {
      continue;
    }
    if (ops.unlink(it->path())) ++removed;
  }
  return removed;
}

std::int64_t process_start_ns() {
  static const std::int64_t start = [] {
    const std::int64_t wall = clock_ns(CLOCK_REALTIME);
    const std::int64_t ticks = start_ticks_after_boot();
    const long per_second = ::sysconf(_SC_CLK_TCK);
    // This clock counts time spent suspended, as the start ticks do; one that did not would put
    // the start too late and let newer files be swept.
    const std::int64_t since_boot = clock_ns(CLOCK_BOOTTIME);
    if (ticks < 0 || per_second <= 0 || since_boot <= 0) return wall;
    const std::int64_t started_after_boot = ticks * (1'000'000'000 / per_second);
    // At 100 ticks a second, 5000 ticks are 50 s after boot; 80 s after boot now, the start is 30
    // s before wall.
    return wall - (since_boot - started_after_boot);
  }();
  return start;
}

}  // namespace lorq::agent_engine
