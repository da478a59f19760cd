/*
 * Tests the generic record codec with small local types instead of the real contract records.
 * Specializations of Record and EnumNames describe the fields, and decode_json_text, decode_json
 * and encode_json work from those descriptions. Decoding from text gives messages with a line and
 * column, while decoding from a parsed value gives messages without them. The exact wording is
 * pinned, so a change in the codec's messages shows up here.
 */
#include <lorq/contract/record.hpp>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

struct Single {
  bool dirty = false;
};

enum class Color : std::uint8_t { kRed, kGreen };

// Mixes a required field, optionals, a small integer, an enum and a list, so that one record
// reaches the different decoding and encoding paths.
struct Several {
  std::string agent;
  std::optional<std::string> revision_token;
  bool approve = false;
  std::uint8_t version = 0;
  std::optional<Color> color;
  std::vector<std::string> tags;
};

struct Strictless {
  std::uint64_t n = 0;
};

}  // namespace

// The unnamed namespace is closed before this point because a template must be specialized in a
// namespace that encloses it. The types above can stay local to the file all the same.
template <>
struct Record<Single> {
  static constexpr std::string_view kName = "Single";
  static constexpr auto kFields = std::make_tuple(field("dirty", &Single::dirty));
};

// The order of the names here is the order in which the unknown variant message lists them.
template <>
struct EnumNames<Color> {
  static constexpr std::array kValues = {std::pair{Color::kRed, std::string_view{"red"}},
                                         std::pair{Color::kGreen, std::string_view{"green"}}};
};

template <>
struct Record<Several> {
  static constexpr std::string_view kName = "Several";
  // The order of this tuple matters three times: for positions in the array form, for the members
  // written out, and for the names listed in the unknown field message. The modes decide how gaps
  // are treated: an unset revision_token is written as null, while an unset color is left out.
  static constexpr auto kFields = std::make_tuple(
      field("agent", &Several::agent), field("revision_token", &Several::revision_token, FieldMode::kOptional),
      field("approve", &Several::approve), field("version", &Several::version, FieldMode::kDefaulted),
      field("color", &Several::color, FieldMode::kOmitUnset), field("tags", &Several::tags, FieldMode::kDefaulted));
};

template <>
struct Record<Strictless> {
  static constexpr std::string_view kName = "Strictless";
  static constexpr auto kFields = std::make_tuple(field("n", &Strictless::n));
  // Turns off the positional form, so an array is refused as the wrong type before its elements
  // matter.
  static constexpr bool kAllowArray = false;
  // Lets unknown members pass; without this line they are refused, as the Single and Several cases
  // show.
  static constexpr bool kDenyUnknown = false;
};

namespace {

// PrintTo below must stay in the same namespace as this type, because gtest finds it through the
// type of its argument.
struct MessageCase {
  const char* text;
  const char* message;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class SingleFromText : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SingleFromText, Refuses) {
  auto result = decode_json_text<Single>(GetParam().text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, GetParam().message);
}

// Columns count from 1 and mostly mark the last character read when the fault is found. In
// {"dirty":"yes"} the string closes at column 14, and an unknown or duplicate name is reported at
// its closing quote. The wrongly placed array is the exception: it is refused at column 9, before
// its bracket is taken. A line break restarts the column, as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Messages, SingleFromText,
    ::testing::Values(
        MessageCase{R"({"x":true})", "unknown field `x`, expected `dirty` at line 1 column 4"},
        MessageCase{R"({})", "missing field `dirty` at line 1 column 2"},
        MessageCase{R"({"dirty":true,"dirty":false})", "duplicate field `dirty` at line 1 column 21"},
        MessageCase{R"({"dirty":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 14"},
        MessageCase{R"({"dirty":null})", "invalid type: unit value, expected a boolean at line 1 column 13"},
        MessageCase{R"({"dirty":1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
        MessageCase{R"({"dirty":[]})", "invalid type: sequence, expected a boolean at line 1 column 9"},
        MessageCase{R"([])", "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
        MessageCase{R"([true, false])", "invalid length 2, expected struct Single with 1 element at line 1 column 13"},
        MessageCase{R"([true, 1, 2] )", "invalid length 3, expected struct Single with 1 element at line 1 column 12"},
        MessageCase{R"([true] 1)", "trailing characters at line 1 column 8"},
        MessageCase{R"(5)", "invalid type: integer `5`, expected struct Single at line 1 column 1"},
        MessageCase{"{\n\"dirty\":1.5}",
                    "invalid type: floating point `1.5`, expected a boolean at line 2 column 11"}));

TEST(RecordFromValue, MessagesWithoutPositions) {
  struct Case {
    Json value;
    std::string message;
  };
  // Unknown members are reported before missing ones: the zeta case also lacks approve, yet names
  // zeta. A number of the right kind but out of range, such as 256 or -1 for a u8, is an invalid
  // value, not an invalid type. The one-element array fails at revision_token, which an object may
  // leave out but an array may not. A parsed array that is too long has its own wording, unlike
  // the text decoder's.
  const std::vector<Case> cases = {
      {Json::object({{"agent", "claude"}, {"zeta", 1}}),
       "unknown field `zeta`, expected one of `agent`, `revision_token`, `approve`, `version`, `color`, `tags`"},
      {Json::object({{"agent", "claude"}}), "missing field `approve`"},
      {Json::object({{"approve", 1}, {"agent", 2}}), "invalid type: integer `2`, expected a string"},
      {Json::object({{"agent", "a"}, {"approve", true}, {"version", 256}}),
       "invalid value: integer `256`, expected u8"},
      {Json::object({{"agent", "a"}, {"approve", true}, {"version", -1}}), "invalid value: integer `-1`, expected u8"},
      {Json::object({{"agent", "a"}, {"approve", true}, {"color", "blue"}}),
       "unknown variant `blue`, expected `red` or `green`"},
      {Json::object({{"agent", "a"}, {"approve", true}, {"tags", Json::array({1})}}),
       "invalid type: integer `1`, expected a string"},
      {Json::array({"a"}), "invalid length 1, expected struct Several with 6 elements"},
      {Json::array({"a", nullptr, true, 1, nullptr, Json::array(), 7}),
       "invalid length 7, expected fewer elements in array"},
      {Json("x"), "invalid type: string \"x\", expected struct Several"},
      {Json(1.0), "invalid type: floating point `1.0`, expected struct Several"},
  };
  for (const auto& c : cases) {
    auto result = decode_json<Several>(c.value);
    ASSERT_FALSE(result.has_value()) << to_compact(c.value);
    // Prints the input as compact JSON, which identifies the failing case.
    EXPECT_EQ(result.error().message, c.message) << to_compact(c.value);
  }
}

TEST(RecordFromValue, MembersAreVisitedInNameOrder) {
  // Both members are wrong; the one whose name sorts first is reported.
  auto result = decode_json<Several>(Json::object({{"approve", "no"}, {"agent", 3}}));
  // Neither the order written above nor a check of all faults decides the result: decoding stops
  // at agent, which sorts before approve.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "invalid type: integer `3`, expected a string");
}

TEST(Record, ArrayFormAndRoundTrip) {
  // The elements follow the order of kFields, and the two optionals still take up their places,
  // the first one as null.
  auto result = decode_json_text<Several>(R"(["codex", null, true, 4, "green", ["x"]])");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->agent, "codex");
  EXPECT_FALSE(result->revision_token.has_value());
  EXPECT_EQ(result->version, 4);
  EXPECT_EQ(result->color, Color::kGreen);
  EXPECT_EQ(to_compact(encode_json(*result)),
            R"({"agent":"codex","revision_token":null,"approve":true,"version":4,"color":"green","tags":["x"]})");
  // Clearing the color removes its member from the output, while the equally empty revision_token
  // is still written as null.
  result->color.reset();
  EXPECT_EQ(to_compact(encode_json(*result)),
            R"({"agent":"codex","revision_token":null,"approve":true,"version":4,"tags":["x"]})");
}

TEST(Record, OptionsTurnOffArrayFormAndUnknownRefusal) {
  EXPECT_TRUE(decode_json_text<Strictless>(R"({"n":1,"other":2})").has_value());
  // The same array form is accepted for Several, so the refusal comes from kAllowArray being
  // false.
  auto refused = decode_json<Strictless>(Json::array({1}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid type: sequence, expected struct Strictless");
}

TEST(Record, NegativeZeroIsZeroAndHugeIntegersAreFloats) {
  // An integer field takes "-0" as 0 ({"pid":-0} is a valid record).
  auto zero = decode_json_text<Strictless>(R"({"n":-0})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->n, 0U);
  // This is one more than the largest unsigned 64-bit value, so it is read as a double. The
  // message shows that rounded double, 18446744073709552000.0, not the digits that were sent, and
  // column 25 is the last digit.
  auto huge = decode_json_text<Strictless>(R"({"n":18446744073709551616})");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message,
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25");
  // The largest value that fits must still be read as an exact integer, which marks the border
  // with the case above.
  auto max = decode_json_text<Strictless>(R"({"n":18446744073709551615})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->n, UINT64_MAX);
}

TEST(Record, SyntaxFaultsAreMarked) {
  // The literal is cut short by the brace, so the text is not JSON at all, unlike the earlier
  // cases where a readable value has the wrong type.
  auto result = decode_json_text<Single>("{\"dirty\":tru}");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().syntax);
}

}  // namespace
}  // namespace lorq::contract
