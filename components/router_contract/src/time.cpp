/*
 * Converts between RFC 3339 text, nanosecond UTC timestamps and whole Unix seconds, and supplies
 * the system clock. read_rfc3339 does the parsing for both public readers. is_rfc3339 asks only
 * whether that worked, while parse_rfc3339 also needs the time to fit a 64-bit nanosecond count. A
 * well-formed time in the year 9999 therefore passes the first and gives nothing from the second.
 */
#include <lorq/contract/time.hpp>

#include <cstdio>

namespace lorq::contract {
namespace {

// Reads exactly count ASCII digits and refuses signs and blanks. After false, value may hold a
// partial number and must not be used.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Timestamp now() const override { return now_utc(); }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Timestamp now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

namespace {

// A date-time read down to whole UTC seconds and the fraction's nanoseconds. Seconds count
// every year the four digits can spell (0000 to 9999) without overflow.
struct Rfc3339Reading {
  std::chrono::sys_seconds utc;
  std::int64_t nanos = 0;
};

std::optional<Rfc3339Reading> read_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest form, "2024-01-02T03:04:05Z", has 20 characters; testing the size first keeps the
  // fixed indexes below in range.
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() refuses days such as 30 February. Second 60 passes for now and is judged once the
  // offset is known.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    int scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // For ".25" the 2 adds 200000000 and the 5 adds 50000000. After nine digits scale is 0, so
      // further digits are accepted but cut off, not rounded.
      nanos += scale * (text[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  // The zone is required; a time that ends here is refused.
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh = 0, om = 0;
    // digits checks its own bounds, but the colon is read directly and needs the size test before
    // it.
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+02:30" gives 150 and "-02:30" gives -150.
    offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00.
  const sys_seconds utc_seconds =
      sys_days{date} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_minutes};
  // The offset is already taken off, so 2017-01-01T00:59:60+01:00 passes: sixty seconds earlier it
  // is 23:59 on 31 December in UTC.
  if (second == 60) {
    // A leap second stands only in the last minute of a month's last day, in UTC; it reads as
    // the first instant of the next day, which is all a count of seconds can hold.
    const auto minute_start = floor<minutes>(utc_seconds - seconds{60});
    const year_month_day utc_date{floor<days>(minute_start)};
    const hh_mm_ss utc_time{minute_start - floor<days>(minute_start)};
    if (utc_time.hours().count() != 23 || utc_time.minutes().count() != 59 ||
        utc_date.day() != year_month_day_last{utc_date.year(), month_day_last{utc_date.month()}}.day()) {
      return std::nullopt;
    }
  }
  return Rfc3339Reading{utc_seconds, nanos};
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  const auto reading = read_rfc3339(text);
  if (!reading) return std::nullopt;
  // A Timestamp's nanoseconds hold only the years 1677 to 2262; a time outside them does not read.
  std::int64_t count = 0;
  // The builtins report overflow where plain signed arithmetic would be undefined. Before 1970 the
  // seconds are negative and nanos still counts upward: half a second before the epoch is -1 and
  // 500000000, giving -500000000.
  if (__builtin_mul_overflow(reading->utc.time_since_epoch().count(), std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, reading->nanos, &count)) {
    return std::nullopt;
  }
  return Timestamp{std::chrono::nanoseconds{count}};
}

bool is_rfc3339(std::string_view text) { return read_rfc3339(text).has_value(); }

std::string format_rfc3339(Timestamp at, int fraction_digits) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970.
  auto day_point = floor<days>(at);
  year_month_day date{day_point};
  hh_mm_ss<nanoseconds> time{at - day_point};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = buffer;
  auto nanos = time.subseconds().count();
  // One to three digits print as milliseconds, more print as nine digits, and zero or less prints
  // no fraction. Digits are cut, not rounded: 1999999 nanoseconds become ".001".
  if (fraction_digits > 0 && fraction_digits <= 3) {
    std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(nanos / 1000000));
    out += buffer;
  } else if (fraction_digits > 3) {
    std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    out += buffer;
  }
  out += 'Z';
  return out;
}

// Rounds down, so half a second before the epoch gives -1, not 0.
std::int64_t unix_seconds(Timestamp at) {
  return std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
}

// The change to nanoseconds multiplies without an overflow check, so seconds must lie within about
// 9.2 billion of the epoch.
Timestamp from_unix_seconds(std::int64_t seconds) { return Timestamp{std::chrono::seconds{seconds}}; }

// One clock, built on the first call, serves all callers and lasts until the program ends, so the
// reference can be kept.
const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace lorq::contract
