// Change planning and its preview through `lorq-dev agent plan` and `plan-preview` on
// fixture homes.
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

// Configures all three agents at once, so the same value serves whichever subset of agents a test
// asks for.
const Json kModelConfig =
    Json::parse(R"({"version":1,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},)"
                R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
                R"("opencode":{"default_model":"m","models":{"m":{}}},"codex":{"model":"m"}})");

// GoogleTest constructs a new fixture object for each test, so tests share neither home_ nor
// state_. Within one test, files written to home_ stay in place across calls to run.
class PlanOps : public ::testing::Test {
 protected:
  // The state directory lies under state_ rather than under the agents' home, so a test can
  // snapshot the two trees separately.
  Json args(const std::vector<std::string>& agents) const {
    Json out = Json::object();
    out["home"] = home_.path().string();
    out["state_dir"] = (state_.path() / "agent-transactions").string();
    out["agents"] = agents;
    out["model_config"] = kModelConfig;
    return out;
  }
  // Starts the driver anew with a single request, so whatever one call leaves for the next has to
  // be on disk. A fatal ASSERT cannot be used in a function that returns a value; a wrong answer
  // count therefore records a failure and returns null, and the caller's own check for "result"
  // then stops the test.
  Json run(std::string_view op, const Json& request) const {
    auto run = run_agent_driver({agent_request(op, request)});
    EXPECT_EQ(run.exit_code, 0);
    if (run.answers.size() != 1) {
      ADD_FAILURE() << "no answer";
      return Json();
    }
    return run.answers[0];
  }

  Home home_;
  Home state_;
};

TEST_F(PlanOps, ClaimViewDriftAndCollisions) {
  // The Claude file already sets a key the router manages, which is what makes it both drifted and
  // a collision. The Codex file only names a model of the user's own and is not reported as
  // drifted below.
  home_.write(".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"x"}})");
  home_.write(".codex/config.toml", "model = \"mine\"\n");
  auto answer = run("plan", args({"claude"}));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const Json& result = answer["result"];
  EXPECT_EQ(result["drifted_agents"], Json::parse(R"(["claude"])"));
  EXPECT_EQ(result["managed_collisions"],
            Json::parse(R"([{"agent":"claude","path":"/env/ANTHROPIC_BASE_URL","type":"fixed_managed_path",)"
                        R"("action":"replace"}])"));
  ASSERT_EQ(result["files"].size(), 1u);
  EXPECT_EQ(result["files"][0]["operation"], "replace");
  EXPECT_EQ(result["files"][0]["backup_required"], true);
  EXPECT_EQ(result["files"][0]["source_revision"]["exists"], true);

  // Codex is named first on purpose: the planned files follow the order of the request, not the
  // alphabet, and Codex contributes two of them, config before auth.
  auto both = run("plan", args({"codex", "claude"}));
  ASSERT_TRUE(both.contains("result")) << both.dump();
  std::vector<std::string> order;
  for (const auto& file : both["result"]["files"])
    order.push_back(file["agent"].get<std::string>() + "/" + file["role"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"codex/config", "codex/auth", "claude/config"}));
  EXPECT_EQ(both["result"]["drifted_agents"], Json::parse(R"(["claude"])"));
}

TEST_F(PlanOps, RefusalsComeBackAsErrors) {
  home_.write(".codex/config.toml", "forced_login_method = \"chatgpt\"\n");
  // Both opencode files exist, so moving the .jsonc content to the .json name has no free target.
  // Each plan call below names one agent only, so the Codex refusal cannot hide this one.
  home_.write(".config/opencode/opencode.jsonc", "{}");
  home_.write(".config/opencode/opencode.json", "{}");
  auto codex = run("plan", args({"codex"}));
  EXPECT_EQ(codex["error"]["code"], "CODEX_AUTH_UNSUPPORTED") << codex.dump();
  EXPECT_EQ(codex["error"]["message"], "Codex policy requires ChatGPT authentication");
  auto opencode = run("plan", args({"opencode"}));
  EXPECT_EQ(opencode["error"]["message"], "opencode JSONC migration target already exists") << opencode.dump();
}

TEST_F(PlanOps, PreviewChangesNothingAndNeverShowsTheKey) {
  // The old key is planted in two agents' files and a different one goes into the request, so the
  // search below covers keys read from disk as well as the key passed in.
  home_.write(".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-old-secret"},"theme":"dark"})");
  home_.write(".config/opencode/opencode.jsonc", "// mine\n{\"theme\": \"dark\"}\n");
  home_.write(".codex/config.toml", "model = \"mine\"\n");
  home_.write(".codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-old-secret"})");
  Json request = args({"claude", "opencode", "codex"});
  request["api_key"] = "sk-live-secret";
  // The first call makes the signing key; from then on nothing may change.
  ASSERT_TRUE(run("plan-preview", request).contains("result"));
  // Both snapshots must come after the first preview, which may write to the state directory;
  // taken earlier, the comparison would fail on that first write.
  const auto home_before = snapshot(home_.path());
  const auto state_before = snapshot(state_.path());
  auto answer = run("plan-preview", request);
  EXPECT_EQ(snapshot(home_.path()), home_before);
  EXPECT_EQ(snapshot(state_.path()), state_before);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // Searching the dump of the whole answer catches a key in whatever member it might appear. The
  // placeholder check adds that the answer did reach a spot where a key belongs, so the two
  // absence checks are not passing on an empty preview.
  const std::string text = answer.dump();
  EXPECT_EQ(text.find("sk-live-secret"), std::string::npos);
  EXPECT_EQ(text.find("sk-old-secret"), std::string::npos);
  EXPECT_NE(text.find("<redacted-api-key>"), std::string::npos);

  const Json& preview = answer["result"];
  EXPECT_EQ(preview["state_backup"], nullptr);
  EXPECT_EQ(preview["state_change"]["operation"], "create");
  std::vector<std::string> files;
  for (const auto& file : preview["files"]) {
    // std::to_string turns the bool into 1 or 0, so a row reads "claude replace 1". Opencode takes
    // two rows, a create with no sensitive backup and a delete of the old file with one; the two
    // equal Codex rows stand for its two files. The comparison is sensitive to order.
    files.push_back(file["agent"].get<std::string>() + " " + file["operation"].get<std::string>() + " " +
                    std::to_string(file["backup_sensitive"].get<bool>()));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"claude replace 1", "opencode create 0", "opencode delete 1",
                                             "codex replace 1", "codex replace 1"}));
}

}  // namespace
