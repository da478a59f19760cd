// Each manager answer goes the whole road: built on the manager, sent with its keys sorted,
// decoded by the desktop, written for the window.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <lorq/agent/desktop_model_check.hpp>
#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/models_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>

#include <gtest/gtest.h>

#include <lorq/test_support/json_text.hpp>

namespace {

namespace desktop = lorq::agent::desktop;
using lorq::agent::Agent;
using lorq::agent::Format;
using lorq::contract::Json;

// What the desktop receives: the manager's value sent as sorted text and read back.
Json over_the_wire(const Json& manager_value) {
  // Sorting drops the order in which the manager built the members, so the decoders cannot lean on
  // it. EXPECT is used because ASSERT returns without a value and this function must return one; a
  // failed read hands on a default Json.
  auto read = lorq::contract::read_json(lorq::contract::to_sorted(manager_value));
  EXPECT_TRUE(read.has_value());
  return read.value_or(Json());
}

using lorq::contract::testing::parse;

// An agent with two files, one invalid and one that does not exist. `managed` and `available` are
// left at their defaults and show up as false in the window text. The presence-rule cases start
// from this state too, so a change here moves both tests.
lorq::agent::AgentState codex_state() {
  lorq::agent::AgentState state;
  state.agent = Agent::kCodex;
  state.name = "Codex";
  state.detected = true;
  state.path = "/h/.codex/config.toml";
  state.auth_path = "/h/.codex/auth.json";
  state.format = Format::kToml;
  state.exists = true;
  state.writable = true;
  state.invalid = true;
  state.recovery.eligible = true;
  state.recovery.reasons = {lorq::agent::AgentRecoveryReason::kSyntaxInvalid};
  // Each file gives role, path, format, whether it exists, and its reasons; the sixth member, the
  // link target, is left out and reaches the window as null.
  state.recovery.files = {
      {"config", "/h/.codex/config.toml", Format::kToml, true, {lorq::agent::AgentRecoveryReason::kSyntaxInvalid}},
      {"auth", "/h/.codex/auth.json", Format::kJson, false, {}}};
  state.cleanup.reason = lorq::agent::AgentCleanupReason::kNotManaged;
  return state;
}

TEST(AgentRecords, DetectionReachesTheWindowWithDefaults) {
  // Only part of the state is set; `exists`, `writable`, `configured` and `invalid` keep their
  // defaults, which the window text below pins as false.
  lorq::agent::AgentState claude;
  claude.agent = Agent::kClaude;
  claude.name = "Claude Code";
  claude.detected = true;
  claude.path = "/h/.claude/settings.json";
  claude.recovery.files = {{"config",
                            "/h/.claude/settings.json",
                            Format::kJson,
                            false,
                            {lorq::agent::AgentRecoveryReason::kParentUnavailable}}};
  // In order: managed, available, reason. With no reason the manager omits the member and the
  // window gets null.
  claude.cleanup = {true, true, std::nullopt};
  const Json manager = lorq::agent::agent_detect_value({claude, codex_state()});

  // The manager leaves out empty texts and lists, a false `migratable` and an absent reason.
  const Json& first = manager["agents"][0];
  EXPECT_FALSE(first.contains("auth_path"));
  EXPECT_FALSE(first.contains("ignored_path"));
  EXPECT_FALSE(first.contains("migratable"));
  EXPECT_FALSE(first["recovery"].contains("reasons"));
  EXPECT_FALSE(first["cleanup"].contains("reason"));

  auto decoded = desktop::deserialize_agent_detect_value(over_the_wire(manager));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // What the manager left out is back: a missing text as "", a missing list as [], `migratable` as
  // false and the absent reason as null. Members follow the record's own order here, not the
  // sorted order of the wire.
  EXPECT_EQ(
      lorq::agent::window_text(*decoded),
      R"({"agents":[{"agent":"claude","name":"Claude Code","detected":true,"command":"",)"
      R"("path":"/h/.claude/settings.json","auth_path":"","ignored_path":"","format":"json","exists":false,)"
      R"("writable":false,)"
      R"("configured":false,"invalid":false,"migratable":false,"recovery":{"eligible":false,"reasons":[],)"
      R"("files":[{"role":"config","path":"/h/.claude/settings.json","format":"json","exists":false,)"
      R"("reasons":["parent_unavailable"],"link_target":null}]},)"
      R"("cleanup":{"managed":true,"available":true,"reason":null}},)"
      R"({"agent":"codex","name":"Codex","detected":true,"command":"","path":"/h/.codex/config.toml",)"
      R"("auth_path":"/h/.codex/auth.json","ignored_path":"","format":"toml","exists":true,"writable":true,)"
      R"("configured":false,)"
      R"("invalid":true,"migratable":false,"recovery":{"eligible":true,"reasons":["syntax_invalid"],)"
      R"("files":[{"role":"config","path":"/h/.codex/config.toml","format":"toml","exists":true,)"
      R"("reasons":["syntax_invalid"],"link_target":null},{"role":"auth","path":"/h/.codex/auth.json",)"
      R"("format":"json","exists":false,"reasons":[],"link_target":null}]},)"
      R"("cleanup":{"managed":false,"available":false,"reason":"not_managed"}}],"manager_code":null,"stuck_journal":[]})");
}

TEST(AgentRecords, LinkTargetAndStandInCodeReachTheWindow) {
  lorq::agent::AgentState claude;
  claude.agent = Agent::kClaude;
  claude.name = "Claude Code";
  claude.detected = true;
  claude.path = "/h/.claude/settings.json";
  // The sixth value is where the link leads. It differs from the path, so a mix-up of the two
  // would fail.
  claude.recovery.files = {{"config",
                            "/h/.claude/settings.json",
                            Format::kJson,
                            true,
                            {lorq::agent::AgentRecoveryReason::kLinked},
                            "/h/dotfiles/settings.json"}};
  Json manager = lorq::agent::agent_detect_value({claude});
  EXPECT_EQ(manager["agents"][0]["recovery"]["files"][0]["link_target"], "/h/dotfiles/settings.json");
  // agent_detect_value gets only the states here, so the code is set on the finished value and
  // must travel through the decoder unchanged.
  manager["manager_code"] = "AGENT_OPERATION_BUSY";
  auto decoded = desktop::deserialize_agent_detect_value(over_the_wire(manager));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->agents[0].recovery.files[0].link_target, "/h/dotfiles/settings.json");
  EXPECT_EQ(decoded->manager_code, "AGENT_OPERATION_BUSY");
}

TEST(AgentRecords, DetectionDecodingFollowsThePresenceRules) {
  // The unqualified name is found through the namespace of its argument, since codex_state returns
  // a lorq::agent type.
  const Json base = agent_state_value(codex_state());
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so the table needs no
    // std::function.
    void (*edit)(Json&);
    bool decodes;
  };
  // The rules differ by level. The state, its recovery and the recovery files ignore unknown keys,
  // while cleanup refuses them. `auth_path` and `command` may be missing; `auth_path` and
  // `migratable` may not be null, but the cleanup reason may. Agent and format pass as any text,
  // so a manager can name ones this desktop does not know.
  const Case cases[] = {
      {"missing auth_path and migratable", [](Json& s) { s.erase("auth_path"); }, true},
      {"missing command", [](Json& s) { s.erase("command"); }, true},
      {"extra key in state", [](Json& s) { s["extra"] = 1; }, true},
      {"extra key in recovery", [](Json& s) { s["recovery"]["extra"] = 1; }, true},
      {"extra key in recovery file", [](Json& s) { s["recovery"]["files"][0]["extra"] = 1; }, true},
      {"null cleanup reason", [](Json& s) { s["cleanup"]["reason"] = nullptr; }, true},
      {"unknown agent text passes", [](Json& s) { s["agent"] = "vim"; }, true},
      {"unknown format text passes", [](Json& s) { s["format"] = "yaml"; }, true},
      {"extra key in cleanup", [](Json& s) { s["cleanup"]["extra"] = 1; }, false},
      {"null auth_path", [](Json& s) { s["auth_path"] = nullptr; }, false},
      {"null migratable", [](Json& s) { s["migratable"] = nullptr; }, false},
      {"detected as text", [](Json& s) { s["detected"] = "true"; }, false},
      {"Agent in place of agent",
       [](Json& s) {
         // Copied first, then erased: the value is still there under `Agent`, and decoding fails
         // because names are matched by exact case.
         s["Agent"] = s["agent"];
         s.erase("agent");
       },
       false},
      {"missing recovery", [](Json& s) { s.erase("recovery"); }, false},
      {"null file reasons", [](Json& s) { s["recovery"]["files"][0]["reasons"] = nullptr; }, false},
      {"number in reasons", [](Json& s) { s["recovery"]["reasons"] = Json::array({1}); }, false},
      {"files not a list", [](Json& s) { s["recovery"]["files"] = Json::object(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit from leaking into the next.
    Json state = base;
    c.edit(state);
    // Only `agents` is set, so the decoding cases also show that `manager_code` and
    // `stuck_journal` may be missing.
    Json detect = Json::object();
    detect["agents"] = Json::array({state});
    auto decoded = desktop::deserialize_agent_detect_value(over_the_wire(detect));
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
    // The edit erases only `auth_path`. `migratable` is false in the base, and the manager leaves
    // a false one out, so it is missing already.
    if (decoded && std::string_view(c.name) == "missing auth_path and migratable") {
      EXPECT_EQ(decoded->agents[0].auth_path, "");
      EXPECT_FALSE(decoded->agents[0].migratable);
    }
    if (decoded && std::string_view(c.name) == "extra key in state") {
      // Ignored means dropped: the unknown key does not reach the window.
      EXPECT_EQ(lorq::agent::window_text(*decoded).find("extra"), std::string::npos);
    }
  }
  for (const char* text : {R"("agents")", "1", "true", "null"}) {
    // A top value that is no object is refused, null included.
    EXPECT_FALSE(desktop::deserialize_agent_detect_value(parse(text)).has_value()) << text;
  }
}

// The path is set before the pattern that is derived from it. The warning goes in through
// set_warnings, which fills two members: the code list in `warnings` and the English sentence in
// `warning`.
lorq::agent::AgentFileEffect settings_effect() {
  lorq::agent::AgentFileEffect effect;
  effect.agent = Agent::kClaude;
  effect.mode = lorq::agent::WriteMode::kRebuild;
  effect.path = "/h/.claude/settings.json";
  effect.role = "config";
  effect.operation = lorq::agent::FileOperation::kReplace;
  effect.backup_required = true;
  effect.backup_sensitive = true;
  // Gives the path followed by .bak-<timestamp>-<random>, with the words in angle brackets left as
  // they are; the expected window text spells it out.
  effect.backup_pattern = lorq::agent::backup_pattern_for(effect.path);
  lorq::agent::set_warnings(effect, {lorq::agent::make_warning(lorq::agent::warning_spec("rebuild_replaces_all"))});
  return effect;
}

TEST(AgentRecords, PreviewReachesTheWindowInFullForm) {
  lorq::agent::AgentPreview preview;
  preview.revision_token = "rev";
  preview.model_config = parse(R"({"version":1,"claude":{"primary":"m"}})");
  // Agent, role, path, format and content. The content is a JSON document held as one string, so
  // its quotes come out escaped in the window text.
  preview.fragments = {{Agent::kClaude, "config", "/h/.claude/settings.json", Format::kJson,
                        R"({"env":{"ANTHROPIC_AUTH_TOKEN":"<redacted-api-key>"}})"}};
  preview.files = {settings_effect()};
  preview.managed_config_drift = true;
  preview.drifted_agents = {Agent::kClaude};
  preview.drifted_files = {"/h/.claude/settings.json"};
  // Only agent and path are given; the type `fixed_managed_path` and the action `replace` are
  // filled in on the way to the window.
  preview.managed_collisions = {{Agent::kClaude, "/env/ANTHROPIC_BASE_URL"}};
  preview.state_change.path = "/d/agent-transactions/last-applied-model-config.json";
  preview.state_change.operation = lorq::agent::FileOperation::kCreate;
  const Json manager = lorq::agent::agent_preview_value(preview);
  // The counts pin the manager's form: eleven members for the preview, thirteen for a file effect,
  // nine for a state record. The window's form has fourteen for both kinds of record, so the
  // desktop adds one to the first and five to the second.
  EXPECT_EQ(manager.size(), 11U);
  EXPECT_EQ(manager["files"][0].size(), 13U);
  EXPECT_EQ(manager["state_change"].size(), 9U);
  // No state backup was set, and the manager sends it as null instead of leaving it out.
  EXPECT_TRUE(manager["state_backup"].is_null());

  auto decoded = desktop::deserialize_agent_preview_value(over_the_wire(manager));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // `model_config` passes through as free JSON; its members were sorted on the wire, so `claude`
  // now stands before `version`. The state record shows empty `agent`, `mode` and `role`, which
  // the preview did not set.
  EXPECT_EQ(
      lorq::agent::window_text(*decoded),
      R"({"revision_token":"rev","model_config":{"claude":{"primary":"m"},"version":1},)"
      R"("fragments":[{"agent":"claude","role":"config","path":"/h/.claude/settings.json","format":"json",)"
      R"("content":"{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"<redacted-api-key>\"}}"}],)"
      R"("files":[{"agent":"claude","mode":"rebuild","path":"/h/.claude/settings.json","role":"config",)"
      R"("format":"json","operation":"replace","backup_path":"","backup_required":true,)"
      R"("backup_pattern":"/h/.claude/settings.json.bak-<timestamp>-<random>","backup_sensitive":true,)"
      R"("preserves":[],"preserve_scopes":[],"warning":"Rebuild replaces the complete Agent configuration; unrelated settings, )"
      R"(comments, and formatting will not be preserved","warnings":[{"code":"rebuild_replaces_all","params":{}}]}],)"
      R"("managed_config_drift":true,)"
      R"("drifted_agents":["claude"],"drifted_files":["/h/.claude/settings.json"],)"
      R"("managed_collisions":[{"agent":"claude","path":"/env/ANTHROPIC_BASE_URL",)"
      R"("type":"fixed_managed_path","action":"replace"}],"requires_codex_auth_approval":false,)"
      R"("state_change":{"agent":"","mode":"","path":"/d/agent-transactions/last-applied-model-config.json",)"
      R"("role":"","format":"json","operation":"create","backup_path":"","backup_required":false,)"
      R"("backup_pattern":"","backup_sensitive":false,"preserves":[],"preserve_scopes":[],"warning":"","warnings":[]},"state_backup":null})");
}

TEST(AgentRecords, PreviewDecodingFollowsThePresenceRules) {
  // `drifted_files` is absent even from this full form, so the cases that decode also show that it
  // may be missing.
  const Json full =
      parse(R"({"revision_token":"r","model_config":{},"fragments":[],"files":[],"managed_config_drift":false,)"
            R"("drifted_agents":[],"managed_collisions":[],"requires_codex_auth_approval":false,"state_change":null,)"
            R"("state_backup":null})");
  struct Case {
    const char* name;
    void (*edit)(Json&);
    bool decodes;
  };
  // Absent and null are different things here. Several lists may be missing, but `files` may not
  // be null; `model_config` may be null, but not missing. The preview and its fragments ignore
  // unknown keys, whereas a file effect refuses them, and one without an operation does not
  // decode.
  const Case cases[] = {
      {"lists missing",
       [](Json& p) {
         p.erase("files");
         p.erase("drifted_agents");
         p.erase("managed_collisions");
       },
       true},
      {"null model_config", [](Json& p) { p["model_config"] = nullptr; }, true},
      {"extra top-level key", [](Json& p) { p["extra"] = 1; }, true},
      {"state records missing",
       [](Json& p) {
         p.erase("state_change");
         p.erase("state_backup");
       },
       true},
      {"fragment with extra key",
       [](Json& p) {
         p["fragments"] = parse(R"([{"agent":"a","role":"r","path":"p","format":"f","content":"c","x":1}])");
       },
       true},
      {"backup_path sent",
       [](Json& p) {
         // An effect with `backup_path` decodes, and the minimal preview below shows that the text
         // is kept.
         p["files"] = parse(R"([{"path":"p","role":"r","format":"f","operation":"o","backup_path":"b"}])");
       },
       true},
      {"requires approval missing", [](Json& p) { p.erase("requires_codex_auth_approval"); }, false},
      {"model_config missing", [](Json& p) { p.erase("model_config"); }, false},
      {"file effect extra key",
       [](Json& p) { p["files"] = parse(R"([{"path":"p","role":"r","format":"f","operation":"o","x":1}])"); }, false},
      {"file effect without operation",
       [](Json& p) { p["files"] = parse(R"([{"path":"p","role":"r","format":"f"}])"); }, false},
      {"file effect null warning",
       [](Json& p) { p["files"] = parse(R"([{"path":"p","role":"r","format":"f","operation":"o","warning":null}])"); },
       false},
      {"preserves not strings",
       [](Json& p) { p["files"] = parse(R"([{"path":"p","role":"r","format":"f","operation":"o","preserves":[1]}])"); },
       false},
      {"fragment without content",
       [](Json& p) { p["fragments"] = parse(R"([{"agent":"a","role":"r","path":"p","format":"f"}])"); }, false},
      {"collision with null",
       [](Json& p) { p["managed_collisions"] = parse(R"([{"agent":"a","path":"p","type":null,"action":"replace"}])"); },
       false},
      {"null files", [](Json& p) { p["files"] = nullptr; }, false},
  };
  for (const auto& c : cases) {
    // These cases decode the edited value directly, without sending it as sorted text first.
    Json preview = full;
    c.edit(preview);
    auto decoded = desktop::deserialize_agent_preview_value(preview);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
    if (!decoded) continue;
    const std::string window = lorq::agent::window_text(*decoded);
    // The search includes the quotes because a bare x could be part of another word; it checks
    // that the unknown key of the fragment is gone.
    EXPECT_EQ(window.find("\"x\""), std::string::npos) << c.name;
    EXPECT_EQ(window.find("extra"), std::string::npos) << c.name;
  }
  auto minimal = desktop::deserialize_agent_preview_value(parse(
      R"({"revision_token":"r","model_config":null,"fragments":[],"managed_config_drift":false,)"
      R"("requires_codex_auth_approval":true,"files":[{"path":"p","role":"r","format":"f","operation":"o","backup_path":"b"}]})"));
  ASSERT_TRUE(minimal.has_value());
  // An effect sent with five members comes out with all fourteen. The preview gains its empty
  // lists and null state records, but no `drifted_files`: that member is written only when it was
  // sent.
  EXPECT_EQ(
      lorq::agent::window_text(*minimal),
      R"({"revision_token":"r","model_config":null,"fragments":[],"files":[{"agent":"","mode":"","path":"p",)"
      R"("role":"r","format":"f","operation":"o","backup_path":"b","backup_required":false,"backup_pattern":"",)"
      R"("backup_sensitive":false,"preserves":[],"preserve_scopes":[],"warning":"","warnings":[]}],"managed_config_drift":false,"drifted_agents":[],)"
      R"("managed_collisions":[],"requires_codex_auth_approval":true,"state_change":null,"state_backup":null})");
}

TEST(AgentRecords, CleanupPreviewGrowsNineKeyEffectsToFourteen) {
  lorq::agent::AgentCleanupPreview preview;
  preview.revision_token = "crev";
  preview.agent = Agent::kOpencode;
  lorq::agent::AgentFileEffect file;
  file.path = "/h/.config/opencode/opencode.json";
  file.role = "config";
  file.operation = lorq::agent::FileOperation::kDelete;
  file.backup_required = true;
  file.backup_sensitive = true;
  file.backup_pattern = lorq::agent::backup_pattern_for(file.path);
  preview.files = {file};
  preview.removed_paths = {"provider.lorq-router"};
  const std::string state = "/d/agent-transactions/last-applied-model-config.json";
  // Filled by position: agent, mode, path, role, format, operation, backup required, pattern,
  // sensitive, then empty values. The agent is set, yet the window shows it as "": the nine-member
  // form of a state record does not carry it.
  preview.state_change = {Agent::kClaude,
                          {},
                          state,
                          "state",
                          Format::kJson,
                          lorq::agent::FileOperation::kDelete,
                          true,
                          lorq::agent::backup_pattern_for(state),
                          false,
                          {},
                          {},
                          ""};
  preview.state_backup = preview.state_change;
  // The backup record differs from the change in its operation alone, which lets both share one
  // expected tail below.
  preview.state_backup.operation = lorq::agent::FileOperation::kBackup;
  const Json manager = lorq::agent::cleanup_preview_value(preview);
  // `restored_paths` and `drifted_files` are not among these seven; the checks further down count
  // eight when either of them has entries.
  EXPECT_EQ(manager.size(), 7U);
  // Nine members against fourteen in the window, so the decoder has to fill in five.
  EXPECT_EQ(manager["files"][0].size(), 9U);

  auto decoded = desktop::deserialize_agent_cleanup_preview_value(over_the_wire(manager));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const std::string state_tail =
      R"("backup_path":"","backup_required":true,"backup_pattern":"/d/agent-transactions/last-applied-model-config.json.bak-<timestamp>-<random>",)"
      R"("backup_sensitive":false,"preserves":[],"preserve_scopes":[],"warning":"","warnings":[]})";
  // `restored_paths` and `kept_paths` were not sent and become null, not [], so the window can
  // tell a list that was not sent from an empty one.
  EXPECT_EQ(
      lorq::agent::window_text(*decoded),
      R"({"revision_token":"crev","agent":"opencode","files":[{"agent":"","mode":"",)"
      R"("path":"/h/.config/opencode/opencode.json","role":"config","format":"json","operation":"delete",)"
      R"("backup_path":"","backup_required":true,)"
      R"("backup_pattern":"/h/.config/opencode/opencode.json.bak-<timestamp>-<random>","backup_sensitive":true,)"
      R"("preserves":[],"preserve_scopes":[],"warning":"","warnings":[]}],"removed_paths":["provider.lorq-router"],"restored_paths":null,"kept_paths":null,)"
      R"("managed_config_drift":false,)"
      R"("state_change":{"agent":"","mode":"","path":"/d/agent-transactions/last-applied-model-config.json",)"
      R"("role":"state","format":"json","operation":"delete",)" +
          state_tail +
          R"(,"state_backup":{"agent":"","mode":"","path":"/d/agent-transactions/last-applied-model-config.json",)"
          R"("role":"state","format":"json","operation":"backup",)" +
          state_tail + "}");

  Json extra = over_the_wire(manager);
  extra["extra"] = true;
  // Unlike the agent preview, the cleanup preview refuses a key it does not know.
  EXPECT_FALSE(desktop::deserialize_agent_cleanup_preview_value(extra).has_value());
  // The settings given back their earlier value: a member of its own, only when there are some.
  auto restoring = preview;
  restoring.restored_paths = {"model"};
  const Json with_restores = lorq::agent::cleanup_preview_value(restoring);
  // The seven members from above plus `restored_paths`.
  EXPECT_EQ(with_restores.size(), 8U);
  auto restored = desktop::deserialize_agent_cleanup_preview_value(over_the_wire(with_restores));
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  // Compared as an optional, so a list lost on the way would not pass for an empty one.
  EXPECT_EQ(restored->restored_paths, std::optional<std::vector<std::string>>(std::vector<std::string>{"model"}));
  // No drifted files were set, so the member is left out of the window text altogether, not
  // written as null.
  EXPECT_EQ(lorq::agent::window_text(*restored).find("drifted_files"), std::string::npos);
  // The files changed since our last write, likewise.
  auto drifting = preview;
  // The flag is among the seven members already; only the list of files adds the eighth.
  drifting.managed_config_drift = true;
  drifting.drifted_files = {"/h/.config/opencode/opencode.json"};
  const Json with_drift = lorq::agent::cleanup_preview_value(drifting);
  EXPECT_EQ(with_drift.size(), 8U);
  auto drifted = desktop::deserialize_agent_cleanup_preview_value(over_the_wire(with_drift));
  ASSERT_TRUE(drifted.has_value()) << drifted.error().message;
  EXPECT_NE(lorq::agent::window_text(*drifted).find(R"("drifted_files":["/h/.config/opencode/opencode.json"])"),
            std::string::npos);
  // Both state records may be missing from a cleanup preview and then reach the window as null.
  Json bare = over_the_wire(manager);
  bare.erase("state_change");
  bare.erase("state_backup");
  auto without_state = desktop::deserialize_agent_cleanup_preview_value(bare);
  ASSERT_TRUE(without_state.has_value());
  EXPECT_NE(lorq::agent::window_text(*without_state).find(R"("state_change":null,"state_backup":null)"),
            std::string::npos);
}

// ---- warnings ----

TEST(AgentRecords, WarningsReachTheWindowWithTheirCodesAndParameters) {
  using lorq::agent::make_warning;
  using lorq::agent::warning_spec;
  lorq::agent::AgentCleanupPreview preview;
  preview.revision_token = "crev";
  preview.agent = Agent::kCodex;
  lorq::agent::AgentFileEffect file;
  file.path = "/h/.codex/auth.json";
  file.role = "auth";
  file.operation = lorq::agent::FileOperation::kReplace;
  // set_warnings keeps the warnings in the order given and joins their English texts with "; " in
  // `warning`. The first one takes a parameter, the path of the backup, which is put into its
  // sentence; the second has none.
  lorq::agent::set_warnings(file,
                            {make_warning(warning_spec("login_in_backup"), {{"backup", "/h/.codex/auth.json.bak-1-x"}}),
                             make_warning(warning_spec("key_may_stay"))});
  preview.files = {file};
  // The English text, for callers that know no code, is the table's with the parameters put in.
  EXPECT_EQ(preview.files[0].warning,
            "auth.json changed since the write: only the API key is removed; the ChatGPT login that was in place "
            "before is kept in /h/.codex/auth.json.bak-1-x; a setting kept as yours may still hold the API key we "
            "wrote: the file stays owner-only (0600)");
  auto decoded =
      desktop::deserialize_agent_cleanup_preview_value(over_the_wire(lorq::agent::cleanup_preview_value(preview)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const std::string window = lorq::agent::window_text(*decoded);
  // A warning without parameters still carries an empty `params` object, so the window finds the
  // member in both entries.
  EXPECT_NE(window.find(R"("warnings":[{"code":"login_in_backup","params":{"backup":"/h/.codex/auth.json.bak-1-x"}},)"
                        R"({"code":"key_may_stay","params":{}}])"),
            std::string::npos)
      << window;

  // Of a warning the desktop needs its code and texts for parameters; it passes on codes it
  // does not know, for the page to word or to show in English.
  const Json full = over_the_wire(lorq::agent::cleanup_preview_value(preview));
  struct Case {
    const char* name;
    const char* warnings;
    bool decodes;
  };
  // `params` may be missing, but `warnings` itself may not be null, and a parameter must be text.
  // Unknown keys are accepted in a warning, although the file effect around it refuses them
  // elsewhere.
  const Case cases[] = {
      {"no params", R"([{"code":"later_code"}])", true},
      {"a key the desktop does not know", R"([{"code":"c","params":{},"since":2}])", true},
      {"null", "null", false},
      {"no code", R"([{"params":{}}])", false},
      {"a parameter that is no text", R"([{"code":"c","params":{"backup":1}}])", false},
  };
  for (const auto& c : cases) {
    Json changed = full;
    // Only the coded list changes; the English `warning` beside it stays as sent.
    changed["files"][0]["warnings"] = parse(c.warnings);
    EXPECT_EQ(desktop::deserialize_agent_cleanup_preview_value(changed).has_value(), c.decodes) << c.name;
  }
}

TEST(AgentRecords, WarningTableHoldsEachCodeOnceWithNamedParameters) {
  // Codes met so far, in table order, for the check that none comes twice.
  std::vector<std::string_view> codes;
  for (const auto& spec : lorq::agent::kWarningSpecs) {
    SCOPED_TRACE(spec.code);
    // Lower-case ASCII letters and underscores only; a digit or a hyphen in a new code fails here.
    EXPECT_TRUE(
        std::all_of(spec.code.begin(), spec.code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
    // Counted before the code is added, or each code would find itself.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), spec.code), 0);
    codes.push_back(spec.code);
    EXPECT_TRUE(lorq::agent::is_warning_code(spec.code));
    // Every parameter put in leaves no placeholder behind.
    std::map<std::string, std::string> params;
    // The placeholder names come from the English text itself, and values such as <backup> hold no
    // brace, so a { left over means that a placeholder was not replaced.
    for (const auto& name : lorq::agent::warning_param_names(spec.english)) params[name] = "<" + name + ">";
    const auto english = lorq::agent::warning_english(lorq::agent::AgentWarning{std::string(spec.code), params});
    EXPECT_EQ(english.find('{'), std::string::npos) << english;
  }
  EXPECT_FALSE(lorq::agent::is_warning_code("no_such_code"));
  // A placeholder used twice is listed once, at the place where it first appears: {members} comes
  // before {backup} and is not repeated.
  EXPECT_EQ(lorq::agent::warning_param_names("{members} before {backup}, {members}"),
            (std::vector<std::string>{"members", "backup"}));
  // An unknown code gives an empty text, not an error.
  EXPECT_EQ(lorq::agent::warning_english(lorq::agent::AgentWarning{"no_such_code", {}}), "");
}

TEST(AgentRecords, WriteResultsReachTheWindow) {
  lorq::agent::AgentWriteOutcome write;
  write.transaction_id = "0123456789abcdef0123456789abcdef";
  // By position: agent, success, changed files, backups, error code. The code is empty here, goes
  // out as null and reaches the window as "".
  write.statuses = {{Agent::kClaude, true, {"/h/.claude/settings.json"}, {"/h/.claude/settings.json.bak-1-x"}, {}},
                    {Agent::kCodex, true, {"/h/.codex/config.toml", "/h/.codex/auth.json"}, {}, {}}};
  // Just a path and an operation are given; role `state` and format `json` are added before the
  // window sees the record.
  write.state_change = lorq::agent::StateFileChange{"/d/s.json", lorq::agent::FileOperation::kReplace};
  // A bare path here turns into a whole record in the window: it becomes that record's `path` with
  // operation `backup`, while `backup_path` stays empty.
  write.state_backup_path = "/d/s.json.bak-1-y";
  const Json manager = lorq::agent::write_result_value(write);
  EXPECT_TRUE(manager["agents"][0]["error_code"].is_null());
  auto decoded = desktop::deserialize_agent_write_result_value(over_the_wire(manager));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // The ending that both state records share in the window, made of members for which the outcome
  // holds no value.
  const std::string defaults =
      R"("backup_path":"","backup_required":false,"backup_pattern":"","backup_sensitive":false,"preserves":[],"preserve_scopes":[],"warning":"","warnings":[]})";
  EXPECT_EQ(
      lorq::agent::window_text(*decoded),
      R"({"transaction_id":"0123456789abcdef0123456789abcdef","agents":[{"agent":"claude","success":true,)"
      R"("changed":["/h/.claude/settings.json"],"backups":["/h/.claude/settings.json.bak-1-x"],"deleted_backups":[],)"
      R"("error_code":""},)"
      R"({"agent":"codex","success":true,"changed":["/h/.codex/config.toml","/h/.codex/auth.json"],"backups":[],)"
      R"("deleted_backups":[],"error_code":""}],"state_change":{"agent":"","mode":"","path":"/d/s.json","role":"state","format":"json",)"
      R"("operation":"replace",)" +
          defaults +
          R"(,"state_backup":{"agent":"","mode":"","path":"/d/s.json.bak-1-y","role":"state","format":"json",)"
          R"("operation":"backup",)" +
          defaults + "}");

  // A cleanup write that did not touch the state file.
  lorq::agent::AgentWriteOutcome cleanup;
  cleanup.transaction_id = "ffffffffffffffffffffffffffffffff";
  // Success together with an error code: the record carries both, and neither overrules the other
  // on the way to the window.
  cleanup.statuses = {{Agent::kOpencode, true, {}, {}, lorq::contract::ErrorCode::kWriteFailed}};
  auto cleaned = desktop::deserialize_agent_write_result_value(over_the_wire(lorq::agent::write_result_value(cleanup)));
  ASSERT_TRUE(cleaned.has_value());
  // Neither the state change nor its backup path was set, so both records come out as null.
  EXPECT_EQ(lorq::agent::window_text(*cleaned),
            R"({"transaction_id":"ffffffffffffffffffffffffffffffff","agents":[{"agent":"opencode","success":true,)"
            R"("changed":[],"backups":[],"deleted_backups":[],"error_code":"WRITE_FAILED"}],"state_change":null,)"
            R"("state_backup":null})");

  // A cleanup that deleted backups holding nothing of the user's names them.
  lorq::agent::AgentWriteOutcome deleted;
  deleted.transaction_id = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  // The deleted backups are the sixth value, after the error code, so the code has to be spelled
  // out as std::nullopt to reach them.
  deleted.statuses = {{Agent::kClaude,
                       true,
                       {"/h/.claude/settings.json"},
                       {},
                       std::nullopt,
                       {"/h/.claude/settings.json.bak-1-x", "/h/.claude/settings.json.bak-2-y"}}};
  const Json wire = lorq::agent::write_result_value(deleted);
  EXPECT_EQ(wire["agents"][0]["deleted_backups"],
            Json::array({"/h/.claude/settings.json.bak-1-x", "/h/.claude/settings.json.bak-2-y"}));
  auto named = desktop::deserialize_agent_write_result_value(over_the_wire(wire));
  ASSERT_TRUE(named.has_value());
  // Both names must come back, in the order given; the text search below looks at the first one
  // only.
  EXPECT_EQ(named->agents.at(0).deleted_backups,
            (std::vector<std::string>{"/h/.claude/settings.json.bak-1-x", "/h/.claude/settings.json.bak-2-y"}));
  EXPECT_NE(lorq::agent::window_text(*named).find(R"("deleted_backups":["/h/.claude/settings.json.bak-1-x")"),
            std::string::npos);
}

TEST(AgentRecords, WriteResultDecodingFollowsThePresenceRules) {
  // The state record is cut down to path, role, format and operation, which is enough for it to
  // decode. The error code is null, as the manager sends it when there is none.
  const Json full = parse(
      R"({"transaction_id":"t","agents":[{"agent":"claude","success":true,"changed":[],"backups":[],"error_code":null}],)"
      R"("state_change":{"path":"p","role":"state","format":"json","operation":"replace"},"state_backup":null})");
  struct Case {
    const char* name;
    void (*edit)(Json&);
    bool decodes;
  };
  // A status needs agent and success. Its lists and error code may be missing, and the code may
  // also be null, but `changed` may not. Both the result and its statuses refuse unknown keys.
  const Case cases[] = {
      {"lists and code missing",
       [](Json& w) {
         // A reference, so the erasures act on the result under test and not on a copy.
         auto& s = w["agents"][0];
         s.erase("changed");
         s.erase("backups");
         s.erase("error_code");
       },
       true},
      {"state records missing",
       [](Json& w) {
         w.erase("state_change");
         w.erase("state_backup");
       },
       true},
      {"status without agent", [](Json& w) { w["agents"][0].erase("agent"); }, false},
      {"status without success", [](Json& w) { w["agents"][0].erase("success"); }, false},
      {"error_code a number", [](Json& w) { w["agents"][0]["error_code"] = 5; }, false},
      {"success as text", [](Json& w) { w["agents"][0]["success"] = "true"; }, false},
      {"null changed", [](Json& w) { w["agents"][0]["changed"] = nullptr; }, false},
      {"extra key in status", [](Json& w) { w["agents"][0]["extra"] = 1; }, false},
      {"extra key in result", [](Json& w) { w["extra"] = 1; }, false},
      {"state record without operation", [](Json& w) { w["state_change"].erase("operation"); }, false},
  };
  for (const auto& c : cases) {
    Json result = full;
    c.edit(result);
    EXPECT_EQ(desktop::deserialize_agent_write_result_value(result).has_value(), c.decodes) << c.name;
  }
}

// `preset_model_config` is JSON text and reaches the window as a document; `existing_model_config`
// is not JSON, and the window gets an empty object in its place. The unavailable models are keyed
// by agent name.
lorq::agent::AgentModelsServiceResult models_service() {
  lorq::agent::AgentModelsServiceResult service;
  service.catalog_token = "cat";
  service.preset_model_config = R"({"claude":{"primary":"m1"},"version":1})";
  service.preset_unavailable = {{"codex", {"gpt-x", "gpt-y"}}};
  service.existing_model_config = "not json";
  service.existing_unavailable = {{"opencode", {"old"}}};
  service.drifted_agents = {Agent::kOpencode};
  return service;
}

TEST(AgentRecords, ModelsAndRenderReachTheWindow) {
  const Json manager = lorq::agent::models_result_value({"m1", "m2"}, "http://127.0.0.1:19099",
                                                        "http://127.0.0.1:19099/v1", models_service());
  auto decoded = desktop::deserialize_manager_models_result_value(over_the_wire(manager));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // The flow id is the desktop's own addition and not part of what the manager sent. The two sides
  // report unavailable models differently: `existing` maps an agent to a plain list, `preset` maps
  // it to an object with a code beside the list.
  EXPECT_EQ(lorq::contract::to_compact(desktop::models_window_json("f-1", *decoded)),
            R"({"flow_id":"f-1","models":["m1","m2"],"catalog_token":"cat","router_base_url":"http://127.0.0.1:19099",)"
            R"("api_base_url":"http://127.0.0.1:19099/v1","existing":{"model_config":{},)"
            R"("unavailable_models":{"opencode":["old"]},"drifted_agents":["opencode"]},)"
            R"("preset":{"model_config":{"claude":{"primary":"m1"},"version":1},)"
            R"("unavailable_agents":{"codex":{"code":"MODEL_NOT_AVAILABLE","models":["gpt-x","gpt-y"]}}}})");

  const Json render = lorq::agent::render_result_value(
      R"({"version":1})", {{Agent::kCodex, "auth", "/h/.codex/auth.json", Format::kJson, "{}"}});
  Json sent = over_the_wire(render);
  // A render result ignores an unknown key; the models result in the next test refuses one.
  sent["extra"] = 1;
  auto rendered = desktop::deserialize_agent_render_result_value(sent);
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(lorq::agent::window_text(*rendered),
            R"({"model_config":{"version":1},"fragments":[{"agent":"codex","role":"auth",)"
            R"("path":"/h/.codex/auth.json","format":"json","content":"{}"}]})");
}

TEST(AgentRecords, ModelsDecodingRefusesExtraKeysAndNulls) {
  const Json base = over_the_wire(
      lorq::agent::models_result_value({"m1"}, "http://127.0.0.1:1", "http://127.0.0.1:1/v1", models_service()));
  struct Case {
    const char* name;
    void (*edit)(Json&);
    bool decodes;
  };
  // An unknown key is refused at the top, in `existing`, in `preset` and in an unavailable entry,
  // and the code must match in upper case. A document may be something other than an object, as
  // the 5 shows, but not null; for the preset, check_model_presets looks at its form afterwards.
  const Case cases[] = {
      {"as sent", [](Json&) {}, true},
      {"extra at top", [](Json& m) { m["extra"] = 1; }, false},
      {"extra in existing", [](Json& m) { m["existing"]["extra"] = 1; }, false},
      {"extra in preset", [](Json& m) { m["preset"]["extra"] = 1; }, false},
      {"extra in unavailable entry", [](Json& m) { m["preset"]["unavailable_agents"]["codex"]["extra"] = 1; }, false},
      {"existing missing", [](Json& m) { m.erase("existing"); }, false},
      {"preset missing", [](Json& m) { m.erase("preset"); }, false},
      {"code in lower case",
       [](Json& m) { m["preset"]["unavailable_agents"]["codex"]["code"] = "model_not_available"; }, false},
      {"null preset document", [](Json& m) { m["preset"]["model_config"] = nullptr; }, false},
      {"null existing document", [](Json& m) { m["existing"]["model_config"] = nullptr; }, false},
      {"document of any other type", [](Json& m) { m["existing"]["model_config"] = 5; }, true},
      {"null drifted list", [](Json& m) { m["existing"]["drifted_agents"] = nullptr; }, false},
  };
  for (const auto& c : cases) {
    Json models = base;
    c.edit(models);
    EXPECT_EQ(desktop::deserialize_manager_models_result_value(models).has_value(), c.decodes) << c.name;
  }
  // A render result needs both members, and here too the document may not be null.
  EXPECT_FALSE(desktop::deserialize_agent_render_result_value(parse(R"({"model_config":null,"fragments":[]})")));
  EXPECT_FALSE(desktop::deserialize_agent_render_result_value(parse(R"({"model_config":{}})")));
}

// check_model_presets takes the check of the document itself as a function. This one says yes, so
// a refusal in the table comes from the other rules.
bool accept_document(const Json&, const std::vector<std::string>&, const std::vector<std::string>&) { return true; }
// Says no to a result that passes the rest, which shows that the answer of the document check is
// not ignored.
bool refuse_document(const Json&, const std::vector<std::string>&, const std::vector<std::string>&) { return false; }

TEST(AgentRecords, ModelPresetInvariants) {
  // The two messages split the rules: this one covers the models and the token, the next one the
  // preset and its unavailable agents.
  constexpr std::string_view kCatalog = "manager returned an invalid model catalog";
  constexpr std::string_view kPreset = "manager returned invalid model preset metadata";
  desktop::ManagerModelsResult good;
  good.models = {"a", "b"};
  good.catalog_token = "t";
  good.preset.model_config = parse(R"({"version":1,"claude":{}})");
  // The two requested agents are divided: `claude` has a section in the preset and `codex` is
  // unavailable. The names are in ascending order and not in the catalog, as the rules for such a
  // list demand.
  good.preset.unavailable_agents["codex"].models = {"x", "y"};
  const std::vector<std::string> requested = {"claude", "codex"};

  struct Case {
    const char* name;
    void (*edit)(desktop::ManagerModelsResult&);
    std::string_view message;  // empty: passes
  };
  // Limits: 1 to 1000 models, each once, none of 257 bytes, and a token of 1 to 524288 (512 *
  // 1024) bytes. An unavailable list must not be empty, must rise strictly and must name no model
  // of the catalog; its agent must be requested and have no section in the preset.
  const Case cases[] = {
      {"good", [](desktop::ManagerModelsResult&) {}, ""},
      {"1000 models",
       [](desktop::ManagerModelsResult& r) {
         // Cleared first, so that the generated names are the whole catalog and the count is
         // exactly 1000, the largest that passes.
         r.models.clear();
         for (int i = 0; i < 1000; ++i) r.models.push_back("m" + std::to_string(i));
       },
       ""},
      {"1001 models",
       [](desktop::ManagerModelsResult& r) {
         r.models.clear();
         // m0 to m1000 makes 1001 names, one over the limit.
         for (int i = 0; i < 1001; ++i) r.models.push_back("m" + std::to_string(i));
       },
       kCatalog},
      {"no models", [](desktop::ManagerModelsResult& r) { r.models.clear(); }, kCatalog},
      {"model twice", [](desktop::ManagerModelsResult& r) { r.models.push_back("a"); }, kCatalog},
      {"model with space", [](desktop::ManagerModelsResult& r) { r.models.push_back(" c"); }, kCatalog},
      {"model with control", [](desktop::ManagerModelsResult& r) { r.models.push_back("c\xC2\x85"); }, kCatalog},
      {"model of 257 bytes", [](desktop::ManagerModelsResult& r) { r.models.push_back(std::string(257, 'c')); },
       kCatalog},
      {"empty token", [](desktop::ManagerModelsResult& r) { r.catalog_token.clear(); }, kCatalog},
      {"token of 524288", [](desktop::ManagerModelsResult& r) { r.catalog_token.assign(524288, 't'); }, ""},
      {"token of 524289", [](desktop::ManagerModelsResult& r) { r.catalog_token.assign(524289, 't'); }, kCatalog},
      {"empty preset",
       [](desktop::ManagerModelsResult& r) {
         // Nothing proposed and nothing reported as unavailable: the empty object passes, whereas
         // one holding only `version` is refused by the next row.
         r.preset.model_config = Json::object();
         r.preset.unavailable_agents.clear();
       },
       ""},
      {"lone version", [](desktop::ManagerModelsResult& r) { r.preset.model_config = parse(R"({"version":1})"); },
       kPreset},
      {"preset not an object", [](desktop::ManagerModelsResult& r) { r.preset.model_config = Json::array(); }, kPreset},
      {"unknown preset key", [](desktop::ManagerModelsResult& r) { r.preset.model_config["gemini"] = Json::object(); },
       kPreset},
      {"section not requested",
       [](desktop::ManagerModelsResult& r) { r.preset.model_config["opencode"] = Json::object(); }, kPreset},
      {"unavailable unsorted",
       [](desktop::ManagerModelsResult& r) {
         // "y" before "x" breaks the ascending order that the good result keeps.
         r.preset.unavailable_agents["codex"].models = {"y", "x"};
       },
       kPreset},
      {"unavailable repeated",
       [](desktop::ManagerModelsResult& r) {
         // Equal neighbours are refused too, so a list that is merely sorted is not enough.
         r.preset.unavailable_agents["codex"].models = {"x", "x"};
       },
       kPreset},
      {"unavailable in catalog",
       [](desktop::ManagerModelsResult& r) { r.preset.unavailable_agents["codex"].models = {"a"}; }, kPreset},
      {"unavailable empty",
       [](desktop::ManagerModelsResult& r) { r.preset.unavailable_agents["codex"].models.clear(); }, kPreset},
      {"unavailable preset agent",
       [](desktop::ManagerModelsResult& r) { r.preset.unavailable_agents["claude"].models = {"z"}; }, kPreset},
      {"unavailable not requested",
       [](desktop::ManagerModelsResult& r) { r.preset.unavailable_agents["opencode"].models = {"z"}; }, kPreset},
  };
  for (const auto& c : cases) {
    // Copied so that each edit starts from the passing result.
    desktop::ManagerModelsResult result = good;
    c.edit(result);
    auto checked = desktop::check_model_presets(result, requested, &accept_document);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      // The code is the same for both messages, so the text alone tells which group of rules was
      // broken.
      EXPECT_EQ(checked.error().code, "INVALID_RESPONSE") << c.name;
      EXPECT_EQ(checked.error().message, c.message) << c.name;
    }
  }
  auto refused = desktop::check_model_presets(good, requested, &refuse_document);
  // The same result passed in the first row with accept_document; only the answer of the function
  // differs.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kPreset);
}

TEST(AgentRecords, PresetDocumentGoesThroughTheDesktopCheck) {
  desktop::ManagerModelsResult result;
  result.models = {"gpt-5"};
  result.catalog_token = "t";
  result.preset.model_config = parse(R"({"version":1,"codex":{"model":"gpt-5"}})");
  // Uses the desktop's real document check in place of a constant answer. The preset names gpt-5,
  // which the catalog holds, so it passes.
  EXPECT_TRUE(desktop::check_model_presets(result, {"codex"}, &desktop::preset_document_passes).has_value());
  // A model the catalog does not offer, a document the reader refuses, a wrong version.
  for (const char* preset :
       {R"({"version":1,"codex":{"model":"gpt-4"}})", R"({"version":1,"codex":{"model":"gpt-5","x":1}})",
        R"({"version":2,"codex":{"model":"gpt-5"}})"}) {
    // Catalog and token stay as they were and only the document changes, so each refusal is down
    // to the document.
    result.preset.model_config = parse(preset);
    auto checked = desktop::check_model_presets(result, {"codex"}, &desktop::preset_document_passes);
    ASSERT_FALSE(checked.has_value()) << preset;
    // Three different causes, one message: the caller does not learn from it which one applied.
    EXPECT_EQ(checked.error().message, "manager returned invalid model preset metadata") << preset;
  }
}

}  // namespace
