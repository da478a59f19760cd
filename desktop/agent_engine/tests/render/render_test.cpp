/*
 * Pins the text written into the configuration files of Claude Code, opencode and Codex, and what
 * a removal leaves of them. Each Agent's tests follow one path: a small configuration is rendered
 * as a fragment, merged into a user's existing content, then taken out again by path. Golden
 * strings fix the JSON layout, while TOML is mostly parsed back and compared as data. The encoder
 * tests come first because the JSON renderers' expected texts follow the same layout. The last
 * tests hand rendered TOML to Python's tomllib, a reader independent of the one used here.
 */
#include "render/render.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <lorq/test_support/temp_dir.hpp>
#include "base/file_reading.hpp"
#include "plan/file_plan.hpp"

namespace lorq::agent_engine {
namespace {

using contract::Json;
using namespace lorq::agent::desktop;

// Claude gets the bare router address; opencode and Codex get the one ending in /v1.
constexpr std::string_view kRenderRouter = "http://127.0.0.1:8787";
constexpr std::string_view kRenderApi = "http://127.0.0.1:8787/v1";

// Reports a bad literal and goes on with an empty object, so the caller fails on its own
// comparison and does not read a missing value.
Json doc(std::string_view text) {
  auto value = parse_json_object(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json::object());
}

// Scalars and empty containers look the same in both encoders, so one expected text serves for
// both, each followed by a line break.
TEST(EncodePrettyJson, NumberAndStringTable) {
  struct Case {
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {-2.5, "-2.5"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {std::string("\x01"), "\"\\u0001\""},
      {std::string("a/b\"\\\b\t\n\f\r\x1f"), "\"a/b\\\"\\\\\\b\\t\\n\\f\\r\\u001f\""},
      {std::string("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {nullptr, "null"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_pretty_json(c.value).value(), c.expected + "\n") << c.expected;
    EXPECT_EQ(encode_compact_json(c.value).value(), c.expected + "\n") << c.expected;
  }
}

TEST(EncodePrettyJson, LayoutSortsMembersAndIndents) {
  // Members go in as b, a, e and come out as a, b, e. Empty containers stay on one line even in
  // the pretty form.
  Json value = Json::object();
  value["b"] = Json::array({1, Json::object()});
  value["a"] = Json{{"z", true}};
  value["e"] = Json::object();
  EXPECT_EQ(encode_pretty_json(value).value(),
            "{\n  \"a\": {\n    \"z\": true\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n  \"e\": {}\n}\n");
  EXPECT_EQ(encode_compact_json(value).value(), "{\"a\":{\"z\":true},\"b\":[1,{}],\"e\":{}}\n");
}

TEST(EncodePrettyJson, NonFiniteFloatIsARenderError) {
  // JSON has no spelling for infinity, so the encoder returns an error and does not write null in
  // its place.
  const auto result = encode_pretty_json(Json{{"x", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), fragment_render_error());
}

// A document the readers of users' files would refuse (nested past their depth) is never
// handed on to be written.
TEST(EncodePrettyJson, TextThatWouldNotReadBackIsRefused) {
  Json deep = Json::object();
  // Each turn wraps the value once more, giving 131 nested objects here and 101 in the passing
  // case below. The limit lies between the two, and both encoders have to apply it.
  for (int i = 0; i < 130; ++i) deep = Json{{"d", std::move(deep)}};
  for (const auto& result : {encode_pretty_json(deep), encode_compact_json(deep)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Agent configuration would not read back as written; left unchanged");
  }
  Json fine = Json::object();
  for (int i = 0; i < 100; ++i) fine = Json{{"d", std::move(fine)}};
  EXPECT_TRUE(encode_compact_json(fine).has_value());
}

TEST(SetJsonAsToml, ConvertsModelValues) {
  TomlTable table;
  // The literal -0 is the integer 0 in C++, so no negative zero reaches the table from this line.
  set_json_as_toml(table, "i", Json(-0));
  set_json_as_toml(table, "f", Json(1.5));
  // This value is past the largest signed 64-bit integer, 9223372036854775807, so this conversion
  // falls back to a float, which is inexact. The Codex extra settings refuse the same number, as
  // the last test shows.
  set_json_as_toml(table, "big", Json(18446744073709551615ULL));
  // TOML has no null; it becomes an empty string and the key stays present.
  set_json_as_toml(table, "n", nullptr);
  set_json_as_toml(table, "o", Json{{"a", Json::array({"x", 2})}});
  EXPECT_EQ(table["i"].value<std::int64_t>(), 0);
  EXPECT_EQ(table["f"].value<double>(), 1.5);
  EXPECT_TRUE(table["big"].is_floating_point());
  EXPECT_EQ(table["n"].value<std::string>(), "");
  EXPECT_EQ(table["o"]["a"][0].value<std::string>(), "x");
  EXPECT_EQ(table["o"]["a"][1].value<std::int64_t>(), 2);
}

// With the flag set the given content is discarded, so a caller sees either text to write or a
// file to delete. The removed paths are sorted and made unique either way.
TEST(FinishStrippedFile, SortsAndDropsDuplicates) {
  EXPECT_EQ(finish_stripped_file("{}\n", false, {"b", "a", "b"}), (StrippedFile{"{}\n", {"a", "b"}, false}));
  EXPECT_EQ(finish_stripped_file("{}\n", true, {"x"}), (StrippedFile{"", {"x"}, true}));
}

// ---- Claude Code ----

ClaudeConfig minimal_claude() {
  // The smallest configuration used here: three roles inherit the primary model, and display
  // names, context, limits and extras stay unset.
  ClaudeConfig config;
  config.primary.model = "m1";
  config.haiku.value = InheritPrimary{true};
  config.sonnet.value = InheritPrimary{true};
  config.opus.value = InheritPrimary{true};
  return config;
}

ClaudeConfig full_claude() {
  ClaudeConfig config = minimal_claude();
  // Haiku gets a model of its own without a context while Sonnet, Opus and Fable inherit, so the
  // expected values tell an inherited suffix or name from an own one.
  config.primary = ModelSelection{"big", "Big", ClaudeContext::kOneMillion};
  config.haiku.value = ModelSelection{"small", "Small", std::nullopt};
  config.fable = ClaudeRole{InheritPrimary{true}};
  config.context_window = 200000;
  config.max_output_tokens = 32000;
  config.extra = std::map<std::string, std::string>{{"API_TIMEOUT_MS", "600000"}};
  return config;
}

// Unset parts leave no trace: there is no Fable key, no key ending in _NAME and no token limit.
// The placeholder is written like a real key would be.
TEST(ClaudeRender, MinimalFragmentGolden) {
  EXPECT_EQ(render_claude_fragment(minimal_claude(), kRenderRouter, kRedactedApiKey).value(),
            "{\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"<redacted-api-key>\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8787\",\n"
            "    \"ANTHROPIC_CUSTOM_MODEL_OPTION\": \"m1\",\n"
            "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"m1\",\n"
            "    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"m1\",\n"
            "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"m1\",\n"
            "    \"ANTHROPIC_MODEL\": \"m1\",\n"
            "    \"DISABLE_AUTOUPDATER\": \"1\",\n"
            "    \"ENABLE_TOOL_SEARCH\": \"true\"\n"
            "  }\n"
            "}\n");
}

TEST(ClaudeRender, FullConfigurationCarriesTheKeysClaudeCodeReads) {
  // The one-million context turns "big" into "big[1m]", and roles that inherit take both that
  // suffix and the name "Big". Haiku has no context, so "small" stays bare. Numbers become
  // strings, as the values of env are text.
  const auto env = claude_env_values(full_claude(), kRenderRouter, "sk-1");
  const std::map<std::string, std::string> expected = {
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:8787"},
      {"ANTHROPIC_AUTH_TOKEN", "sk-1"},
      {"ANTHROPIC_MODEL", "big[1m]"},
      {"ANTHROPIC_CUSTOM_MODEL_OPTION", "big[1m]"},
      {"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "Big"},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "small"},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "Small"},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", "big[1m]"},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", "Big"},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", "big[1m]"},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "Big"},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL", "big[1m]"},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", "Big"},
      {"ENABLE_TOOL_SEARCH", "true"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "200000"},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "32000"},
      {"API_TIMEOUT_MS", "600000"},
  };
  EXPECT_EQ(env, expected);
  const auto parsed = doc(render_claude_fragment(full_claude(), kRenderRouter, "sk-1").value());
  // The fragment holds env and nothing beside it, so a merge has one member of the user's file to
  // touch.
  ASSERT_EQ(parsed.size(), 1U);
  EXPECT_EQ(parsed.at("env").size(), expected.size());
  for (const auto& [key, value] : expected) EXPECT_EQ(parsed.at("env").at(key), value) << key;
  // For the full configuration the managed keys are as many as the values written, 18. For the
  // minimal one there are 13, although its fragment writes 9: a managed key need not be one that
  // this render sets.
  const auto keys = managed_claude_env_keys(full_claude());
  EXPECT_EQ(keys.size(), 18U);
  EXPECT_EQ(managed_claude_env_keys(minimal_claude()).size(), 13U);
}

TEST(ClaudeRender, MergeKeepsUserKeysAndDropsStaleOnes) {
  // Three fates in one env: ANTHROPIC_MODEL is overwritten with m1, OLD_EXTRA goes because the
  // caller lists it as stale, and USER_KEY stays. Members outside env are kept but come out in
  // name order.
  const auto existing = doc(R"({"theme":"dark","env":{"USER_KEY":"u","ANTHROPIC_MODEL":"old","OLD_EXTRA":"x"},"a":1})");
  EXPECT_EQ(merge_claude_env(existing, minimal_claude(), kRenderRouter, "k", {"OLD_EXTRA"}).value(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"k\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8787\",\n"
            "    \"ANTHROPIC_CUSTOM_MODEL_OPTION\": \"m1\",\n"
            "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"m1\",\n"
            "    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"m1\",\n"
            "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"m1\",\n"
            "    \"ANTHROPIC_MODEL\": \"m1\",\n"
            "    \"DISABLE_AUTOUPDATER\": \"1\",\n"
            "    \"ENABLE_TOOL_SEARCH\": \"true\",\n"
            "    \"USER_KEY\": \"u\"\n"
            "  },\n"
            "  \"theme\": \"dark\"\n"
            "}\n");
  // Into nothing, the merge is the fragment.
  EXPECT_EQ(merge_claude_env(Json::object(), minimal_claude(), kRenderRouter, "k", {}),
            render_claude_fragment(minimal_claude(), kRenderRouter, "k"));
}

// A null env counts as absent when merging, since the merge can put an object there. A removal has
// nothing to take from it and refuses, and a string env is refused by the merge too.
TEST(ClaudeRender, NullEnvMergesButRemovalRefuses) {
  const auto null_env = doc(R"({"env":null})");
  EXPECT_TRUE(merge_claude_env(null_env, minimal_claude(), kRenderRouter, "k", {}).has_value());
  const auto removed = remove_claude_env_fragment(null_env, {"env.ANTHROPIC_MODEL"});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "Claude Code env setting is not an object");
  const auto string_env = merge_claude_env(doc(R"({"env":"x"})"), minimal_claude(), kRenderRouter, "k", {});
  ASSERT_FALSE(string_env.has_value());
  EXPECT_EQ(string_env.error().code, contract::ErrorCode::kConfigInvalid);
}

TEST(ClaudeRender, Removal) {
  const auto existing = doc(R"({"theme":"dark","env":{"USER_KEY":"u","ANTHROPIC_MODEL":"m"}})");
  // Only the first path is reported as removed. "env.GONE" is not in the file, "model" lies
  // outside env, and "env." names no member.
  const auto kept = remove_claude_env_fragment(existing, {"env.ANTHROPIC_MODEL", "env.GONE", "model", "env."}).value();
  EXPECT_EQ(kept, (StrippedFile{"{\n  \"env\": {\n    \"USER_KEY\": \"u\"\n  },\n  \"theme\": \"dark\"\n}\n",
                                {"env.ANTHROPIC_MODEL"},
                                false}));
  // Taking the last member empties env, and with env gone the file is empty too, so it is marked
  // for deletion. The paths come back sorted, not in the order they were asked for.
  const auto all = remove_claude_env_fragment(doc(R"({"env":{"ANTHROPIC_MODEL":"m","ANTHROPIC_AUTH_TOKEN":"k"}})"),
                                              {"env.ANTHROPIC_MODEL", "env.ANTHROPIC_AUTH_TOKEN"})
                       .value();
  EXPECT_EQ(all, (StrippedFile{"", {"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_MODEL"}, true}));
}

// What a cleanup leaves keeps the file's own layout: its indentation, its members' order
// (name order only where the file has it), its final line break and its line ends.
TEST(JsonLayout, ARemovalKeepsTheFilesOwnLayout) {
  struct Row {
    const char* name;
    std::string text;
    std::string left;
  };
  // Each row loses ANTHROPIC_MODEL and should differ from its input in nothing else. In the second
  // row "added" stands after "theme", where sorting by name would have moved it to the top; the CR
  // LF row would show any line end written as a bare LF.
  const Row rows[] = {
      {"as the write left it",
       "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"m\",\n    \"USER\": \"u\"\n  },\n  \"theme\": \"dark\"\n}\n",
       "{\n  \"env\": {\n    \"USER\": \"u\"\n  },\n  \"theme\": \"dark\"\n}\n"},
      {"a member of the user's added after the write, out of name order",
       "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"m\",\n    \"USER\": \"u\"\n  },\n  \"theme\": \"dark\",\n  "
       "\"added\": 1\n}\n",
       "{\n  \"env\": {\n    \"USER\": \"u\"\n  },\n  \"theme\": \"dark\",\n  \"added\": 1\n}\n"},
      {"four spaces, no final line break",
       "{\n    \"env\": {\n        \"ANTHROPIC_MODEL\": \"m\",\n        \"USER\": \"u\"\n    }\n}",
       "{\n    \"env\": {\n        \"USER\": \"u\"\n    }\n}"},
      {"tabs and CR LF", "{\r\n\t\"env\": {\r\n\t\t\"ANTHROPIC_MODEL\": \"m\",\r\n\t\t\"USER\": \"u\"\r\n\t}\r\n}\r\n",
       "{\r\n\t\"env\": {\r\n\t\t\"USER\": \"u\"\r\n\t}\r\n}\r\n"},
      {"on one line",
       R"({"theme":"dark","env":{"USER":"u","ANTHROPIC_MODEL":"m"}})"
       "\n",
       R"({"theme":"dark","env":{"USER":"u"}})"
       "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The parse has to keep the order of the file, since members sorted on reading could not be
    // put back. The layout is taken from the same text and carries what the parsed value has lost,
    // such as indentation.
    const Json read = parse_json_object_in_file_order(row.text).value();
    const auto left =
        remove_claude_env_fragment(read, {"env.ANTHROPIC_MODEL"}, {}, nullptr, json_layout_of(row.text, read));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->content, row.left);
  }
  // A value given back takes its member's place in a file of its own order.
  const std::string text =
      "{\n  \"env\": {\n    \"Z\": \"z\",\n    \"ANTHROPIC_MODEL\": \"m\",\n    \"A\": \"a\"\n  }\n}\n";
  const Json read = parse_json_object_in_file_order(text).value();
  PathRestores restores;
  // A path with a restore value is overwritten with it and not erased. Z, ANTHROPIC_MODEL, A is
  // not in name order, so the result shows the member kept its place.
  restores.values["env.ANTHROPIC_MODEL"] = "mine";
  const auto given =
      remove_claude_env_fragment(read, {"env.ANTHROPIC_MODEL"}, restores, nullptr, json_layout_of(text, read));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->content,
            "{\n  \"env\": {\n    \"Z\": \"z\",\n    \"ANTHROPIC_MODEL\": \"mine\",\n    \"A\": \"a\"\n  }\n}\n");
  // A comment above the object does not hide the indentation below it.
  const std::string commented = "// mine\n{\n   \"a\": 1\n}";
  // The parser gets the text with comments stripped, the layout the raw text. The comment line is
  // not indented, so the three spaces must come from the line with "a".
  const auto layout = json_layout_of(commented, parse_json_object_in_file_order(*strip_jsonc(commented)).value());
  EXPECT_TRUE(layout.multiline);
  EXPECT_EQ(layout.indent, "   ");
  EXPECT_FALSE(layout.final_newline);
}

// ---- opencode ----

OpenCodeConfig opencode_config() {
  // The extras collide on purpose with what the renderer sets itself: "name" competes with the
  // model's id, and "limit" brings a member to be joined with the typed limits. The middle limit
  // and the first list of modalities stay empty to show that they are left out.
  OpenCodeConfig config;
  config.default_model = "gpt";
  OpenCodeModel model;
  model.limit = ModelLimit{1000, std::nullopt, 100};
  model.modalities = Modalities{{}, {"text"}};
  model.extra = FreeObject{Json{{"name", "ignored"}, {"limit", {{"extra", 1}}}, {"family", "f"}}};
  config.models["gpt"] = model;
  return config;
}

// "name" comes out as "gpt", so the renderer's value wins over the extra's "ignored". "limit" is
// joined member by member: context 1000 and output 100 from the typed fields, extra 1 from the
// free object. The default model gets the provider's prefix, "lorq-router/gpt".
TEST(OpencodeRender, FragmentGoldenWithTheKeysOpencodeReads) {
  EXPECT_EQ(render_opencode_fragment(opencode_config(), kRenderApi, kRedactedApiKey).value(),
            "{\n"
            "  \"model\": \"lorq-router/gpt\",\n"
            "  \"provider\": {\n"
            "    \"lorq-router\": {\n"
            "      \"models\": {\n"
            "        \"gpt\": {\n"
            "          \"family\": \"f\",\n"
            "          \"limit\": {\n"
            "            \"context\": 1000,\n"
            "            \"extra\": 1,\n"
            "            \"output\": 100\n"
            "          },\n"
            "          \"modalities\": {\n"
            "            \"output\": [\n"
            "              \"text\"\n"
            "            ]\n"
            "          },\n"
            "          \"name\": \"gpt\"\n"
            "        }\n"
            "      },\n"
            "      \"name\": \"VornelithRouter\",\n"
            "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
            "      \"options\": {\n"
            "        \"apiKey\": \"<redacted-api-key>\",\n"
            "        \"baseURL\": \"http://127.0.0.1:8787/v1\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(OpencodeRender, MergeKeepsOtherProvidersAndTheUsersModel) {
  const auto existing =
      doc(R"({"$schema":"s","model":"other/x","provider":{"other":{"npm":"o"},"lorq-router":"junk"}})");
  // The last argument decides whether the user's top-level model is replaced. Our own provider
  // entry is rewritten either way, even where the file held the string "junk" in its place.
  const auto kept = doc(merge_opencode_provider(existing, opencode_config(), kRenderApi, "k", false).value());
  EXPECT_EQ(kept.at("model"), "other/x");
  EXPECT_EQ(kept.at("$schema"), "s");
  EXPECT_EQ(kept.at("provider").at("other").at("npm"), "o");
  EXPECT_EQ(kept.at("provider").at("lorq-router").at("options").at("apiKey"), "k");
  const auto replaced = doc(merge_opencode_provider(existing, opencode_config(), kRenderApi, "k", true).value());
  EXPECT_EQ(replaced.at("model"), "lorq-router/gpt");
  // A null provider is treated as absent and filled; an array is refused, as replacing it would
  // discard what the user has there.
  EXPECT_TRUE(
      merge_opencode_provider(doc(R"({"provider":null})"), opencode_config(), kRenderApi, "k", false).has_value());
  EXPECT_FALSE(
      merge_opencode_provider(doc(R"({"provider":[]})"), opencode_config(), kRenderApi, "k", false).has_value());
}

TEST(OpencodeRender, Removal) {
  // Removal is stricter than the merge here: the null provider that a merge accepts is an error.
  EXPECT_EQ(remove_opencode_provider_fragment(doc(R"({"provider":null})"), false).error().message,
            "opencode provider field is not an object");
  EXPECT_EQ(remove_opencode_provider_fragment(doc(R"({"provider":{"lorq-router":1}})"), false).error().message,
            "opencode managed provider is not an object");
  // An empty provider object is dropped although nothing of ours was in it, so the list of removed
  // paths stays empty.
  EXPECT_EQ(remove_opencode_provider_fragment(doc(R"({"provider":{},"theme":"t"})"), false).value(),
            (StrippedFile{"{\n  \"theme\": \"t\"\n}\n", {}, false}));
  // The flag lets the model be removed, yet "other/x" stays because it does not point into our
  // provider. In the next case "lorq-router/gpt" does, so it goes as well and nothing is left of
  // the file.
  EXPECT_EQ(remove_opencode_provider_fragment(doc(R"({"model":"other/x","provider":{"lorq-router":{},"o":{}}})"), true)
                .value(),
            (StrippedFile{"{\n  \"model\": \"other/x\",\n  \"provider\": {\n    \"o\": {}\n  }\n}\n",
                          {"provider.lorq-router"},
                          false}));
  EXPECT_EQ(remove_opencode_provider_fragment(doc(R"({"model":"lorq-router/gpt","provider":{"lorq-router":{}}})"), true)
                .value(),
            (StrippedFile{"", {"model", "provider.lorq-router"}, true}));
  // opencode's own "$schema" is not ours: a file left with it alone is removed.
  EXPECT_EQ(remove_opencode_provider_fragment(
                doc(R"({"$schema":"https://opencode.ai/config.json","provider":{"lorq-router":{}}})"), false)
                .value(),
            (StrippedFile{"", {"provider.lorq-router"}, true}));
}

// ---- Codex ----

CodexConfig codex_config() {
  // The extra setting is a top-level key of config.toml, so the tests below can follow it through
  // rendering and removal like the typed fields.
  CodexConfig config;
  config.model = "gpt-5";
  config.reasoning_effort = "high";
  config.context_window = 400000;
  config.extra = FreeObject{Json{{"model_auto_compact_token_limit_scope", "turn"}}};
  return config;
}

TEST(CodexRender, FragmentParsesWithTheKeysCodexReads) {
  const auto text = render_codex_config_fragment(codex_config(), kRenderApi).value();
  // Compared as data and not as text, so quoting and spacing may change without breaking the test.
  const auto table = toml::parse(text);
  // The helper lists only the keys of the table it is given: the provider shows up as
  // "model_providers", and its own keys are checked separately below.
  EXPECT_EQ(collect_table_keys(table),
            (std::vector<std::string>{"cli_auth_credentials_store", "model", "model_auto_compact_token_limit_scope",
                                      "model_context_window", "model_provider", "model_providers",
                                      "model_reasoning_effort"}));
  EXPECT_EQ(table["model_provider"].value<std::string>(), "lorq-router");
  EXPECT_EQ(table["model_context_window"].value<std::int64_t>(), 400000);
  const auto* provider = table["model_providers"]["lorq-router"].as_table();
  // as_table gives null for a missing entry or another type, so this has to stop the test before
  // the pointer is used.
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(collect_table_keys(*provider),
            (std::vector<std::string>{"base_url", "name", "requires_openai_auth", "wire_api"}));
  EXPECT_EQ((*provider)["base_url"].value<std::string>(), "http://127.0.0.1:8787/v1");
  EXPECT_EQ((*provider)["wire_api"].value<std::string>(), "responses");
  EXPECT_EQ((*provider)["requires_openai_auth"].value<bool>(), true);
  // An empty file has nothing to keep, so merging into it must give the fragment's exact text.
  EXPECT_EQ(merge_codex_provider("", codex_config(), kRenderApi, {}, false).value(), text);
}

TEST(CodexRender, MergeKeepsTheUsersKeysAndProviders) {
  const std::string existing =
      "model = \"old\"\nmodel_verbosity = \"low\"\nmodel_reasoning_summary = \"auto\"\n"
      "disable_response_storage = true\napproval_policy = \"never\"\n"
      "[model_providers.custom]\nname = \"c\"\n[model_providers.mine]\nname = \"m\"\n";
  // Only model_verbosity is passed as stale, so it goes while model_reasoning_summary, which the
  // configuration does not set either, stays. A key is not dropped merely for being absent from
  // the new configuration.
  const auto plain =
      toml::parse(merge_codex_provider(existing, codex_config(), kRenderApi, {"model_verbosity"}, false).value());
  EXPECT_EQ(plain["model"].value<std::string>(), "gpt-5");
  EXPECT_FALSE(plain.contains("model_verbosity"));
  EXPECT_EQ(plain["model_reasoning_summary"].value<std::string>(), "auto");
  EXPECT_EQ(plain["approval_policy"].value<std::string>(), "never");
  EXPECT_TRUE(plain.contains("disable_response_storage"));
  EXPECT_TRUE(plain["model_providers"]["custom"].is_table());
  EXPECT_TRUE(plain["model_providers"]["mine"].is_table());
  // The last flag also clears disable_response_storage and the provider "custom". It goes by those
  // names: "mine" is a provider of the same shape and survives.
  const auto legacy = toml::parse(merge_codex_provider(existing, codex_config(), kRenderApi, {}, true).value());
  EXPECT_FALSE(legacy.contains("disable_response_storage"));
  EXPECT_FALSE(legacy["model_providers"]["custom"]);
  EXPECT_TRUE(legacy["model_providers"]["mine"].is_table());
  // The merge replaces a model_providers that is not a table with one holding our entry alone.
  // Removal refuses the same input, as the ConfigRemoval test shows.
  const auto replaced =
      toml::parse(merge_codex_provider("model_providers = \"x\"\n", codex_config(), kRenderApi, {}, false).value());
  EXPECT_EQ(collect_table_keys(*replaced["model_providers"].as_table()), std::vector<std::string>{"lorq-router"});
  // Text that does not parse is refused and not treated as empty, which would have cost the user
  // the whole file.
  EXPECT_EQ(merge_codex_provider("a = \n", codex_config(), kRenderApi, {}, false).error().message,
            "Codex configuration is invalid TOML");
}

// The user's keys and strings that the old writer turned into other values or into text
// that is not TOML: through a merge and a removal, each comes back as it was.
TEST(CodexRender, MergeAndRemovalKeepTheUsersKeysAndStrings) {
  // Each value breaks a careless TOML writer. A line break right after an opening triple quote is
  // trimmed by the standard, so "a" would lose its first character. A literal string cannot hold
  // three single quotes or a carriage return, and a key with a tab or an apostrophe needs quoting
  // and escapes.
  const std::string existing =
      "a = \"\\nx\"\n"
      "b = \"\\n\\r\xF0\x9F\x98\x80\"\n"
      "c = \"Use '''fences'''\\nalways\"\n"
      "\"tab\\tkey\" = 1\n"
      "[profiles.\"bob's\"]\nmodel = \"m\"\n";
  const auto user = read_toml_document(existing).value();
  const auto merged = merge_codex_provider(existing, codex_config(), kRenderApi, {}, false);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  auto written = read_toml_document(*merged);
  ASSERT_TRUE(written.has_value()) << *merged;
  // Only the user's own keys are compared here, since the merged text also carries ours.
  for (const auto* key : {"a", "b", "c", "tab\tkey", "profiles"}) {
    ASSERT_NE(written->get(key), nullptr) << key;
    EXPECT_TRUE(same_toml_data(*user.get(key), *written->get(key))) << key << "\n" << *merged;
  }
  const auto removed = remove_codex_provider_fragment(*merged, codex_config());
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  auto back = read_toml_document(removed->content);
  ASSERT_TRUE(back.has_value()) << removed->content;
  // None of the user's top-level keys is one the merge writes, so after the removal the whole
  // document must equal the original, with nothing of ours left over.
  EXPECT_TRUE(same_toml_data(user, *back)) << removed->content;
}

TEST(CodexRender, ConfigRemoval) {
  const auto managed = render_codex_config_fragment(codex_config(), kRenderApi).value();
  const auto all = remove_codex_provider_fragment(managed, codex_config()).value();
  // The provider is reported by its full path, "model_providers.lorq-router", and not by the table
  // around it: other providers in that table belong to the user.
  EXPECT_EQ(all, (StrippedFile{"",
                               {"cli_auth_credentials_store", "model", "model_auto_compact_token_limit_scope",
                                "model_context_window", "model_provider", "model_providers.lorq-router",
                                "model_reasoning_effort"},
                               true}));
  // The appended header opens a table of its own, so the text stays valid TOML. With "mine" still
  // there the file is kept, and the writer puts its name in single quotes although it was read in
  // double ones.
  const auto kept =
      remove_codex_provider_fragment(managed + "[model_providers.mine]\nname = \"m\"\n", codex_config()).value();
  EXPECT_FALSE(kept.delete_file);
  EXPECT_EQ(kept.content, "[model_providers.mine]\nname = 'm'\n");
  // Both refusals guard the user's data: where the table or our entry has an unexpected type,
  // nothing is taken out.
  EXPECT_EQ(remove_codex_provider_fragment("model_providers = \"x\"\n", codex_config()).error().message,
            "Codex model providers setting is not a table");
  EXPECT_EQ(remove_codex_provider_fragment("[model_providers]\nlorq-router = 1\n", codex_config()).error().message,
            "Codex managed provider is not a table");
}

TEST(CodexRender, AuthFragmentMergeAndRemoval) {
  EXPECT_EQ(render_codex_auth_fragment(kRedactedApiKey, nullptr).value(),
            "{\n  \"OPENAI_API_KEY\": \"<redacted-api-key>\",\n  \"auth_mode\": \"apikey\"\n}\n");
  // Switching to an API key drops "tokens" and "last_refresh", which belong to the earlier login,
  // and overwrites auth_mode. The unrelated "user" member stays.
  const auto existing = doc(R"({"tokens":{"a":1},"last_refresh":"t","auth_mode":"chatgpt","user":"u"})");
  EXPECT_EQ(render_codex_auth_fragment("sk", &existing).value(),
            "{\n  \"OPENAI_API_KEY\": \"sk\",\n  \"auth_mode\": \"apikey\",\n  \"user\": \"u\"\n}\n");
  const auto written = doc(R"({"OPENAI_API_KEY":"sk","auth_mode":"apikey"})");
  // The removed paths carry the prefix "auth.", which the file itself does not have, so they
  // cannot be mistaken for keys of config.toml.
  EXPECT_EQ(remove_codex_auth_fragment(&written).value(),
            (StrippedFile{"", {"auth.OPENAI_API_KEY", "auth.auth_mode"}, true}));
  const auto with_user = doc(R"({"OPENAI_API_KEY":"sk","auth_mode":"apikey","user":"u"})");
  EXPECT_EQ(remove_codex_auth_fragment(&with_user).value(),
            (StrippedFile{"{\n  \"user\": \"u\"\n}\n", {"auth.OPENAI_API_KEY", "auth.auth_mode"}, false}));
  // With no document at all the answer is still a deletion and not an error, so a removal can be
  // repeated.
  EXPECT_TRUE(remove_codex_auth_fragment(nullptr).value().delete_file);
}

// Python's tomllib reading `text`: each top-level key's type ("int", "float", ...) and its
// value as Python prints it (an int's every digit, a float's shortest exact form).
std::optional<Json> read_with_tomllib(const std::string& text) {
  const lorq::contract::testing::TempDir dir("lorq-tomllib");
  const auto input = dir / "config.toml";
  const auto output = dir / "answer.json";
  // The stream is a temporary that is closed at the end of this statement, so the text is fully on
  // disk before the child opens it.
  std::ofstream(input, std::ios::binary) << text;
  // The arguments are kept in named strings because argv takes pointers to writable characters,
  // which must stay valid until the spawn call returns.
  std::string python = LORQ_PYTHON3;
  std::string flag = "-c";
  // Prints type name and repr as strings. As JSON numbers the values would pass through another
  // parser, which could blur int and float or lose digits.
  std::string script =
      "import json, sys, tomllib\n"
      "data = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "print(json.dumps({k: [type(v).__name__, repr(v)] for k, v in data.items()}))\n";
  std::string path = input.string();
  char* argv[] = {python.data(), flag.data(), script.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes straight to a file. With a pipe the parent would have to read
  // while waiting, as a full pipe blocks the child.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so anything but 0 means there is no child to wait
  // for.
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A Python exception, as tomllib raises for text that is not TOML, ends in a non-zero exit and
  // so in an empty result. The callers then print the text at fault.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::stringstream answer;
  answer << std::ifstream(output).rdbuf();
  auto value = parse_json_object(answer.str());
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Codex's extra settings keep the number the request gave, as tomllib reads config.toml:
// integers within 64 bits exactly, every other number as the float it is, to the last bit.
TEST(CodexRender, ExtraNumbersKeepTheRequestsValueAsTomllibReadsThem) {
  struct Case {
    const char* given;
    const char* type;
    const char* value;
  };
  // Keys n0 to n17 follow this order. The integer rows include both ends of the signed 64-bit
  // range, the float rows the largest double and the smallest positive one. "-0" is the integer 0,
  // whereas "-0.0" keeps its sign. The last two rows are 2 to the power of 63 and of 64, which a
  // double holds exactly.
  const Case cases[] = {
      {"0", "int", "0"},
      {"-0", "int", "0"},
      {"42", "int", "42"},
      {"9223372036854775807", "int", "9223372036854775807"},
      {"-9223372036854775808", "int", "-9223372036854775808"},
      {"1.0", "float", "1.0"},
      {"0.0", "float", "0.0"},
      {"-0.0", "float", "-0.0"},
      {"1e16", "float", "1e+16"},
      {"1E-7", "float", "1e-07"},
      {"3.14159", "float", "3.14159"},
      {"-2.5e-7", "float", "-2.5e-07"},
      {"0.000001", "float", "1e-06"},
      {"0.1", "float", "0.1"},
      {"1.7976931348623157e308", "float", "1.7976931348623157e+308"},
      {"5e-324", "float", "5e-324"},
      // Past 64 bits: a float only where it is the integer exactly.
      {"9223372036854775808", "float", "9.223372036854776e+18"},
      {"18446744073709551616", "float", "1.8446744073709552e+19"},
  };
  lorq::agent::StrictJsonValue extra = lorq::agent::StrictJsonValue::object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The number is built from its text, so the spelling of the request gets here without first
    // becoming a double.
    extra.set("n" + std::to_string(i), lorq::agent::StrictJsonValue::number(cases[i].given));
  }
  // Makes sure that every row is a number TOML can carry, so a later mismatch is the renderer's
  // doing and not a value that should have been refused.
  ASSERT_EQ(integer_past_toml(extra), std::nullopt);
  const auto text = render_codex_config_fragment(codex_config(), kRenderApi, &extra);
  ASSERT_TRUE(text) << text.error().message;
  const auto read = read_with_tomllib(*text);
  ASSERT_TRUE(read) << *text;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "n" + std::to_string(i);
    ASSERT_TRUE(read->contains(key)) << key;
    // Comparing the type as well catches a float written without a point or exponent: "1.0" turned
    // into "1" would come back as an int.
    EXPECT_EQ((*read)[key], Json::array({cases[i].type, cases[i].value})) << cases[i].given << "\n" << *text;
  }
  // The merge into a user's file writes the same.
  const auto merged = merge_codex_provider("user = 1\n", codex_config(), kRenderApi, {}, false, &extra);
  ASSERT_TRUE(merged) << merged.error().message;
  const auto merged_read = read_with_tomllib(*merged);
  ASSERT_TRUE(merged_read);
  // n17 is the last row, 18446744073709551616, which has to stay a float through the merge as
  // well. The user's own integer must remain an int beside it.
  EXPECT_EQ((*merged_read)["n17"], (*read)["n17"]);
  EXPECT_EQ((*merged_read)["user"], Json::array({"int", "1"}));
}

// An integer past 64 bits that no float is exactly has no TOML form: it is named, so that
// the preview refuses it before anything is written.
TEST(CodexRender, IntegersTomlCannotHoldAreNamed) {
  using lorq::agent::StrictJsonValue;
  const auto number = [](const char* text) { return StrictJsonValue::number(text); };
  struct Case {
    StrictJsonValue extra;
    std::optional<std::string> place;
  };
  StrictJsonValue nested = StrictJsonValue::object();
  StrictJsonValue inner = StrictJsonValue::object();
  // The first element fits, the second does not, so the place reported is "a.b[1]": members are
  // joined by dots and the index counts from zero.
  inner.set("b", StrictJsonValue::array({number("1"), number("18446744073709551615")}));
  nested.set("a", std::move(inner));
  // Three values that must pass: 1.5 is not an integer, 18446744073709551616 is exactly a float,
  // and the digits in "text" are a string.
  StrictJsonValue fine = StrictJsonValue::object();
  fine.set("ok", number("1.5"));
  fine.set("big", number("18446744073709551616"));
  fine.set("text", StrictJsonValue::string("18446744073709551615"));
  std::vector<Case> cases;
  // The first is one less than 2 to the power of 64 and needs 64 significant bits where a double
  // has 53, so it would round up to 18446744073709551616. The last is one below the smallest
  // signed 64-bit integer and has no exact float either.
  for (const char* refused : {"18446744073709551615", "123456789012345678901234567890", "-9223372036854775809"}) {
    StrictJsonValue one = StrictJsonValue::object();
    one.set("h", number(refused));
    cases.push_back({std::move(one), "h"});
  }
  cases.push_back({std::move(nested), "a.b[1]"});
  cases.push_back({std::move(fine), std::nullopt});
  for (const auto& c : cases) EXPECT_EQ(integer_past_toml(c.extra), c.place);

  // Takes the same refusal through make_render_inputs, the step before rendering, where the place
  // found becomes part of the message. The configuration type here holds its extras as a
  // StrictJsonValue, unlike the one codex_config() returns.
  lorq::agent::ModelConfig config;
  config.codex = lorq::agent::CodexConfig{};
  config.codex->model = "m1";
  config.codex->extra.set("h", number("18446744073709551615"));
  const auto inputs = make_render_inputs(config, std::string(kRenderRouter), std::string(kRenderApi), "k", false);
  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error(), operation_error(contract::ErrorCode::kModelConfigInvalid,
                                            "Codex extra setting \"h\" is an integer outside TOML's 64-bit range"));
}

}  // namespace
}  // namespace lorq::agent_engine
