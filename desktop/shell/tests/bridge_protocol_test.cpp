#include "bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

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

struct RefusedCase {
  std::string text;
  std::optional<std::uint64_t> id;  // the id that can still be answered
  std::string message_part;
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

INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeMessageRefused,
    ::testing::Values(RefusedCase{R"({"id":3,"cmd":"x","args":[]})", 3, "args must be an object"},
                      RefusedCase{R"({"id":3,"cmd":"x","args":"text"})", 3, "args must be an object"},
                      RefusedCase{R"({"id":3,"cmd":"x","args":null})", 3, "args"},
                      RefusedCase{R"({"id":3,"cmd":"x"})", 3, "missing field `args`"},
                      RefusedCase{R"({"id":3,"args":{}})", 3, "missing field `cmd`"},
                      RefusedCase{R"({"id":3,"cmd":5,"args":{}})", 3, "expected a string"},
                      RefusedCase{R"({"id":3,"cmd":"x","args":{},"extra":1})", 3, "unknown field `extra`"},
                      RefusedCase{R"({"id":3,"cmd":"x","cmd":"y","args":{}})", std::nullopt, "duplicate"},
                      RefusedCase{R"({"id":-1,"cmd":"x","args":{}})", std::nullopt, "id"},
                      RefusedCase{R"({"id":1.5,"cmd":"x","args":{}})", std::nullopt, "id"},
                      RefusedCase{R"({"id":"1","cmd":"x","args":{}})", std::nullopt, "id"},
                      RefusedCase{R"([1,"x",{}])", std::nullopt, "invalid type"},
                      RefusedCase{R"({"id":4,"cmd":"x","args":{}} trailing)", std::nullopt, ""},
                      RefusedCase{"not json", std::nullopt, ""}, RefusedCase{"", std::nullopt, ""}));

TEST(InvokeMessage, RefusesNestingBeyondTheLimit) {
  std::string deep = R"({"id":2,"cmd":"x","args":{"a":)" + std::string(100, '[') + std::string(100, ']') + "}}";
  auto message = parse_invoke_message(deep);
  ASSERT_FALSE(message.has_value());
  EXPECT_FALSE(message.error().id.has_value());
}

// The body of an ipc request as the page's bridge writes it: the header line, the text, then
// the pieces.
std::string ipc_body(std::string_view head, std::string_view text, std::string_view pieces) {
  return std::string(head) + "\n" + std::string(text) + std::string(pieces);
}

TEST(IpcMessage, PlacesEachPieceAtItsMarkAndKeepsOtherTexts) {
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
  const std::string text = R"({"id":8,"cmd":"x","args":{"file":"lorq-bytes:ab:0"}})";
  struct Case {
    std::string body;
    std::optional<std::uint64_t> id;
    std::string message_part;
  };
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
    EXPECT_NE(message.error().message.find(c.message_part), std::string::npos) << message.error().message;
    EXPECT_TRUE(message.error().message.starts_with("invalid invoke message: ")) << message.error().message;
  }
}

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
  Json payload = {{"text", "quote \" backslash \\ newline \n line-sep \u2028 </script> ${x} `tick`"},
                  {"number", 1.5},
                  {"list", Json::array({nullptr, true})}};
  std::string script = event_script("workbench-chat-delta", payload);
  const std::string prefix = "window.__lorqEmit && window.__lorqEmit(";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");")) << script;
  std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  auto text = contract::read_json(literal);
  ASSERT_TRUE(text.has_value() && text->is_string()) << literal;
  auto message = contract::read_json(text->get<std::string>());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->at("event"), "workbench-chat-delta");
  EXPECT_EQ(message->at("payload"), payload);
  // Nothing outside the literal: no raw line break can end the script early.
  EXPECT_EQ(literal.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace lorq::shell::detail
