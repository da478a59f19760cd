/*
 * Pins down the JSON writers, the strict reader and the node reader by exact output, error kind
 * and byte position. Calls that pass only the text run with the default read options, so these
 * tests fix the defaults as well: changing the depth limit or the duplicate rule breaks them.
 */
#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

TEST(JsonWriters, CompactPrettyAndSorted) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({true, nullptr, "x\n"});
  value["c"] = Json::object();
  // "b" was added first, so the compact form keeps insertion order and only the sorted form starts
  // with "a".
  EXPECT_EQ(to_compact(value), R"({"b":1,"a":[true,null,"x\n"],"c":{}})");
  EXPECT_EQ(to_sorted(value), R"({"a":[true,null,"x\n"],"b":1,"c":{}})");
  EXPECT_EQ(to_pretty(Json::object({{"k", Json::array({1})}})), "{\n  \"k\": [\n    1\n  ]\n}");
  EXPECT_EQ(quote_json_string("a\"\\\x01"), R"("a\"\\\u0001")");
}

TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF cannot occur in UTF-8; the expected text has the three bytes of U+FFFD in its
  // place.
  Json value = std::string("a\xff");
  EXPECT_EQ(to_compact(value), "\"a\xEF\xBF\xBD\"");
}

struct Refusal {
  const char* text;
  JsonReadErrorKind kind;
};

class StrictReaderRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(StrictReaderRefuses, WithKind) {
  auto result = read_json(GetParam().text);
  ASSERT_FALSE(result.has_value()) << GetParam().text;
  EXPECT_EQ(result.error().kind, GetParam().kind) << GetParam().text << ": " << result.error().describe();
}

// The second duplicate row shows that nested objects are checked too. The last two rows put a raw
// control byte and a cut-off two-byte sequence inside a string.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictReaderRefuses,
    ::testing::Values(Refusal{"\xEF\xBB\xBF{}", JsonReadErrorKind::kByteOrderMark},
                      Refusal{R"({"a":1,"a":2})", JsonReadErrorKind::kDuplicateKey},
                      Refusal{R"({"a":{"b":1,"b":1}})", JsonReadErrorKind::kDuplicateKey},
                      Refusal{"{} {}", JsonReadErrorKind::kTrailingData},
                      Refusal{"1 x", JsonReadErrorKind::kTrailingData},
                      Refusal{"", JsonReadErrorKind::kSyntax},
                      Refusal{"{\"a\":1,}", JsonReadErrorKind::kSyntax},
                      Refusal{"// c\n{}", JsonReadErrorKind::kSyntax},
                      Refusal{"\"\x01\"", JsonReadErrorKind::kSyntax},
                      Refusal{"\"\xC3\"", JsonReadErrorKind::kSyntax}));

TEST(StrictReader, DepthLimitCountsTheOutermostValue) {
  // 127 open arrays are the deepest nesting the default limit accepts; one more below must fail.
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(read_json(ok).has_value());
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto result = read_json(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, JsonReadErrorKind::kTooDeep);
}

TEST(StrictReader, AllowsOnlyJsonWhiteSpaceAround) {
  EXPECT_TRUE(read_json(" \t\r\n{\"a\":[1,2]} \n").has_value());
  // A form feed is white space in C but not in JSON.
  EXPECT_FALSE(read_json("{}\f").has_value());
}

TEST(StrictReader, U64AndI64ExtremesRoundTrip) {
  // The maximum fits only an unsigned 64-bit integer and the minimum only a signed one, so both
  // kinds must survive the trip.
  auto value = read_json(R"({"max":18446744073709551615,"min":-9223372036854775808})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["max"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(to_compact(*value), R"({"max":18446744073709551615,"min":-9223372036854775808})");
}

TEST(JsonNodeReader, KeepsNumberTextsAndPositions) {
  // The third number is one above the unsigned 64-bit maximum, so it is read as a float while its
  // text keeps all the digits.
  std::string text = "{\"a\": [1.50, -0, 18446744073709551616, 7]}";
  auto node = read_json_node(text);
  ASSERT_TRUE(node.has_value());
  const auto& items = node->members.at(0).second.items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text, "1.50");
  EXPECT_EQ(items[1].type, JsonNode::Type::kFloat);
  EXPECT_EQ(items[1].text, "-0");
  EXPECT_EQ(items[2].type, JsonNode::Type::kFloat);
  EXPECT_EQ(items[2].text, "18446744073709551616");
  EXPECT_EQ(items[3].text, "7");
  EXPECT_EQ(text.substr(items[3].begin, items[3].end - items[3].begin), "7");
  // The name ends after the four bytes {"a" and before the colon.
  EXPECT_EQ(node->key_ends.at(0), 4u);
  EXPECT_EQ(node->end, text.size());
}

// The node tree keeps both members; the last value wins only on conversion to Json.
TEST(JsonNodeReader, RepeatedNamesKeptWhenAllowed) {
  JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto node = read_json_node(R"({"a":1,"a":2})", options);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->members.size(), 2u);
  EXPECT_EQ(json_from_node(*node)["a"], 2);
}

TEST(JsonNodeReader, FromValueSortsMembers) {
  Json value = Json::object({{"b", 1}, {"a", 2}});
  // The second argument is left out, so this also fixes sorting as the default.
  auto node = node_from_json(value);
  EXPECT_EQ(node.members.at(0).first, "a");
}

}  // namespace
}  // namespace lorq::contract
