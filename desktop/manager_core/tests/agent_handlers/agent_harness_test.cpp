// The Agent methods through `lorq-dev manager`, the way the desktop calls them: a fixture
// home named by the Agents' variables, the router started and signed in against the trial
// relay, the model catalog fetched through it.
#include <fstream>

#include <gtest/gtest.h>

#include <lorq/contract/time.hpp>
#include <lorq/testsupport/trial_services.hpp>

#include "../harness_support.hpp"
#include "../test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using testing::error_code;

std::string message_of(const Json& answer) {
  return answer.contains("error") ? answer["error"]["message"].get<std::string>() : std::string();
}

struct AgentHarness {
  testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path home = dir.path() / "home";
  std::unique_ptr<testsupport::TrialServices> services;
  std::unique_ptr<testing::Harness> harness;

  AgentHarness() {
    testsupport::TrialServicesOptions options;
    options.now = contract::unix_seconds(contract::now_utc());
    auto started = testsupport::TrialServices::start(options);
    EXPECT_TRUE(started.has_value()) << started.error();
    services = std::move(*started);
    fs::create_directories(data);
    EXPECT_TRUE(services->enroll_device(data).has_value());
    const fs::path root = dir.path() / "root.pem";
    std::ofstream(root) << services->pki().root_pem();
    fs::create_directories(home / ".claude");
    std::ofstream(home / ".claude" / "settings.json") << "{\"theme\":\"dark\"}\n";

    testing::Listener probe;
    const std::string listen = "127.0.0.1:" + std::to_string(probe.port);
    probe.close();
    testing::HarnessOptions run;
    run.extra_args = {"--anchor", root.string(), "--relay", services->relay().base_url()};
    run.env = {{"HOME", home.string()},
               {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
               {"OPENCODE_CONFIG", (home / ".config" / "opencode" / "opencode.json").string()},
               {"CODEX_HOME", (home / ".codex").string()}};
    harness = std::make_unique<testing::Harness>(data, listen, run);
  }
  ~AgentHarness() {
    harness.reset();
    services->stop();
  }
};

TEST(AgentHarness, DetectModelsRenderAndCleanupThroughTheManager) {
  AgentHarness h;
  auto& m = *h.harness;
  ASSERT_EQ(error_code(m.call("router.start", R"({"owner":"desktop"})")), "");

  const Json detect = m.call("agent.detect");
  ASSERT_EQ(error_code(detect), "") << detect.dump();
  const Json& agents = detect["result"]["agents"];
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0]["agent"], "claude");
  EXPECT_EQ(agents[0]["path"], (h.home / ".claude" / "settings.json").string());
  EXPECT_EQ(agents[2]["agent"], "codex");
  for (const auto& agent : agents) EXPECT_EQ(agent["cleanup"]["reason"], "not_managed");

  const Json models =
      m.call("agent.models", R"({"owner":"desktop","agents":["claude","opencode","codex"],"api_key":"sk-harness"})");
  ASSERT_EQ(error_code(models), "") << models.dump();
  EXPECT_EQ(models["result"]["models"], Json::array({"claude-haiku-4-5", "claude-sonnet-4-5", "gpt-5", "gpt-5-codex"}));
  const std::string token = models["result"]["catalog_token"].get<std::string>();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(models["result"]["api_base_url"], models["result"]["router_base_url"].get<std::string>() + "/v1");
  EXPECT_TRUE(models["result"]["existing"].is_object());
  EXPECT_TRUE(models["result"]["preset"].is_object());

  const std::string config =
      R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
      R"("opencode":{"default_model":"gpt-5","models":{"gpt-5":{}}},"codex":{"model":"gpt-5-codex"}})";
  const Json render = m.call("agent.render", R"({"agents":["claude","opencode","codex"],"catalog_token":")" + token +
                                                 R"(","model_config":)" + config + "}");
  ASSERT_EQ(error_code(render), "") << render.dump();
  const std::string fragments = render["result"]["fragments"].dump();
  EXPECT_NE(fragments.find("<redacted-api-key>"), std::string::npos);
  EXPECT_EQ(fragments.find("sk-harness"), std::string::npos);
  // Another catalog token: the scope no longer fits.
  const Json scoped = m.call(
      "agent.render", R"({"agents":["claude"],"catalog_token":")" + token + R"(","model_config":)" + config + "}");
  EXPECT_EQ(error_code(scoped), "MODEL_CATALOG_STALE");

  // Nothing written yet: nothing to clean.
  const Json cleanup = m.call("agent.cleanup.preview", R"({"agent":"codex"})");
  EXPECT_EQ(error_code(cleanup), "AGENT_NOT_MANAGED");
  EXPECT_EQ(message_of(cleanup), "Agent is not managed by VornelithRouter");

  const std::string summary = m.call("diagnostics.collect")["result"]["summary"].get<std::string>();
  EXPECT_NE(summary.find("agent name=claude detected="), std::string::npos) << summary;
  EXPECT_NE(summary.find("agent name=codex detected="), std::string::npos) << summary;
  EXPECT_EQ(summary.find("agents unavailable"), std::string::npos);

  // The user's own file is untouched by all of it.
  std::ifstream settings(h.home / ".claude" / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}), "{\"theme\":\"dark\"}\n");
  EXPECT_EQ(error_code(m.call("router.stop")), "");
}

// One line per refusal, each with its exact public message, through the manager.
TEST(AgentHarness, ParameterRefusalTable) {
  AgentHarness h;
  auto& m = *h.harness;
  struct Case {
    std::string method;
    std::string params;
    std::string answer;  // "CODE message"
  };
  const std::vector<Case> cases = {
      {"agent.detect", R"({"x":1})", "INVALID_PARAMS invalid method parameters"},
      {"agent.models", R"({"owner":"desktop","agents":[],"api_key":""})",
       "INVALID_PARAMS at least one Agent must be selected"},
      {"agent.models", R"({"owner":"desktop","agents":["claude","Claude"],"api_key":"k"})",
       "INVALID_PARAMS unsupported Agent selection"},
      {"agent.models", R"({"owner":"desktop","agents":["codex","codex"],"api_key":"k"})",
       "INVALID_PARAMS duplicate Agent selection"},
      {"agent.models", R"({"owner":"desktop","agents":["claude"],"api_key":""})",
       "INVALID_PARAMS bounded api_key is required"},
      {"agent.render", R"({"agents":[],"modes":{"claude":"merge"},"catalog_token":"","model_config":{}})",
       "INVALID_PARAMS modes are supported only by Agent preview and write"},
      {"agent.render", R"({"agents":["claude"],"catalog_token":"  ","model_config":{}})",
       "INVALID_PARAMS catalog_token is required"},
      {"agent.render", R"({"agents":["claude"],"catalog_token":"t","model_config":[]})",
       "INVALID_PARAMS model_config must be a bounded JSON object"},
      // No catalog was ever fetched in this data folder: no signing key yet.
      {"agent.render", R"({"agents":["claude"],"catalog_token":"t","model_config":{}})",
       "MODEL_STATE_INVALID Agent model state is invalid"},
      {"agent.cleanup.preview", R"({"agent":"Codex"})", "INVALID_PARAMS unsupported Agent selection"},
      {"agent.cleanup.write", R"({"agent":"x","revision_token":" "})",
       "INVALID_PARAMS approve_managed_overwrite is required"},
      {"agent.cleanup.write", R"({"agent":"x","revision_token":" ","approve_managed_overwrite":false})",
       "INVALID_PARAMS revision_token is required"},
      {"agent.cleanup.write", R"({"agent":"Codex","revision_token":"t","approve_managed_overwrite":true})",
       "INVALID_PARAMS unsupported Agent selection"},
      {"agent.cleanup.write", R"({"agent":"codex","revision_token":"t","approve_managed_overwrite":false})",
       "AGENT_NOT_MANAGED Agent is not managed by VornelithRouter"},
      {"agent.preview", R"({"agents":[],"catalog_token":"t","model_config":{}})",
       "INVALID_PARAMS at least one Agent must be selected"},
      {"agent.preview", R"({"agents":["claude"],"catalog_token":"t","model_config":{},"modes":{"claude":"Merge"}})",
       "INVALID_PARAMS unsupported Agent mode"},
      {"agent.preview", R"({"agents":"claude","catalog_token":"t","model_config":{}})",
       "INVALID_PARAMS invalid method parameters"},
      {"agent.preview", R"({"agents":["claude"],"catalog_token":"t","model_config":"{}"})",
       "INVALID_PARAMS model_config must be a bounded JSON object"},
      // The approvals come first, whatever else is wrong.
      {"agent.write",
       R"({"agents":[],"catalog_token":"","model_config":[],"revision_token":"","api_key":"",)"
       R"("approve_managed_overwrite":true})",
       "INVALID_PARAMS write approval fields are required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":null,"approve_codex_auth_change":false})",
       "INVALID_PARAMS write approval fields are required"},
      {"agent.write",
       R"({"agents":["Claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS unsupported Agent selection"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":" ","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS catalog_token is required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":" \t",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS revision_token and bounded api_key are required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS revision_token and bounded api_key are required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false,)"
       R"("modes":{"claude":"replace"}})",
       "INVALID_PARAMS unsupported Agent mode"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false,)"
       R"("approve_rebuild":["codex","codex"]})",
       "INVALID_PARAMS invalid rebuild approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const Json answer = m.call(c.method, c.params);
    EXPECT_EQ(error_code(answer) + " " + message_of(answer), c.answer);
  }
}

}  // namespace
}  // namespace lorq::manager
