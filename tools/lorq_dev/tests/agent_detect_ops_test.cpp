// Detection through `lorq-dev agent detect` on fixture homes; nothing under them changes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

namespace fs = std::filesystem;
using lorq::contract::Json;
using lorq_dev_test::agent_request;
using lorq_dev_test::Home;
using lorq_dev_test::run_agent_driver;
using lorq_dev_test::snapshot;

// Runs one detect request on the fixture home and returns its result. The snapshots before and
// after compare content, mode, size and modification time, so even a rewrite with the same bytes
// would show. Members of `extra`, such as CODEX_HOME, go in as args beside the home, so the test's
// own environment is left alone.
Json detect(const Home& home, Json extra = Json::object()) {
  extra["home"] = home.path().string();
  const auto before = snapshot(home.path());
  auto run = run_agent_driver({agent_request("detect", extra)});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(snapshot(home.path()), before) << "detection changed a file";
  if (run.answers.empty() || !run.answers[0].contains("result")) {
    // The fatal ASSERT macros do not compile in a function that returns a value, so the failure is
    // recorded and the caller gets a default Json.
    ADD_FAILURE() << (run.answers.empty() ? "no answer" : run.answers[0].dump());
    return Json();
  }
  return run.answers[0]["result"];
}

const std::string kClaudeManaged =
    R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_MODEL":"m",)"
    R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"m","ANTHROPIC_DEFAULT_SONNET_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":"m"},"other":1})";
const std::string kOpencodeManaged =
    R"({"model":"lorq-router/m","provider":{"lorq-router":{"name":"lorq-router","npm":"@ai-sdk/openai-compatible",)"
    R"("options":{"baseURL":"http://127.0.0.1:19099/v1","apiKey":"k"},"models":{"m":{}}}}})";
// The keys above the table header must stay there: in TOML, a key after
// [model_providers.lorq-router] would belong to that table. The window is written as the float
// 200000.0, and the file still counts as configured.
const std::string kCodexManaged =
    "model = \"gpt-5\"\nmodel_provider = \"lorq-router\"\ncli_auth_credentials_store = \"file\"\n"
    "model_reasoning_effort = \"high\"\nmodel_context_window = 200000.0\n"
    "[model_providers.lorq-router]\nname = \"lorq-router\"\nwire_api = \"responses\"\n"
    "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n";
const std::string kCodexAuth = R"({"auth_mode":"apikey","OPENAI_API_KEY":"k"})";

std::vector<std::string> reasons(const Json& state, std::size_t file) {
  std::vector<std::string> out;
  const Json& files = state["recovery"]["files"];
  if (file < files.size() && files[file].contains("reasons")) {
    for (const auto& reason : files[file]["reasons"]) out.push_back(reason);
  }
  return out;
}

TEST(AgentDetectOps, NothingInstalled) {
  Home home;
  const Json result = detect(home);
  ASSERT_EQ(result["agents"].size(), 3U);
  const char* order[] = {"claude", "opencode", "codex"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& state = result["agents"][i];
    EXPECT_EQ(state["agent"], order[i]);
    // `detected` is true even for an empty home with an empty command, so `exists` is what tells
    // whether there is a configuration file.
    EXPECT_TRUE(state["detected"]);
    EXPECT_EQ(state["command"], "");
    EXPECT_FALSE(state["exists"]);
    EXPECT_FALSE(state["configured"]);
    EXPECT_FALSE(state["invalid"]);
    EXPECT_FALSE(state["recovery"]["eligible"]);
    // The home has no .claude, .config or .codex folder, so the reason names the missing parent,
    // not a missing file.
    EXPECT_EQ(reasons(state, 0), std::vector<std::string>{"parent_unavailable"}) << order[i];
    EXPECT_EQ(state.contains("auth_path"), i == 2);
  }
  EXPECT_EQ(result["agents"][0]["name"], "Claude Code");
  EXPECT_EQ(result["agents"][1]["path"], (home.path() / ".config/opencode/opencode.json").string());
}

TEST(AgentDetectOps, ManagedFilesAreConfigured) {
  Home home;
  // A UTF-8 byte order mark in front of the JSON must not make the file invalid.
  home.write(".claude/settings.json", "\xEF\xBB\xBF" + kClaudeManaged);
  // Drops the final brace and appends ",}", which leaves a trailing comma; together with the
  // comment line this is JSONC and not plain JSON, so a strict parser would refuse it.
  home.write(".config/opencode/opencode.jsonc",
             "// ours\n" + kOpencodeManaged.substr(0, kOpencodeManaged.size() - 1) + ",}");
  home.write(".codex/config.toml", kCodexManaged);
  home.write(".codex/auth.json", kCodexAuth);
  const Json agents = detect(home)["agents"];
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(agents[i]["configured"]) << agents[i].dump();
    EXPECT_FALSE(agents[i]["invalid"]) << i;
    EXPECT_TRUE(agents[i]["writable"]) << i;
  }
  EXPECT_EQ(agents[1]["format"], "jsonc");
  // Only one opencode file: nothing is left unread.
  EXPECT_FALSE(agents[1].contains("ignored_path"));
}

TEST(AgentDetectOps, BrokenAndOddFiles) {
  Home home;
  // The same trailing comma that opencode.jsonc may have is a syntax error in settings.json.
  home.write(".claude/settings.json", R"({"env":{"a":1},})");
  home.write(".config/opencode/opencode.json", kOpencodeManaged);
  // Valid JSON with the wrong shape: provider is a number, so the reason is unsupported_structure
  // and not syntax_invalid.
  home.write(".config/opencode/opencode.jsonc", R"({"provider":5})");
  home.write(".codex/config.toml", kCodexManaged);
  home.write(".codex/auth.json", "{");
  const Json agents = detect(home)["agents"];
  EXPECT_TRUE(agents[0]["invalid"]);
  EXPECT_EQ(reasons(agents[0], 0), std::vector<std::string>{"syntax_invalid"});
  EXPECT_TRUE(agents[0]["recovery"]["eligible"]);
  // Both opencode files: the one opencode reads is the target.
  EXPECT_EQ(agents[1]["path"], (home.path() / ".config/opencode/opencode.jsonc").string());
  EXPECT_EQ(agents[1]["ignored_path"], (home.path() / ".config/opencode/opencode.json").string());
  EXPECT_TRUE(agents[1]["invalid"]);
  EXPECT_EQ(reasons(agents[1], 0), std::vector<std::string>{"unsupported_structure"});
  // A broken auth.json beside a readable config.toml.
  EXPECT_TRUE(agents[2]["invalid"]);
  EXPECT_FALSE(agents[2]["configured"]);
  EXPECT_EQ(reasons(agents[2], 1), std::vector<std::string>{"syntax_invalid"});
  EXPECT_TRUE(agents[2]["recovery"]["eligible"]);
}

TEST(AgentDetectOps, LinksAndEnvironment) {
  Home home;
  home.write("real/settings.json", kClaudeManaged);
  fs::create_directories(home.path() / ".claude");
  // The link leads to a managed file, yet the agent is reported as linked and not configured;
  // being a link does not make the file invalid either.
  fs::create_symlink(home.path() / "real/settings.json", home.path() / ".claude/settings.json");
  home.write("elsewhere/oc.jsonc", kOpencodeManaged);
  // The provider goes by custom instead of lorq-router, and the auth.json below has no auth_mode.
  // The pair is reported as migratable, not as configured.
  home.write("codex/config.toml",
             "model = \"gpt-5.5\"\nmodel_provider = \"custom\"\ndisable_response_storage = true\n"
             "[model_providers.custom]\nname = \"9router\"\nwire_api = \"responses\"\n"
             "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n");
  home.write("codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  Json environment = Json::object();
  environment["OPENCODE_CONFIG"] = (home.path() / "elsewhere/oc.jsonc").string();
  environment["CODEX_HOME"] = (home.path() / "codex").string();
  environment["CLAUDE_CONFIG_DIR"] = "relative/claude";  // not absolute: the default place
  const Json result = detect(home, environment);
  const Json& agents = result["agents"];
  EXPECT_EQ(agents[0]["path"], (home.path() / ".claude/settings.json").string());
  EXPECT_EQ(reasons(agents[0], 0), std::vector<std::string>{"linked"});
  EXPECT_FALSE(agents[0]["invalid"]);
  EXPECT_FALSE(agents[0]["configured"]);
  EXPECT_EQ(agents[1]["path"], environment["OPENCODE_CONFIG"]);
  EXPECT_EQ(agents[1]["format"], "jsonc");
  EXPECT_TRUE(agents[1]["configured"]);
  EXPECT_TRUE(result["explicit_opencode_path"]);
  EXPECT_EQ(agents[2]["auth_path"], (home.path() / "codex/auth.json").string());
  EXPECT_TRUE(agents[2]["migratable"]);
  EXPECT_FALSE(agents[2]["configured"]);
}

// Past the reading cap, a folder in place of a file and a file in place of a folder.
TEST(AgentDetectOps, OversizedFilesAndWrongKinds) {
  Home home;
  constexpr std::uintmax_t kCap = 16777216;
  home.write(".claude/settings.json", "");
  // Growing an empty file puts its size at 16777217, one byte past the cap, without building that
  // much text in memory.
  fs::resize_file(home.path() / ".claude/settings.json", kCap + 1);
  // config.toml is a folder; CODEX_HOME names a folder below a plain file.
  fs::create_directories(home.path() / ".codex/config.toml");
  home.write("plain", "x");
  const Json agents = detect(home)["agents"];
  EXPECT_TRUE(agents[0]["invalid"]);
  EXPECT_EQ(reasons(agents[0], 0), std::vector<std::string>{"oversized"});
  EXPECT_TRUE(agents[2]["invalid"]);
  EXPECT_EQ(reasons(agents[2], 0), std::vector<std::string>{"non_regular"});
  EXPECT_FALSE(agents[2]["configured"]);

  Json environment = Json::object();
  // plain is a file, so plain/codex cannot exist. It is reported like a missing folder,
  // parent_unavailable and not invalid, unlike the folder in place of config.toml.
  environment["CODEX_HOME"] = (home.path() / "plain/codex").string();
  const Json below_file = detect(home, environment)["agents"];
  EXPECT_FALSE(below_file[2]["exists"]);
  EXPECT_FALSE(below_file[2]["writable"]);
  EXPECT_FALSE(below_file[2]["invalid"]) << below_file[2].dump();
  EXPECT_EQ(reasons(below_file[2], 0), std::vector<std::string>{"parent_unavailable"});
}

}  // namespace
