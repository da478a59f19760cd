/*
 * Merges the router's settings with two layers of overrides and parses the texts they hold. In
 * merge_router_config the lenient layer goes first and its empty or unreadable values are passed
 * over; the strict layer then replaces whatever it names and fails on an unreadable duration. The
 * upstream URL and TLS version are checked last, on the merged result, so a bad one is refused
 * whichever layer it came from. The duration and flag parsers only return nullopt, which leaves
 * each layer to decide what an unreadable text means.
 */
#include <lorq/router/config.hpp>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>
#include <stdlib.h>

#include <boost/url/parse.hpp>

namespace lorq::router {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  // U+200B, the zero width space, lies just past the 0x2000 range and is not trimmed, as it lacks
  // the property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at the start of `text` and its code point; a byte that
// starts no valid sequence counts as one non-space unit.
std::pair<std::size_t, char32_t> first_code_point(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; both loops in trim_unicode_space
  // test that first.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {1, b0};
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || text.size() < length) return {1, 0xFFFD};
  // The mask drops the length bits of the lead byte. For C2 A0 the length is 2 and the mask 0x1F,
  // which leaves 2; the loop then makes (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {1, 0xFFFD};
    value = (value << 6) | (b & 0x3F);
  }
  return {length, value};
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [length, c] = first_code_point(text);
    if (!is_unicode_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the first byte of the last sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [length, c] = first_code_point(text.substr(start));
    // The sequence must end exactly where the text ends. Otherwise the last byte is a stray
    // continuation byte, and trimming stops there instead of removing part of something else.
    if (start + length != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

struct Unit {
  std::string_view name;
  double nanoseconds;
};

// Longer names first, so "ms" is a millisecond and "m" a minute.
constexpr std::array kUnits = {
    Unit{"\xC2\xB5s", 1e3},  // micro sign
    Unit{"\xCE\xBCs", 1e3},  // Greek small letter mu
    Unit{"ns", 1.0},        Unit{"us", 1e3}, Unit{"ms", 1e6}, Unit{"s", 1e9}, Unit{"m", 6e10}, Unit{"h", 3.6e12},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number ("12", "1.5", ".5", "5.") as the nearest double, whatever the
// process's locale says about decimal points.
std::optional<double> parse_decimal(std::string_view digits) {
  // Created on the first call and kept until the process ends, so later calls reuse it.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminated string, which a view does not promise; the copy also ends the
  // number before the unit that follows it in the caller's text.
  const std::string text(digits);
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

RouterCoreError config_invalid() { return RouterCoreError::failed(RouterFailureCode::kConfigInvalid); }

}  // namespace

std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration limit,
                                                                    std::chrono::steady_clock::time_point from) {
  using steady = std::chrono::steady_clock;
  const auto headroom = steady::time_point::max() - from;
  if (headroom.count() < 0) return std::nullopt;
  const auto limit_ns = limit.count();
  const auto headroom_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(headroom).count();
  // A limit past the clock's last time point means no deadline, where adding it would overflow.
  // One that passes is no larger than the signed headroom, so the cast to int64_t below keeps its
  // value.
  if (limit_ns > static_cast<std::uint64_t>(headroom_ns)) return std::nullopt;
  return from +
         std::chrono::duration_cast<steady::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(limit_ns)));
}

RouterBuildIdentity new_router_build_identity(std::string version, std::string commit, std::string build_date,
                                              std::string deployment_id) {
  // The caller has no say in per_user_identity: an identity made here starts with it false.
  return RouterBuildIdentity{
      .version = std::move(version),
      .commit = std::move(commit),
      .build_date = std::move(build_date),
      .deployment_id = std::move(deployment_id),
      .per_user_identity = false,
  };
}

// Adds up one or more pairs of number and unit with nothing between them: "1h30m" is 3.6e12 + 30 *
// 6e10 = 5.4e12 ns. Units are case-sensitive, and a sign may stand only at the very front.
std::optional<Duration> parse_duration_text(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty() || text.front() == '-') return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  // The one number accepted without a unit. The sign is already gone, so "+0" passes too, while
  // "00" or "0.0" still needs a unit.
  if (text == "0") return Duration::zero();

  // 2^64 as a double: a component or total at or above it does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t end = 0;
    std::size_t digits = 0;
    while (end < text.size() && is_digit(text[end])) ++end, ++digits;
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && is_digit(text[end])) ++end, ++digits;
    }
    // Digits on both sides of the point are counted together, so ".5s" and "5.s" pass and ".s"
    // does not.
    if (digits == 0) return std::nullopt;
    const auto number = parse_decimal(text.substr(0, end));
    if (!number) return std::nullopt;
    text.remove_prefix(end);

    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (text.starts_with(candidate.name)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());

    // Each component is rounded to whole nanoseconds by itself, halves upward: "1.5us" gives 1500,
    // "0.5ns" gives 1 and "0.4ns" gives 0.
    const double value = std::round(*number * unit->nanoseconds);
    // Must come before the cast, which is undefined for a double of 2^64 or more. Infinity, the
    // result for an extremely long run of digits, is refused here as well.
    if (!(value < kLimit)) return std::nullopt;
    const auto component = static_cast<std::uint64_t>(value);
    // Tested before adding, because the unsigned sum would wrap round to a small duration.
    if (component > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += component;
  }
  return Duration(total);
}

// Only these exact spellings count, with no trimming or case folding: "tRUE", " true" and "yes"
// give nullopt.
std::optional<bool> parse_flag_text(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

std::expected<UpstreamUrl, RouterCoreError> parse_upstream_url(std::string_view text) {
  if (text.empty()) return std::unexpected(config_invalid());
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return std::unexpected(config_invalid());
  // The parsed view points into the caller's `text`, so each part that is kept is copied into
  // `out`.
  const auto& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https) return std::unexpected(config_invalid());
  if (!url.has_authority()) return std::unexpected(config_invalid());
  const auto host = url.encoded_host_address();
  if (host.empty()) return std::unexpected(config_invalid());

  UpstreamUrl out;
  out.scheme = "https";
  // The host address comes without its brackets. They are put back for IPv6, so "::1" is kept as
  // "[::1]" and its colons cannot be mistaken for the one before a port.
  if (url.host_type() == boost::urls::host_type::ipv6 || url.host_type() == boost::urls::host_type::ipvfuture) {
    out.host = "[" + std::string(host) + "]";
  } else {
    out.host = std::string(host);
  }
  if (url.has_port()) {
    const auto port_text = url.port();
    std::uint32_t port = 0;
    const auto result = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || result.ec != std::errc{} || result.ptr != port_text.data() + port_text.size() ||
        port > 65535) {
      return std::unexpected(config_invalid());
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  out.path = std::string(url.encoded_path());
  if (url.has_query()) out.query = std::string(url.encoded_query());
  return out;
}

std::expected<EffectiveSettings, RouterCoreError> merge_router_config(const RouterSettings& settings,
                                                                      const LenientOverrides& lenient,
                                                                      const StrictOverrides& strict) {
  RouterSettings merged = settings;

  auto lenient_text = [](std::string& target, const std::optional<std::string>& value) {
    // An empty lenient text counts as not set, so it cannot clear a value from the settings.
    if (value && !value->empty()) target = *value;
  };
  lenient_text(merged.listen_addr, lenient.listen_addr);
  lenient_text(merged.upstream_url, lenient.upstream_url);
  lenient_text(merged.min_tls_version, lenient.min_tls_version);
  lenient_text(merged.reserved_text, lenient.reserved_text);
  if (lenient.probe_timeout && !lenient.probe_timeout->empty()) {
    // An unreadable lenient duration keeps the timeout from the settings; the same text in the
    // strict layer fails the whole merge.
    if (auto parsed = parse_duration_text(*lenient.probe_timeout)) merged.probe_timeout = *parsed;
  }
  auto lenient_flag = [](bool& target, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    if (auto parsed = parse_flag_text(*value)) target = *parsed;
  };
  lenient_flag(merged.reserved_flag, lenient.reserved_flag);
  lenient_flag(merged.unsupported_backend, lenient.unsupported_backend);

  // Strict texts are taken even when empty. An empty upstream_url therefore replaces a good one
  // and fails the check below, while an empty min_tls_version selects the default.
  if (strict.listen_addr) merged.listen_addr = *strict.listen_addr;
  if (strict.upstream_url) merged.upstream_url = *strict.upstream_url;
  if (strict.min_tls_version) merged.min_tls_version = *strict.min_tls_version;
  if (strict.reserved_text) merged.reserved_text = *strict.reserved_text;
  if (strict.probe_timeout) {
    auto parsed = parse_duration_text(*strict.probe_timeout);
    if (!parsed) return std::unexpected(config_invalid());
    merged.probe_timeout = *parsed;
  }
  if (strict.reserved_flag) merged.reserved_flag = *strict.reserved_flag;
  if (strict.unsupported_backend) merged.unsupported_backend = *strict.unsupported_backend;

  // Only the verdict is used. The result carries the URL as text, so code that needs its parts has
  // to parse it again.
  if (auto url = parse_upstream_url(merged.upstream_url); !url) return std::unexpected(url.error());

  bool tls13_only = false;
  // The match is exact, so "TLS1.3" or "1.3" is refused. An empty text means TLS 1.2 and stays
  // empty in the result; tls13_only carries the decision.
  if (merged.min_tls_version.empty() || merged.min_tls_version == "tls1.2") {
    tls13_only = false;
  } else if (merged.min_tls_version == "tls1.3") {
    tls13_only = true;
  } else {
    return std::unexpected(config_invalid());
  }

  return EffectiveSettings{
      .listen_addr = std::move(merged.listen_addr),
      .upstream_url = std::move(merged.upstream_url),
      .min_tls_version = std::move(merged.min_tls_version),
      .reserved_text = std::move(merged.reserved_text),
      .probe_timeout = merged.probe_timeout,
      .reserved_flag = merged.reserved_flag,
      .unsupported_backend = merged.unsupported_backend,
      .tls13_only = tls13_only,
  };
}

}  // namespace lorq::router
