// The Agent operations service through `lorq-dev agent` against fixture homes: opening
// (detection, the isolated fallback), the models answer and its catalog token, the preset
// and the existing settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

namespace fs = std::filesystem;
using lorq::contract::Json;
using lorq_dev_test::agent_request;
using lorq_dev_test::run_agent_driver;

using Scratch = lorq_dev_test::ServiceScratch;

// Runs the service operations end to end: a test fills a scratch home, sends JSON requests to the
// driver and compares the JSON answers. Requests given to run go out in a single driver call and
// are answered in the same order, while run_one wraps it for a lone request. Calls share state
// only through the scratch folders, so the signing key that a models call leaves in the state
// folder is what a later service-render checks its catalog token against. Refusals are compared as
// one string of code and message built by error_of.
std::vector<Json> run(const std::vector<std::pair<std::string, Json>>& requests) {
  std::vector<std::string> lines;
  for (const auto& [op, args] : requests) lines.push_back(agent_request(op, args));
  auto result = run_agent_driver(lines);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.answers.size(), requests.size());
  return result.answers;
}

// A missing answer becomes a null Json, so the caller's check for "result" fails with a message
// instead of indexing an empty vector; run has already recorded the wrong count.
Json run_one(const std::string& op, const Json& args) {
  auto answers = run({{op, args}});
  return answers.empty() ? Json() : answers[0];
}

// Joining code and message with a space lets one comparison pin both. An answer without an error
// yields text starting with "no error: ", so the mismatch prints the whole answer.
std::string error_of(const Json& answer) {
  if (!answer.contains("error")) return "no error: " + answer.dump();
  return answer["error"]["code"].get<std::string>() + " " + answer["error"]["message"].get<std::string>();
}

TEST(AgentServiceOps, OpenDetectsThreeAgentsWithNoCleanupState) {
  Scratch scratch;
  scratch.write(".claude/settings.json", R"({"env":{}})");
  auto answer = run_one("service-open", scratch.args());
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const auto& result = answer["result"];
  // The test writes a file for Claude alone, yet all three agents are listed, in the fixed order
  // that the index checks below rely on.
  ASSERT_EQ(result["agents"].size(), 3u);
  EXPECT_EQ(result["agents"][0]["agent"], "claude");
  EXPECT_EQ(result["agents"][1]["agent"], "opencode");
  EXPECT_EQ(result["agents"][2]["agent"], "codex");
  for (const auto& agent : result["agents"]) {
    EXPECT_EQ(agent["cleanup"], (Json{{"managed", false}, {"available", false}, {"reason", "not_managed"}}));
  }
  // manager_code belongs to the fallback: the busy-lock test at the end sees it set, together with
  // writes_disabled true.
  EXPECT_FALSE(result.contains("manager_code"));
  EXPECT_EQ(result["writes_disabled"], false);
}

TEST(AgentServiceOps, ModelsTokensAreDeterministic) {
  Scratch scratch;
  // Unsorted names with repeats, to show that such lists are accepted as they come.
  Json args = scratch.args({{"agents", {"codex", "claude", "claude"}}, {"models", {"b", "A", "b"}}});
  auto answers = run({{"models", args}, {"models", args}});
  ASSERT_TRUE(answers[0].contains("result")) << answers[0].dump();
  const auto& first = answers[0]["result"];
  // Equal requests must give equal tokens, so nothing that varies from call to call, such as a
  // time or a random value, may go into one.
  EXPECT_EQ(first["catalog_token"], answers[1]["result"]["catalog_token"]);
  EXPECT_EQ(first["api_base_url"], "http://127.0.0.1:19099/v1");
  EXPECT_EQ(first["preset"], (Json{{"model_config", Json::object()}, {"unavailable_agents", Json::object()}}));
  EXPECT_EQ(first["existing"]["drifted_agents"], Json::array());
  // The key file was made once, owner-only.
  struct stat st {};
  ASSERT_EQ(::stat((scratch.state() / "token-signing-key.json").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the comparison also proves those
  // are clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<std::string> many;
  // The names m0 to m1000 are all different, so dropping duplicates cannot shorten the list. The
  // refusal carries the same code and message as a missing key does in the render test.
  for (int i = 0; i < 1001; ++i) many.push_back("m" + std::to_string(i));
  EXPECT_EQ(error_of(run_one("models", scratch.args({{"agents", {"claude"}}, {"models", many}}))),
            "MODEL_STATE_INVALID Agent model trust state is invalid");
}

TEST(AgentServiceOps, ModelsReportTheAgentsCurrentSettings) {
  Scratch scratch;
  // gpt-x is not among the requested models c1 and c2, so Codex ends up under unavailable_models
  // and is left out of model_config.
  scratch.write(".codex/config.toml", "model_provider = \"lorq-router\"\nmodel = \"gpt-x\"\n");
  scratch.write(".codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  scratch.write(".claude/settings.json",
                R"({"env":{"ANTHROPIC_MODEL":"c1","ANTHROPIC_DEFAULT_HAIKU_MODEL":"c1",)"
                R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"c1","ANTHROPIC_DEFAULT_OPUS_MODEL":"c2"}})");
  auto answer = run_one("existing", scratch.args({{"agents", {"codex", "claude"}}, {"models", {"c1", "c2"}}}));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const auto& existing = answer["result"];
  // Settings that no write of the service put there count as drift. In the token test above, which
  // writes no settings files, this list is empty.
  EXPECT_EQ(existing["drifted_agents"], (Json{"codex", "claude"}));
  EXPECT_EQ(existing["unavailable_models"], (Json{{"codex", {"gpt-x"}}}));
  // Haiku and sonnet hold the same c1 as the primary and are folded into inherit_primary, while
  // opus with c2 keeps its own model. The value is compact text, not an object, so member order
  // and spacing are compared too.
  EXPECT_EQ(existing["model_config"],
            R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"model":"c2"},"primary":{"model":"c1"},)"
            R"("sonnet":{"inherit_primary":true}},"version":1})");
}

const Json kClaudeCodexConfig =
    Json::parse(R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
                R"("sonnet":{"inherit_primary":true},"opus":{"model":"m2"}},"codex":{"model":"m2"}})");

TEST(AgentServiceOps, RenderChecksTheCatalogToken) {
  Scratch scratch;
  Json render = scratch.args(
      {{"agents", {"codex", "claude", "claude"}}, {"catalog_token", "x.y"}, {"model_config", kClaudeCodexConfig}});
  // No models call yet: no key, and the render makes none.
  EXPECT_EQ(error_of(run_one("service-render", render)), "MODEL_STATE_INVALID Agent model trust state is invalid");
  EXPECT_FALSE(fs::exists(scratch.state() / "token-signing-key.json"));

  // This list has another order and no repeated claude, yet its token fits the render request
  // above: neither order nor repeats count in the agent scope.
  auto both = run_one("models", scratch.args({{"agents", {"claude", "codex"}}, {"models", {"m1", "m2"}}}));
  // Signed by the same key for a narrower selection, so that further down it gets past the
  // signature check and fails on the scope alone.
  auto claude_only = run_one("models", scratch.args({{"agents", {"claude"}}, {"models", {"m1", "m2"}}}));
  ASSERT_TRUE(both.contains("result")) << both.dump();
  const std::string token = both["result"]["catalog_token"];

  render["catalog_token"] = token;
  auto rendered = run_one("service-render", render);
  ASSERT_TRUE(rendered.contains("result")) << rendered.dump();
  const auto& fragments = rendered["result"]["fragments"];
  // One fragment for Claude and two for Codex, config before auth; the repeated claude adds none.
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0]["agent"], "claude");
  EXPECT_EQ(fragments[1]["role"], "config");
  EXPECT_EQ(fragments[2]["role"], "auth");
  EXPECT_EQ(fragments[0]["path"], (scratch.home() / ".claude" / "settings.json").string());
  // Only Claude's settings and Codex's auth file have a place for the key. The test passes no key,
  // so the placeholder must stand there.
  for (const auto& fragment : {fragments[0], fragments[2]}) {
    EXPECT_NE(fragment["content"].get<std::string>().find("<redacted-api-key>"), std::string::npos);
  }
  EXPECT_EQ(rendered["result"]["model_config"]["codex"], (Json{{"model", "m2"}}));

  std::string flipped = token;
  // An A becomes B and anything else becomes A, so the character always changes but stays a plain
  // letter.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  render["catalog_token"] = flipped;
  EXPECT_EQ(error_of(run_one("service-render", render)), "MODEL_CATALOG_STALE model catalog token is invalid");
  render["catalog_token"] = claude_only["result"]["catalog_token"];
  EXPECT_EQ(error_of(run_one("service-render", render)), "MODEL_CATALOG_STALE model catalog Agent scope changed");
  // Another simplify setting than the one the token was issued under.
  render["catalog_token"] = token;
  render["simplify"] = true;
  EXPECT_EQ(error_of(run_one("service-render", render)), "MODEL_CATALOG_STALE Agent model catalog is stale");
  // Removed again because the stale catalog error would otherwise hide the configuration error
  // tested next.
  render.erase("simplify");
  render["model_config"] = Json::parse(R"({"version":1,"codex":{"model":"m3"}})");
  render["agents"] = {"claude", "codex"};
  auto outside = run_one("service-render", render);
  EXPECT_EQ(error_of(outside), "MODEL_CONFIG_INVALID canonical model configuration is invalid");
  EXPECT_TRUE(outside["error"].contains("path"));
}

TEST(AgentServiceOps, PresetTextRules) {
  // Empty text means that there is no preset, not a broken one.
  EXPECT_EQ(run_one("preset", {{"text", ""}})["result"],
            (Json{{"present", false}, {"model_config", "{}"}, {"unavailable_agents", Json::object()}}));
  // {"version":1,"codex":{"model":"c"}}
  const std::string codex = "eyJ2ZXJzaW9uIjoxLCJjb2RleCI6eyJtb2RlbCI6ImMifX0=";
  // The members come back sorted, codex before version, although the encoded text has version
  // first.
  EXPECT_EQ(run_one("preset", {{"text", codex}, {"models", {"c"}}})["result"]["model_config"],
            R"({"codex":{"model":"c"},"version":1})");
  // A preset naming a model that is not offered is still a result; the agent is only listed as
  // unavailable.
  EXPECT_EQ(run_one("preset", {{"text", codex}, {"models", {"d"}}})["result"]["unavailable_agents"],
            (Json{{"codex", {{"code", "MODEL_NOT_AVAILABLE"}, {"models", {"c"}}}}}));
  // Decoding is strict: a line break after 20 characters, or 47 characters without the closing "="
  // instead of 48, makes the preset invalid.
  for (const std::string& text : {codex.substr(0, 20) + "\n" + codex.substr(20), codex.substr(0, codex.size() - 1)}) {
    EXPECT_EQ(error_of(run_one("preset", {{"text", text}})),
              "MANAGER_INIT_FAILED embedded Agent model preset is invalid");
  }
}

TEST(AgentServiceOps, ABusyLockAtOpenGivesTheIsolatedService) {
  Scratch scratch;
  // The lock file is created by the test before any service has run, so its folder has to exist
  // first.
  fs::create_directories(scratch.state());
  const fs::path runtime = scratch.path() / "runtime";
  fs::create_directories(runtime);
  const int fd = ::open((scratch.state() / "agent-operation.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The braces also zero l_pid, which locks of the F_OFD kind require, and l_start, so the lock
  // covers byte 0.
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  hold.l_len = 1;
  // The lock belongs to this open file description and lasts until the close after the answer, so
  // it is held for the whole driver run.
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &hold), 0);

  // The normal open waits its 5 seconds, then the isolated service answers.
  auto answer = run_one("service-open", scratch.args({{"runtime_dir", runtime.string()}}));
  ::close(fd);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const auto& result = answer["result"];
  EXPECT_EQ(result["manager_code"], "AGENT_OPERATION_BUSY");
  EXPECT_EQ(result["open_error"]["message"], "Another Agent operation is in progress");
  EXPECT_EQ(result["writes_disabled"], true);
  for (const auto& agent : result["agents"]) {
    EXPECT_EQ(agent["recovery"]["reasons"], (Json{"parent_unavailable", "writes_disabled"}));
  }
  // The expected shape is runtime/lorq-manager-agent-<suffix>/state, so two steps up lead back to
  // the runtime folder.
  const fs::path isolated = result["isolated_state_dir"].get<std::string>();
  EXPECT_EQ(isolated.filename(), "state");
  EXPECT_EQ(isolated.parent_path().parent_path(), runtime);
  EXPECT_TRUE(isolated.parent_path().filename().string().starts_with("lorq-manager-agent-"));
  // The isolated service ended with the command, and its folder with it (its mode while it
  // runs is the engine's own test).
  EXPECT_FALSE(fs::exists(isolated.parent_path())) << isolated.parent_path();
  EXPECT_TRUE(fs::is_empty(runtime));
}

}  // namespace
