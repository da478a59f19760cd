#pragma once
// Wall time and RFC 3339 in one place, and the clock that time-dependent code is given
// (so tests can move time instead of waiting).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorq::contract {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current wall time.
Timestamp now_utc();

// Parses RFC 3339 date-times, the one reading of every time the manager and the desktop
// exchange: "T", "t" or a space between date and time, optional fraction of any length
// (kept to nanoseconds), and "Z", "z" or an offset "+hh:mm"/"-hh:mm". A leap second
// (":60") is taken only at 23:59 UTC of a month's last day, as the next day's first
// instant. Refuses anything else, including out-of-range fields.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Whether the text is a date-time that `parse_rfc3339` reads, in any year from 0000 to 9999:
// for a stored text that is kept as written and never turned into a Timestamp.
bool is_rfc3339(std::string_view text);

// "2026-12-15T03:19:28Z" with 0, 3 or 9 fractional digits (other counts are clamped to 9),
// always in UTC with "Z".
std::string format_rfc3339(Timestamp at, int fraction_digits = 0);

// Whole seconds since the Unix epoch (rounded toward negative infinity) and back.
std::int64_t unix_seconds(Timestamp at);
Timestamp from_unix_seconds(std::int64_t seconds);

// What time-dependent code reads time from. The real clock is `system_clock()`; tests give
// their own.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Timestamp now() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

const Clock& system_clock();

}  // namespace lorq::contract
