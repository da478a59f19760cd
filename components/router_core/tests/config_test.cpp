/*
 * Checks how configuration text becomes typed values and how override layers are laid over base
 * settings. Durations and merges run as tables in which an empty optional stands for a refusal,
 * while flags, upstream URLs and deadlines have plain tests. The merge tests build on the same
 * text rules and show what each layer does with a bad value: the lenient layer skips an unreadable
 * duration or flag, the strict one fails the whole merge. The relay URL and the TLS version are
 * judged after layering, so a bad one fails the merge from either layer.
 */
#include <lorq/router/config.hpp>

#include <gtest/gtest.h>

#include <cctype>

namespace lorq::router {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An empty `expected` means the text must be refused. That is not the same as `Duration::zero()`,
// which is the accepted result for "0" and "0s".
struct DurationCase {
  std::string text;
  std::optional<Duration> expected;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class DurationTextTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTextTest, ParsesOrRefuses) {
  const auto& c = GetParam();
  const auto parsed = parse_duration_text(c.text);
  // This has to be an ASSERT: it stops the test when only one side has a value, so `parsed` is
  // known to be set wherever `expected` is.
  ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << "text: " << c.text;
  if (c.expected) {
    EXPECT_EQ(parsed->count(), c.expected->count()) << "text: " << c.text;
  }
}

// "2h45m30.25s" adds up as 7200 + 2700 + 30.25 = 9930.25 s. 5000000h is 1.8e19 ns, which fits
// below 2^64 but not in a signed 64-bit count. 5124096h is 18446745600 s, just past the limit, and
// 5000000h twice shows that the sum is checked as well as each term. Zero is the one number
// allowed without a unit, and only as "0". The literal with the no-break space is split in two
// because a hex escape would otherwise swallow the digits of "10s".
INSTANTIATE_TEST_SUITE_P(
    Table, DurationTextTest,
    ::testing::Values(DurationCase{"1h30m", Duration(seconds(5400))},
                      DurationCase{"1.5s", Duration(milliseconds(1500))}, DurationCase{"+2s", Duration(seconds(2))},
                      DurationCase{".5s", Duration(milliseconds(500))}, DurationCase{"0", Duration::zero()},
                      DurationCase{"0s", Duration::zero()}, DurationCase{"300ms", Duration(milliseconds(300))},
                      DurationCase{"1\xC2\xB5s", Duration(microseconds(1))},  // micro sign
                      DurationCase{"1\xCE\xBCs", Duration(microseconds(1))},  // Greek mu
                      DurationCase{"1us", Duration(microseconds(1))}, DurationCase{"7ns", Duration(nanoseconds(7))},
                      DurationCase{"1ms", Duration(milliseconds(1))}, DurationCase{"1m", Duration(minutes(1))},
                      DurationCase{"2h45m30.25s", Duration(hours(2) + minutes(45) + milliseconds(30250))},
                      // Unicode white space around the text is ignored (tab, no-break space, ideographic space).
                      DurationCase{"\t\xC2\xA0"
                                   "10s\xE3\x80\x80",
                                   Duration(seconds(10))},
                      DurationCase{"5.s", Duration(seconds(5))},
                      // Totals near 2^64 ns (18446744073.7 s).
                      DurationCase{"5000000h", Duration(18000000000000000000ULL)},
                      DurationCase{"5124096h", std::nullopt}, DurationCase{"5000000h5000000h", std::nullopt},
                      DurationCase{"-1s", std::nullopt}, DurationCase{"5", std::nullopt},
                      DurationCase{"s", std::nullopt}, DurationCase{"1d", std::nullopt}, DurationCase{"", std::nullopt},
                      DurationCase{"   ", std::nullopt}, DurationCase{"+", std::nullopt},
                      DurationCase{".s", std::nullopt}, DurationCase{"00", std::nullopt},
                      DurationCase{"1h 30m", std::nullopt}, DurationCase{"1s-", std::nullopt},
                      DurationCase{"1S", std::nullopt}));

// Matching is exact: spaces are not trimmed, and each word is known only in lower case, upper case
// and with a leading capital, so "tRUE" is refused.
TEST(FlagText, AcceptsOnlyTheFixedSpellings) {
  for (const auto* text : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parse_flag_text(text), true) << text;
  // An empty optional does not compare equal to `false`, so a spelling that was refused instead of
  // read as false would fail here.
  for (const auto* text : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parse_flag_text(text), false) << text;
  for (const auto* text : {"yes", "on", " true", "true ", "tRUE", "", "2"}) {
    EXPECT_EQ(parse_flag_text(text), std::nullopt) << text;
  }
}

TEST(UpstreamUrl, AcceptsHttpsWithAHostOnly) {
  const auto parsed = parse_upstream_url("https://relay.example.com:8443/base?a=1");
  ASSERT_TRUE(parsed.has_value());
  // The parts come back without their separators, except that the path keeps its leading slash:
  // the query is "a=1" without the question mark.
  EXPECT_EQ(
      *parsed,
      (UpstreamUrl{.scheme = "https", .host = "relay.example.com", .port = 8443, .path = "/base", .query = "a=1"}));
  // The scheme is matched in any case. An IPv6 host keeps its brackets, and a missing port or path
  // stays missing instead of turning into 443 or "/".
  const auto ipv6 = parse_upstream_url("HTTPS://[::1]");
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->host, "[::1]");
  EXPECT_EQ(ipv6->port, std::nullopt);
  EXPECT_EQ(ipv6->path, "");

  // Every refusal must give this one error, whatever was wrong with the text. The list covers
  // another scheme, no scheme, no host, a space in the host, a port that is not a number and one
  // above 65535.
  const auto invalid = std::unexpected(RouterCoreError::failed(RouterFailureCode::kConfigInvalid));
  for (const auto* text :
       {"", "http://relay.example.com", "ftp://relay.example.com", "relay.example.com", "https://", "https:///path",
        "https:relay", "https://relay:70000", "https://re lay", "https://relay:port"}) {
    EXPECT_EQ(parse_upstream_url(text), invalid) << text;
  }
}

struct MergeCase {
  std::string name;
  LenientOverrides lenient;
  StrictOverrides strict;
  // Expected changes from the base settings, or nothing for a config_invalid failure.
  std::optional<EffectiveSettings> expected;
};

// Fields not set here keep the defaults of `RouterSettings`. `effective()` copies its expectations
// from the same place, so a changed default does not need a change in each table row.
RouterSettings base_settings() {
  RouterSettings settings;
  settings.listen_addr = "127.0.0.1:19099";
  settings.upstream_url = "https://relay.example.com";
  return settings;
}

// Builds the expected result as the base plus the one change a case is about. The parameter is a
// plain function pointer, so the lambdas in the table cannot capture anything.
EffectiveSettings effective(void (*adjust)(EffectiveSettings&) = nullptr) {
  const auto base = base_settings();
  EffectiveSettings out{.listen_addr = base.listen_addr,
                        .upstream_url = base.upstream_url,
                        .min_tls_version = base.min_tls_version,
                        .reserved_text = base.reserved_text,
                        .probe_timeout = base.probe_timeout,
                        .reserved_flag = base.reserved_flag,
                        .unsupported_backend = base.unsupported_backend,
                        .tls13_only = false};
  if (adjust != nullptr) adjust(out);
  return out;
}

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, AppliesLayersInOrder) {
  const auto& c = GetParam();
  const auto merged = merge_router_config(base_settings(), c.lenient, c.strict);
  if (!c.expected) {
    EXPECT_EQ(merged, std::unexpected(RouterCoreError::failed(RouterFailureCode::kConfigInvalid)));
    // A failed merge has no value, so the test must leave before the dereference below.
    return;
  }
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, *c.expected);
}

// An empty string means different things in the two layers: a lenient empty listen address counts
// as not given, while a strict one replaces the base. Lenient values are forgiven only when they
// cannot be read as a duration or flag; "tls1.1" or an http relay from that layer still fails the
// merge.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeTest,
    ::testing::Values(
        MergeCase{"no overrides", {}, {}, effective()},
        MergeCase{"lenient empty listen keeps the base", {.listen_addr = ""}, {}, effective()},
        MergeCase{"lenient listen replaces", {.listen_addr = "127.0.0.2:1"}, {}, effective([](EffectiveSettings& e) {
                    e.listen_addr = "127.0.0.2:1";
                  })},
        MergeCase{"strict empty listen replaces", {}, {.listen_addr = ""}, effective([](EffectiveSettings& e) {
                    e.listen_addr = "";
                  })},
        MergeCase{"strict wins over lenient",
                  {.listen_addr = "127.0.0.2:1"},
                  {.listen_addr = "127.0.0.3:1"},
                  effective([](EffectiveSettings& e) { e.listen_addr = "127.0.0.3:1"; })},
        MergeCase{"lenient bad duration ignored", {.probe_timeout = "soon"}, {}, effective()},
        MergeCase{"lenient duration applies", {.probe_timeout = "250ms"}, {}, effective([](EffectiveSettings& e) {
                    e.probe_timeout = std::chrono::milliseconds(250);
                  })},
        MergeCase{"strict bad duration fails", {}, {.probe_timeout = "soon"}, std::nullopt},
        MergeCase{"strict empty duration fails", {}, {.probe_timeout = ""}, std::nullopt},
        MergeCase{"lenient flag with a space ignored", {.unsupported_backend = " true"}, {}, effective()},
        MergeCase{"lenient flag applies",
                  {.reserved_flag = "T", .unsupported_backend = "1"},
                  {},
                  effective([](EffectiveSettings& e) {
                    e.reserved_flag = true;
                    e.unsupported_backend = true;
                  })},
        MergeCase{"strict flag wins", {.unsupported_backend = "true"}, {.unsupported_backend = false}, effective()},
        MergeCase{"reserved text carried", {.reserved_text = "a"}, {}, effective([](EffectiveSettings& e) {
                    e.reserved_text = "a";
                  })},
        MergeCase{"tls1.3 only", {.min_tls_version = "tls1.3"}, {}, effective([](EffectiveSettings& e) {
                    e.min_tls_version = "tls1.3";
                    // `tls13_only` is derived from the version text and cannot be overridden
                    // itself. An empty version is allowed and leaves it false.
                    e.tls13_only = true;
                  })},
        MergeCase{"empty tls version allowed", {}, {.min_tls_version = ""}, effective([](EffectiveSettings& e) {
                    e.min_tls_version = "";
                  })},
        MergeCase{"tls1.1 refused", {.min_tls_version = "tls1.1"}, {}, std::nullopt},
        MergeCase{"upper-case TLS1.2 refused", {}, {.min_tls_version = "TLS1.2"}, std::nullopt},
        MergeCase{"http relay refused", {.upstream_url = "http://relay.example.com"}, {}, std::nullopt},
        MergeCase{"https relay without host refused", {}, {.upstream_url = "https://"}, std::nullopt},
        MergeCase{"strict empty relay refused", {}, {.upstream_url = ""}, std::nullopt}),
    [](const auto& info) {
      // GoogleTest takes no spaces or punctuation in a parameter name and needs each name to be
      // unique, so "tls1.3 only" becomes "tls1_3_only". Two case names that differ only in
      // punctuation would collide.
      std::string name = info.param.name;
      for (auto& ch : name) {
        // The cast matters because `std::isalnum` is undefined for a negative `char`.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// `now` is passed in, so the sum can be compared exactly. Adding the largest duration would run
// past the clock's range, and the result is then no deadline instead of a wrapped time in the
// past.
TEST(Deadline, OverflowMeansNoDeadline) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(Duration(std::chrono::seconds(1)), now), now + std::chrono::seconds(1));
  EXPECT_EQ(deadline_after(Duration::max(), now), std::nullopt);
}

}  // namespace
}  // namespace lorq::router
