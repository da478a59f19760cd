/*
 * Table test of `to_valid_utf8`, which keeps well-formed UTF-8 and puts U+FFFD in place of
 * ill-formed bytes. Each row gives input bytes and the exact text expected, and runs as a test of
 * its own.
 */
#include <lorq/contract/unicode_text.hpp>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `name` becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits or underscores.
struct LossyCase {
  const char* name;
  std::string bytes;
  std::string text;
};

class ToValidUtf8 : public ::testing::TestWithParam<LossyCase> {};

TEST_P(ToValidUtf8, ReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(to_valid_utf8(GetParam().bytes), GetParam().text) << GetParam().name;
}

const std::string kR(kReplacement);

// A sequence cut short costs one replacement for its whole valid start: F0 9F 98 gives one. In E0
// 80 80 the second byte cannot follow E0, so each byte is replaced alone, giving three. In E2 28
// A1 the 28 survives as "(" between two replacements. The literal before "A" is split because a
// hex escape would otherwise take in the A as another digit.
INSTANTIATE_TEST_SUITE_P(Table, ToValidUtf8,
                         ::testing::Values(LossyCase{"Empty", "", ""},
                                           LossyCase{"WellFormedUnchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                     "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                           LossyCase{"StrayContinuations", "\x80\xBF", kR + kR},
                                           LossyCase{"InvalidLeads", "\xC0\xC1\xF5\xFF", kR + kR + kR + kR},
                                           LossyCase{"CutShortBeforeAscii",
                                                     "\xE2\x82"
                                                     "A",
                                                     kR + "A"},
                                           LossyCase{"CutShortAtTheEnd", "ab\xF0\x9F\x98", "ab" + kR},
                                           LossyCase{"OverlongThreeBytes", "\xE0\x80\x80", kR + kR + kR},
                                           LossyCase{"EncodedSurrogate", "\xED\xA0\x80", kR + kR + kR},
                                           LossyCase{"AboveTheLastScalar", "\xF4\x90\x80\x80", kR + kR + kR + kR},
                                           LossyCase{"LastScalarKept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                                           LossyCase{"BrokenThenGood", "\xE2\x28\xA1", kR + "(" + kR}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorq::contract
