#pragma once
// One table of time texts for every side that reads a time the manager and the desktop
// exchange: the contract's parser, the manager's usage answers and the desktop's check of
// them must all give the same verdict.

#include <array>
#include <string_view>

namespace lorq::test_support {

struct Rfc3339Case {
  std::string_view text;
  bool accepted;
};

inline constexpr std::array kRfc3339Cases = {
    Rfc3339Case{"2025-03-10T00:00:00Z", true},
    Rfc3339Case{"2025-03-10t00:00:00z", true},
    Rfc3339Case{"2025-03-10 00:00:00Z", true},
    Rfc3339Case{"2025-03-10 14:05:09+01:00", true},
    Rfc3339Case{"2025-03-10T08:00:00+08:00", true},
    Rfc3339Case{"2025-03-09T19:00:00-05:00", true},
    Rfc3339Case{"2025-03-10T00:00:00-00:00", true},
    Rfc3339Case{"2025-03-10T00:00:00.5Z", true},
    Rfc3339Case{"2025-03-10T00:00:00.123456789+23:59", true},
    Rfc3339Case{"2025-03-10T00:00:00.1234567891Z", true},
    Rfc3339Case{"2024-02-29T12:00:00Z", true},
    // Leap seconds: only in the last minute of a month's last day, counted in UTC.
    Rfc3339Case{"2016-12-31T23:59:60Z", true},
    Rfc3339Case{"2015-06-30T23:59:60.25Z", true},
    Rfc3339Case{"2016-12-31T15:59:60-08:00", true},
    Rfc3339Case{"2016-12-31T23:59:60+01:00", false},
    Rfc3339Case{"2025-03-10T23:59:60Z", false},
    Rfc3339Case{"2016-12-31T23:58:60Z", false},
    Rfc3339Case{"2016-12-31T23:59:61Z", false},
    Rfc3339Case{"", false},
    Rfc3339Case{"2025-03-10", false},
    Rfc3339Case{"2025-03-10T00:00:00", false},
    Rfc3339Case{"2025-03-10T00:00Z", false},
    Rfc3339Case{"2025-03-10  00:00:00Z", false},
    Rfc3339Case{"2025-03-10_00:00:00Z", false},
    Rfc3339Case{"2025-03-10T00:00:00.Z", false},
    Rfc3339Case{"2025-03-10T00:00:00,5Z", false},
    Rfc3339Case{"2025-03-10T00:00:00+0100", false},
    Rfc3339Case{"2025-03-10T00:00:00+01", false},
    Rfc3339Case{"2025-03-10T00:00:00+24:00", false},
    Rfc3339Case{"2025-03-10T00:00:00+01:60", false},
    Rfc3339Case{"2025-03-10T00:00:00UTC", false},
    Rfc3339Case{"2025-03-10T00:00:00Zx", false},
    Rfc3339Case{" 2025-03-10T00:00:00Z", false},
    Rfc3339Case{"2025-03-10T00:00:00Z ", false},
    Rfc3339Case{"2025-02-29T00:00:00Z", false},
    Rfc3339Case{"2025-04-31T00:00:00Z", false},
    Rfc3339Case{"2025-13-01T00:00:00Z", false},
    Rfc3339Case{"2025-03-10T24:00:00Z", false},
    Rfc3339Case{"2025-03-10T00:60:00Z", false},
    Rfc3339Case{"2025-3-10T00:00:00Z", false},
    Rfc3339Case{"+2025-03-10T00:00:00Z", false},
};

}  // namespace lorq::test_support
