/*
 * Checks the pure and disk-backed rules that decide what an agent configuration plan may touch:
 * rebuild eligibility, agent ordering, leftover keys, where opencode's file is written, drift
 * since the last apply, and collisions with the user's entries. Builders produce a complete broken
 * record, and table-driven tests change one aspect of it and compare the exact error or path list.
 * Tests that need real files each work in their own scratch folder, while the rest pass text or
 * records straight in. Within the drift tests the steps run in order, since each one edits or
 * restores what the previous step left on disk.
 */
#include "plan/planning_rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <lorq/contract/digest.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>
#include "render/render.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;
using lorq::agent::AgentRecoveryFileState;
using lorq::agent::AgentState;
using lorq::agent::Format;
using lorq::agent::ManagedCollision;
using R = lorq::agent::AgentRecoveryReason;

// Stands in for the keyed digest the drift check takes as a callback. The NUL between path and
// content keeps the boundary in the hash, so "ab" with "c" and "a" with "bc" give different marks.
// Hashing the path too means equal content at two paths has two marks. It always returns a value,
// so callers here dereference it directly.
std::optional<std::string> fake_mac(std::string_view path_text, std::string_view content) {
  return contract::sha256_hex(std::string(path_text) + '\0' + std::string(content)).substr(0, 43);
}

// A Claude Code record whose settings.json has a syntax error, eligible for a rebuild.
AgentState broken_claude() {
  AgentState state;
  state.agent = Agent::kClaude;
  state.detected = true;
  state.invalid = true;
  state.path = "/h/.claude/settings.json";
  state.format = Format::kJson;
  state.recovery.eligible = true;
  state.recovery.reasons = {R::kSyntaxInvalid};
  // The file entry copies state.path, so the path must be assigned first. Role, path and format
  // have to agree with the record, and the eligibility cases below break each of them in turn.
  state.recovery.files = {AgentRecoveryFileState{"config", state.path, Format::kJson, true, {R::kSyntaxInvalid}}};
  return state;
}

// The two-file counterpart of broken_claude: only the TOML config carries the syntax reason, while
// the JSON auth entry is listed with no reasons. Both entries must be present even though one is
// sound, as the "codex with one recovery file" case shows.
AgentState broken_codex() {
  AgentState state;
  state.agent = Agent::kCodex;
  state.detected = true;
  state.invalid = true;
  state.path = "/h/.codex/config.toml";
  state.auth_path = "/h/.codex/auth.json";
  state.format = Format::kToml;
  state.recovery.eligible = true;
  state.recovery.reasons = {R::kSyntaxInvalid};
  state.recovery.files = {AgentRecoveryFileState{"config", state.path, Format::kToml, true, {R::kSyntaxInvalid}},
                          AgentRecoveryFileState{"auth", state.auth_path, Format::kJson, true, {}}};
  return state;
}

// The expected messages separate four outcomes: not eligible, metadata invalid (wrong count, role,
// path or format), metadata unsafe (a reason other than syntax), and no syntax error in any file.
// Where a record fails in two ways, the message also pins which check wins.
TEST(RebuildEligibility, DecidesFromDetectionsRecord) {
  struct Case {
    const char* name;
    // A factory rather than a stored state, so each case edits a fresh record and no change leaks
    // into the next one.
    std::function<AgentState()> make;
    std::optional<std::string> message;  // nullopt: eligible
  };
  const std::vector<Case> cases = {
      {"syntax error only", broken_claude, std::nullopt},
      {"codex config broken, auth sound", broken_codex, std::nullopt},
      {"path named another way",
       [] {
         auto s = broken_claude();
         // Differs from the record's path only by a "." segment and a doubled slash, so paths must
         // be compared by meaning, not as raw strings.
         s.recovery.files[0].path = "/h/./.claude//settings.json";
         return s;
       },
       std::nullopt},
      {"not detected",
       [] {
         auto s = broken_claude();
         s.detected = false;
         return s;
       },
       "Claude Code configuration is not eligible for rebuild"},
      {"not invalid",
       [] {
         auto s = broken_claude();
         s.invalid = false;
         return s;
       },
       "Claude Code configuration is not eligible for rebuild"},
      {"recovery pending cleared eligibility",
       [] {
         auto s = broken_codex();
         s.recovery.eligible = false;
         // The extra reason would by itself be "unsafe", yet the expected message is "not
         // eligible": the cleared flag is judged before the reasons are.
         s.recovery.reasons.push_back(R::kTransactionRecoveryPending);
         return s;
       },
       "Codex configuration is not eligible for rebuild"},
      {"codex with one recovery file",
       [] {
         auto s = broken_codex();
         s.recovery.files.pop_back();
         return s;
       },
       "Codex recovery metadata is invalid"},
      {"agent-level reason other than syntax",
       [] {
         auto s = broken_claude();
         // Only the agent-level list changes here; the file entry still holds nothing but the
         // syntax reason. Both levels must therefore be checked.
         s.recovery.reasons.push_back(R::kWritesDisabled);
         return s;
       },
       "Claude Code recovery metadata is unsafe"},
      {"syntax error in a link",
       [] {
         auto s = broken_claude();
         // The syntax reason stays in place beside the new one, so finding a syntax error is not
         // enough: one additional reason on a file refuses the rebuild.
         s.recovery.files[0].reasons.push_back(R::kLinked);
         return s;
       },
       "Claude Code recovery metadata is unsafe"},
      {"parsed but of the wrong shape",
       [] {
         auto s = broken_codex();
         // The config entry keeps its valid syntax reason, but the auth file's different reason
         // still spoils the whole record.
         s.recovery.files[1].reasons = {R::kUnsupportedStructure};
         return s;
       },
       "Codex recovery metadata is unsafe"},
      {"roles swapped",
       [] {
         auto s = broken_codex();
         // Swaps the role names alone, leaving "auth" on config.toml and "config" on auth.json, so
         // a check of the set of roles without their paths would miss it.
         std::swap(s.recovery.files[0].role, s.recovery.files[1].role);
         return s;
       },
       "Codex recovery metadata is invalid"},
      {"another path",
       [] {
         auto s = broken_claude();
         s.recovery.files[0].path = "/elsewhere/settings.json";
         return s;
       },
       "Claude Code recovery metadata is invalid"},
      {"another format",
       [] {
         auto s = broken_claude();
         s.recovery.files[0].format = Format::kJsonc;
         return s;
       },
       "Claude Code recovery metadata is invalid"},
      {"no file carries a reason",
       [] {
         auto s = broken_claude();
         // The agent-level list still claims a syntax error, but no file backs it up, which gets a
         // message of its own.
         s.recovery.files[0].reasons.clear();
         return s;
       },
       "Claude Code configuration is not syntax-invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_rebuild_eligibility(c.make());
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    // Fatal on purpose: reading error() below is valid only when there is no value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), operation_error(ErrorCode::kConfigInvalid, *c.message));
  }
}

// Codex, Claude, Codex comes back as Claude, Codex, so the input order is dropped along with
// duplicates. In the index, three records for two agents leave two entries, and the later Claude
// record replaces the earlier one.
TEST(PlanningRules, CanonicalOrderAndIndex) {
  EXPECT_EQ(lorq::agent::agents_in_canonical_order({Agent::kCodex, Agent::kClaude, Agent::kCodex}),
            (std::vector<Agent>{Agent::kClaude, Agent::kCodex}));
  EXPECT_TRUE(lorq::agent::agents_in_canonical_order({}).empty());

  AgentState first = broken_claude();
  AgentState later = broken_claude();
  later.path = "/later/settings.json";
  auto index = index_agent_states({first, broken_codex(), later});
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(Agent::kClaude).path, "/later/settings.json");
}

TEST(StaleKeys, OnlyWhatTheLastApplyOwnedAndTheNewSectionDropped) {
  lorq::agent::desktop::ClaudeConfig claude;
  lorq::agent::desktop::CodexConfig codex;
  codex.model = "m";
  codex.reasoning_effort = "high";

  ManagedModelState none;
  EXPECT_TRUE(stale_claude_env_keys(none, &claude).empty());
  EXPECT_TRUE(stale_codex_model_keys(none, &codex, "http://127.0.0.1:1/v1").empty());

  ManagedModelState state;
  // "theme" lacks the "env." prefix and is never reported. The opus key is not stale even with a
  // default section, whereas the context key is, until context_window is given a value below.
  // Reported names lose the prefix, so "env.OLD_KEY" becomes "OLD_KEY".
  state.agents[Agent::kClaude].owned_paths = {"env.CLAUDE_CODE_MAX_CONTEXT_TOKENS", "env.ANTHROPIC_DEFAULT_OPUS_MODEL",
                                              "theme", "env.OLD_KEY"};
  // With model and reasoning_effort set, just "model_reasoning_summary" and "model_" come back.
  // The provider table shares the "model_" beginning but is not listed, nor is the credentials
  // key, and the repeated "model" stays out because the section still sets it.
  state.agents[Agent::kCodex].owned_paths = {"model",
                                             "model_providers.lorq-router",
                                             "model_reasoning_summary",
                                             "model_reasoning_effort",
                                             "cli_auth_credentials_store",
                                             "model_",
                                             "model"};
  EXPECT_EQ(stale_claude_env_keys(state, &claude),
            (std::vector<std::string>{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "OLD_KEY"}));
  // Giving the section a window means the key will be written again, so it leaves the stale list
  // and only OLD_KEY remains.
  claude.context_window = 200000;
  EXPECT_EQ(stale_claude_env_keys(state, &claude), (std::vector<std::string>{"OLD_KEY"}));
  EXPECT_EQ(stale_codex_model_keys(state, &codex, "http://127.0.0.1:1/v1"),
            (std::vector<std::string>{"model_reasoning_summary", "model_"}));
  // Without the Agent's section nothing is stale.
  EXPECT_TRUE(stale_claude_env_keys(state, nullptr).empty());
  EXPECT_TRUE(stale_codex_model_keys(state, nullptr, "").empty());
}

// A .jsonc file that was found rather than named moves to the sibling .json, and is refused if
// anything already occupies that name. An explicitly named .jsonc stays where it is. Either way
// the format written is plain JSON.
TEST(OpencodeLocation, JsoncIsMigratedBesideOrNormalizedInPlace) {
  ScratchDir dir;
  const fs::path jsonc = dir / "opencode.jsonc";
  const fs::path json = dir / "opencode.json";
  AgentState state;
  state.agent = Agent::kOpencode;

  struct Case {
    const char* name;
    bool explicit_path;
    fs::path path;
    Format format;
    std::vector<std::string> files;  // created before the call
    // Puts a folder at opencode.json. A case that sets this must not also list that name in files,
    // because creating a folder over an existing file fails.
    bool json_is_directory = false;
    // Expected: source, target, format, or an error message.
    fs::path source;
    fs::path target;
    Format written = Format::kJson;
    // Empty means success is expected; when set, source, target and written are not looked at.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain json", false, json, Format::kJson, {"opencode.json"}, false, json, json, Format::kJson, ""},
      {"migration", false, jsonc, Format::kJsonc, {"opencode.jsonc"}, false, jsonc, json, Format::kJson, ""},
      {"migration target exists",
       false,
       jsonc,
       Format::kJsonc,
       {"opencode.jsonc", "opencode.json"},
       false,
       {},
       {},
       Format::kJson,
       "opencode JSONC migration target already exists"},
      {"migration target is a folder",
       false,
       jsonc,
       Format::kJsonc,
       {"opencode.jsonc"},
       true,
       {},
       {},
       Format::kJson,
       "opencode JSONC migration target already exists"},
      {"already migrated", false, jsonc, Format::kJsonc, {"opencode.json"}, false, json, json, Format::kJson, ""},
      {"neither file", false, jsonc, Format::kJsonc, {}, false, jsonc, json, Format::kJson, ""},
      {"gone and a folder in its place",
       false,
       jsonc,
       Format::kJsonc,
       {},
       true,
       {},
       {},
       Format::kJson,
       "opencode target cannot be inspected"},
      {"named jsonc in place", true, jsonc, Format::kJsonc, {"opencode.jsonc"}, false, jsonc, jsonc, Format::kJson, ""},
      {"named json", true, json, Format::kJson, {"opencode.json"}, false, json, json, Format::kJson, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all rather than remove, since the previous case may have left a folder here; a
    // missing path is not an error.
    fs::remove_all(json);
    fs::remove_all(jsonc);
    for (const auto& name : c.files) put_file(dir / name, "{}");
    if (c.json_is_directory) fs::create_directory(json);
    state.path = c.path.string();
    state.format = c.format;
    state.explicit_path = c.explicit_path;
    auto location = choose_opencode_location(state);
    if (!c.error.empty()) {
      ASSERT_FALSE(location.has_value());
      EXPECT_EQ(location.error(), operation_error(ErrorCode::kConfigInvalid, c.error));
      continue;
    }
    ASSERT_TRUE(location.has_value()) << location.error().message;
    EXPECT_EQ(location->source, c.source);
    EXPECT_EQ(location->target, c.target);
    EXPECT_EQ(location->format, c.written);
    // Follows the recorded path, not the chosen source: in "already migrated" the source is
    // opencode.json, yet the flag is still true.
    EXPECT_EQ(location->jsonc_source, c.path == jsonc);
  }
}

TEST(OpencodeLocation, InspectionFailuresAreRefused) {
  ScratchDir dir;
  AgentState state;
  state.agent = Agent::kOpencode;
  state.path = (dir / "opencode.jsonc").string();
  const auto denied = platform::IoError::from_errno(EACCES);
  {
    platform::FaultyFileOps ops;
    // No file exists, which without the fault is the "neither file" case and succeeds. A denied
    // lookup must not be taken for a missing file.
    ops.fail_nth(platform::FileOp::kLstat, 1, denied);
    EXPECT_EQ(choose_opencode_location(state, ops).error().message, "opencode JSONC source cannot be inspected");
  }
  {
    // The target's own inspection failing is no proof that it is absent.
    put_file(dir / "opencode.jsonc", "{}");
    platform::FaultyFileOps ops;
    // The source has to exist so that the first lstat succeeds and the fault lands on the second
    // one, the target's.
    ops.fail_nth(platform::FileOp::kLstat, 2, denied);
    EXPECT_EQ(choose_opencode_location(state, ops).error().message, "opencode JSONC migration target already exists");
  }
  {
    fs::remove(dir / "opencode.jsonc");
    platform::FaultyFileOps ops;
    // Removing the source leads to the path that opens opencode.json. The same empty folder
    // without the fault would be accepted.
    ops.fail_nth(platform::FileOp::kOpen, 1, denied);
    EXPECT_EQ(choose_opencode_location(state, ops).error().message, "opencode target cannot be inspected");
  }
}

TEST(Drift, EveryRecordedFileMustKeepItsMark) {
  ScratchDir dir;
  const fs::path settings = dir / "settings.json";
  const fs::path never = dir / "never.json";
  put_file(settings, "{\"env\":{}}");
  ManagedAgentState entry;
  // Each entry is role, path and mark. A file that did not exist at apply time is recorded with
  // the word "absent" instead of a digest, so its later appearance can be noticed.
  entry.files = {{"config", settings.string(), *fake_mac(settings.string(), "{\"env\":{}}")},
                 {"auth", never.string(), "absent"}};
  EXPECT_TRUE(drifted_managed_files(fake_mac, Agent::kClaude, entry).empty());

  put_file(settings, "{\"env\":{},\"theme\":\"dark\"}");
  EXPECT_FALSE(drifted_managed_files(fake_mac, Agent::kClaude, entry).empty()) << "edited outside env";
  // Restores the recorded bytes so that the new never.json is the only difference; the removal
  // further down isolates the deletion of settings.json in the same way.
  put_file(settings, "{\"env\":{}}");
  put_file(never, "{}");
  EXPECT_FALSE(drifted_managed_files(fake_mac, Agent::kClaude, entry).empty()) << "a file absent then exists now";
  fs::remove(never);
  fs::remove(settings);
  EXPECT_FALSE(drifted_managed_files(fake_mac, Agent::kClaude, entry).empty()) << "deleted by the user";
  // A folder cannot be read as a file, so no digest can be made; that must count as drift and not
  // be skipped.
  fs::create_directory(settings);
  EXPECT_FALSE(drifted_managed_files(fake_mac, Agent::kClaude, entry).empty()) << "unreadable counts as drift";
}

// Flattens collisions to "agent path" strings in their original order, so one vector comparison
// covers agent, path and order.
std::vector<std::string> collision_paths(const std::vector<ManagedCollision>& collisions) {
  std::vector<std::string> out;
  for (const auto& c : collisions) out.push_back(std::string(lorq::agent::agent_name(c.agent)) + " " + c.path);
  return out;
}

TEST(Drift, OpencodesOwnSchemaIsNotDrift) {
  ScratchDir dir;
  const fs::path config = dir / "opencode.json";
  // The recorded mark covers exactly these pretty-printed bytes. The later texts hold the same
  // provider tree, so only the schema key, an added key or the layout differs.
  const auto written = encode_pretty_json(
      contract::Json{{"provider", {{"lorq-router", {{"options", {{"baseURL", "http://127.0.0.1:19099/v1"}}}}}}}});
  ASSERT_TRUE(written.has_value());
  put_file(config, *written);
  ManagedAgentState entry;
  entry.files = {{"config", config.string(), *fake_mac(config.string(), *written)}};
  // Fatal because the checks below mean nothing unless the untouched file starts out without
  // drift.
  ASSERT_TRUE(drifted_managed_files(fake_mac, Agent::kOpencode, entry).empty());

  // opencode's first start: "$schema" first, its own layout.
  put_file(config,
           "{\"$schema\":\"https://opencode.ai/config.json\",\"provider\":{\"lorq-router\":{\"options\":"
           "{\"baseURL\":\"http://127.0.0.1:19099/v1\"}}}}");
  EXPECT_TRUE(drifted_managed_files(fake_mac, Agent::kOpencode, entry).empty());
  EXPECT_FALSE(drifted_managed_files(fake_mac, Agent::kClaude, entry).empty()) << "only opencode writes it";
  put_file(config,
           "{\"$schema\":\"https://opencode.ai/config.json\",\"theme\":\"dark\",\"provider\":{\"lorq-router\":"
           "{\"options\":{\"baseURL\":\"http://127.0.0.1:19099/v1\"}}}}");
  EXPECT_FALSE(drifted_managed_files(fake_mac, Agent::kOpencode, entry).empty()) << "more than the schema changed";
  // The data equals what was recorded and only the whitespace differs, yet it is drift: a changed
  // layout is forgiven only when the schema key came with it.
  put_file(config, "{\"provider\":{\"lorq-router\":{\"options\":{\"baseURL\":\"http://127.0.0.1:19099/v1\"}}}}");
  EXPECT_FALSE(drifted_managed_files(fake_mac, Agent::kOpencode, entry).empty()) << "reformatted by hand";
}

// Owned keys are given in dotted form, "env.ANTHROPIC_MODEL", while collisions are reported as
// "/env/ANTHROPIC_MODEL"; owning a key takes it off the list. MINE is never reported, and the
// leading byte order mark does not stop the text from being parsed.
TEST(Collisions, ClaudeEnvKeysWeDoNotOwn) {
  lorq::agent::desktop::ClaudeConfig section;
  const std::string settings =
      "\xEF\xBB\xBF{\"env\":{\"ANTHROPIC_BASE_URL\":\"x\",\"ANTHROPIC_MODEL\":\"m\",\"MINE\":1}}";
  EXPECT_EQ(collision_paths(claude_env_collisions(settings, section, {})),
            (std::vector<std::string>{"claude /env/ANTHROPIC_BASE_URL", "claude /env/ANTHROPIC_MODEL"}));
  EXPECT_EQ(collision_paths(claude_env_collisions(settings, section, {"env.ANTHROPIC_MODEL"})),
            (std::vector<std::string>{"claude /env/ANTHROPIC_BASE_URL"}));
  // Text where env is not an object, the key sits outside env, the root is an array, or the JSON
  // is cut short yields no collisions instead of an error.
  for (std::string text : {"{\"env\":null}", "{\"env\":[\"ANTHROPIC_MODEL\"]}", "{\"ANTHROPIC_MODEL\":1}",
                           "[{\"env\":{\"ANTHROPIC_MODEL\":1}}]", "{\"env\":{\"ANTHROPIC_MODEL\":1}", ""}) {
    EXPECT_TRUE(claude_env_collisions(text, section, {}).empty()) << text;
  }
}

TEST(Collisions, OpencodeNamesEachMemberTheWriteReplaces) {
  const fs::path json = "/h/.config/opencode/opencode.json";
  const fs::path jsonc = "/h/.config/opencode/opencode.jsonc";
  struct Case {
    std::string text;
    // Never opened, as the text is passed in; the extension decides whether comments are allowed.
    // The same commented text gives "/model" at the .jsonc path and nothing at the .json path.
    fs::path path;
    std::vector<std::string> paths;
  };
  // Only "model" and our own provider entry are named; a neighbour such as "other" is left alone,
  // and a provider that is an array matches nothing. The .jsonc sample also has a trailing comma,
  // which must not hide the entry.
  const std::vector<Case> cases = {
      // The user's own model and no provider of ours: the model is what collides.
      {R"({"model":"x/y"})", json, {"/model"}},
      {R"({"provider":{"lorq-router":{}}})", json, {"/provider/lorq-router"}},
      {R"({"model":"x/y","provider":{"lorq-router":{},"other":{}}})", json, {"/model", "/provider/lorq-router"}},
      {R"({"provider":{"other":{}}})", json, {}},
      {R"({"provider":["lorq-router"]})", json, {}},
      {R"({"$schema":"https://opencode.ai/config.json"})", json, {}},
      // A commented file found in opencode's folder: the comments hide nothing.
      {"// mine\n{\n  \"provider\": {\"lorq-router\": {}}, /* old */ \"x\": 1,\n}\n", jsonc, {"/provider/lorq-router"}},
      {"{ /* comment */ \"model\": \"a/b\" }", jsonc, {"/model"}},
      {"{ /* comment */ \"model\": \"a/b\" }", json, {}},
      {"{ /* never closed ", jsonc, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    for (const auto& collision : opencode_entry_collisions(c.text, c.path)) {
      EXPECT_EQ(collision.agent, Agent::kOpencode);
      seen.push_back(collision.path);
    }
    EXPECT_EQ(seen, c.paths) << c.text << " at " << c.path;
  }
}

}  // namespace
}  // namespace lorq::agent_engine
