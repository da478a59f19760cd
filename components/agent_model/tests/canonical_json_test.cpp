/*
 * Feeds JSON text through the strict decoder and then the canonical writer, and compares the bytes
 * that come out. One helper folds a refusal from either step into the same string as a result, so
 * a table row can expect canonical text or a finding. One test builds its value in code instead,
 * because text such as inf is not JSON and could not reach the writer by way of the decoder. The
 * rest cover member order, string escapes, number forms and the rule that canonical text
 * canonicalises to itself.
 */
#include <string>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/strict_json.hpp>

#include <gtest/gtest.h>

namespace {

using lorq::agent::canonical_json_bytes;
using lorq::agent::decode_json_value;
using lorq::agent::StrictJsonValue;

// The finding string is path and rule with a space between, so an empty path leaves two spaces, as
// in "finding  number".
std::string canonical_of(std::string_view text) {
  auto value = decode_json_value(text);
  if (!value) return "finding " + value.error().path + " " + value.error().rule;
  auto bytes = canonical_json_bytes(*value);
  if (!bytes) return "finding " + bytes.error().path + " " + bytes.error().rule;
  return *bytes;
}

struct NumberCase {
  std::string text;
  std::string canonical;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class CanonicalNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(CanonicalNumber, WritesTheShortestRoundTripForm) {
  EXPECT_EQ(canonical_of(GetParam().text), GetParam().canonical) << GetParam().text;
}

// Exponent form starts at 1e21 and below 1e-6: 1e20 is written out in full and 0.000001 stays
// plain, while 0.0000001 becomes 1e-7. Digits a double cannot hold are lost, so 9007199254740993
// comes back as 9007199254740992. Underflow gives 0, overflow is a finding.
INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalNumber,
    ::testing::Values(
        NumberCase{"1.0", "1"}, NumberCase{"10e-1", "1"}, NumberCase{"1e0", "1"}, NumberCase{"1.00", "1"},
        NumberCase{"1E21", "1e+21"}, NumberCase{"0.0000001", "1e-7"}, NumberCase{"0.000001", "0.000001"},
        NumberCase{"1e20", "100000000000000000000"}, NumberCase{"-0.0", "0"}, NumberCase{"-0", "0"},
        NumberCase{"1e-400", "0"}, NumberCase{"100", "100"}, NumberCase{"0.1", "0.1"}, NumberCase{"-2.5", "-2.5"},
        NumberCase{"1.5e-7", "1.5e-7"}, NumberCase{"123456789012345678901234567890", "1.2345678901234568e+29"},
        NumberCase{"12345678901234567890", "12345678901234567000"}, NumberCase{"9007199254740993", "9007199254740992"},
        NumberCase{"-1e-7", "-1e-7"}, NumberCase{"4.5e15", "4500000000000000"}, NumberCase{"5e-324", "5e-324"},
        NumberCase{"1.7976931348623157e308", "1.7976931348623157e+308"}, NumberCase{"1e400", "finding  number"}));

TEST(CanonicalJson, SortsMembersByUtf16Units) {
  EXPECT_EQ(canonical_of(R"({"b":1,"a":2,"aa":3})"), R"({"a":2,"aa":3,"b":1})");
  // U+1F600 (units D83D DE00) sorts before U+FF01 although its UTF-8 bytes are greater.
  EXPECT_EQ(canonical_of("{\"\xEF\xBC\x81\":1,\"\xF0\x9F\x98\x80\":2}"), "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}");
  EXPECT_TRUE(lorq::agent::utf16_key_less("a", "ab"));
  EXPECT_FALSE(lorq::agent::utf16_key_less("ab", "a"));
  EXPECT_TRUE(lorq::agent::utf16_key_less("\xC3\xA9", "\xE2\x82\xAC"));            // U+00E9 before U+20AC
  EXPECT_TRUE(lorq::agent::utf16_key_less("x\xF0\x9F\x98\x80", "x\xEE\x80\x80"));  // U+1F600 before U+E000
}

TEST(CanonicalJson, EscapesOnlyWhatTheSchemeEscapes) {
  // Control characters below U+0020 stay escaped, in short form where one exists, while the slash,
  // U+007F and U+2028 come out as raw bytes.
  EXPECT_EQ(canonical_of(R"(["\u001f","\/","\u007f","\u2028","\b\t\n\f\r\"\\","\u0000"])"),
            "[\"\\u001f\",\"/\",\"\x7F\",\"\xE2\x80\xA8\",\"\\b\\t\\n\\f\\r\\\"\\\\\",\"\\u0000\"]");
  EXPECT_EQ(canonical_of(" { } "), "{}");
  EXPECT_EQ(canonical_of("[ ]"), "[]");
  EXPECT_EQ(canonical_of(R"({"a" : [ true , false , null ] })"), R"({"a":[true,false,null]})");
}

TEST(CanonicalJson, RefusesNumbersBuiltInCodeThatAreNotFinite) {
  // StrictJsonValue::number takes these texts as they are, so the writer has to refuse them. The
  // number sits at /deep/0/0, yet the finding carries an empty path.
  for (std::string literal : {"inf", "nan", "abc", "", "1e999", "0x10"}) {
    StrictJsonValue value = StrictJsonValue::object();
    StrictJsonValue inner = StrictJsonValue::array();
    inner.items.push_back(StrictJsonValue::number(literal));
    value.set("deep", StrictJsonValue::array({inner}));
    auto bytes = canonical_json_bytes(value);
    ASSERT_FALSE(bytes.has_value()) << literal;
    EXPECT_EQ(bytes.error().path, "");
    EXPECT_EQ(bytes.error().rule, "number");
  }
}

TEST(CanonicalJson, CanonicalTextIsAFixedPoint) {
  // Rounding happens once: 123456789012345678 becomes 123456789012345680, which reads back as the
  // same double.
  const std::string text =
      R"({"z":[1.50,{"y":"\u00e9","x":-0.0}],"a":{"k":1E-7,"j":"\ud83d\ude00","\u0001":null},"m":123456789012345678})";
  const std::string once = canonical_of(text);
  EXPECT_EQ(canonical_of(once), once);
  EXPECT_EQ(once,
            "{\"a\":{\"\\u0001\":null,\"j\":\"\xF0\x9F\x98\x80\",\"k\":1e-7},\"m\":123456789012345680,"
            "\"z\":[1.5,{\"x\":0,\"y\":\"\xC3\xA9\"}]}");
}

}  // namespace
