// The desktop's records of the model configuration document: their readers and writers.
#include <string>

#include <lorq/agent/model_config.hpp>
#include <lorq/contract/json_numbers.hpp>

#include <gtest/gtest.h>

#include <lorq/test_support/json_text.hpp>

namespace {

namespace desktop = lorq::agent::desktop;
using lorq::contract::Json;

using lorq::contract::testing::parse;

// Baseline `claude` section that the reader accepts; the cases change one member of it at a time.
// It covers the role forms: own model, own model with context or name, and `inherit_primary`.
constexpr std::string_view kClaude =
    R"({"primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"model":"s","context":"1m"},"opus":{"model":"o","name":"Opus"}})";

// Parses the baseline, sets or replaces one member with the JSON in edit_value and writes the
// whole document again. A number may lose its spelling in that rewrite, which matters for the
// integer test below.
std::string with_claude(std::string_view edit_key, std::string_view edit_value) {
  Json claude = parse(kClaude);
  claude[std::string(edit_key)] = parse(edit_value);
  return R"({"version":1,"claude":)" + lorq::contract::to_compact(claude) + "}";
}

// The reader's message for a document read from a value, or "" when it reads.
std::string value_message(std::string_view text) {
  auto read = desktop::deserialize_model_config_value(parse(text));
  return read ? std::string() : read.error().message;
}

TEST(ModelConfigRecords, ExactMessagesOfTheDocumentReader) {
  EXPECT_EQ(value_message(R"({"version":1,"foo":1})"),
            "unknown field `foo`, expected one of `version`, `claude`, `opencode`, `codex`");
  // An array is read as the struct's members by position, so it must hold exactly four: one is too
  // few, four pass with null for the absent sections, five are refused.
  EXPECT_EQ(value_message("[1]"), "invalid length 1, expected struct ModelConfig with 4 elements");
  EXPECT_EQ(value_message("[1,null,null,null]"), "");
  EXPECT_NE(value_message("[1,null,null,null,null]"), "");
  EXPECT_EQ(value_message(R"({})"), "missing field `version`");
  // A role is an untagged choice between forms; when none fits, the message names the choice, not
  // the member at fault.
  EXPECT_EQ(value_message(with_claude("haiku", "null")), "data did not match any variant of untagged enum ClaudeRole");
  // `primary` has no inheriting form, so it is read as a plain record and the stray member is
  // named.
  EXPECT_EQ(value_message(with_claude("primary", R"({"inherit_primary":true})")),
            "unknown field `inherit_primary`, expected one of `model`, `name`, `context`");

  auto text = desktop::deserialize_model_config_json(R"({"version":1,"foo":1})");
  ASSERT_FALSE(text.has_value());
  // The text reader adds the position to the same message. rfind at position 0 tests for a prefix,
  // which leaves the column number open.
  EXPECT_EQ(text.error().message.rfind(
                "unknown field `foo`, expected one of `version`, `claude`, `opencode`, `codex` at line 1 column ", 0),
            0U)
      << text.error().message;
}

TEST(ModelConfigRecords, ReadingRefusesWhatTheTypesDoNotHold) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // Version is 8 bits wide, so 256 is one too many; `context_window` takes 2^64 - 1 and refuses
  // 2^64. Null unsets an optional member such as `fable` or `modalities`, but is refused for
  // `input` inside `modalities`.
  const std::vector<Case> cases = {
      {"version only", R"({"version":1})", true},
      {"version 256", R"({"version":256})", false},
      {"version -1", R"({"version":-1})", false},
      {"version 1.0", R"({"version":1.0})", false},
      {"version 1e0", R"({"version":1e0})", false},
      {"fable null is unset", with_claude("fable", "null"), true},
      {"haiku string", with_claude("haiku", R"("inherit_primary")"), false},
      {"inherit beside model", with_claude("haiku", R"({"inherit_primary":true,"model":"m"})"), false},
      {"inherit false reads", with_claude("haiku", R"({"inherit_primary":false})"), true},
      {"stray member in a role", with_claude("sonnet", R"({"model":"s","x":1})"), false},
      {"context 1M", with_claude("primary", R"({"model":"m","context":"1M"})"), false},
      {"context as map", with_claude("primary", R"({"model":"m","context":{"1m":null}})"), true},
      {"context map with value", with_claude("primary", R"({"model":"m","context":{"1m":1}})"), false},
      {"context window max", with_claude("context_window", "18446744073709551615"), true},
      {"context window over", with_claude("context_window", "18446744073709551616"), false},
      {"extra empty", with_claude("extra", "{}"), true},
      {"extra number", with_claude("extra", R"({"a":1})"), false},
      {"temperature number", R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"temperature":0.7}}}})",
       false},
      {"model as {}", R"({"version":1,"opencode":{"default_model":"a","models":{"a":{}}}})", true},
      {"models empty", R"({"version":1,"opencode":{"default_model":"a","models":{}}})", true},
      {"interleaved yes", R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"interleaved":"yes"}}}})",
       false},
      {"interleaved field 1",
       R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"interleaved":{"field":1}}}}})", false},
      {"modalities input null",
       R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"modalities":{"input":null}}}}})", false},
      {"modalities null", R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"modalities":null}}}})", true},
      {"stray at codex", R"({"version":1,"codex":{"model":"m","x":1}})", false},
      // opencode takes a limit only whole: neither member is made up when one is missing.
      {"limit both",
       R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"limit":{"context":8,"output":2}}}}})", true},
      {"limit output only", R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"limit":{"output":8}}}}})",
       false},
      {"limit context only", R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"limit":{"context":8}}}}})",
       false},
  };
  for (const auto& c : cases) {
    // Both readers must give the same verdict on a document, so a rule added to one alone fails
    // here.
    EXPECT_EQ(desktop::deserialize_model_config_value(parse(c.text)).has_value(), c.reads) << c.name;
    EXPECT_EQ(desktop::deserialize_model_config_json(c.text).has_value(), c.reads) << c.name;
  }
  // Only text can repeat a name: in a record it is refused, in a map the later entry wins.
  EXPECT_FALSE(desktop::deserialize_model_config_json(R"({"version":1,"version":1})").has_value());
  // Two entries named `a` under `models`: the one read last, with name y, replaces the first.
  auto repeated = desktop::deserialize_model_config_json(
      R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"name":"x"},"a":{"name":"y"}}}})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->opencode->models.at("a").name, "y");
}

// The value as the window's bridge reads it: "-0" stays apart from 0, as the float -0.0.
Json window_value(std::string_view text) {
  auto node = lorq::contract::read_json_node(text);
  EXPECT_TRUE(node.has_value()) << text;
  // The failure is already recorded above; the empty value lets the caller run on without touching
  // a node that is not there.
  if (!node) return Json();
  // Must come before json_from_node, which builds the value the readers get from this node.
  lorq::contract::negative_zero_as_float(*node);
  return lorq::contract::json_from_node(*node);
}

// An integer member takes a plain integer and nothing else, from text and from a value alike;
// "-0" included. The free values around it keep whatever numbers they hold.
TEST(ModelConfigRecords, IntegerMembersTakeNoSignFractionOrExponent) {
  struct Case {
    std::string number;
    std::string message;  // "" reads; otherwise the start of the message
  };
  // 2^64 arrives as a floating point number, as does one less than the smallest signed 64-bit
  // integer, hence their message speaks of the type. -1 still arrives as an integer and is refused
  // for its value. Messages are matched from their start, so the last three rows leave the printed
  // digits open.
  const std::vector<Case> cases = {
      {"0", ""},
      {"18446744073709551615", ""},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"0.1", "invalid type: floating point `0.1`, expected u64"},
      {"1E+2", "invalid type: floating point `100.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", "invalid type: floating point"},
      {"123456789012345678901234567890", "invalid type: floating point"},
      {"-9223372036854775809", "invalid type: floating point"},
  };
  for (const auto& c : cases) {
    // The number is spliced into the text by hand, because with_claude parses its value and writes
    // it anew, which need not keep a form such as 1E+2. The searched member is 18 characters long,
    // 17 for the quoted name with its colon and one for the 0, so the tail starts right after it.
    const std::string document = with_claude("context_window", "0");
    const std::string text = document.substr(0, document.find(R"("context_window":0)")) + R"("context_window":)" +
                             c.number + document.substr(document.find(R"("context_window":0)") + 18);
    auto from_text = desktop::deserialize_model_config_json(text);
    // Two functions take a value instead of text. Both get the number as the window's bridge would
    // hand it over and must answer as the text reader does.
    auto from_window = desktop::visit_model_config_ref(window_value(text));
    auto from_value = desktop::deserialize_model_config_value(window_value(text));
    for (const auto* read : {&from_text, &from_window, &from_value}) {
      if (c.message.empty()) {
        // The streamed part runs only when the check fails, so error() is not called on a result
        // that holds a value.
        EXPECT_TRUE(read->has_value()) << c.number << ": " << read->error().message;
      } else {
        ASSERT_FALSE(read->has_value()) << c.number;
        EXPECT_EQ(read->error().message.rfind(c.message, 0), 0U) << c.number << ": " << read->error().message;
      }
    }
  }
  // `version` is 8 bits wide and refuses "-0" the same way.
  auto version = desktop::deserialize_model_config_json(R"({"version":-0})");
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().message.rfind("invalid type: floating point `-0.0`, expected u8", 0), 0U)
      << version.error().message;
}

TEST(ModelConfigRecords, WritingKeepsDeclarationOrderInTextAndNameOrderInValue) {
  // `fable` set to null reads as unset and is not written back.
  auto claude_only = desktop::deserialize_model_config_json(with_claude("fable", "null"));
  ASSERT_TRUE(claude_only.has_value());
  const std::string text = desktop::serialize_model_config_json(*claude_only);
  EXPECT_EQ(text, R"({"version":1,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},)"
                  R"("sonnet":{"model":"s","context":"1m"},"opus":{"model":"o","name":"Opus"}}})");
  // As a value the members sort by name at each level: `haiku` comes before `primary`, and
  // `context` before `model`.
  EXPECT_EQ(lorq::contract::to_compact(desktop::serialize_model_config_value(*claude_only)),
            R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"model":"o","name":"Opus"},"primary":{"model":"m"},)"
            R"("sonnet":{"context":"1m","model":"s"}},"version":1})");

  // `options` is free JSON: its members sort by name even in text, so `z` moves behind `b`, while
  // the record members around it keep declaration order. The empty `input` list is left out, yet
  // `modalities` itself stays as {}.
  auto opencode = desktop::deserialize_model_config_json(
      R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"modalities":{"input":[]},"interleaved":true,)"
      R"("options":{"z":1,"b":{"y":2,"a":[1.5]}}},"b":{"interleaved":{"field":"reasoning"},"modalities":{}}}}})");
  ASSERT_TRUE(opencode.has_value());
  EXPECT_EQ(desktop::serialize_model_config_json(*opencode),
            R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"modalities":{},"interleaved":true,)"
            R"("options":{"b":{"a":[1.5],"y":2},"z":1}},"b":{"modalities":{},"interleaved":{"field":"reasoning"}}}}})");
  // The map form {"1m":null} is a second spelling of the context; it is written back as the plain
  // string.
  auto context_map =
      desktop::deserialize_model_config_json(with_claude("primary", R"({"model":"m","context":{"1m":null}})"));
  ASSERT_TRUE(context_map.has_value());
  EXPECT_NE(desktop::serialize_model_config_json(*context_map).find(R"("primary":{"model":"m","context":"1m"})"),
            std::string::npos);
  // An empty `extra` is kept here, unlike in the manager's canonical value, which drops it.
  auto extra = desktop::deserialize_model_config_json(with_claude("extra", "{}"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_NE(desktop::serialize_model_config_json(*extra).find(R"("extra":{})"), std::string::npos);
  // Written and read again, a document is the same document.
  for (const auto* document : {&*claude_only, &*opencode, &*extra}) {
    // The equality also shows that an empty list and an absent one are the same to the record: the
    // first `modalities` was read with "input":[] and written without it.
    auto again = desktop::deserialize_model_config_json(desktop::serialize_model_config_json(*document));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *document);
  }
}

}  // namespace
