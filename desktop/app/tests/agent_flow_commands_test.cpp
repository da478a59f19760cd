// The model flow commands (discovery, render, preview, write, export, import, destroy), the
// save of an exported text, the read of a file to import, and the usage command against a
// scripted manager.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include <lorq/agent/model_config_validation.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/manager/apikey_usage.hpp>
#include <lorq/test_support/rfc3339_cases.hpp>
#include <lorq/test_support/temp_dir.hpp>

#include "command_modules.hpp"
#include "model_flows.hpp"
#include "scripted_desktop.hpp"

namespace lorq::desktop::testing {
namespace {

using contract::Json;

// FlowDesktop stores this key. The expected api_key params of discovery and write spell it out
// again as literal text, so a change here must be made in those strings too. The write test also
// puts it in a model's name to get the credential refusal.
constexpr std::string_view kKey = "sk-flow-test-key";
// The single answer for a flow that cannot be used. The tests expect it for a flow that was
// written or destroyed, one with a write in flight, a wrong catalog token, other Agents than the
// flow was made for, and an id in upper case, so the caller cannot tell these cases apart.
constexpr std::string_view kExpired =
    R"({"code":"MODEL_FLOW_EXPIRED","message":"enter the API key and discover models again"})";

// A configuration that passes against the default catalog: "m1" is one of its two ids, and the
// other three slots inherit the primary. Passing a model outside the catalog, such as "zz", breaks
// exactly the catalog_model rule and nothing else.
Json claude_config(std::string primary = "m1", std::optional<std::string> name = std::nullopt) {
  Json selection{{"model", std::move(primary)}};
  // Without a name the member is left out, not written as null.
  if (name) selection["name"] = *name;
  const Json inherit{{"inherit_primary", true}};
  // Json keeps members in the order they are given here, version before claude. The import test
  // compares against this order, so swapping the two would break it.
  return Json{{"version", 1},
              {"claude", {{"primary", selection}, {"haiku", inherit}, {"sonnet", inherit}, {"opus", inherit}}}};
}

// What the scripted manager answers to discovery. The parameters are the parts that the bad
// catalog and bad preset cases vary. An empty preset object is accepted, whereas one holding only
// a version is refused.
Json models_answer(std::vector<std::string> models = {"m1", "m2"}, std::string token = "cat-1",
                   Json preset = Json::object()) {
  return Json{
      {"models", std::move(models)},
      {"catalog_token", std::move(token)},
      {"router_base_url", "http://127.0.0.1:19099"},
      {"api_base_url", "http://127.0.0.1:19099/v1"},
      {"existing",
       {{"model_config", Json::object()}, {"unavailable_models", Json::object()}, {"drifted_agents", Json::array()}}},
      {"preset", {{"model_config", std::move(preset)}, {"unavailable_agents", Json::object()}}}};
}

// The model_config members stand out of name order on purpose: z goes in before a, and the preview
// test expects a before z in the command's answer, while the members around it keep the order
// written here.
Json preview_answer() {
  return Json{{"revision_token", "rev-1"},
              {"model_config", {{"z", 1}, {"a", 2}}},
              {"fragments", Json::array()},
              {"files", Json::array()},
              {"managed_config_drift", false},
              {"drifted_agents", Json::array()},
              {"managed_collisions", Json::array()},
              {"requires_codex_auth_approval", false},
              {"state_change", nullptr},
              {"state_backup", nullptr}};
}

// A write that succeeded for one Agent. The write test reads the transaction id back from the
// command's answer.
Json write_answer() {
  return Json{{"transaction_id", "0123456789abcdef0123456789abcdef"},
              {"agents", Json::array({Json{{"agent", "claude"},
                                           {"success", true},
                                           {"changed", Json::array()},
                                           {"backups", Json::array()},
                                           {"error_code", nullptr}}})},
              {"state_change", nullptr},
              {"state_backup", nullptr}};
}

// Starts each flow test with a stored key and a success answer for discovery, preview and write,
// so a test scripts a method again only where it wants another outcome. A scripted answer with no
// count serves repeated requests, which is why discover() can be called several times.
struct FlowDesktop : ScriptedDesktop {
  FlowDesktop() {
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(desktop.invoke("save_credential", Json{{"apiKey", kKey}}).resolved);
    fake->script("agent.models", {answer_result(models_answer())});
    fake->script("agent.preview", {answer_result(preview_answer())});
    fake->script("agent.write", {answer_result(write_answer())});
  }
  // Runs discovery and returns the new flow's id, which the other commands need. On a refusal it
  // records a failure and returns an empty string, as a function with a result cannot use ASSERT.
  std::string discover(std::vector<std::string> agents = {"claude"}) {
    auto answer = desktop.invoke("agent_models", Json{{"request", {{"agents", agents}}}});
    EXPECT_TRUE(answer.resolved) << contract::to_compact(answer.value);
    return answer.value.value("flow_id", "");
  }
  // The request shared by preview and render. The Agents are fixed to claude, so the flow must
  // have been discovered for claude alone. The defaults match models_answer(), which lets a test
  // spoil one part and know that this part caused the refusal.
  Json config_request(const std::string& flow, Json modes = Json{{"claude", "merge"}}, Json config = claude_config(),
                      std::string token = "cat-1") {
    Json request{{"agents", {"claude"}},
                 {"flow_id", flow},
                 {"catalog_token", std::move(token)},
                 {"model_config", std::move(config)}};
    // Null modes leave the member out of the request, while an empty object is sent as it is.
    // Preview refuses a request without modes, and render accepts both forms, so the two must stay
    // distinct.
    if (!modes.is_null()) request["modes"] = std::move(modes);
    return Json{{"request", std::move(request)}};
  }
  // Carries no modes: those sent to the manager are the ones the last successful preview stored in
  // the flow. Any Agent previewed as rebuild has to be listed in approve_rebuild, so the empty
  // default suits a merge preview only.
  Json write_request(const std::string& flow, Json approve_rebuild = Json::array(), Json config = claude_config(),
                     std::string revision = "rev-1") {
    return Json{{"request",
                 {{"agents", {"claude"}},
                  {"flow_id", flow},
                  {"catalog_token", "cat-1"},
                  {"model_config", std::move(config)},
                  {"revision_token", std::move(revision)},
                  {"approve_managed_overwrite", false},
                  {"approve_codex_auth_change", false},
                  {"approve_rebuild", std::move(approve_rebuild)}}}};
  }
  // Takes the store's mutex because a command begun with start() may be changing the map while the
  // test looks at it.
  std::size_t flow_count() const {
    std::lock_guard lock(desktop.state()->model_flows->mutex);
    return desktop.state()->model_flows->flows.size();
  }
  // Hands out a copy made under the lock, so a test can keep it and compare it with a later state.
  // Once the flow has been used up or destroyed the result is nullopt.
  std::optional<ModelFlow> flow(const std::string& id) const {
    std::lock_guard lock(desktop.state()->model_flows->mutex);
    auto found = desktop.state()->model_flows->flows.find(id);
    if (found == desktop.state()->model_flows->flows.end()) return std::nullopt;
    return found->second;
  }
  // The raw request lines of `method`.
  std::vector<std::string> lines(std::string_view method) const {
    std::vector<std::string> out;
    for (const auto& line : fake->requests()) {
      // Matches the compact form, with no space after the colon. The lines stay unparsed so that
      // the tests can check the order of the params as they were sent.
      if (line.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// Checks the rule functions directly, with no desktop or manager. The expected messages also fix
// which rule speaks first when an input breaks more than one.
TEST(ModelFlowRules, AgentsModesAndApprovals) {
  using V = std::vector<std::string>;
  struct AgentsCase {
    V agents;
    std::string message;  // empty: accepted
  };
  // The count is checked before the names: four unknown names give the count message, not the
  // invalid one. Names are case-sensitive, so "Claude" fails. The last row has three entries,
  // passes the count and is refused for naming claude twice.
  const std::vector<AgentsCase> agents = {
      {{"codex", "claude"}, ""},
      {{"claude", "opencode", "codex"}, ""},
      {{}, "one to three Agents must be selected"},
      {{"x", "y", "z", "w"}, "one to three Agents must be selected"},
      {{"Claude"}, "Agent selection is invalid"},
      {{"claude", "codex", "claude"}, "Agent selection is invalid"},
  };
  for (const auto& c : agents) {
    auto checked = check_command_agents(c.agents);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.message);
  }

  struct ModesCase {
    V agents;
    std::optional<AgentModes> modes;
    std::string message;
  };
  // The modes must cover the selected Agents with none missing and none extra, so a second entry
  // for codex is refused even though claude's own entry is fine. The values are case-sensitive as
  // well: "Merge" is not "merge".
  const std::vector<ModesCase> modes = {
      {{"claude"}, std::nullopt, "Agent modes are required"},
      {{"claude"},
       AgentModes{{"claude", "merge"}, {"codex", "merge"}},
       "Agent modes must exactly match selected Agents"},
      {{"claude"}, AgentModes{{"codex", "merge"}}, "Agent modes must exactly match selected Agents"},
      {{"claude"}, AgentModes{{"claude", "Merge"}}, "Agent mode must be merge or rebuild"},
      // claude comes first and its entry exists.
      {{"claude", "codex"}, AgentModes{{"claude", "x"}, {"opencode", "merge"}}, "Agent mode must be merge or rebuild"},
      {{"codex", "claude"}, AgentModes{{"claude", "rebuild"}, {"codex", "merge"}}, ""},
  };
  for (const auto& c : modes) {
    auto checked = check_command_modes(c.agents, c.modes);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.message);
  }

  // Two Agents were previewed as rebuild and one as merge, so the approval has to be the set of
  // claude and codex, in either order. {codex, codex} has the right length but is refused as a
  // duplicate, and {codex} alone leaves claude unapproved.
  const AgentModes previewed{{"claude", "rebuild"}, {"codex", "rebuild"}, {"opencode", "merge"}};
  const V all = {"claude", "codex", "opencode"};
  EXPECT_EQ(check_command_rebuild_approval(all, previewed, {"codex", "codex"}).error().message,
            "rebuild approval contains duplicate Agents");
  EXPECT_TRUE(check_command_rebuild_approval(all, previewed, {"codex", "claude"}));
  EXPECT_EQ(check_command_rebuild_approval(all, previewed, {"codex"}).error().message,
            "rebuild approval must exactly match previewed rebuild Agents");
  // With nothing to rebuild the approval must be empty; approving an Agent previewed as merge is a
  // mismatch, not a harmless extra.
  EXPECT_TRUE(check_command_rebuild_approval({"opencode"}, {{"opencode", "merge"}}, {}));
  EXPECT_FALSE(check_command_rebuild_approval({"opencode"}, {{"opencode", "merge"}}, {"opencode"}));

  // The form check takes a version 4 UUID hyphenated, as bare hex digits, in braces or as a URN,
  // in either case. It says nothing about whether such a flow exists: an id in upper case passes
  // here, yet the commands find no flow under it.
  EXPECT_TRUE(is_model_flow_id_form("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_model_flow_id_form("0F8FAD5BD9CB469FA16570867728950E"));
  EXPECT_TRUE(is_model_flow_id_form("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_TRUE(is_model_flow_id_form("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_model_flow_id_form("0f8fad5b-d9cb-169f-a165-70867728950e"));  // version 1
  EXPECT_FALSE(is_model_flow_id_form("flow"));

  // The search goes down through arrays and objects and compares whole string values. "sk-x" is
  // found two levels down, while its prefix "sk-" matches nothing.
  const Json deep = Json::parse(R"({"a":[1,{"b":"sk-x"}],"sk-y":true})");
  EXPECT_TRUE(contains_credential_value(deep, "sk-x"));
  EXPECT_FALSE(contains_credential_value(deep, "sk-y"));  // a member name is not a value
  EXPECT_FALSE(contains_credential_value(deep, "sk-"));
}

const std::string kCredentialInvalid =
    R"({"code":"CREDENTIAL_INVALID","message":"credential file is malformed; save the credential again"})";

// The first half makes two flows, and every later step is a discovery that must fail. The count
// therefore has to stay at 2 to the end, which shows that a failed discovery leaves no flow
// behind.
TEST(ModelFlows, DiscoveryMakesAFlowOrLeavesNoneBehind) {
  FlowDesktop d;
  auto answer = d.desktop.invoke("agent_models", Json{{"request", {{"agents", {"claude"}}}}});
  ASSERT_TRUE(answer.resolved) << contract::to_compact(answer.value);
  const std::string id = answer.value["flow_id"];
  ASSERT_EQ(id.size(), 36U);
  // In the hyphenated form the version digit follows 8 digits, a hyphen, 4 digits and another
  // hyphen, so it stands at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id[14], '4');
  // The command puts its own flow_id in front of the manager's answer and passes the rest on in
  // the same order.
  EXPECT_EQ(contract::to_compact(answer.value),
            R"({"flow_id":")" + id +
                R"(","models":["m1","m2"],"catalog_token":"cat-1","router_base_url":"http://127.0.0.1:19099",)"
                R"("api_base_url":"http://127.0.0.1:19099/v1","existing":{"model_config":{},"unavailable_models":{},)"
                R"("drifted_agents":[]},"preset":{"model_config":{},"unavailable_agents":{}}})");
  // The flow remembers the Agents, the catalog and its token, against which later commands are
  // checked. No preview modes are bound yet and no write is running.
  EXPECT_EQ(d.flow(id), (ModelFlow{{"claude"}, {"m1", "m2"}, "cat-1", std::nullopt, false}));
  // The key joins the params last-moment, in name order.
  const auto sent = d.lines("agent.models");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_NE(sent[0].find(R"("params":{"agents":["claude"],"api_key":"sk-flow-test-key","owner":"desktop"})"),
            std::string::npos);
  // A second discovery for the same Agents makes a further flow and leaves the first in place.
  EXPECT_NE(d.discover(), id);
  EXPECT_EQ(d.flow_count(), 2U);

  struct Case {
    std::string label;
    Json models;
    std::string answer;
  };
  std::vector<std::string> thousand;
  // The ids run from m0 to m1000, 1,001 of them and all different, so the refusal comes from their
  // number and not from a repeated id.
  for (int i = 0; i < 1001; ++i) thousand.push_back("m" + std::to_string(i));
  const std::string catalog = R"({"code":"INVALID_RESPONSE","message":"manager returned an invalid model catalog"})";
  const std::string preset =
      R"({"code":"INVALID_RESPONSE","message":"manager returned invalid model preset metadata"})";
  // Three kinds of refusal are told apart: an answer of the wrong shape, a catalog that breaks a
  // rule, and a preset that does. The preset with a codex section is refused because the request
  // selected claude alone.
  const std::vector<Case> cases = {
      {"1,001 ids", models_answer(thousand), catalog},
      {"empty token", models_answer({"m1"}, ""), catalog},
      {"an id twice", models_answer({"m1", "m1"}), catalog},
      {"version alone", models_answer({"m1"}, "t", Json{{"version", 1}}), preset},
      {"a section not asked for", models_answer({"m1"}, "t", Json{{"version", 1}, {"codex", Json::object()}}), preset},
      {"not the record", Json{{"models", 1}},
       R"({"code":"INVALID_RESPONSE","message":"manager returned an invalid result"})"},
      {"manager error", Json(), R"({"code":"MODEL_DISCOVERY_FAILED","message":"no catalog"})"},
  };
  for (const auto& c : cases) {
    // A null answer marks the row where the manager itself fails; its code and message then reach
    // the caller unchanged.
    d.fake->script("agent.models", {c.models.is_null() ? answer_error("MODEL_DISCOVERY_FAILED", "no catalog")
                                                       : answer_result(c.models)});
    EXPECT_EQ(d.desktop.invoke_text("agent_models", Json{{"request", {{"agents", {"claude"}}}}}), c.answer) << c.label;
    EXPECT_EQ(d.flow_count(), 2U) << c.label;
  }
  // The manager is still scripted with the error of the last row, so INVALID_PARAMS shows that the
  // selection is refused before the manager is asked.
  EXPECT_EQ(d.desktop.invoke_text("agent_models", Json{{"request", {{"agents", {"claude", "claude"}}}}}),
            R"({"code":"INVALID_PARAMS","message":"Agent selection is invalid"})");

  // Without a stored key nothing reaches the manager and no flow stays.
  const std::size_t asked = d.lines("agent.models").size();
  ASSERT_TRUE(d.desktop.invoke("delete_credential").resolved);
  EXPECT_EQ(d.desktop.invoke_text("agent_models", Json{{"request", {{"agents", {"claude"}}}}}),
            R"({"code":"CREDENTIAL_NOT_FOUND","message":"credential is not configured"})");
  EXPECT_EQ(d.lines("agent.models").size(), asked);
  EXPECT_EQ(d.flow_count(), 2U);
  // Nor with a key saved holding a control character before the store refused one: the page
  // asks for the key again, and the file stays.
  for (const std::string key : {"sk-a\\nb", "sk-a\\rb", "sk-a\\tb", "sk-a\\u001bb", "sk-a\\u007fb", "sk-a\\u0085b"}) {
    // The doubled backslashes leave a JSON escape in the file, such as \n as two characters. The
    // file is thus valid JSON, and the control character appears only once the key is decoded, so
    // it is the key that gets refused and not the syntax.
    const std::string file = R"({"version":1,"saved_at":"2026-12-01T00:00:00Z","key":")" + key + "\"}";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the next command reads it.
    std::ofstream(d.desktop.data_dir() / "credentials.json") << file;
    EXPECT_EQ(d.desktop.invoke_text("agent_models", Json{{"request", {{"agents", {"claude"}}}}}), kCredentialInvalid)
        << key;
    EXPECT_EQ(d.lines("agent.models").size(), asked);
    EXPECT_EQ(d.flow_count(), 2U);
    // Byte for byte as written: the refusal neither deletes the stored file nor rewrites it.
    EXPECT_EQ(contract::testing::read_all(d.desktop.data_dir() / "credentials.json"), file);
  }
}

// One flow is taken through its whole life: no preview, refused previews, a bound preview, refused
// writes, a stale write, a new preview and the write that ends it. The steps depend on what
// earlier ones left in the flow, so their order matters.
TEST(ModelFlows, PreviewBindsItsModesAndWriteNeedsThem) {
  FlowDesktop d;
  const std::string id = d.discover();
  // Nothing is bound yet, so the write is refused although the rest of the request is in order.
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(id)),
            R"({"code":"INVALID_PARAMS","message":"a successful Agent preview is required before write"})");
  EXPECT_EQ(d.desktop.invoke_text("agent_preview", d.config_request(id, Json())),
            R"({"code":"INVALID_PARAMS","message":"Agent modes are required"})");
  EXPECT_EQ(d.desktop.invoke_text("agent_preview", d.config_request(id, Json{{"claude", "merge"}, {"codex", "merge"}})),
            R"({"code":"INVALID_PARAMS","message":"Agent modes must exactly match selected Agents"})");
  // "zz" is not among the flow's ids m1 and m2. The check is made on this side, and the answer
  // gives a JSON Pointer to the offending member together with the model.
  EXPECT_EQ(
      d.desktop.invoke_text("agent_preview", d.config_request(id, Json{{"claude", "merge"}}, claude_config("zz"))),
      R"({"code":"MODEL_CONFIG_INVALID","details":{"path":"/claude/primary/model","rule":"catalog_model"},"message":"Agent model configuration is invalid","params":{"model":"zz"}})");
  EXPECT_EQ(
      d.desktop.invoke_text("agent_preview", d.config_request(id, Json{{"claude", "merge"}}, claude_config(), "cat-2")),
      kExpired);

  auto previewed = d.desktop.invoke("agent_preview", d.config_request(id, Json{{"claude", "rebuild"}}));
  ASSERT_TRUE(previewed.resolved) << contract::to_compact(previewed.value);
  EXPECT_EQ(contract::to_compact(previewed.value),
            R"({"revision_token":"rev-1","model_config":{"a":2,"z":1},"fragments":[],"files":[],)"
            R"("managed_config_drift":false,"drifted_agents":[],"managed_collisions":[],)"
            R"("requires_codex_auth_approval":false,"state_change":null,"state_backup":null})");
  const auto sent = d.lines("agent.preview");
  // One request is the whole count: the four refused previews above did not reach the manager.
  ASSERT_EQ(sent.size(), 1U);
  // In name order api_key would stand between agents and catalog_token. Their being adjacent here
  // shows that a preview goes out without the key.
  EXPECT_NE(sent[0].find(R"("params":{"agents":["claude"],"catalog_token":"cat-1","model_config":{"claude":)"),
            std::string::npos);
  EXPECT_TRUE(sent[0].ends_with(R"(,"modes":{"claude":"rebuild"}}})")) << sent[0];
  // A successful preview stores its modes in the flow. The write later sends these and checks the
  // rebuild approval against them.
  EXPECT_EQ(d.flow(id)->preview_modes, (AgentModes{{"claude", "rebuild"}}));

  // A failed preview keeps the binding.
  d.fake->script("agent.preview", {answer_error("PLAN_FAILED", "no")});
  EXPECT_EQ(d.desktop.invoke_text("agent_preview", d.config_request(id, Json{{"claude", "merge"}})),
            R"({"code":"PLAN_FAILED","message":"no"})");
  // The failed preview asked for merge, but the flow still holds rebuild from the last one that
  // succeeded.
  EXPECT_EQ(d.flow(id)->preview_modes, (AgentModes{{"claude", "rebuild"}}));

  // The bound mode is rebuild, so the empty default approval no longer fits and the write must
  // name claude.
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(id)),
            R"({"code":"INVALID_PARAMS","message":"rebuild approval must exactly match previewed rebuild Agents"})");
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(id, Json{"claude", "claude"})),
            R"({"code":"INVALID_PARAMS","message":"rebuild approval contains duplicate Agents"})");
  // The approval is right this time, so the request gets as far as the revision token, which is
  // refused for holding nothing but white space.
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(id, Json{"claude"}, claude_config(), " \n ")),
            R"({"code":"INVALID_PARAMS","message":"revision token is invalid"})");
  // The stored key is planted as the display name of the primary model, a value several levels
  // down in the configuration, and is still found.
  EXPECT_EQ(
      d.desktop.invoke_text("agent_write", d.write_request(id, Json{"claude"}, claude_config("m1", std::string(kKey)))),
      R"({"code":"INVALID_PARAMS","message":"model config contains a credential value"})");
  // Five writes have been refused so far, none of them reaching the manager.
  EXPECT_TRUE(d.lines("agent.write").empty());

  // A stale preview frees the flow: preview again, then the write passes and ends the flow.
  d.fake->script("agent.preview", {answer_result(preview_answer())});
  // The stale answer is limited to one use, so the first write gets PREVIEW_STALE and the next one
  // gets the success scripted after it.
  d.fake->script("agent.write", {[] {
                                   FakeAnswer stale = answer_error("PREVIEW_STALE", "stale");
                                   stale.times = 1;
                                   return stale;
                                 }(),
                                 answer_result(write_answer())});
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(id, Json{"claude"})),
            R"({"code":"PREVIEW_STALE","message":"stale"})");
  // Must be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(d.flow(id));
  EXPECT_FALSE(d.flow(id)->write_in_progress);
  // This preview replaces the bound rebuild with merge, so the write that follows passes with an
  // empty approval.
  ASSERT_TRUE(d.desktop.invoke("agent_preview", d.config_request(id, Json{{"claude", "merge"}})).resolved);
  auto written = d.desktop.invoke("agent_write", d.write_request(id));
  ASSERT_TRUE(written.resolved) << contract::to_compact(written.value);
  EXPECT_EQ(written.value["transaction_id"], "0123456789abcdef0123456789abcdef");
  const auto writes = d.lines("agent.write");
  // The stale write and the successful one; the second line is the one examined below.
  ASSERT_EQ(writes.size(), 2U);
  EXPECT_NE(writes[1].find(R"("params":{"agents":["claude"],"api_key":"sk-flow-test-key",)"
                           R"("approve_codex_auth_change":false,"approve_managed_overwrite":false,)"
                           R"("approve_rebuild":[],"catalog_token":"cat-1","model_config":{)"),
            std::string::npos)
      << writes[1];
  // The write request named no modes. The merge sent here was taken from the flow, as bound by the
  // second successful preview.
  EXPECT_TRUE(writes[1].ends_with(R"("modes":{"claude":"merge"},"revision_token":"rev-1"}})")) << writes[1];
  // A successful write uses the flow up, so neither a second write nor a new preview can run on
  // it; the caller has to discover again.
  EXPECT_FALSE(d.flow(id));
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(id)), kExpired);
  EXPECT_EQ(d.desktop.invoke_text("agent_preview", d.config_request(id)), kExpired);

  // Collects stage, result and count of the finished commands. Three are expected, two previews
  // and one write: the preview that failed with PLAN_FAILED and the stale write leave no such
  // record.
  std::vector<std::string> finished;
  for (const auto& record : LiveDesktop::log()) {
    if (record.event != "agent.finished") continue;
    const auto detail = record.detail.value_or(std::map<std::string, std::string>{});
    finished.push_back(record.stage.value_or("") + ":" + detail.at("result") + ":" + detail.at("count"));
  }
  EXPECT_EQ(finished, (std::vector<std::string>{"preview:preview:1", "preview:preview:1", "write:write:1"}));
}

// Uses one flow to test commands that arrive during a write, then a second flow to test writes
// that fail for want of a usable key. The two parts need separate flows because the first write
// uses its flow up.
TEST(ModelFlows, AWriteInFlightKeepsEveryOtherCommandOfItsFlowOut) {
  FlowDesktop d;
  const std::string id = d.discover();
  ASSERT_TRUE(d.desktop.invoke("agent_preview", d.config_request(id)).resolved);
  // The delayed answer keeps the write in flight for 600 ms, and the four commands below have to
  // run within that time.
  d.fake->script("agent.write", {answer_result(write_answer(), std::chrono::milliseconds(600))});
  // start() returns a future and does not wait for the answer. The loop after it polls until the
  // flow is marked as being written, so the next commands are sure to meet a write in progress and
  // not one that has yet to begin.
  auto write = d.desktop.start("agent_write", d.write_request(id));
  while (!d.flow(id) || !d.flow(id)->write_in_progress) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(d.desktop.invoke_text("agent_preview", d.config_request(id)), kExpired);
  EXPECT_EQ(d.desktop.invoke_text("agent_render", d.config_request(id, Json())), kExpired);
  EXPECT_EQ(d.desktop.invoke_text("agent_model_config_export",
                                  Json{{"modelConfig", claude_config()}, {"agents", {"claude"}}, {"flowId", id}}),
            kExpired);
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(id)), kExpired);
  // The time limit turns a write that hangs into a test failure, where get() alone would wait
  // without end.
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(write.get().resolved);

  // Without a stored key a write that passes every flow check leaves the flow alone.
  const std::string other = d.discover();
  ASSERT_TRUE(d.desktop.invoke("agent_preview", d.config_request(other)).resolved);
  // The copy includes the bound modes and the write mark. Equality afterwards shows that a write
  // refused for its key neither uses the flow up nor leaves it marked as being written.
  const auto before = d.flow(other);
  ASSERT_TRUE(d.desktop.invoke("delete_credential").resolved);
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(other)),
            R"({"code":"CREDENTIAL_NOT_FOUND","message":"credential is not configured"})");
  EXPECT_EQ(d.flow(other), before);
  // Nor with a key holding a control character from before the store refused one.
  const std::size_t written = d.lines("agent.write").size();
  std::ofstream(d.desktop.data_dir() / "credentials.json")
      << R"({"version":1,"saved_at":"2026-12-01T00:00:00Z","key":"sk-a\nb"})";
  EXPECT_EQ(d.desktop.invoke_text("agent_write", d.write_request(other)), kCredentialInvalid);
  EXPECT_EQ(d.lines("agent.write").size(), written);
  EXPECT_EQ(d.flow(other), before);
}

TEST(ModelFlows, RenderExportImportAndDestroy) {
  FlowDesktop d;
  const std::string id = d.discover();
  // Both the id and the modes are wrong here, and the answer speaks of the modes: render refuses
  // them before it looks at the flow id.
  EXPECT_EQ(d.desktop.invoke_text("agent_render", d.config_request("not a flow", Json{{"claude", "merge"}})),
            R"({"code":"INVALID_PARAMS","message":"modes are supported only by Agent preview and write"})");
  d.fake->script("agent.render", {answer_result(Json{{"model_config", {{"version", 1}, {"claude", Json::object()}}},
                                                     {"fragments", Json::array()}})});
  // An empty modes object counts as no modes, unlike one with an entry.
  auto rendered = d.desktop.invoke("agent_render", d.config_request(id, Json::object()));
  ASSERT_TRUE(rendered.resolved) << contract::to_compact(rendered.value);
  EXPECT_EQ(contract::to_compact(rendered.value), R"({"model_config":{"claude":{},"version":1},"fragments":[]})");
  const auto sent = d.lines("agent.render");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_NE(sent[0].find(R"("params":{"agents":["claude"],"catalog_token":"cat-1","model_config":{)"),
            std::string::npos);
  // Like preview, render works without the key.
  EXPECT_EQ(sent[0].find("api_key"), std::string::npos);
  // Rendering leaves the flow as discovery made it. No modes are bound, so it cannot stand in for
  // the preview that a write requires.
  EXPECT_EQ(d.flow(id), (ModelFlow{{"claude"}, {"m1", "m2"}, "cat-1", std::nullopt, false}));

  auto upper = id;
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for a
  // negative value other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(d.desktop.invoke_text("agent_render", d.config_request(upper, Json())), kExpired);
  EXPECT_EQ(d.desktop.invoke_text("agent_model_config_export",
                                  Json{{"modelConfig", claude_config()}, {"agents", {"claude"}}, {"flowId", upper}}),
            kExpired);

  // The same document in another member order exports to the same text.
  Json reordered = Json::object();
  // Here claude goes in before version, the reverse of claude_config(). Equal exports show that
  // the text is written in name order and does not depend on how the page built the document.
  reordered["claude"] = claude_config()["claude"];
  reordered["version"] = 1;
  const std::string exported = d.desktop.invoke_text(
      "agent_model_config_export", Json{{"modelConfig", claude_config()}, {"agents", {"claude"}}, {"flowId", id}});
  EXPECT_EQ(d.desktop.invoke_text("agent_model_config_export",
                                  Json{{"modelConfig", reordered}, {"agents", {"claude"}}, {"flowId", id}}),
            exported);
  // The command answers with a JSON string, so it has to be parsed once to get the text itself,
  // without the outer quotes and escapes.
  const std::string text = Json::parse(exported).get<std::string>();
  EXPECT_TRUE(text.starts_with(R"({"claude":{)")) << text;

  struct Case {
    std::string content;
    std::string answer;
  };
  // Sections in record order, whatever order the text had.
  const std::string imported = contract::to_compact(claude_config());
  // Columns count from 1. After a text of n bytes the space is column n + 1 and the stray brace n
  // + 2, hence size + 2. On the second line of the other case "claude" fills columns 1 to 8, the
  // colon is 9 and true is 10 to 13, so the column given is the end of the refused value. An empty
  // text falls under max_size, and trailing white space is accepted.
  const std::vector<Case> cases = {
      {"",
       R"({"code":"MODEL_CONFIG_INVALID","details":{"path":"/","rule":"max_size"},"message":"Agent model configuration is invalid"})"},
      // Where reading stopped, for the page to point at.
      {text + " {}",
       R"({"code":"MODEL_CONFIG_INVALID","details":{"path":"/","rule":"json"},"message":"Agent model configuration is invalid","params":{"column":")" +
           std::to_string(text.size() + 2) + R"(","line":"1"}})"},
      {"{\"version\":1,\n\"claude\":true}",
       R"({"code":"MODEL_CONFIG_INVALID","details":{"path":"/","rule":"json"},"message":"Agent model configuration is invalid","params":{"column":"13","line":"2"}})"},
      {text + " \r\n\t", imported},
  };
  for (const auto& c : cases) {
    auto answer = d.desktop.invoke("agent_model_config_import",
                                   Json{{"content", c.content}, {"agents", {"claude"}}, {"flowId", id}});
    EXPECT_EQ(contract::to_compact(answer.value), c.answer) << c.content;
  }
  // The text is the one just exported and would pass, but the flow was made for claude, so asking
  // for codex finds no usable flow.
  EXPECT_EQ(d.desktop.invoke_text("agent_model_config_import",
                                  Json{{"content", text}, {"agents", {"codex"}}, {"flowId", id}}),
            kExpired);

  EXPECT_EQ(d.desktop.invoke_text("agent_model_flow_destroy", Json{{"flowId", "flow"}}),
            R"({"code":"INVALID_PARAMS","message":"model flow is invalid"})");
  // A well-formed id that names no flow is answered like a real one, so destroying a flow twice is
  // harmless. The id "flow" above is refused for its form.
  EXPECT_EQ(d.desktop.invoke_text("agent_model_flow_destroy", Json{{"flowId", contract::new_uuid_text()}}), "null");
  EXPECT_EQ(d.desktop.invoke_text("agent_model_flow_destroy", Json{{"flowId", id}}), "null");
  EXPECT_EQ(d.desktop.invoke_text("agent_render", d.config_request(id, Json())), kExpired);
}

// opencode takes a model's limit only whole: a limit with a member missing is named by the
// member and the model, not by where reading stopped.
TEST(ModelFlows, ImportNamesTheMemberAnOpencodeLimitLacks) {
  FlowDesktop d;
  // The flow has to be made for opencode, or the import would be refused as expired before the
  // limit is looked at.
  const std::string id = d.discover({"opencode"});
  const auto refused = [](std::string_view path, std::string_view model) {
    return R"({"code":"MODEL_CONFIG_INVALID","details":{"path":")" + std::string(path) +
           R"(","rule":"positive_integer"},"message":"Agent model configuration is invalid","params":{"model":")" +
           std::string(model) + R"("}})";
  };
  // The default model is fixed to m1, and each case lists m1 among its models. That keeps the
  // limit as the one thing wrong in the refused documents.
  const auto document = [](std::string_view models) {
    return R"({"version":1,"opencode":{"default_model":"m1","models":{)" + std::string(models) + "}}}";
  };
  struct Case {
    std::string content;
    std::string answer;
  };
  // In the third case the limit lacks both context and output, and context is the one reported.
  // The path and the model name m2, although m1 comes before it.
  const std::vector<Case> cases = {
      {document(R"("m1":{"limit":{"output":4096}})"), refused("/opencode/models/m1/limit/context", "m1")},
      {document(R"("m1":{"limit":{"context":200000}})"), refused("/opencode/models/m1/limit/output", "m1")},
      {document(R"("m1":{},"m2":{"limit":{"input":5}})"), refused("/opencode/models/m2/limit/context", "m2")},
      {document(R"("m1":{"limit":{"context":200000,"output":4096}})"),
       R"({"version":1,"opencode":{"default_model":"m1","models":{"m1":{"limit":{"context":200000,"output":4096}}}}})"},
  };
  for (const auto& c : cases) {
    auto answer = d.desktop.invoke("agent_model_config_import",
                                   Json{{"content", c.content}, {"agents", {"opencode"}}, {"flowId", id}});
    EXPECT_EQ(contract::to_compact(answer.value), c.answer) << c.content;
  }
}

// The exported text reaches only the file the save dialog chose, whole, or nothing at all.
TEST(ModelConfigSave, WritesTheChosenFileWholeOrNothing) {
  namespace fs = std::filesystem;
  LiveDesktop desktop;
  const fs::path out = desktop.folder() / "out";
  // The folder takes the place of a destination file, and the one inside it lets the listing below
  // show that its contents were not touched.
  fs::create_directories(out / "taken" / "inside");
  const std::string text = R"({"claude":{"primary":{"model":"m1","name":"模型 \u2028"}},"version":1})";
  using Answer = std::expected<std::optional<fs::path>, std::string>;
  // The dialog's answer has three states: a path that was chosen, nullopt for a cancelled dialog,
  // and an error for a dialog that could not open. A false dialog_shown means the command must
  // refuse before asking the user anything.
  struct Case {
    std::string name;
    std::string content;
    Answer dialog;
    std::string answer;
    bool dialog_shown = true;
  };
  // One byte past the limit and exactly at it. Spaces will do, because saving checks the size and
  // not whether the text is a configuration. The limit of 2097152 bytes also stands in the
  // expected message and has to be kept in step with the constant.
  const std::string too_large(agent::kMaxModelConfigBytes + 1, ' ');
  const std::string largest(agent::kMaxModelConfigBytes, ' ');
  const std::string refused_size =
      R"({"code":"INVALID_PARAMS","message":"model config text must hold 1 to 2097152 bytes"})";
  // The destination and why it could not be written, for the page to say.
  const auto unwritten = [](const fs::path& destination, std::string_view rule) {
    return contract::to_compact(Json{{"code", "EXPORT_FAILED"},
                                     {"details", {{"path", destination.string()}, {"rule", rule}}},
                                     {"message", "cannot write the exported file"}});
  };
  const std::vector<Case> cases = {
      {"cancelled", text, std::nullopt, R"({"code":"DIALOG_CANCELLED","message":"export cancelled"})"},
      {"no dialog", text, std::unexpected(std::string("the window is not running")),
       R"({"code":"EXPORT_FAILED","message":"cannot open the save dialog"})"},
      {"a missing folder", text, out / "missing" / "config.json",
       unwritten(out / "missing" / "config.json", "file_folder_missing")},
      {"a folder in the file's place", text, out / "taken", unwritten(out / "taken", "file_not_regular")},
      {"an empty text", "", out / "empty.json", refused_size, false},
      {"a text past the limit", too_large, out / "large.json", refused_size, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.shell().answer_save_dialogs(c.dialog);
    // The number of shell calls is compared before and after, as the desktop is shared by all the
    // cases and its calls add up.
    const std::size_t dialogs_before = desktop.shell().calls().size();
    EXPECT_EQ(desktop.invoke_text("agent_model_config_save", Json{{"content", c.content}}), c.answer);
    EXPECT_EQ(desktop.shell().calls().size(), dialogs_before + (c.dialog_shown ? 1 : 0));
    // Nothing new in the folder the dialogs point into: no file, no temporary, the folder
    // in the file's place untouched.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      names.push_back(entry.path().lexically_relative(out).string());
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"taken", "taken/inside"}));
  }

  // Chosen: the text whole, replacing what was there, readable like the window's other saves;
  // the answer is the path written.
  struct Written {
    std::string name;
    std::string content;
  };
  // The second entry goes to the same path as the first and replaces a short text with one of the
  // largest size; the third makes a separate file.
  for (const auto& w : std::vector<Written>{{"new.json", text}, {"new.json", largest}, {"other.json", text}}) {
    SCOPED_TRACE(w.name + " of " + std::to_string(w.content.size()) + " bytes");
    desktop.shell().answer_save_dialogs(out / w.name);
    EXPECT_EQ(desktop.invoke_text("agent_model_config_save", Json{{"content", w.content}}),
              contract::to_compact(Json((out / w.name).string())));
    std::ifstream file(out / w.name, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // EXPECT_TRUE on the comparison instead of EXPECT_EQ, so that a failure prints a size and not
    // two megabytes of text.
    EXPECT_TRUE(held == w.content) << held.size() << " bytes";
    // The mode must come out as 0644, so that others can read the file but not change it.
    EXPECT_EQ(fs::status(out / w.name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".model-config-")) << entry.path();
    ++entries;
  }
  // The folder taken, new.json and other.json. The replaced file counts once, and a temporary left
  // behind would raise the number.
  EXPECT_EQ(entries, 3U);
  const auto calls = desktop.shell().calls();
  EXPECT_EQ(calls.back(), "save-dialog VornelithRouter-model-config.json *.json");
}

// The import's file is what the open dialog chose, read whole when it is a regular file of
// UTF-8 text within the model configuration's limit; anything else is refused unread.
TEST(ModelConfigOpen, ReadsOnlyARegularTextFileWithinTheLimit) {
  namespace fs = std::filesystem;
  LiveDesktop desktop;
  const fs::path in = desktop.folder() / "in";
  // A folder whose name ends in .json, so it is refused for what it is and not for its name.
  fs::create_directories(in / "folder.json");
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(in / name, std::ios::binary) << bytes;
    return in / name;
  };
  const std::string text = R"({"claude":{"primary":{"model":"m1","name":"模型 \u2028"}},"version":1})";
  const fs::path good = write("导入 config.json", text);
  const fs::path largest = write("largest.json", std::string(agent::kMaxModelConfigBytes, ' '));
  const fs::path too_large = write("large.json", std::string(agent::kMaxModelConfigBytes + 1, ' '));
  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is
  // malformed. In Latin-1 it would be a letter.
  const fs::path latin1 = write("latin1.json", "{\"name\":\"caf\xe9\"}");
  const fs::path empty = write("empty.json", "");
  ASSERT_EQ(::mkfifo((in / "pipe.json").c_str(), 0600), 0);
  // The link leads to a file that is accepted when chosen directly, so the refusal is about the
  // link and not about its target.
  fs::create_symlink(good, in / "link.json");

  using Answer = std::expected<std::optional<fs::path>, std::string>;
  struct Case {
    std::string name;
    Answer dialog;
    std::string answer;
  };
  // The start of an answer that the rows complete with their rule. It gives "/" as the path, where
  // the other refusals give the file's own path.
  const std::string invalid = R"({"code":"MODEL_CONFIG_INVALID","details":{"path":"/","rule":")";
  // The chosen file and why it was not read, for the page to say.
  const auto refused = [](std::string_view code, const fs::path& source, std::string_view rule,
                          std::string_view message) {
    return contract::to_compact(
        Json{{"code", code}, {"details", {{"path", source.string()}, {"rule", rule}}}, {"message", message}});
  };
  const auto not_regular = [&](const fs::path& source) {
    return refused("INVALID_PATH", source, "file_not_regular", "the chosen file is not a regular file");
  };
  // Opening checks the kind of file, its size and its encoding, not its meaning. An empty file is
  // therefore returned as empty content here, and it is the import command that refuses an empty
  // text.
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, R"({"code":"DIALOG_CANCELLED","message":"import cancelled"})"},
      {"no dialog", std::unexpected(std::string("the window is not running")),
       R"({"code":"OPEN_FAILED","message":"cannot open the file dialog"})"},
      {"a file that is gone", in / "missing.json",
       refused("OPEN_FAILED", in / "missing.json", "file_missing", "cannot read the chosen file")},
      {"a folder", in / "folder.json", not_regular(in / "folder.json")},
      // Opened without blocking: no writer ever comes.
      {"a FIFO", in / "pipe.json", not_regular(in / "pipe.json")},
      {"a link", in / "link.json", refused("INVALID_PATH", in / "link.json", "file_link", "the chosen file is a link")},
      {"a file past the limit", too_large, invalid + R"(max_size"},"message":"Agent model configuration is invalid"})"},
      {"bytes that are no UTF-8", latin1, invalid + R"(encoding"},"message":"Agent model configuration is invalid"})"},
      {"a text", good, contract::to_compact(Json{{"name", "导入 config.json"}, {"content", text}})},
      {"an empty file", empty, R"({"name":"empty.json","content":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.shell().answer_open_dialogs(c.dialog);
    EXPECT_EQ(desktop.invoke_text("agent_model_config_open"), c.answer);
    // The dialog is asked for in every row, as there is no input that could be refused beforehand.
    EXPECT_EQ(desktop.shell().calls().back(), "open-dialog JSON *.json");
  }
  desktop.shell().answer_open_dialogs(largest);
  const CommandAnswerSeen whole = desktop.invoke("agent_model_config_open");
  ASSERT_TRUE(whole.resolved);
  // A file exactly at the limit is accepted and read to its last byte. Only the sizes are
  // compared, and get_ref avoids a copy of the large string.
  EXPECT_EQ(whole.value.at("content").get_ref<const std::string&>().size(), agent::kMaxModelConfigBytes);
}

// A usage answer that keeps the rules, for tests to spoil one field at a time. The own quota has a
// limit of 0 and no reset time, both allowed there, while a provider quota needs a positive limit
// and a reset time.
manager::APIKeyUsage good_usage() {
  manager::APIKeyUsage usage;
  usage.period = "1h";
  usage.summary = {3, 10, 20, 0.5};
  usage.quota = manager::APIKeyUsageQuota{1, 0.0, "usd", ""};
  usage.quotas = {{"openai", "month", 1, 10, "usd", "2026-01-01T00:00:00Z"}};
  usage.by_model = {{"m1", 3, 10, 20, 0.5}};
  return usage;
}

// Each row changes one field of a fresh good answer, so the verdict can be put down to that field.
// The edits are captureless lambdas, which convert to the plain function pointer.
TEST(UsageRules, EveryRuleOfTheAnswer) {
  struct Case {
    std::string label;
    void (*edit)(manager::APIKeyUsage&);
    bool valid;
  };
  // Negative zero passes because it is not less than zero, whereas NaN and infinity fail as not
  // finite. Provider quotas are accepted up to 32 and refused at 33, while a list of 5,000 models
  // is still accepted.
  const std::vector<Case> cases = {
      {"as made", [](manager::APIKeyUsage&) {}, true},
      {"negative zero cost", [](manager::APIKeyUsage& u) { u.summary.cost = -0.0; }, true},
      {"negative requests", [](manager::APIKeyUsage& u) { u.summary.requests = -1; }, false},
      {"NaN cost of a model",
       [](manager::APIKeyUsage& u) { u.by_model[0].cost = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"infinite cost", [](manager::APIKeyUsage& u) { u.summary.cost = std::numeric_limits<double>::infinity(); },
       false},
      {"model without a name", [](manager::APIKeyUsage& u) { u.by_model[0].model.clear(); }, false},
      {"as_of not a time", [](manager::APIKeyUsage& u) { u.as_of = "yesterday"; }, false},
      {"as_of a time", [](manager::APIKeyUsage& u) { u.as_of = "2026-01-01T00:00:00+08:00"; }, true},
      {"own quota without limit", [](manager::APIKeyUsage& u) { u.quota->limit.reset(); }, true},
      {"own quota in euros", [](manager::APIKeyUsage& u) { u.quota->unit = "eur"; }, false},
      {"own quota with a bad reset", [](manager::APIKeyUsage& u) { u.quota->resets_at = "soon"; }, false},
      {"provider limit 0", [](manager::APIKeyUsage& u) { u.quotas[0].limit = 0; }, false},
      {"provider without reset", [](manager::APIKeyUsage& u) { u.quotas[0].resets_at.clear(); }, false},
      {"provider of a year", [](manager::APIKeyUsage& u) { u.quotas[0].period = "year"; }, false},
      {"provider in tokens", [](manager::APIKeyUsage& u) { u.quotas[0].unit = "tokens"; }, false},
      {"provider without name", [](manager::APIKeyUsage& u) { u.quotas[0].provider.clear(); }, false},
      {"32 provider quotas", [](manager::APIKeyUsage& u) { u.quotas.resize(32, u.quotas[0]); }, true},
      {"33 provider quotas", [](manager::APIKeyUsage& u) { u.quotas.resize(33, u.quotas[0]); }, false},
      {"5,000 models", [](manager::APIKeyUsage& u) { u.by_model.resize(5000, u.by_model[0]); }, true},
  };
  for (const auto& c : cases) {
    auto usage = good_usage();
    c.edit(usage);
    EXPECT_EQ(validate_usage_response(usage), c.valid) << c.label;
  }
}

// The shared table of time texts as the manager's "as_of", a quota's and a provider quota's
// "resets_at": the command takes what the manager's parser takes. An empty "as_of" or quota
// reset means none here, and the manager never sends one.
TEST(UsageCommand, TimeTextsOfTheSharedTable) {
  ScriptedDesktop s;
  ASSERT_TRUE(s.desktop.invoke("save_credential", Json{{"apiKey", "sk-usage"}}).resolved);
  const std::string refused = R"({"code":"USAGE_RESPONSE_INVALID","message":"usage response is invalid"})";
  for (const auto& c : lorq::test_support::kRfc3339Cases) {
    const std::string text(c.text);
    // Three answers are built, with the time text in a different place in each, so that a refusal
    // can be traced to one field.
    Json as_of = manager::api_key_usage_value(good_usage());
    as_of["as_of"] = text;
    Json own_reset = manager::api_key_usage_value(good_usage());
    own_reset["quota"]["resets_at"] = text;
    Json provider_reset = manager::api_key_usage_value(good_usage());
    provider_reset["quotas"][0]["resets_at"] = text;
    using Place = std::tuple<std::string_view, Json, bool>;
    for (const auto& [where, answer, blank_means_none] : {Place{"as_of", as_of, true}, Place{"quota", own_reset, true},
                                                          Place{"provider quota", provider_reset, false}}) {
      // A blank text is tried for the provider quota alone, where a reset time is required.
      if (text.empty() && blank_means_none) continue;
      s.fake->script("apikey.usage", {answer_result(answer)});
      const std::string got = s.desktop.invoke_text("apikey_usage", Json{{"request", {{"period", "1h"}}}});
      if (c.accepted) {
        const std::string key = where == "as_of" ? "as_of" : "resets_at";
        // An accepted time comes back as the same text, with no change of zone or format.
        EXPECT_NE(got.find('"' + key + R"(":")" + text + '"'), std::string::npos) << text << " in " << where;
      } else {
        EXPECT_EQ(got, refused) << text << " in " << where;
      }
    }
  }
}

// Follows the order of the checks: the period first, then the stored key, then the shape of the
// manager's answer, and last its rules.
TEST(UsageCommand, ChecksThePeriodTheKeyAndTheAnswer) {
  ScriptedDesktop s;
  const std::string invalid = R"({"code":"INVALID_PARAMS","message":"usage period is invalid"})";
  // Refused before the credential store is read (there is no key yet).
  for (const char* period : {"7D", " 1h", "", "1h "}) {
    // The period has to match exactly: upper case, spaces around it and an empty text are refused,
    // not tidied up.
    EXPECT_EQ(s.desktop.invoke_text("apikey_usage", Json{{"request", {{"period", period}}}}), invalid) << period;
  }
  EXPECT_EQ(s.desktop.invoke_text("apikey_usage", Json{{"request", {{"period", "1h"}}}}),
            R"({"code":"CREDENTIAL_NOT_FOUND","message":"credential is not configured"})");
  // Neither the bad periods nor the missing key let a request through to the manager.
  EXPECT_TRUE(s.sent("apikey.usage").empty());

  ASSERT_TRUE(s.desktop.invoke("save_credential", Json{{"apiKey", "sk-usage"}}).resolved);
  const Json good = manager::api_key_usage_value(good_usage());
  s.fake->script("apikey.usage", {answer_result(good)});
  // The quota's limit of 0.0 is kept, while its empty reset time and the unset as_of are left out.
  // A missing limit and a limit of zero thus stay distinct for the page.
  EXPECT_EQ(s.desktop.invoke_text("apikey_usage", Json{{"request", {{"period", "1h"}}}}),
            R"({"period":"1h","summary":{"requests":3,"prompt_tokens":10,"completion_tokens":20,"cost":0.5},)"
            R"("quota":{"used":1.0,"limit":0.0,"unit":"usd"},"quotas":[{"provider":"openai","period":"month",)"
            R"("used":1.0,"limit":10.0,"unit":"usd","resets_at":"2026-01-01T00:00:00Z"}],"by_model":[{"model":"m1",)"
            R"("requests":3,"prompt_tokens":10,"completion_tokens":20,"cost":0.5}]})");
  const auto sent = s.sent("apikey.usage");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(contract::to_compact(sent[0]["params"]), R"({"api_key":"sk-usage","owner":"desktop","period":"1h"})");

  struct Case {
    std::string label;
    Json answer;
    std::string expected;
  };
  // A well-formed answer for 24h to a request for 1h. It breaks no rule of its own and is refused
  // because it is not what was asked for.
  Json other_period = good;
  other_period["period"] = "24h";
  // Leaves out both quota members. They must stay absent from the command's answer and not turn up
  // as null or an empty list.
  Json bare{{"period", "1h"}, {"summary", good["summary"]}, {"by_model", Json::array()}};
  const std::vector<Case> cases = {
      {"another period", other_period, R"({"code":"USAGE_RESPONSE_INVALID","message":"usage response is invalid"})"},
      {"not the record", Json{{"period", "1h"}},
       R"({"code":"INVALID_RESPONSE","message":"manager returned an invalid result"})"},
      {"only what must be there", bare,
       R"({"period":"1h","summary":{"requests":3,"prompt_tokens":10,"completion_tokens":20,"cost":0.5},"by_model":[]})"},
  };
  for (const auto& c : cases) {
    s.fake->script("apikey.usage", {answer_result(c.answer)});
    EXPECT_EQ(s.desktop.invoke_text("apikey_usage", Json{{"request", {{"period", "1h"}}}}), c.expected) << c.label;
  }
  std::size_t fetched = 0;
  for (const auto& record : LiveDesktop::log()) {
    if (record.event != "usage.fetched") continue;
    ++fetched;
    EXPECT_EQ(record.component, "credential");
    EXPECT_EQ(record.detail.value_or(std::map<std::string, std::string>{}).at("period"), "1h");
  }
  // The good answer and the bare one. The two refused answers and the calls that did not reach the
  // manager leave no such record.
  EXPECT_EQ(fetched, 2U);
}

}  // namespace
}  // namespace lorq::desktop::testing
