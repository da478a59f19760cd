/*
 * Checks the JSON writers and the strict reader, which can produce either a plain value or a tree
 * of nodes that remembers number texts and byte positions. Refusals are table-driven: one table
 * checks the kind of error, the other also the exact place where it is reported. The remaining
 * tests pin the limits and choices a caller relies on, such as depth, integer ranges, repeated
 * names and the byte order mark, and show that both reading routes lead to the same value.
 */
#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

TEST(JsonWriters, CompactPrettyAndSorted) {
  Json value = Json::object();
  // Added before "a" on purpose, so that insertion order and sorted order differ.
  value["b"] = 1;
  value["a"] = Json::array({true, nullptr, "x\n"});
  value["c"] = Json::object();
  // Members come out in the order they were added, and the line feed inside the string is written
  // as an escape.
  EXPECT_EQ(to_compact(value), R"({"b":1,"a":[true,null,"x\n"],"c":{}})");
  EXPECT_EQ(to_sorted(value), R"({"a":[true,null,"x\n"],"b":1,"c":{}})");
  EXPECT_EQ(to_pretty(Json::object({{"k", Json::array({1})}})), "{\n  \"k\": [\n    1\n  ]\n}");
  // Quote and backslash have short escapes; the control byte 1 has none and takes the four-digit
  // form.
  EXPECT_EQ(quote_json_string("a\"\\\x01"), R"("a\"\\\u0001")");
}

TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
  // The byte FF occurs nowhere in valid UTF-8. It comes out as U+FFFD, whose three bytes are EF BF
  // BD.
  Json value = std::string("a\xff");
  EXPECT_EQ(to_compact(value), "\"a\xEF\xBF\xBD\"");
}

struct Refusal {
  // Read up to its closing zero, so a row cannot contain a zero byte.
  const char* text;
  JsonReadErrorKind kind;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

// Holds no state; it ties the test body to the table of inputs.
class StrictReaderRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(StrictReaderRefuses, WithKind) {
  auto result = read_json(GetParam().text);
  // Must stop the test here, since error() may be read only from a result without a value.
  ASSERT_FALSE(result.has_value()) << GetParam().text;
  EXPECT_EQ(result.error().kind, GetParam().kind) << GetParam().text << ": " << result.error().describe();
}

// Repeated names are refused at every level, so the nested object has its own row. The last two
// rows put a raw control byte and a lead byte without its continuation inside a string.
INSTANTIATE_TEST_SUITE_P(Table, StrictReaderRefuses,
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
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(read_json(ok).has_value());
  // One level more than above: 127 nested arrays pass under the default options, 128 do not.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto result = read_json(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, JsonReadErrorKind::kTooDeep);
}

TEST(StrictReader, AllowsOnlyJsonWhiteSpaceAround) {
  EXPECT_TRUE(read_json(" \t\r\n{\"a\":[1,2]} \n").has_value());
  // JSON allows space, tab, line feed and carriage return between tokens; a form feed is not among
  // them.
  EXPECT_FALSE(read_json("{}\f").has_value());
}

TEST(StrictReader, U64AndI64ExtremesRoundTrip) {
  // The ends of the unsigned and signed 64-bit ranges. Read through a double, the maximum would be
  // rounded up to 18446744073709551616.
  auto value = read_json(R"({"max":18446744073709551615,"min":-9223372036854775808})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["max"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(to_compact(*value), R"({"max":18446744073709551615,"min":-9223372036854775808})");
}

TEST(JsonNodeReader, KeepsNumberTextsAndPositions) {
  std::string text = "{\"a\": [1.50, -0, 18446744073709551616, 7]}";
  auto node = read_json_node(text);
  ASSERT_TRUE(node.has_value());
  const auto& items = node->members.at(0).second.items;
  ASSERT_EQ(items.size(), 4u);
  // The text stays as written; from the number alone the trailing zero could not be restored.
  EXPECT_EQ(items[0].text, "1.50");
  // "-0" is the integer zero, as other JSON readers take it.
  EXPECT_EQ(items[1].type, JsonNode::Type::kUnsigned);
  EXPECT_EQ(items[1].unsigned_integer, 0u);
  EXPECT_EQ(items[1].text, "-0");
  // This is 2^64, one more than the unsigned range holds, so it becomes a float while its text
  // keeps all digits.
  EXPECT_EQ(items[2].type, JsonNode::Type::kFloat);
  EXPECT_EQ(items[2].text, "18446744073709551616");
  EXPECT_EQ(items[3].text, "7");
  // begin is the first byte and end the one after the last, so their difference is the length.
  EXPECT_EQ(text.substr(items[3].begin, items[3].end - items[3].begin), "7");
  // The name "a" with its quotes takes bytes 1 to 3, and its end is the position behind the
  // closing quote.
  EXPECT_EQ(node->key_ends.at(0), 4u);
  EXPECT_EQ(node->end, text.size());
}

TEST(JsonReader, LargeObjectsWithRepeatedNamesReadInLinearTime) {
  // Built through the object's own member search this took seconds; names are indexed.
  constexpr int kMembers = 20'000;
  // Left open after the loop's last comma, so that two repeated names can follow as the final
  // members.
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k0":"last","k7":-0})";
  JsonReadOptions options;
  // Needed because the text repeats k0 and k7, which the default options refuse.
  options.refuse_duplicate_keys = false;
  auto value = read_json(text, options);
  ASSERT_TRUE(value.has_value());
  // The two repeats replace values and add no members.
  ASSERT_EQ(value->size(), static_cast<std::size_t>(kMembers));
  // A repeated name keeps its first place and takes its last value.
  EXPECT_EQ(value->begin().key(), "k0");
  EXPECT_EQ(value->at("k0"), "last");
  EXPECT_EQ(value->at("k7"), 0);
  EXPECT_EQ(value->at("k19999"), 19999);
  auto node = read_json_node(text, options);
  ASSERT_TRUE(node.has_value());
  // Reading straight into a value and going through the node tree must treat repeated names alike.
  EXPECT_EQ(json_from_node(*node), *value);
  // Sorting only moves members, so an equal length is a cheap sign that none was lost.
  EXPECT_EQ(to_sorted(*value).size(), to_compact(*value).size());
}

TEST(JsonReader, NegativeZeroIsTheIntegerZero) {
  auto value = read_json(R"({"pid":-0,"list":[-0,-0.0,0]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->at("pid").is_number_integer());
  EXPECT_EQ(value->at("pid"), 0);
  // Only the form without a fraction becomes the integer zero; -0.0 stays a float and keeps its
  // sign.
  EXPECT_EQ(to_compact(*value), R"({"pid":0,"list":[0,-0.0,0]})");
}

TEST(JsonNodeReader, RepeatedNamesKeptWhenAllowed) {
  JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto node = read_json_node(R"({"a":1,"a":2})", options);
  ASSERT_TRUE(node.has_value());
  // The tree keeps both members; they are merged only when it is turned into a value, where the
  // last one wins.
  EXPECT_EQ(node->members.size(), 2u);
  EXPECT_EQ(json_from_node(*node)["a"], 2);
}

TEST(JsonNodeReader, FromValueSortsMembers) {
  // Json itself keeps the order given here, so finding "a" first shows that the conversion sorts.
  Json value = Json::object({{"b", 1}, {"a", 2}});
  auto node = node_from_json(value);
  EXPECT_EQ(node.members.at(0).first, "a");
}

// Where a refusal is reported: a fault inside a token at the byte that breaks it (the end
// of the text when it ends early), an unexpected token at its last byte.
struct Position {
  // Also becomes the test's name through the lambda at the end of the table, so it must be unique
  // and made of letters and digits.
  const char* name;
  std::string text;
  JsonReadErrorKind kind;
  // Counted in bytes from 0 over the whole text.
  std::size_t offset;
  // Counted from 1; a line feed starts the next one.
  std::size_t line;
  // Counted in bytes from 1 within the line. At the end of the text it stays on the last byte:
  // "[1," gives offset 3 and column 3, while "[1,]" gives offset 3 and column 4.
  std::size_t column;
};

class StrictReaderReports : public ::testing::TestWithParam<Position> {};

TEST_P(StrictReaderReports, AtTheFaultyByte) {
  const auto& c = GetParam();
  auto result = read_json_node(c.text);
  ASSERT_FALSE(result.has_value()) << c.name;
  EXPECT_EQ(result.error().kind, c.kind) << c.name;
  EXPECT_EQ(result.error().offset, c.offset) << c.name << ": " << result.error().describe();
  EXPECT_EQ(result.error().line, c.line) << c.name;
  EXPECT_EQ(result.error().column, c.column) << c.name;
  // The wording is left free; there just has to be one.
  EXPECT_FALSE(result.error().message.empty()) << c.name;
}

// Two rows traced: in {"a" 12} the unexpected number covers bytes 5 and 6, so offset 6 is
// reported. In {"a":1,"a":2} the repeated name ends at byte 9, and the refusal points at the colon
// behind it, byte 10.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictReaderReports,
    ::testing::Values(
        Position{"Empty", "", JsonReadErrorKind::kSyntax, 0, 1, 0},
        Position{"EndInsideArray", "[1,", JsonReadErrorKind::kSyntax, 3, 1, 3},
        Position{"EndInsideString", "\"abc", JsonReadErrorKind::kSyntax, 4, 1, 4},
        Position{"TrailingCommaInObject", "{\"a\":1,}", JsonReadErrorKind::kSyntax, 7, 1, 8},
        Position{"TrailingCommaInArray", "[1,]", JsonReadErrorKind::kSyntax, 3, 1, 4},
        Position{"MissingColonBeforeNumber", "{\"a\" 12}", JsonReadErrorKind::kSyntax, 6, 1, 7},
        Position{"KeyNotAString", "{1:2}", JsonReadErrorKind::kSyntax, 1, 1, 2},
        Position{"BadLiteral", "[tru]", JsonReadErrorKind::kSyntax, 4, 1, 5},
        Position{"DigitAfterMinus", "[-]", JsonReadErrorKind::kSyntax, 2, 1, 3},
        Position{"LeadingZero", "[01]", JsonReadErrorKind::kSyntax, 2, 1, 3},
        Position{"ControlInString", "\n\"a\tb\"", JsonReadErrorKind::kSyntax, 3, 2, 3},
        Position{"BadEscape", "\"\\x\"", JsonReadErrorKind::kSyntax, 2, 1, 3},
        Position{"BadHexDigit", "\"\\u12g4\"", JsonReadErrorKind::kSyntax, 5, 1, 6},
        Position{"LoneLeadingSurrogate", "\"\\ud800x\"", JsonReadErrorKind::kSyntax, 7, 1, 8},
        Position{"LeadingSurrogateWithoutTrailing", "\"\\ud800\\u0041\"", JsonReadErrorKind::kSyntax, 12, 1, 13},
        Position{"LoneTrailingSurrogate", "\"\\udc00\"", JsonReadErrorKind::kSyntax, 6, 1, 7},
        Position{"OverlongUtf8", "\"\xC0\x80\"", JsonReadErrorKind::kSyntax, 1, 1, 2},
        Position{"EncodedSurrogate", "\"\xED\xA0\x80\"", JsonReadErrorKind::kSyntax, 2, 1, 3},
        Position{"AboveUnicode", "\"\xF4\x90\x80\x80\"", JsonReadErrorKind::kSyntax, 2, 1, 3},
        Position{"TruncatedUtf8AtEnd", "\"\xE2\x82", JsonReadErrorKind::kSyntax, 3, 1, 3},
        Position{"NumberOverflow", "[1e400]", JsonReadErrorKind::kNumberRange, 5, 1, 6},
        Position{"TrailingObject", "{}\n {}", JsonReadErrorKind::kTrailingData, 4, 2, 2},
        Position{"TrailingNumber", "1 23", JsonReadErrorKind::kTrailingData, 3, 1, 4},
        Position{"TrailingString", "1 \"ab\"", JsonReadErrorKind::kTrailingData, 5, 1, 6},
        Position{"TrailingFormFeed", "{}\f", JsonReadErrorKind::kTrailingData, 2, 1, 3},
        Position{"DuplicateAfterItsName", "{\"a\":1,\"a\":2}", JsonReadErrorKind::kDuplicateKey, 10, 1, 11},
        Position{"PartialByteOrderMark", "\xEF\xBB{}", JsonReadErrorKind::kSyntax, 2, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrictReader, DecodesEscapesAndKeepsUtf8) {
  // A raw string, so the escapes reach the reader undecoded.
  auto node = read_json_node(
      R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00\u0000", "é€😀", "plain text longer than a word"])");
  ASSERT_TRUE(node.has_value()) << node.error().describe();
  ASSERT_EQ(node->items.size(), 4u);
  EXPECT_EQ(node->items[0].text, "a\"\\/\b\f\n\r\t");
  // 2 + 3 + 4 + 1 = 10 bytes. The length is given because the last character is a zero. The pair
  // d83d de00 joins to U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(node->items[1].text, std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 10));
  // The same characters written directly pass through unchanged.
  EXPECT_EQ(node->items[2].text, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(node->items[3].text, "plain text longer than a word");
  // DEL needs no escape.
  EXPECT_TRUE(read_json("\"\x7F\"").has_value());
}

TEST(StrictReader, NumbersByKind) {
  auto node = read_json_node("[0, 7, -7, 1.0, 1e2, -9223372036854775809, 1e-400]");
  ASSERT_TRUE(node.has_value());
  const auto& items = node->items;
  // Whole numbers from zero up are unsigned; the signed kind is used for negative ones.
  EXPECT_EQ(items[0].type, JsonNode::Type::kUnsigned);
  EXPECT_EQ(items[1].unsigned_integer, 7u);
  EXPECT_EQ(items[2].type, JsonNode::Type::kInteger);
  EXPECT_EQ(items[2].integer, -7);
  EXPECT_EQ(items[3].type, JsonNode::Type::kFloat);
  // An exponent makes a float, even when the value is whole.
  EXPECT_EQ(items[4].floating, 100.0);
  // One below the smallest signed 64-bit integer, so it falls back to a float and only the text is
  // exact.
  EXPECT_EQ(items[5].type, JsonNode::Type::kFloat);
  EXPECT_EQ(items[5].text, "-9223372036854775809");
  // An underflow is a tiny number, not a fault.
  EXPECT_EQ(items[6].type, JsonNode::Type::kFloat);
  EXPECT_EQ(items[6].floating, 0.0);
}

TEST(StrictReader, RepeatedNamesInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The prefix ends in a comma, so each variant adds its own last member.
  std::string unique = text + "\"k40\":40}";
  EXPECT_TRUE(read_json(unique).has_value());
  // The same name spelt with an escape is the same name.
  auto repeated = read_json(text + "\"k\\u00337\":0}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, JsonReadErrorKind::kDuplicateKey);

  JsonReadOptions keep;
  keep.refuse_duplicate_keys = false;
  auto value = read_json(R"({"a":1,"b":2,"a":3})", keep);
  ASSERT_TRUE(value.has_value());
  // The first position with the last value.
  EXPECT_EQ(to_compact(*value), R"({"a":3,"b":2})");
}

TEST(StrictReader, DeepNestingNeedsNoDeepStack) {
  JsonReadOptions unlimited;
  // The largest size_t, so that no depth reaches the limit.
  unlimited.max_depth = static_cast<std::size_t>(-1);
  const std::size_t depth = 200000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  auto node = read_json_node(text, unlimited);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->end, text.size());
  // Let the tree go one level at a time, as its destructor would recurse.
  std::vector<JsonNode> levels;
  levels.push_back(std::move(*node));
  while (!levels.back().items.empty()) {
    // Moved out before the clear below, which destroys the element it comes from.
    JsonNode inner = std::move(levels.back().items.front());
    levels.back().items.clear();
    // The parent has no children by now, so each node in the vector is later destroyed without
    // going deeper.
    levels.push_back(std::move(inner));
  }
  // One node for each pair of brackets; the innermost array is empty and ends the loop.
  EXPECT_EQ(levels.size(), depth);
}

TEST(StrictReader, AllowedByteOrderMarkIsSkipped) {
  JsonReadOptions options;
  options.refuse_bom = false;
  std::string text = "\xEF\xBB\xBF\"x\"";
  auto node = read_json_node(text, options);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->text, "x");
  // Positions refer to the text as passed in, so the three bytes of the mark are counted.
  EXPECT_EQ(node->begin, 3u);
}

}  // namespace
}  // namespace lorq::contract
