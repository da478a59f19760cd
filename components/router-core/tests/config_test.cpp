/*
 * Pins down which texts the configuration parsers accept and what value each gives. Durations run
 * through a table of text and expected result, flags through lists of spellings; in both, an empty
 * optional means the text is refused.
 */
#include <lorq/router/config.hpp>

#include <gtest/gtest.h>

namespace lorq::router {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct DurationCase {
  std::string text;
  std::optional<Duration> expected;
};

class DurationTextTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTextTest, ParsesOrRefuses) {
  const auto& c = GetParam();
  const auto parsed = parse_duration_text(c.text);
  // Fatal on a mismatch, because the next check dereferences the parsed value and may do so only
  // when there is one.
  ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << "text: " << c.text;
  if (c.expected) {
    EXPECT_EQ(parsed->count(), c.expected->count()) << "text: " << c.text;
  }
}

// Units add up, so 1h30m is 3600 + 1800 = 5400 s. A bare number is refused, except for the single
// digit 0. The upper bound is 2^64 ns = 18446744073.709551616 s: 18446744073 s still fits,
// although it is beyond a signed 64-bit count, and 18446744074 s does not.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationTextTest,
    ::testing::Values(
        DurationCase{"1h30m", Duration(seconds(5400))},
        DurationCase{"1.5s", Duration(milliseconds(1500))},
        DurationCase{"+2s", Duration(seconds(2))},
        DurationCase{".5s", Duration(milliseconds(500))},
        DurationCase{"0", Duration::zero()},
        DurationCase{"0s", Duration::zero()},
        DurationCase{"300ms", Duration(milliseconds(300))},
        DurationCase{"1\xC2\xB5s", Duration(microseconds(1))},  // micro sign
        DurationCase{"1\xCE\xBCs", Duration(microseconds(1))},  // Greek mu
        DurationCase{"1us", Duration(microseconds(1))},
        DurationCase{"7ns", Duration(nanoseconds(7))},
        DurationCase{"1ms", Duration(milliseconds(1))},
        DurationCase{"1m", Duration(minutes(1))},
        DurationCase{"2h45m30.25s", Duration(hours(2) + minutes(45) + milliseconds(30250))},
        // Unicode white space around the text is ignored (tab, no-break space, ideographic space).
        DurationCase{"\t\xC2\xA0" "10s\xE3\x80\x80", Duration(seconds(10))},
        DurationCase{"5.s", Duration(seconds(5))},
        // Just below and at 2^64 ns.
        DurationCase{"18446744073s", Duration(18446744073000000000ULL)},
        DurationCase{"18446744074s", std::nullopt},
        DurationCase{"-1s", std::nullopt},
        DurationCase{"5", std::nullopt},
        DurationCase{"s", std::nullopt},
        DurationCase{"1d", std::nullopt},
        DurationCase{"", std::nullopt},
        DurationCase{"   ", std::nullopt},
        DurationCase{"+", std::nullopt},
        DurationCase{".s", std::nullopt},
        DurationCase{"00", std::nullopt},
        DurationCase{"1h 30m", std::nullopt},
        DurationCase{"1s-", std::nullopt},
        DurationCase{"1S", std::nullopt}));

// A refused text must give nullopt rather than false, so a typing error can be told from a flag
// that is switched off. Unlike durations, flags get no trimming: " true" is refused, and so is the
// mixed case "tRUE".
TEST(FlagText, AcceptsOnlyTheFixedSpellings) {
  for (const auto* text : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parse_flag_text(text), true) << text;
  for (const auto* text : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parse_flag_text(text), false) << text;
  for (const auto* text : {"yes", "on", " true", "true ", "tRUE", "", "2"}) {
    EXPECT_EQ(parse_flag_text(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace lorq::router
