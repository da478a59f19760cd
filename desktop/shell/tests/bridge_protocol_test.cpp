/*
 * Pins down the text protocol between the page and the shell in both directions. Inbound, a
 * message is parsed strictly from plain JSON or from an ipc body with raw byte pieces, and a
 * refused one must still yield its id where one can be found, so that the page's call gets an
 * answer. Outbound, replies and event scripts are read back as JSON and compared with what went
 * in. The tables of cases hold most of the rules, so a change of the protocol starts there.
 */
#include "bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lorq::shell::detail {
namespace {

using contract::Json;

TEST(InvokeMessage, ReadsIdNameAndArguments) {
  auto message = parse_invoke_message(R"({"id":7,"cmd":"router_start","args":{"owner":"desktop"}})");
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_EQ(message->id, 7U);
  EXPECT_EQ(message->cmd, "router_start");
  EXPECT_EQ(contract::json_from_node(message->args), Json({{"owner", "desktop"}}));
}

TEST(InvokeMessage, KeepsArgumentValuesExactly) {
  auto message = parse_invoke_message(
      R"({"id":1,"cmd":"x","args":{"bytes":[0,255],"nested":{"a":null},"text":"\u2028</script>"}})");
  ASSERT_TRUE(message.has_value()) << message.error().message;
  const Json args = contract::json_from_node(message->args);
  EXPECT_EQ(args.at("bytes"), Json::array({0, 255}));
  EXPECT_TRUE(args.at("nested").at("a").is_null());
  EXPECT_EQ(args.at("text"), "\u2028</script>");
}

// An integer has no negative zero, so `-0` has to arrive as a floating-point number, also deep
// inside arrays and objects, while a plain `0` stays an unsigned integer. The sign is read with
// signbit because -0.0 compares equal to 0.0.
TEST(InvokeMessage, KeepsNegativeZeroApartFromZero) {
  auto message = parse_invoke_message(R"({"id":1,"cmd":"x","args":{"zero":0,"negative":-0,"deep":[{"n":-0}]}})");
  ASSERT_TRUE(message.has_value()) << message.error().message;
  const Json args = contract::json_from_node(message->args);
  EXPECT_TRUE(args.at("zero").is_number_unsigned());
  for (const Json* value : {&args.at("negative"), &args.at("deep").at(0).at("n")}) {
    ASSERT_TRUE(value->is_number_float());
    EXPECT_TRUE(std::signbit(value->get<double>()));
  }
}

// One text the parser must refuse. The message part is looked for anywhere in the error, so a case
// fixes just the words that matter; an id of nullopt means that no call can be answered.
struct RefusedCase {
  std::string text;
  std::optional<std::uint64_t> id;  // the id that can still be answered
  std::string message_part;
  // Lets GoogleTest show the message text as the parameter's value in its output.
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.text; }
};

class InvokeMessageRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(InvokeMessageRefused, NamesTheFaultAndKeepsAnAnswerableId) {
  const auto& c = GetParam();
  auto message = parse_invoke_message(c.text);
  ASSERT_FALSE(message.has_value()) << c.text;
  EXPECT_EQ(message.error().id, c.id) << c.text;
  EXPECT_NE(message.error().message.find(c.message_part), std::string::npos) << message.error().message;
  EXPECT_TRUE(message.error().message.starts_with("invalid invoke message: ")) << message.error().message;
}

// A fault beside a usable id keeps that id, even if the text is not valid JSON further on: the
// case with trailing text is still answered to 4. Where the id itself is negative, a fraction or a
// string, or where the message is no object, there is none to keep.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeMessageRefused,
    ::testing::Values(RefusedCase{R"({"id":3,"cmd":"x","args":[]})", 3, "args must be an object"},
                      RefusedCase{R"({"id":3,"cmd":"x","args":"text"})", 3, "args must be an object"},
                      RefusedCase{R"({"id":3,"cmd":"x","args":null})", 3, "args"},
                      RefusedCase{R"({"id":3,"cmd":"x"})", 3, "missing field `args`"},
                      RefusedCase{R"({"id":3,"args":{}})", 3, "missing field `cmd`"},
                      RefusedCase{R"({"id":3,"cmd":5,"args":{}})", 3, "expected a string"},
                      RefusedCase{R"({"id":3,"cmd":"x","args":{},"extra":1})", 3, "unknown field `extra`"},
                      RefusedCase{R"({"id":3,"cmd":"x","cmd":"y","args":{}})", 3, "duplicate"},
                      RefusedCase{R"({"id":-1,"cmd":"x","args":{}})", std::nullopt, "id"},
                      RefusedCase{R"({"id":1.5,"cmd":"x","args":{}})", std::nullopt, "id"},
                      RefusedCase{R"({"id":"1","cmd":"x","args":{}})", std::nullopt, "id"},
                      RefusedCase{R"([1,"x",{}])", std::nullopt, "invalid type"},
                      RefusedCase{R"({"id":4,"cmd":"x","args":{}} trailing)", 4, "not valid JSON: trailing characters"},
                      // What JSON.stringify writes for a lone surrogate of the page's text.
                      RefusedCase{R"({"id":9,"cmd":"clipboard_write_text","args":{"text":"a\ud800b"}})", 9,
                                  "not valid JSON at /args/text: lone leading surrogate in hex escape"},
                      RefusedCase{R"({"id":9,"cmd":"x","args":{"t":"\q"}})", 9,
                                  "not valid JSON at /args/t: invalid escape"},
                      RefusedCase{"not json", std::nullopt, "not valid JSON: "},
                      RefusedCase{"", std::nullopt, "not valid JSON: "}));

TEST(InvokeMessage, RefusesNestingBeyondTheLimitAndStillAnswersIt) {
  // The text is well formed and lacks no field, so depth is its one fault: two objects and 100
  // arrays make 102 levels. The id stands before the nesting and must come back with the error.
  std::string deep = R"({"id":2,"cmd":"x","args":{"a":)" + std::string(100, '[') + std::string(100, ']') + "}}";
  auto message = parse_invoke_message(deep);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().id, 2U);
  EXPECT_NE(message.error().message.find("recursion limit exceeded"), std::string::npos) << message.error().message;
}

struct IdCase {
  std::string name;
  std::string text;
  std::optional<std::uint64_t> id;
};

// The id of a message the strict reader refuses is found by the object's own members only:
// nothing inside a string or a nested value counts, and nothing there stops the search.
TEST(MessageId, IsTheTopLevelObjectsOneUnsignedId) {
  // The id comes after 200 nested arrays, so the finder has to get past a depth that the strict
  // reader refuses.
  const std::string deep =
      R"({"cmd":"x","args":{"a":)" + std::string(200, '[') + std::string(200, ']') + R"(},"id":20})";
  // An id counts when it is written in plain digits and fits 64 bits: 18446744073709551615 is the
  // largest, and one more gives none instead of wrapping to 0. Two ids give none even when they
  // are equal, since the call would be in doubt. The object must be complete up to its closing
  // brace, but what follows it does not matter. In the case of brackets that do not pair, the
  // depth inside args goes 1, 2, 1, 0, so the value ends at the `]` and the search goes on to id
  // 19.
  const std::vector<IdCase> cases = {
      {"a lone leading surrogate", R"({"id":11,"cmd":"clipboard_write_text","args":{"text":"a\ud800b"}})", 11},
      {"a lone trailing surrogate before the id", R"({"args":{"text":"\udc00"},"cmd":"x","id":12})", 12},
      {"an unknown escape and a cut hex escape", R"({"id":13,"args":{"a":"\x","b":"\u12"}})", 13},
      {"escaped quotes and backslashes", R"({"args":{"t":"say \"}\", \\","u":"\\"},"id":14})", 14},
      {"bytes that are no UTF-8", std::string(R"({"id":15,"args":{"t":")") + "\xff\xc0\x80" + R"("}})", 15},
      {"a raw line break in a string", "{\"id\":16,\"args\":{\"t\":\"a\nb\"}}", 16},
      {"an id spelled inside a string", R"({"args":{"t":"\",\"id\":99,\""},"id":17})", 17},
      {"only an id inside a string", R"({"cmd":"x","args":{"t":"\"id\":99"}})", std::nullopt},
      {"nested objects with ids of their own", R"({"args":{"id":98,"list":[{"id":97},{"id":[96]}]},"id":18})", 18},
      {"only nested ids", R"({"cmd":"x","args":{"id":98,"more":[{"id":97}]}})", std::nullopt},
      {"brackets that do not pair inside a value", R"({"args":{"a":[1}],"cmd":"x","id":19})", 19},
      {"nesting far beyond the reader's limit", deep, 20},
      {"white space everywhere", " \t{ \"id\" :\n21 , \"cmd\":\"x\" }\r\n", 21},
      {"text after the object", R"({"id":22,"args":{}} and more)", 22},
      {"id 0", R"({"id":0})", 0},
      {"the largest id", R"({"id":18446744073709551615})", 18446744073709551615ULL},
      {"an id past the largest", R"({"id":18446744073709551616})", std::nullopt},
      {"a negative id", R"({"id":-1,"cmd":"x"})", std::nullopt},
      {"a negative zero id", R"({"id":-0})", std::nullopt},
      {"a fraction", R"({"id":1.5})", std::nullopt},
      {"an exponent", R"({"id":1e3})", std::nullopt},
      {"a leading zero", R"({"id":07})", std::nullopt},
      {"a string id", R"({"id":"7"})", std::nullopt},
      {"a null id", R"({"id":null})", std::nullopt},
      {"an object id", R"({"id":{"id":7}})", std::nullopt},
      {"two ids", R"({"id":7,"cmd":"x","id":8})", std::nullopt},
      {"the same id twice", R"({"id":7,"id":7})", std::nullopt},
      {"no id", R"({"cmd":"x","args":{"text":"a\ud800b"}})", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"an array", R"([{"id":7}])", std::nullopt},
      {"no text", "", std::nullopt},
      {"a cut text", R"({"id":7,"cmd":"x","args":{"t":"ab)", std::nullopt},
      {"an object without its end", R"({"id":7)", std::nullopt},
      {"a comma before the end", R"({"id":7,})", std::nullopt},
      {"a member without its colon", R"({"id" 7})", std::nullopt},
      {"a name without quotes", R"({id:7})", std::nullopt},
      {"a member without a value", R"({"cmd":,"id":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_message_id(c.text), c.id) << c.name << ": " << c.text;
    // A refused message is answered to the call the finder names.
    auto message = parse_invoke_message(c.text);
    // Just a refusal carries an id in its error; comparing it here ties the parser to the finder,
    // so the two cannot drift apart.
    if (!message) {
      EXPECT_EQ(message.error().id, c.id) << c.name;
    }
  }
}

// The body of an ipc request as the page's bridge writes it: the header line, the text, then
// the pieces.
std::string ipc_body(std::string_view head, std::string_view text, std::string_view pieces) {
  // The header holds a nonce and then the length of each piece, parted by single spaces. The
  // length of the text is not given: the pieces are taken from the end of the body, and what is
  // left after the header line is the text.
  return std::string(head) + "\n" + std::string(text) + std::string(pieces);
}

// The lengths 3, 0 and 2 cut the five bytes into {0, 10, 255}, nothing, and {10, 55}, each placed
// as an array of numbers. The list names piece 2 before piece 1, so the number in the mark decides
// and not the order. A mark with another nonce, or without a number, is ordinary text of the page
// and stays.
TEST(IpcMessage, PlacesEachPieceAtItsMarkAndKeepsOtherTexts) {
  // The length is given because the bytes start with a NUL, which would otherwise end the string
  // at once. The pieces also hold line breaks, so the header must end at the first one of the
  // body.
  const std::string pieces = std::string("\x00\x0a\xff", 3) + "\n7";
  auto message = parse_ipc_message(ipc_body(
      "ab-12 3 0 2",
      R"({"id":5,"cmd":"x","args":{"file":"lorq-bytes:ab-12:0","list":["lorq-bytes:ab-12:2","lorq-bytes:ab-12:1"],)"
      R"("other":"lorq-bytes:cd-34:0","text":"lorq-bytes:ab-12"}})",
      pieces));
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_EQ(message->id, 5U);
  const Json args = contract::json_from_node(message->args);
  EXPECT_EQ(args.at("file"), Json::array({0, 10, 255}));
  EXPECT_EQ(args.at("list"), Json::array({Json::array({10, 55}), Json::array()}));
  EXPECT_EQ(args.at("other"), "lorq-bytes:cd-34:0");
  EXPECT_EQ(args.at("text"), "lorq-bytes:ab-12");
  // A body without pieces is its text.
  auto plain = parse_ipc_message(ipc_body("ab-12", R"({"id":6,"cmd":"y","args":{"n":[1,2]}})", ""));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(contract::json_from_node(plain->args), Json({{"n", {1, 2}}}));
}

TEST(IpcMessage, RefusesABodyWhosePiecesDoNotMatch) {
  // Holds one mark, for piece 0 under the nonce `ab`; the cases below vary the header and the
  // pieces around it.
  const std::string text = R"({"id":8,"cmd":"x","args":{"file":"lorq-bytes:ab:0"}})";
  struct Case {
    std::string body;
    std::optional<std::uint64_t> id;
    std::string message_part;
  };
  // Faults of the header give no id, as without the lengths nobody can tell where the text ends.
  // Once the text is cut out rightly, id 8 is known and faults of marks or arguments are answered
  // to it. With `ab 4` and three bytes of pieces, the fourth byte is the text's last brace, so the
  // object is left open and has no id. `ab:+0` is not a mark, which leaves its piece unplaced. In
  // the last case the fault of args is named ahead of the unused piece.
  const Case cases[] = {
      {text + "abc", std::nullopt, "header has no end"},
      {ipc_body("", text, "abc"), std::nullopt, "no nonce"},
      {ipc_body("AB 3", text, "abc"), std::nullopt, "no nonce"},
      {ipc_body("ab 3x", text, "abc"), std::nullopt, "length"},
      {ipc_body("ab -3", text, "abc"), std::nullopt, "length"},
      {ipc_body("ab 3  1", text, "abc"), std::nullopt, "length"},
      {ipc_body("ab 99999999999999999999", text, "abc"), std::nullopt, "length"},
      {ipc_body("ab 1000", text, "abc"), std::nullopt, "length"},
      // The text loses its end to the longer piece.
      {ipc_body("ab 4", text, "abc"), std::nullopt, ""},
      // A mark without its piece, a piece without its mark, a piece placed twice.
      {ipc_body("ab", text, ""), 8, "do not match their marks"},
      {ipc_body("ab 3 1", text, "abcd"), 8, "do not match their marks"},
      {ipc_body("ab 1", R"({"id":8,"cmd":"x","args":{"a":"lorq-bytes:ab:0","b":"lorq-bytes:ab:0"}})", "z"), 8,
       "do not match their marks"},
      {ipc_body("ab 1", R"({"id":8,"cmd":"x","args":{"a":"lorq-bytes:ab:+0"}})", "z"), 8, "do not match their marks"},
      {ipc_body("ab 3", R"({"id":8,"cmd":"x","args":[]})", "abc"), 8, "args must be an object"},
  };
  for (const auto& c : cases) {
    auto message = parse_ipc_message(c.body);
    ASSERT_FALSE(message.has_value()) << c.body;
    EXPECT_EQ(message.error().id, c.id) << c.body;
    // An empty message part is found in any text, so the `ab 4` case leaves the wording open and
    // checks the id and the prefix.
    EXPECT_NE(message.error().message.find(c.message_part), std::string::npos) << message.error().message;
    EXPECT_TRUE(message.error().message.starts_with("invalid invoke message: ")) << message.error().message;
  }
}

// The outcome flag tells the page whether the value is a result or an error. The first replies are
// compared as parsed JSON, where the order of members has no part; the last one is compared as
// text and so fixes the order id, ok, value and the lack of white space.
TEST(Reply, CarriesIdOutcomeAndValue) {
  auto reply = contract::read_json(format_reply(9, false, Json("Command nope not found")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Json({{"id", 9}, {"ok", false}, {"value", "Command nope not found"}}));
  auto resolved = contract::read_json(format_reply(10, true, Json({{"a", 1}})));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->at("value"), Json({{"a", 1}}));
  EXPECT_TRUE(resolved->at("ok").get<bool>());
  // The compact text of the reply object, exactly.
  EXPECT_EQ(format_reply(18446744073709551615ULL, true, Json({{"b", Json::array({1, "\u2028"})}, {"a", nullptr}})),
            contract::to_compact(Json({{"id", 18446744073709551615ULL},
                                       {"ok", true},
                                       {"value", {{"b", Json::array({1, "\u2028"})}, {"a", nullptr}}}})));
  EXPECT_EQ(format_reply(0, false, Json("no")), R"({"id":0,"ok":false,"value":"no"})");
}

// The script hands the event over as one string literal; reading that literal back as JSON
// twice must give the event and its payload unchanged, whatever the payload holds.
TEST(EventScript, CarriesAnyPayloadInsideOneStringLiteral) {
  // Gathers what could break out of a script or a string: quotes, backslashes, line breaks, the
  // separator U+2028, a closing script tag and the marks of a template literal.
  Json payload = {{"text", "quote \" backslash \\ newline \n line-sep \u2028 </script> ${x} `tick`"},
                  {"number", 1.5},
                  {"list", Json::array({nullptr, true})}};
  std::string script = event_script("workbench-chat-delta", payload);
  // The test before the call makes the script do nothing on a page that has not defined the
  // function, instead of throwing there.
  const std::string prefix = "window.__lorqEmit && window.__lorqEmit(";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");")) << script;
  // Cuts out the literal between the prefix and the closing `);`, whose two characters are the 2.
  // Both ends were asserted above, so the lengths hold.
  std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  auto text = contract::read_json(literal);
  ASSERT_TRUE(text.has_value() && text->is_string()) << literal;
  // The first reading undid the quoting of the literal and gave a string; this second one reads
  // that string as the message object.
  auto message = contract::read_json(text->get<std::string>());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->at("event"), "workbench-chat-delta");
  EXPECT_EQ(message->at("payload"), payload);
  // Nothing outside the literal: no raw line break can end the script early.
  EXPECT_EQ(literal.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace lorq::shell::detail
