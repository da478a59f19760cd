// The render op of `lorq-dev agent`: each Agent's file written afresh, merged into a file
// holding the user's own settings, and cleaned again, compared with golden files; the
// managed keys the Agents' own programs read.
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

using lorq::contract::Json;
using lorq_dev_test::agent_request;
using lorq_dev_test::run_agent_driver;

// Also the base of the expected opencode URL, which is this value plus /v1, so a changed port
// needs no edit there.
constexpr std::string_view kRouter = "http://127.0.0.1:19099";

// Sets optional members such as display names, limits and reasoning effort, so they pass through
// rendering too. If the text does not parse, the caller gets null and a recorded failure instead
// of dereferencing an empty result.
Json full_config() {
  auto read = lorq::contract::read_json(
      R"({"version":1,)"
      R"("claude":{"primary":{"model":"big","name":"Big","context":"1m"},"haiku":{"model":"small","name":"Small"},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true},"max_output_tokens":32000},)"
      R"("opencode":{"default_model":"om","models":{"om":{"name":"OM","reasoning":true,)"
      R"("limit":{"context":128000,"output":8192}}}},)"
      R"("codex":{"model":"cm","reasoning_effort":"high","context_window":272000,)"
      R"("extra":{"model_auto_compact_token_limit_scope":"total"}}})");
  EXPECT_TRUE(read.has_value());
  return read.value_or(Json());
}

// Mixes an env key that rendering also sets (ANTHROPIC_MODEL) with entries of the user's own,
// including a comment, so a merge meets both kinds in one object.
const std::string kClaudeUser =
    "{\n  // the user's own\n  \"theme\": \"dark\",\n  \"env\": {\"MY_VAR\": \"1\", \"ANTHROPIC_MODEL\": \"old\"},\n"
    "  \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n";
// Has a top-level model, which rendering sets as well, and a second provider that must share the
// "provider" object with the router's entry.
const std::string kOpencodeUser =
    R"({"$schema":"https://opencode.ai/config.json","model":"openai/gpt-4o","theme":"tokyo",)"
    R"("provider":{"openai":{"options":{"timeout":5}}}})";
// In TOML a bare key belongs to the table header above it, so a top-level key added at the end of
// this text would land in profiles.fast. The trailing tables make the golden comparison sensitive
// to where keys are inserted.
const std::string kCodexUser =
    "# my settings\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n[model_providers.mine]\n"
    "name = \"Mine\"\nbase_url = \"https://example.test/v1\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n";
// Lacks both members a fresh auth file consists of, OPENAI_API_KEY and auth_mode, so merging has
// to add them beside the user's entries.
const std::string kAuthUser = R"({"tokens":{"id_token":"t"},"last_refresh":"2025-01-01","user_note":"kept"})";

// The golden name does double duty: it locates the file to compare with and is the key under which
// the case's answer is kept for later cases.
struct Case {
  std::string golden;  // file under tests/golden/render
  std::string agent;
  std::string kind;
  std::optional<std::string> existing;  // none: no file yet; "@name": the content of another case
};

std::string golden_path(const std::string& name) { return std::string(LORQ_DEV_TESTS_DIR) + "/golden/render/" + name; }

// Returns nothing when the file cannot be opened and an empty string when it is merely empty, so
// the caller can tell the two apart. Binary mode avoids newline translation, which keeps the
// golden comparison byte for byte.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds the render request for a case; without existing text the "existing" member is left out
// altogether rather than sent as null. The map is consulted only for "@" references, so callers
// with literal text or none may pass an empty one.
Json args_for(const Case& c, const std::map<std::string, std::string>& made) {
  Json args{{"agent", c.agent},
            {"kind", c.kind},
            {"model_config", full_config()},
            {"router", kRouter},
            {"api_key", "sk-golden-key"}};
  // "@claude_merged.json" drops its first character and looks up claude_merged.json among the
  // answers so far. at() throws if that case has not run yet, so a referenced case must stand
  // earlier in the table.
  if (c.existing) args["existing"] = c.existing->starts_with("@") ? made.at(c.existing->substr(1)) : *c.existing;
  return args;
}

// The text a case answers: the file's new content, or what a cleanup leaves (with the
// paths it removed, one a line, after the content).
std::string answer_text(const Json& result) {
  // A top-level "content" marks a new or merged file; cleanup answers carry a "removed" object
  // instead. A deleted file with one removed path /a gives "(file deleted)", "--- removed" and
  // "/a", each on its own line.
  if (result.contains("content")) return result["content"];
  const Json& removed = result["removed"];
  std::string out = removed["delete_file"].get<bool>() ? "(file deleted)\n" : removed["content"].get<std::string>();
  out += "--- removed\n";
  for (const auto& path : removed["removed_paths"]) out += path.get<std::string>() + "\n";
  return out;
}

TEST(AgentRenderOps, GoldenFilesFreshMergedAndRemoved) {
  // Every remove row feeds on the merge row just above it, so cleanup is tried on a file that
  // holds both the user's settings and the managed ones. Keep that order when adding an agent.
  const std::vector<Case> cases = {
      {"claude_fresh.json", "claude", "claude_new", std::nullopt},
      {"claude_merged.json", "claude", "claude_merge", kClaudeUser},
      {"claude_removed.txt", "claude", "claude_remove", "@claude_merged.json"},
      {"opencode_fresh.json", "opencode", "opencode_new", std::nullopt},
      {"opencode_merged.json", "opencode", "opencode_merge", kOpencodeUser},
      {"opencode_removed.txt", "opencode", "opencode_remove", "@opencode_merged.json"},
      {"codex_config_fresh.toml", "codex", "codex_config_new", std::nullopt},
      {"codex_config_merged.toml", "codex", "codex_config_merge", kCodexUser},
      {"codex_config_removed.txt", "codex", "codex_config_remove", "@codex_config_merged.toml"},
      {"codex_auth_fresh.json", "codex", "codex_auth_new", std::nullopt},
      {"codex_auth_merged.json", "codex", "codex_auth_merge", kAuthUser},
      {"codex_auth_removed.txt", "codex", "codex_auth_remove", "@codex_auth_merged.json"},
  };
  std::map<std::string, std::string> made;
  for (const auto& c : cases) {
    // One driver run for each case, since a remove request contains the text an earlier run
    // answered and cannot be built in advance.
    auto run = run_agent_driver({agent_request("render", args_for(c, made))});
    ASSERT_EQ(run.answers.size(), 1u) << c.golden;
    ASSERT_TRUE(run.answers[0].contains("result")) << c.golden << ": " << run.answers[0].dump();
    const std::string text = answer_text(run.answers[0]["result"]);
    // Stored before the golden comparison, so a remove case works on what the merge really
    // answered, not on the golden file. As the comparison does not stop the test, one mismatch can
    // lead to a second in the dependent case.
    made[c.golden] = text;
    // LORQ_UPDATE_GOLDEN=1 writes the answers as the new golden files, for review.
    if (std::getenv("LORQ_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path(c.golden), std::ios::binary) << text;
    // Read after the optional rewrite: the temporary stream above is closed at the end of its
    // statement, so the new text is already on disk. That rewrite depends only on the variable
    // being set, so a value of 0 triggers it too.
    const auto golden = read_text(golden_path(c.golden));
    ASSERT_TRUE(golden.has_value()) << "no golden file " << c.golden << "; the answer was:\n" << text;
    EXPECT_EQ(text, *golden) << c.golden;
  }
}

// The keys the Agents' programs read, and the fragments shown beside them.
TEST(AgentRenderOps, FreshFilesCarryExactlyTheKeysTheAgentsRead) {
  std::vector<std::string> lines;
  for (const auto& [agent, kind] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "claude_new"}, {"opencode", "opencode_new"}, {"codex", "codex_auth_new"}}) {
    // The golden name stays empty because args_for does not read it, and without existing text no
    // earlier answers are needed.
    lines.push_back(agent_request("render", args_for({"", agent, kind, std::nullopt}, {})));
  }
  auto run = run_agent_driver(lines);
  ASSERT_EQ(run.answers.size(), 3u);
  for (const auto& answer : run.answers) ASSERT_TRUE(answer.contains("result")) << answer.dump();

  // "content" is the file's text inside a JSON string, so it is parsed a second time to look at
  // single keys.
  const Json claude = *lorq::contract::read_json(run.answers[0]["result"]["content"].get<std::string>());
  // Only "env" may stand at the top level of a fresh Claude file; another top-level member added
  // by rendering would fail here.
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude["env"]["ANTHROPIC_BASE_URL"], kRouter);
  EXPECT_EQ(claude["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-golden-key");
  // Combines two config members: model "big" and context "1m" become big[1m].
  EXPECT_EQ(claude["env"]["ANTHROPIC_MODEL"], "big[1m]");

  const Json opencode = *lorq::contract::read_json(run.answers[1]["result"]["content"].get<std::string>());
  const Json& provider = opencode["provider"]["lorq-router"];
  EXPECT_EQ(provider["npm"], "@ai-sdk/openai-compatible");
  EXPECT_EQ(provider["options"]["baseURL"], std::string(kRouter) + "/v1");
  EXPECT_EQ(provider["options"]["apiKey"], "sk-golden-key");
  // The default model is written as provider id, slash, model key, so "om" from the config turns
  // into lorq-router/om and must match the provider entry checked above.
  EXPECT_EQ(opencode["model"], "lorq-router/om");

  const Json auth = *lorq::contract::read_json(run.answers[2]["result"]["content"].get<std::string>());
  // Compares the whole object, so an additional member in the fresh auth file fails as surely as a
  // missing one.
  EXPECT_EQ(auth, (Json{{"OPENAI_API_KEY", "sk-golden-key"}, {"auth_mode", "apikey"}}));

  // The fragments shown for the same inputs never hold the key.
  for (const auto& answer : run.answers) {
    const Json& fragments = answer["result"]["fragments"];
    ASSERT_FALSE(fragments.empty());
    for (const auto& fragment : fragments) {
      EXPECT_EQ(fragment["content"].get<std::string>().find("sk-golden-key"), std::string::npos) << fragment.dump();
    }
  }
  // The request named only the auth kind, yet the fragments cover both Codex files, config first.
  const Json& codex = run.answers[2]["result"]["fragments"];
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0]["role"], "config");
  EXPECT_EQ(codex[1]["role"], "auth");
}

TEST(AgentRenderOps, SchemaOnlyFileIsRemovedAndBadRequestsAreRefused) {
  // Apart from the router's provider the existing text holds only $schema. Once that provider is
  // gone no setting of the user's is left, so the answer is to delete the file rather than keep a
  // bare schema line.
  std::vector<std::string> lines = {
      agent_request("render",
                    args_for({"", "opencode", "opencode_remove",
                              R"({"$schema":"https://opencode.ai/config.json","provider":{"lorq-router":{}}})"},
                             {})),
  };
  // The agent and the kind are each valid alone, as the golden cases show; it is the pairing that
  // is refused.
  Json wrong_kind = args_for({"", "claude", "codex_auth_new", std::nullopt}, {});
  lines.push_back(agent_request("render", wrong_kind));
  Json bad_router = args_for({"", "claude", "claude_new", std::nullopt}, {});
  // Scheme and port match kRouter, so the host is the only difference that can cause the refusal.
  bad_router["router"] = "http://example.test:19099";
  lines.push_back(agent_request("render", bad_router));
  Json unsafe = args_for({"", "claude", "claude_new", std::nullopt}, {});
  // This is an ordinary string literal, so \t is a real tab character in the path. The refusal has
  // its own code, CONFIG_INVALID, while the two requests before it answer INVALID_ARGS.
  unsafe["config_path"] = "/home/user/a\tb/settings.json";
  lines.push_back(agent_request("render", unsafe));
  auto run = run_agent_driver(lines);
  ASSERT_EQ(run.answers.size(), 4u);
  ASSERT_TRUE(run.answers[0].contains("result")) << run.answers[0].dump();
  const Json& removed = run.answers[0]["result"]["removed"];
  EXPECT_TRUE(removed["delete_file"]);
  // Content is empty when the file is to be deleted, so delete_file is the member to test, as
  // answer_text does; empty content alone would not say whether the file goes or stays.
  EXPECT_EQ(removed["content"], "");
  EXPECT_EQ(run.answers[1]["error"]["code"], "INVALID_ARGS");
  EXPECT_EQ(run.answers[2]["error"]["code"], "INVALID_ARGS");
  EXPECT_EQ(run.answers[3]["error"]["code"], "CONFIG_INVALID");
  EXPECT_EQ(run.answers[3]["error"]["message"], "Agent target path contains unsafe characters");
}

}  // namespace
