// Decoding model configuration documents on the manager and their canonical value.
#include <string>

#include <lorq/agent/model_config_validation.hpp>

#include <gtest/gtest.h>

namespace {

using lorq::agent::Agent;

// Findings of the decoder and of the canonical writer fold into one string; the empty path of a
// document-wide finding leaves two spaces before the rule.
std::string canonical_config_of(std::string_view text) {
  auto config = lorq::agent::decode_model_config(text);
  if (!config) return "finding " + config.error().path + " " + config.error().rule;
  auto canonical = lorq::agent::canonical_model_config_text(*config);
  if (!canonical) return "finding " + canonical.error().path + " " + canonical.error().rule;
  return *canonical;
}

TEST(ModelConfigDecode, BytesAreCheckedBeforeTheyAreRead) {
  EXPECT_EQ(canonical_config_of("{\"version\":1,\"codex\":{\"model\":\"\xFF\"}}"), "finding  utf8");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_EQ(canonical_config_of("{\"version\":1,\"codex\":{\"model\":\"\xED\xA0\x80\"}}"), "finding  utf8");
  // The bytes are plain ASCII here; the escape names a high surrogate with no low one after it.
  EXPECT_EQ(canonical_config_of(R"({"version":1,"codex":{"model":"\ud83d"}})"), "finding  unicode");
  EXPECT_EQ(canonical_config_of(R"("\ud83d\ude00)"), "finding  unicode");  // the pair ends the text
  // The same pair with its closing quote passes the escape check, and the document then fails
  // because its top value is a string.
  EXPECT_EQ(canonical_config_of(R"("\ud83d\ude00")"), "finding  object");
  // The escaped quote does not end the string, so the bad escape after it still counts as inside.
  EXPECT_EQ(canonical_config_of(R"({"a":"\"\u00zz"})"), "finding  unicode");
  EXPECT_EQ(canonical_config_of(R"({"a":"\\"} \u00zz)"), "finding  trailing_json");  // outside strings: the decoder's
  // One byte over 2 MiB (2 * 1024 * 1024 = 2097152); the size is reported although spaces alone
  // are no JSON document either.
  EXPECT_EQ(canonical_config_of(std::string(2097153, ' ')), "finding  size");
}

TEST(ModelConfigDecode, DecodesOnlyTheSectionsPresent) {
  auto config = lorq::agent::decode_model_config(R"({"version":1,"codex":{"model":"m"}})");
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->claude.has_value());
  EXPECT_FALSE(config->opencode.has_value());
  ASSERT_TRUE(config->codex.has_value());
  EXPECT_EQ(config->codex->model, "m");
  auto scoped = lorq::agent::decode_scoped_model_config(
      R"({"version":1,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})",
      {Agent::kClaude}, {});
  // The scoped reader got an empty last argument, so even a well-formed `primary` is refused at
  // its model with the rule `catalog`.
  ASSERT_FALSE(scoped.has_value());
  EXPECT_EQ(scoped.error(), (lorq::agent::JsonFinding{"/claude/primary/model", "catalog"}));
}

TEST(ModelConfigDecode, CanonicalValueOfAConfiguration) {
  EXPECT_EQ(
      canonical_config_of(
          R"({"claude":{"sonnet":{"model":"s","name":"S","context":"1m"},"primary":{"model":"m"},"haiku":{"inherit_primary":true},)"
          R"("opus":{"inherit_primary":true},"extra":{},"max_output_tokens":10},"version":1})"),
      R"({"claude":{"haiku":{"inherit_primary":true},"max_output_tokens":10,"opus":{"inherit_primary":true},)"
      R"("primary":{"model":"m"},"sonnet":{"context":"1m","model":"s","name":"S"}},"version":1})");
  // An empty `extra` is dropped, so the value equals that of a document without it.
  EXPECT_EQ(canonical_config_of(R"({"version":1,"codex":{"model":"m","extra":{},"context_window":5}})"),
            R"({"codex":{"context_window":5,"model":"m"},"version":1})");
  // Whether an empty member stays depends on the member: `options` is kept as {}, while the empty
  // `input` list goes. Numbers inside `variants` take canonical form, 1.50 to 1.5.
  EXPECT_EQ(
      canonical_config_of(
          R"({"version":1,"opencode":{"default_model":"a","models":{"a":{"options":{},"modalities":{"input":[],"output":["text"]},)"
          R"("limit":{"output":2,"context":3},"interleaved":true,"variants":{"v":{"x":1.50}}}}}})"),
      R"({"opencode":{"default_model":"a","models":{"a":{"interleaved":true,"limit":{"context":3,"output":2},)"
      R"("modalities":{"output":["text"]},"options":{},"variants":{"v":{"x":1.5}}}}},"version":1})");
}

TEST(ModelConfigDecode, ValueRules) {
  const auto integer = [](std::string text) {
    auto value = lorq::agent::StrictJsonValue::number(std::move(text));
    return lorq::agent::read_json_integer(&value);
  };
  // 2^53 - 1 is the largest value taken; the next integer is refused below.
  EXPECT_EQ(integer("9007199254740991"), 9007199254740991ULL);
  // Negative zero counts as 0 here, while the desktop reader refuses it for its integer members.
  EXPECT_EQ(integer("-0"), 0U);
  EXPECT_FALSE(integer("9007199254740992"));
  EXPECT_FALSE(integer("-5"));
  // The spelling decides, not the value: 10.0 and 1e3 are whole numbers and still refused.
  EXPECT_FALSE(integer("10.0"));
  EXPECT_FALSE(integer("1e3"));
  EXPECT_TRUE(lorq::agent::validate_model_text(std::string(256, 'a')));
  EXPECT_FALSE(lorq::agent::validate_model_text(std::string(257, 'a')));
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(lorq::agent::validate_model_text(two_byte));
  // C2 A0 is a no-break space, refused at either end like an ASCII blank; C2 85 is the control
  // U+0085, refused in the middle too.
  for (std::string bad : {" m", "m\t", "\xC2\xA0m", "m\xC2\xA0", "a\xC2\x85z", ""}) {
    EXPECT_FALSE(lorq::agent::validate_model_text(bad)) << bad;
  }
  // The value is a plain 1, so the key alone causes the refusal. Letter case, hyphens, underscores
  // and dots do not hide a protected word.
  for (std::string key : {"Api-Key", "max_tokens", "budgetTokens", "baseURL", "x.auth"}) {
    auto object = lorq::agent::StrictJsonValue::object();
    object.set(key, lorq::agent::StrictJsonValue::number("1"));
    auto finding = lorq::agent::guard_secret_like_keys(object, "/o", 0, nullptr);
    ASSERT_TRUE(finding.has_value()) << key;
    EXPECT_EQ(finding->rule, "protected_path") << key;
  }
  auto plain = lorq::agent::StrictJsonValue::object();
  // The reverse case: the guard looks at keys, and a token-like text under an ordinary key passes
  // it.
  plain.set("temperature", lorq::agent::StrictJsonValue::string("Bearer abc"));
  EXPECT_FALSE(lorq::agent::guard_secret_like_keys(plain, "/o", 0, nullptr).has_value());
}

}  // namespace
