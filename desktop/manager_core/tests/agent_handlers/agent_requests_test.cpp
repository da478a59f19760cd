/*
 * Checks what each Agent request answers for given params, from raw JSON text to a refusal's code
 * and message or to the values passed on. The checks are wrapped as functions that return one
 * string, so a single table can drive them all, and its rows with several faults fix which rule
 * answers first. A second test puts control characters into the key of each method that takes one.
 * The last test looks at accepted requests and at which values stay as received. Params are parsed
 * before a check sees them, so the refusals concern valid JSON.
 */
#include "agent_handlers/agent_requests.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace lorq::manager {
namespace {

using contract::Json;

// "CODE message" of a refusal, "" when the request passes.
template <class T>
std::string verdict(const ParamCheck<T>& checked) {
  // An accepted request answers with an empty string, which no refusal can equal, since a refusal
  // has at least the space between its code and message.
  if (checked) return "";
  EXPECT_FALSE(checked.error().details().has_value());
  return std::string(contract::error_code_text(checked.error().code())) + " " + checked.error().message();
}

// One line per case: the method's check, its params, and what it answers.
TEST(AgentRequests, RefusalTable) {
  using Check = std::function<std::string(const Json&)>;
  const Check models = [](const Json& p) { return verdict(check_models_params(p, true)); };
  // The flag says whether a coordinator is available. Without one, even valid params are refused,
  // with a code of their own instead of INVALID_PARAMS.
  const Check models_alone = [](const Json& p) { return verdict(check_models_params(p, false)); };
  // Render refuses modes that name an Agent before it looks at the selection, token or config, as
  // the row with all four faults shows. An empty `modes` object passes.
  const Check render = [](const Json& p) { return verdict(check_render_params(p)); };
  const Check preview = [](const Json& p) { return verdict(check_preview_params(p)); };
  // Write asks for both approval flags first: a null or absent one is reported even when the
  // selection, token, config and key are wrong too. The revision token and the key share one
  // message, so either fault gives the same answer.
  const Check write = [](const Json& p) { return verdict(check_write_params(p, true)); };
  // A missing coordinator is reported before the modes are read. The same params with mode "x"
  // give MODEL_CATALOG_STALE here and "unsupported Agent mode" through `write`.
  const Check write_alone = [](const Json& p) { return verdict(check_write_params(p, false)); };
  const Check detect = [](const Json& p) { return verdict(check_detect_params(p)); };
  const Check cleanup = [](const Json& p) { return verdict(check_cleanup_preview_params(p)); };
  // Cleanup write reports a missing approval first, then a blank revision token, then an unknown
  // Agent, and last a key out of bounds. The rows take these faults away one at a time: agent "x"
  // with token " " answers for the approval until that is given, then for the token.
  const Check cleanup_write = [](const Json& p) { return verdict(check_cleanup_write_params(p)); };
  // The longest key that passes, 16,384 bytes; the next constant is one byte over and is refused.
  const std::string key16k(16384, 'k');
  const std::string key16k1(16385, 'k');
  // The members of a valid write without `agents` and without braces, so a row can put its own
  // selection, modes or approvals in front. The blank revision token row cuts this text just
  // before `revision_token`, keeps the catalog token and config, and writes the remaining members
  // itself.
  const std::string ok_write =
      R"("catalog_token":"c","model_config":{},"revision_token":"r","approve_managed_overwrite":false,)"
      R"("approve_codex_auth_change":false,"api_key":"sk")";
  struct Case {
    // Points at one of the std::function objects above, which outlive the table.
    const Check* check;
    std::string params;
    std::string expected;
  };
  // Expected texts hold the code as well as the message, because the two refusals for a missing
  // coordinator differ from the rest in their code. A key of three spaces passes for `models`, so
  // a key is not trimmed, while a catalog or revision token of spaces counts as missing. An
  // approval or mode may name an Agent outside the selection: `codex` passes beside agents
  // `claude`. A cleanup key of null counts as not given, but an empty one is refused, and a number
  // fails as invalid method parameters.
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
    // Cut to 200 characters, since the rows on the key's bound hold over 16,000.
    SCOPED_TRACE(c.params.substr(0, 200));
    auto params = contract::read_json(c.params);
    // A row whose text is not valid JSON is a mistake in the table, so the test stops there.
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ((*c.check)(*params), c.expected);
  }
}

// Every method a key enters refuses one holding a control character (C0, DEL, C1), wherever
// in the key, before any other check of the key and before a coordinator is asked; a key of
// spaces or other characters past C1 passes as it did.
TEST(AgentRequests, KeysHoldingAControlCharacterAreRefusedWhereverTheyEnter) {
  using Check = std::function<std::string(const std::string& key)>;
  // The text ends in a comma because `with_key` adds the `api_key` member after it; the other
  // heads below do the same.
  const std::string write_params = R"("agents":["claude"],"catalog_token":"c","model_config":{},"revision_token":"r",)"
                                   R"("approve_managed_overwrite":false,"approve_codex_auth_change":false,)";
  const auto with_key = [](const std::string& head, const std::string& key) {
    // Quoting escapes the control characters, which JSON does not allow raw inside a string, so
    // the parser gives the check the same key that the test built. Pasting the key in unescaped
    // would make read_json fail before a check ran.
    return contract::read_json("{" + head + R"("api_key":)" + contract::quote_json_string(key) + "}").value();
  };
  struct Entry {
    const char* method;
    Check check;
    std::string passed;  // the answer for a key without one
  };
  const std::string models = R"("owner":"cli","agents":["claude"],)";
  const std::string cleanup_write = R"("agent":"codex","revision_token":"t","approve_managed_overwrite":false,)";
  // The two entries without a coordinator prove the order: a key with a control character must be
  // refused for it, although the same request with a clean key is refused for the coordinator. The
  // functions capture the strings above by reference, so those must outlive this list.
  const std::vector<Entry> checks = {
      {"models", [&](const std::string& k) { return verdict(check_models_params(with_key(models, k), true)); }, ""},
      {"models without coordinator",
       [&](const std::string& k) { return verdict(check_models_params(with_key(models, k), false)); },
       "MODEL_DISCOVERY_FAILED model discovery is unavailable"},
      {"write", [&](const std::string& k) { return verdict(check_write_params(with_key(write_params, k), true)); }, ""},
      {"write without coordinator",
       [&](const std::string& k) { return verdict(check_write_params(with_key(write_params, k), false)); },
       "MODEL_CATALOG_STALE model catalog validation is unavailable"},
      {"cleanup preview",
       [&](const std::string& k) { return verdict(check_cleanup_preview_params(with_key(R"("agent":"codex",)", k))); },
       ""},
      {"cleanup write",
       [&](const std::string& k) { return verdict(check_cleanup_write_params(with_key(cleanup_write, k))); }, ""},
  };
  struct Class {
    const char* name;
    std::string character;
  };
  // The rows include the edges of each range: NUL and US for C0, DEL by itself, U+0080 and U+009F
  // for C1. NUL is built with a count, since a string made from the literal "\0" would be empty.
  // C1 characters are written as their two UTF-8 bytes.
  const std::vector<Class> refused = {
      {"NUL", std::string(1, '\0')},
      {"LF", "\n"},
      {"CR", "\r"},
      {"TAB", "\t"},
      {"ESC", "\x1B"},
      {"US", "\x1F"},
      {"DEL", "\x7F"},
      {"U+0080", "\xC2\x80"},
      {"NEL", "\xC2\x85"},
      {"U+009F", "\xC2\x9F"},
  };
  const std::string refusal = "INVALID_PARAMS api_key holds a control character";
  for (const auto& [method, check, passed] : checks) {
    for (const auto& c : refused) {
      // The character stands alone, first, in the middle and last, so a check that looks only at
      // the ends or only inside would fail.
      for (const std::string& key : {c.character, c.character + "sk", "sk-a" + c.character + "b", "sk" + c.character}) {
        EXPECT_EQ(check(key), refusal) << method << " " << c.name;
      }
      // Checked before the key's bound: a key over it holding one is refused for the character.
      EXPECT_EQ(check(std::string(16385, 'k') + c.character), refusal) << method << " " << c.name;
    }
    // U+00A0 is the first character after C1, and U+2028 is encoded as E2 80 A8, whose second byte
    // lies in the range 0x80 to 0x9F. Both must pass, so the check has to judge whole characters;
    // one that refused single bytes in that range would turn the last key away.
    for (const char* key : {"sk a b", " sk ", "sk-\xC2\xA0-\xC2\xA0", "sk-\xE2\x80\xA8"}) {
      EXPECT_EQ(check(key), passed) << method << " " << ::testing::PrintToString(key);
    }
  }
}

TEST(AgentRequests, PassedValuesReachTheServiceAsReceived) {
  auto cleanup = check_cleanup_write_params(
      contract::read_json(R"({"agent":"codex","revision_token":" t ","approve_managed_overwrite":true})").value());
  ASSERT_TRUE(cleanup.has_value());
  // Only the test for blank ignores the spaces; the token itself keeps them.
  EXPECT_EQ(cleanup->revision_token, " t ");
  EXPECT_TRUE(cleanup->approve_managed_overwrite);
  // An omitted key arrives as an empty buffer. A caller cannot send an empty one, because the
  // check refuses it, so empty here means not given.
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
  // The Agents stay in the order of the request, codex before claude.
  EXPECT_EQ(preview->agents, (std::vector{agent::Agent::kCodex, agent::Agent::kClaude}));
  EXPECT_EQ(preview->catalog_token, " c ");
  // The config is the exception to passing values on as received: it becomes compact text with
  // sorted keys, so `b, a` arrives as `a, b`.
  EXPECT_EQ(preview->model_config, R"({"a":2,"b":1})");
  EXPECT_EQ(preview->modes.at(agent::Agent::kCodex), agent::WriteMode::kRebuild);
}

}  // namespace
}  // namespace lorq::manager
