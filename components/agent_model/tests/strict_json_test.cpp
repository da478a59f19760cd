/*
 * Checks the strict JSON decoder: which texts it refuses and with what finding, and what an
 * accepted text turns into. A table of bad inputs runs through one parameterized test that
 * compares the whole finding, path and rule together. The remaining tests work on accepted values:
 * preserved number text, decoded strings, sizes exactly at the limits, equality, conversion to and
 * from the contract JSON type, and the pointer escaping that the expected paths rely on. Long
 * inputs are built by two small helpers, so each limit shows up as a plain count.
 */
#include <string>
#include <vector>

#include <lorq/agent/strict_json.hpp>
#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

namespace {

using lorq::agent::decode_json_value;
using lorq::agent::JsonFinding;
using lorq::agent::StrictJsonValue;

// One bad input and the finding it must give. The name becomes the test suffix, so it has to be
// unique and use only letters, digits and underscores. The path is a JSON pointer, where an empty
// string means the root value.
struct Refusal {
  std::string name;
  std::string text;
  std::string path;
  std::string rule;
};

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

// "[1,1,...]" with `count` elements.
std::string number_array(std::size_t count) {
  // The first element takes no comma, so a count of 3 gives "[1,1,1]" and a count of 0 gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out.append(i == 0 ? "1" : ",1");
  out.push_back(']');
  return out;
}

class StrictJsonRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StrictJsonRefusal, GivesOneFindingAtItsPath) {
  const Refusal& c = GetParam();
  auto decoded = decode_json_value(c.text);
  // Stops here on an accepted text, because error() has meaning only when there is no value.
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), (JsonFinding{c.path, c.rule}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictJsonRefusal,
    ::testing::Values(
        Refusal{"empty", "", "", "json"}, Refusal{"white_space_only", " \t\r\n", "", "json"},
        Refusal{"object_then_letter", "{} x", "", "trailing_json"}, Refusal{"trailing_comma", "[1,]", "", "json"},
        Refusal{"missing_comma", "[1 2]", "", "json"}, Refusal{"leading_zero_top", "01", "", "trailing_json"},
        Refusal{"leading_zero_in_array", "[01]", "", "json"}, Refusal{"overflow", "1e400", "", "number"},
        Refusal{"overflow_deep", R"({"a":[0,-1e999]})", "/a/1", "number"},
        Refusal{"lone_high_surrogate", R"("\uD83D")", "", "json"},
        Refusal{"lone_low_surrogate", R"("\uDE00")", "", "json"},
        Refusal{"high_then_plain_escape", R"("\uD83D\u0041")", "", "json"}, Refusal{"raw_tab", "\"a\tb\"", "", "json"},
        Refusal{"bad_escape", R"(["\x"])", "/0", "json"}, Refusal{"short_hex", R"({"k":"\u00"})", "/k", "json"},
        Refusal{"bad_utf8", "[\"\xC0\xAF\"]", "/0", "json"},
        Refusal{"surrogate_utf8", "[\"\xED\xA0\x80\"]", "/0", "json"},
        Refusal{"duplicate_root", R"({"a":1,"a":2})", "/a", "duplicate_key"},
        Refusal{"duplicate_escaped", R"({"x":{"a/b":1,"a\/b":2}})", "/x/a~1b", "duplicate_key"},
        Refusal{"duplicate_by_escape", R"({"a":1,"\u0061":2})", "/a", "duplicate_key"},
        Refusal{"bad_literal", R"({"a":[true,nul]})", "/a/1", "json"},
        Refusal{"letter_after_literal", "[truex]", "", "json"},
        Refusal{"byte_order_mark", "\xEF\xBB\xBF{}", "", "json"}, Refusal{"missing_colon", R"({"a" 1})", "", "json"},
        Refusal{"key_not_string", R"({"a":{1:2}})", "/a", "json"},
        Refusal{"bad_key_string", "{\"a\":{\"\x01\":2}}", "/a", "json"},
        Refusal{"value_missing", R"({"a":})", "/a", "json"}, Refusal{"end_in_array", "[1,", "/1", "json"},
        Refusal{"end_after_open", R"({"a":[)", "/a/0", "json"}, Refusal{"end_in_object", R"({"a":1)", "", "json"},
        Refusal{"object_trailing_comma", R"({"a":1,})", "", "json"}, Refusal{"plus_sign", "[+1]", "/0", "json"},
        Refusal{"bare_fraction", "[.5]", "/0", "json"}, Refusal{"no_fraction_digit", "[5.]", "/0", "json"},
        Refusal{"minus_alone", R"({"n":-})", "/n", "json"}, Refusal{"array_1025", number_array(1025), "", "array_size"},
        Refusal{"array_1025_nested", "[" + number_array(1025) + "]", "/0", "array_size"},
        Refusal{"trailing_comma_after_1024", number_array(1024).insert(number_array(1024).size() - 1, ","), "", "json"},
        Refusal{"string_16385", "\"" + repeat("a", 16385) + "\"", "", "string_size"},
        Refusal{"key_16385", "{\"k\":{\"" + repeat("a", 16385) + "\":1}}", "/k", "string_size"},
        Refusal{"nesting_128", repeat("[", 128) + repeat("]", 128), repeat("/0", 127), "depth"},
        Refusal{"nesting_million", repeat("[", 1000000), repeat("/0", 127), "depth"}),
    [](const auto& info) { return info.param.name; });

TEST(StrictJson, KeepsNumberTextsAndDecodesStrings) {
  // The literal is split because \x7F would stay four plain characters inside a raw string. The
  // middle piece puts in the real byte, which is accepted unescaped, unlike the raw tab in the
  // table.
  auto value = decode_json_value(R"( {"a":[1e-400,-0,1.50,1E3],"s":"\uD83D\uDE00\n","d":"x)"
                                 "\x7F"
                                 R"("} )");
  ASSERT_TRUE(value.has_value()) << value.error().path << " " << value.error().rule;
  ASSERT_TRUE(value->is_object());
  const StrictJsonValue* a = value->find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 4U);
  // Too small for a double, yet accepted with its spelling intact, whereas the overflowing 1e400
  // is refused.
  EXPECT_EQ(a->items[0].text, "1e-400");
  EXPECT_EQ(a->items[1].text, "-0");
  EXPECT_EQ(a->items[2].text, "1.50");
  EXPECT_EQ(a->items[3].text, "1E3");
  // The surrogate pair D83D DE00 joins into the single code point U+1F600, which takes four UTF-8
  // bytes.
  EXPECT_EQ(value->find("s")->text, "\xF0\x9F\x98\x80\n");
  EXPECT_EQ(value->find("d")->text, "x\x7F");
}

TEST(StrictJson, SizeLimitsCountDecodedBytes) {
  EXPECT_TRUE(decode_json_value(number_array(1024)).has_value());
  EXPECT_TRUE(decode_json_value("\"" + repeat("a", 16384) + "\"").has_value());
  // 8192 escapes of U+00E9 decode to 16384 bytes; one more is too long.
  EXPECT_TRUE(decode_json_value("\"" + repeat("\\u00e9", 8192) + "\"").has_value());
  // Decodes to 8192 * 2 + 1 = 16385 bytes. The accepted text above already spans 49152 source
  // characters between its quotes, so a limit on undecoded length would wrongly refuse it.
  auto longer = decode_json_value("\"" + repeat("\\u00e9", 8192) + "a\"");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().rule, "string_size");
  // The deepest nesting accepted; the table refuses 128.
  auto nested = decode_json_value(repeat("[", 127) + repeat("]", 127));
  EXPECT_TRUE(nested.has_value());
}

TEST(StrictJson, EqualityIgnoresMemberOrderButNotNumberText) {
  auto a = decode_json_value(R"({"x":1,"y":[true,null,"s"]})");
  auto b = decode_json_value(R"({"y":[true,null,"s"],"x":1})");
  auto c = decode_json_value(R"({"y":[true,null,"s"],"x":1.0})");
  // Holds every member of the first value plus one more, so a comparison that only looked up the
  // first value's members would call them equal.
  auto d = decode_json_value(R"({"y":[true,null,"s"],"x":1,"z":1})");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(lorq::agent::strict_json_value_eq(*a, *b));
  EXPECT_FALSE(lorq::agent::strict_json_value_eq(*a, *c));
  EXPECT_FALSE(lorq::agent::strict_json_value_eq(*a, *d));
  // The text is the same and only the kind differs.
  EXPECT_FALSE(lorq::agent::strict_json_value_eq(StrictJsonValue::number("1"), StrictJsonValue::string("1")));
}

TEST(StrictJson, JsonValuesConvertBothWaysKeepingOrderAndNumbers) {
  // "z" comes before "a" so that sorting the keys would be noticed. 18446744073709551615 is the
  // largest unsigned 64-bit value, which neither a signed integer nor a double holds exactly.
  const lorq::contract::Json value = {
      {"z", {1, -2, 18446744073709551615ULL, 1.5, 1e100}}, {"a", {{"t", true}, {"n", nullptr}}}, {"s", "x"}};
  const StrictJsonValue strict = lorq::agent::strict_value_from_json(value);
  ASSERT_TRUE(strict.is_object());
  ASSERT_EQ(strict.members.size(), 3U);
  EXPECT_EQ(strict.members[0].first, "z");
  EXPECT_EQ(strict.members[1].first, "a");
  std::vector<std::string> texts;
  for (const auto& item : strict.find("z")->items) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "-2", "18446744073709551615", "1.5", "1e+100"}));
  // A null member is found and has its own kind, unlike an absent one, for which find gives a null
  // pointer.
  EXPECT_EQ(strict.find("a")->find("n")->kind, StrictJsonValue::Kind::kNull);
  EXPECT_EQ(lorq::agent::strict_value_to_json(strict), value);
  // Equal values could still print differently, so the compact text is compared too.
  EXPECT_EQ(lorq::contract::to_compact(lorq::agent::strict_value_to_json(strict)), lorq::contract::to_compact(value));
}

TEST(StrictJson, PointerTokensEscapeTildeThenSlash) {
  // Escaping the slash first would produce "~1", whose tilde would then be escaped again into
  // "~01".
  EXPECT_EQ(lorq::agent::json_pointer_append("", "a/b~c"), "/a~1b~0c");
  EXPECT_EQ(lorq::agent::json_pointer_append("/x", "~1"), "/x/~01");
  // An empty key still adds a token, which keeps "/" distinct from the root's empty path.
  EXPECT_EQ(lorq::agent::json_pointer_append("", ""), "/");
}

}  // namespace
