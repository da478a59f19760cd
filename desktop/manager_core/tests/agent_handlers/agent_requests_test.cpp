#include "agent_handlers/agent_requests.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace lorq::manager {
namespace {

using contract::Json;

// "CODE message" of a refusal, "" when the request passes.
template <class T>
std::string verdict(const ParamCheck<T>& checked) {
  if (checked) return "";
  EXPECT_FALSE(checked.error().details().has_value());
  return std::string(contract::error_code_text(checked.error().code())) + " " + checked.error().message();
}

// One line per case: the method's check, its params, and what it answers.
TEST(AgentRequests, RefusalTable) {
  using Check = std::function<std::string(const Json&)>;
  const Check models = [](const Json& p) { return verdict(check_models_params(p, true)); };
  const Check models_alone = [](const Json& p) { return verdict(check_models_params(p, false)); };
  const Check render = [](const Json& p) { return verdict(check_render_params(p)); };
  const Check preview = [](const Json& p) { return verdict(check_preview_params(p)); };
  const Check write = [](const Json& p) { return verdict(check_write_params(p, true)); };
  const Check write_alone = [](const Json& p) { return verdict(check_write_params(p, false)); };
  const Check detect = [](const Json& p) { return verdict(check_detect_params(p)); };
  const Check cleanup = [](const Json& p) { return verdict(check_cleanup_preview_params(p)); };
  const Check cleanup_write = [](const Json& p) { return verdict(check_cleanup_write_params(p)); };
  const std::string key16k(16384, 'k');
  const std::string key16k1(16385, 'k');
  const std::string ok_write =
      R"("catalog_token":"c","model_config":{},"revision_token":"r","approve_managed_overwrite":false,)"
      R"("approve_codex_auth_change":false,"api_key":"sk")";
  struct Case {
    const Check* check;
    std::string params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&detect, R"({})", ""},
      {&detect, R"({"x":1})", "INVALID_PARAMS invalid method parameters"},
      {&models, R"({"owner":"desktop","agents":[],"api_key":""})",
       "INVALID_PARAMS at least one Agent must be selected"},
      {&models, R"({"owner":"desktop","agents":["claude","Claude"],"api_key":"k"})",
       "INVALID_PARAMS unsupported Agent selection"},
      {&models, R"({"owner":"desktop","agents":["codex","codex"],"api_key":"k"})",
       "INVALID_PARAMS duplicate Agent selection"},
      {&models, R"({"owner":"cli","agents":["claude"],"api_key":""})", "INVALID_PARAMS bounded api_key is required"},
      {&models, R"({"owner":"cli","agents":["claude"],"api_key":")" + key16k1 + "\"}",
       "INVALID_PARAMS bounded api_key is required"},
      {&models, R"({"owner":"cli","agents":["claude"],"api_key":")" + key16k + "\"}", ""},
      {&models, R"({"owner":"cli","agents":["claude"],"api_key":"   "})", ""},
      {&models_alone, R"({"owner":"cli","agents":["claude"],"api_key":"k"})",
       "MODEL_DISCOVERY_FAILED model discovery is unavailable"},
      {&render, R"({"agents":[],"modes":{"claude":"merge"},"catalog_token":"","model_config":null})",
       "INVALID_PARAMS modes are supported only by Agent preview and write"},
      {&render, R"({"agents":["claude"],"modes":{},"catalog_token":"c","model_config":{}})", ""},
      {&render, R"({"agents":["claude"],"catalog_token":"   ","model_config":{}})",
       "INVALID_PARAMS catalog_token is required"},
      {&render, R"({"agents":["claude"],"catalog_token":"c","model_config":[]})",
       "INVALID_PARAMS model_config must be a bounded JSON object"},
      {&preview, R"({"agents":["claude"],"modes":{"claude":"Merge"},"catalog_token":"c","model_config":{}})",
       "INVALID_PARAMS unsupported Agent mode"},
      {&preview, R"({"agents":["claude"],"modes":{"codex":"rebuild"},"catalog_token":"c","model_config":{}})", ""},
      {&preview, R"({"agents":["claude"],"catalog_token":"c","model_config":"{}"})",
       "INVALID_PARAMS model_config must be a bounded JSON object"},
      {&write,
       R"({"agents":[],"catalog_token":"","model_config":null,"revision_token":"","api_key":"",)"
       R"("approve_managed_overwrite":true})",
       "INVALID_PARAMS write approval fields are required"},
      {&write,
       R"({"agents":["claude"],"catalog_token":"c","model_config":{},"revision_token":"r","api_key":"k",)"
       R"("approve_managed_overwrite":false,"approve_codex_auth_change":null})",
       "INVALID_PARAMS write approval fields are required"},
      {&write, R"({"agents":["claude"],)" + ok_write + "}", ""},
      {&write,
       R"({"agents":["claude"],)" + ok_write.substr(0, ok_write.find("\"revision_token\"")) +
           R"("revision_token":"  ","approve_managed_overwrite":false,"approve_codex_auth_change":false,)"
           R"("api_key":"sk"})",
       "INVALID_PARAMS revision_token and bounded api_key are required"},
      {&write,
       R"({"agents":["claude"],"catalog_token":"c","model_config":{},"revision_token":"r","api_key":"",)"
       R"("approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS revision_token and bounded api_key are required"},
      {&write_alone, R"({"agents":["claude"],"modes":{"claude":"x"},)" + ok_write + "}",
       "MODEL_CATALOG_STALE model catalog validation is unavailable"},
      {&write, R"({"agents":["claude"],"modes":{"claude":"x"},)" + ok_write + "}",
       "INVALID_PARAMS unsupported Agent mode"},
      {&write, R"({"agents":["claude"],"approve_rebuild":["codex","codex"],)" + ok_write + "}",
       "INVALID_PARAMS invalid rebuild approval"},
      {&write, R"({"agents":["claude"],"approve_rebuild":["codex"],)" + ok_write + "}", ""},
      {&cleanup, R"({"agent":"opencode"})", ""},
      {&cleanup, R"({"agent":"Codex"})", "INVALID_PARAMS unsupported Agent selection"},
      {&cleanup, R"({})", "INVALID_PARAMS invalid method parameters"},
      {&cleanup_write, R"({"agent":"x","revision_token":" "})", "INVALID_PARAMS approve_managed_overwrite is required"},
      {&cleanup_write, R"({"agent":"x","revision_token":" ","approve_managed_overwrite":false})",
       "INVALID_PARAMS revision_token is required"},
      {&cleanup_write, R"({"agent":"Codex","revision_token":"t","approve_managed_overwrite":true})",
       "INVALID_PARAMS unsupported Agent selection"},
      {&cleanup_write, R"({"agent":"codex","revision_token":" t ","approve_managed_overwrite":false})", ""},
      // The cleanup's key is optional; one given is bounded, and checked after every other rule.
      {&cleanup, R"({"agent":"codex","api_key":"sk"})", ""},
      {&cleanup, R"({"agent":"codex","api_key":null})", ""},
      {&cleanup, R"({"agent":"codex","api_key":""})", "INVALID_PARAMS api_key must be bounded when given"},
      {&cleanup, R"({"agent":"codex","api_key":")" + key16k1 + "\"}",
       "INVALID_PARAMS api_key must be bounded when given"},
      {&cleanup, R"({"agent":"codex","api_key":")" + key16k + "\"}", ""},
      {&cleanup, R"({"agent":"Codex","api_key":""})", "INVALID_PARAMS unsupported Agent selection"},
      {&cleanup, R"({"agent":"codex","api_key":1})", "INVALID_PARAMS invalid method parameters"},
      // A NUL anywhere in the key refuses it as a key of the wrong type is refused.
      {&cleanup, R"({"agent":"codex","api_key":"sk-a\u0000b"})", "INVALID_PARAMS invalid method parameters"},
      {&cleanup, R"({"agent":"codex","api_key":"\u0000"})", "INVALID_PARAMS invalid method parameters"},
      {&cleanup, R"({"agent":"codex","api_key":"sk\u0000"})", "INVALID_PARAMS invalid method parameters"},
      {&cleanup_write,
       R"({"agent":"codex","revision_token":"t","approve_managed_overwrite":false,"api_key":"sk-a\u0000b"})",
       "INVALID_PARAMS invalid method parameters"},
      // The same where a key enters discovery and the write, before a coordinator is asked.
      {&models, R"({"owner":"cli","agents":["claude"],"api_key":"sk-a\u0000b"})",
       "INVALID_PARAMS invalid method parameters"},
      {&models, R"({"owner":"cli","agents":["claude"],"api_key":"\u0000"})",
       "INVALID_PARAMS invalid method parameters"},
      {&models_alone, R"({"owner":"cli","agents":["claude"],"api_key":"sk\u0000"})",
       "INVALID_PARAMS invalid method parameters"},
      {&write,
       R"({"agents":["claude"],)" + ok_write.substr(0, ok_write.find("\"api_key\"")) + R"("api_key":"sk-a\u0000b"})",
       "INVALID_PARAMS invalid method parameters"},
      {&write_alone,
       R"({"agents":["claude"],)" + ok_write.substr(0, ok_write.find("\"api_key\"")) + R"("api_key":"\u0000sk"})",
       "INVALID_PARAMS invalid method parameters"},
      {&cleanup_write, R"({"agent":"codex","revision_token":"t","approve_managed_overwrite":false,"api_key":7})",
       "INVALID_PARAMS invalid method parameters"},
      {&cleanup_write, R"({"agent":"codex","revision_token":"t","approve_managed_overwrite":false,"api_key":"sk"})",
       ""},
      {&cleanup_write, R"({"agent":"codex","revision_token":"t","approve_managed_overwrite":false,"api_key":""})",
       "INVALID_PARAMS api_key must be bounded when given"},
      {&cleanup_write, R"({"agent":"Codex","revision_token":"t","approve_managed_overwrite":false,"api_key":""})",
       "INVALID_PARAMS unsupported Agent selection"},
      {&cleanup_write, R"({"agent":"codex","revision_token":" ","approve_managed_overwrite":false,"api_key":""})",
       "INVALID_PARAMS revision_token is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.substr(0, 200));
    auto params = contract::read_json(c.params);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ((*c.check)(*params), c.expected);
  }
}

TEST(AgentRequests, PassedValuesReachTheServiceAsReceived) {
  auto cleanup = check_cleanup_write_params(
      contract::read_json(R"({"agent":"codex","revision_token":" t ","approve_managed_overwrite":true})").value());
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_EQ(cleanup->revision_token, " t ");
  EXPECT_TRUE(cleanup->approve_managed_overwrite);
  EXPECT_TRUE(cleanup->api_key.empty());
  // The stored key reaches the service as received, white space and all.
  auto keyed_write = check_cleanup_write_params(
      contract::read_json(R"({"agent":"codex","revision_token":"t","approve_managed_overwrite":true,"api_key":" sk "})")
          .value());
  ASSERT_TRUE(keyed_write.has_value());
  EXPECT_EQ(keyed_write->api_key.view(), " sk ");
  auto keyed_preview =
      check_cleanup_preview_params(contract::read_json(R"({"agent":"opencode","api_key":"sk-p"})").value());
  ASSERT_TRUE(keyed_preview.has_value());
  EXPECT_EQ(keyed_preview->agent, agent::Agent::kOpencode);
  EXPECT_EQ(keyed_preview->api_key.view(), "sk-p");
  auto keyless_preview = check_cleanup_preview_params(contract::read_json(R"({"agent":"claude"})").value());
  ASSERT_TRUE(keyless_preview.has_value());
  EXPECT_TRUE(keyless_preview->api_key.empty());

  auto preview = check_preview_params(
      contract::read_json(
          R"({"agents":["codex","claude"],"modes":{"codex":"rebuild"},"catalog_token":" c ","model_config":{"b":1,"a":2}})")
          .value());
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->agents, (std::vector{agent::Agent::kCodex, agent::Agent::kClaude}));
  EXPECT_EQ(preview->catalog_token, " c ");
  EXPECT_EQ(preview->model_config, R"({"a":2,"b":1})");
  EXPECT_EQ(preview->modes.at(agent::Agent::kCodex), agent::WriteMode::kRebuild);
}

}  // namespace
}  // namespace lorq::manager
