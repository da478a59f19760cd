/*
 * Tests the path from a planned config file to the bytes and the record that get written.
 * FilePlans are built by hand or from files on disk, rendered either as fragments with a
 * placeholder key or as final content with the real key, and gathered by build_write_set, which
 * appends the model state record as the last file. The WriteSetFixture tests then check that
 * record: its fingerprints, the settings it claims as owned and what it carries over from an
 * earlier write. Within one test the order matters: files must be on disk before they are planned,
 * and a second write sees the first through the stored record.
 */
#include "plan/file_plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/strict_json.hpp>
#include "apply/transaction.hpp"
#include "base/file_reading.hpp"
#include "render/render.hpp"

#include <lorq/test_support/file_test_support.hpp>
#include "apply/transaction_test_keys.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::Json;
using contract::SecureBuffer;
using contract::testing::file_text;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;
using lorq::agent::Format;

// Has a section for each of the three Agents, so a test that needs one to be missing passes its
// own text.
constexpr std::string_view kFilePlanConfig =
    R"({"version":1,)"
    R"("claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},)"
    R"("opus":{"inherit_primary":true}},)"
    R"("opencode":{"default_model":"om","models":{"om":{"name":"OM"}}},)"
    R"("codex":{"model":"cm","reasoning_effort":"high"}})";

// The text must decode, because the result is dereferenced: ASSERT cannot be used in a function
// that returns a value, and EXPECT does not stop it. The default key is one the fragment tests can
// search for in the output.
AgentRenderInputs inputs_of(std::string_view text = kFilePlanConfig, std::string api_key = "sk-live-1") {
  auto config = lorq::agent::decode_model_config(text);
  EXPECT_TRUE(config.has_value()) << text;
  auto inputs =
      make_render_inputs(*config, "http://127.0.0.1:19099", "http://127.0.0.1:19099/v1", std::move(api_key), false);
  EXPECT_TRUE(inputs.has_value());
  return std::move(*inputs);
}

using testing::kKeys;

// The second path is for auth.json and is filled in for Codex alone. The parameters are the two
// paths that tests replace with bad or very long ones.
std::vector<std::pair<Agent, AgentTargetPaths>> paths_for(std::string claude = "/h/.claude/settings.json",
                                                          std::string codex_auth = "/h/.codex/auth.json") {
  return {{Agent::kClaude, {std::move(claude), ""}},
          {Agent::kOpencode, {"/h/.config/opencode/opencode.json", ""}},
          {Agent::kCodex, {"/h/.codex/config.toml", std::move(codex_auth)}}};
}

// Builds a plan without touching the disk. Fields not set here keep their defaults, so a test that
// depends on a revision, mode or operation has to set it.
FilePlan plan_of(Agent agent, std::string role, RenderKind kind) {
  FilePlan plan;
  plan.agent = agent;
  plan.role = std::move(role);
  plan.render_kind = std::move(kind);
  return plan;
}

// ---- plans ----------------------------------------------------------------------------

TEST(FindFilePlan, FirstPlanOfTheAgentAndRole) {
  std::vector<FilePlan> plans;
  plans.push_back(plan_of(Agent::kCodex, "auth", CodexAuthNewRender{}));
  // The Agent matches but the role does not, so both must agree for a plan to be found.
  EXPECT_EQ(find_file_plan(plans, Agent::kCodex, "config"), nullptr);
  plans.push_back(plan_of(Agent::kClaude, "config", ClaudeNewRender{}));
  plans.push_back(plan_of(Agent::kClaude, "config", ClaudeMergeRender{}));
  // Looked up after the last push_back, since growing the vector may move the plans and leave an
  // earlier pointer dangling.
  const FilePlan* found = find_file_plan(plans, Agent::kClaude, "config");
  ASSERT_NE(found, nullptr);
  // Compares addresses, which shows that the first of the two matching plans is returned, and as a
  // pointer into the vector, not to a copy. The lookup below shows that the role is
  // case-sensitive.
  EXPECT_EQ(found, &plans[1]);
  EXPECT_EQ(find_file_plan(plans, Agent::kClaude, "Config"), nullptr);
}

TEST(PlanFileAsRead, AbsentAndPresentFiles) {
  ScratchDir scratch;
  const fs::path missing = scratch / "missing.json";
  // A missing file is not an error: it becomes a plan to create one, with nothing to back up.
  auto absent = plan_file_as_read(kKeys.agent_file, missing);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->backup_required);
  EXPECT_EQ(absent->operation, FileOperation::kCreate);
  EXPECT_TRUE(absent->source_content.empty());
  EXPECT_FALSE(absent->source_revision.exists);
  EXPECT_EQ(absent->backup_path, "");

  const fs::path present = scratch / "present.json";
  put_file(present, "{}\n", 0640);
  auto read = plan_file_as_read(kKeys.agent_file, present);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->backup_required);
  EXPECT_EQ(read->operation, FileOperation::kReplace);
  EXPECT_EQ(read->source_content.view(), "{}\n");
  // The mode found on disk is carried into the plan, where planned_write_mode later uses it.
  EXPECT_EQ(read->target_mode, 0640u);
  // For a file just read, the backup is taken from the file itself and a restore goes back to the
  // same path.
  EXPECT_EQ(read->backup_source, present);
  EXPECT_EQ(read->restore_from, present);
}

TEST(PlannedWriteMode, KeyHoldersAreOwnerOnly) {
  struct Case {
    const char* name;
    RenderKind kind;
    bool holds_key;
  };
  // Whether a plan holds the key depends on the render kind. The Codex config kinds do not,
  // because the Codex key goes into auth.json. Copied stored bytes do not count as holding it
  // either.
  const Case cases[] = {
      {"claude merge", ClaudeMergeRender{}, true},
      {"claude new", ClaudeNewRender{}, true},
      {"opencode merge", OpencodeMergeRender{}, true},
      {"opencode new", OpencodeNewRender{}, true},
      {"codex config merge", CodexConfigMergeRender{}, false},
      {"codex config new", CodexConfigNewRender{}, false},
      {"codex auth merge", CodexAuthMergeRender{}, true},
      {"codex auth new", CodexAuthNewRender{}, true},
      {"copy stored", CopyStoredRender{}, false},
  };
  for (const auto& c : cases) {
    // The Agent and role stay the same in all rows, even for the auth kinds, so the answer can
    // come from the render kind alone.
    FilePlan plan = plan_of(Agent::kCodex, "config", c.kind);
    plan.target_revision.exists = true;
    plan.target_mode = 0644;
    EXPECT_EQ(plan_holds_api_key(plan), c.holds_key) << c.name;
    // On an existing 0644 file, a plan with the key narrows the mode to 0600 and one without it
    // keeps 0644.
    EXPECT_EQ(planned_write_mode(plan), c.holds_key ? 0600u : 0644u) << c.name;
    plan.target_revision.exists = false;
    // target_mode is still 0644 here, but a file that does not exist yet starts at 0600 whether or
    // not it holds the key.
    EXPECT_EQ(planned_write_mode(plan), 0600u) << c.name;
  }
}

// ---- fragments ------------------------------------------------------------------------

TEST(RenderAgentFragments, OrderRolesFormatsAndNoKey) {
  const auto inputs = inputs_of();
  // The fragments follow the selection order, and Codex yields two, config before auth, which
  // makes four for three Agents.
  auto fragments = render_agent_fragments({Agent::kCodex, Agent::kOpencode, Agent::kClaude}, paths_for(), inputs);
  ASSERT_TRUE(fragments.has_value()) << fragments.error().message;
  ASSERT_EQ(fragments->size(), 4u);
  const std::vector<std::tuple<Agent, std::string, std::string, Format>> expected = {
      {Agent::kCodex, "config", "/h/.codex/config.toml", Format::kToml},
      {Agent::kCodex, "auth", "/h/.codex/auth.json", Format::kJson},
      {Agent::kOpencode, "config", "/h/.config/opencode/opencode.json", Format::kJson},
      {Agent::kClaude, "config", "/h/.claude/settings.json", Format::kJson},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& f = (*fragments)[i];
    EXPECT_EQ(std::tie(f.agent, f.role, f.path, f.format), expected[i]) << i;
    // The inputs carry a real key; a fragment never does.
    EXPECT_EQ(f.content.find("sk-live-1"), std::string::npos) << i;
  }
  // The auth fragment must be byte for byte what the renderer gives for the placeholder key,
  // although the inputs hold a real one.
  EXPECT_EQ((*fragments)[1].content, render_codex_auth_fragment(kRedactedApiKey, nullptr).value());
  EXPECT_NE((*fragments)[3].content.find("<redacted-api-key>"), std::string::npos);
  EXPECT_EQ((*fragments)[0].content, render_codex_config_fragment(*inputs.codex, inputs.api_base_url).value());
}

TEST(RenderAgentFragments, RefusedPathsAndMissingPieces) {
  const auto inputs = inputs_of();
  struct Case {
    const char* name;
    Agent agent;
    std::vector<std::pair<Agent, AgentTargetPaths>> paths;
    // An empty message marks a row that must pass.
    std::string message;  // "" passes
  };
  const std::string tab = "/h/a\tb.json";
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "b"
  // of "b.json" is one. The DEL path below is split for the same reason. The bytes C2 85 are
  // U+0085 in UTF-8.
  const std::string nel =
      "/h/a\xC2\x85"
      "b.json";
  const std::string del =
      "/h/a\x7F"
      "b.json";
  // Needs no split, as neither "t" nor "/" is a hex digit. C3 A9 is the letter é, which shows that
  // the check goes by control characters and not by ASCII.
  const std::string letter = "/h/\xC3\xA9t\xC3\xA9/settings.json";
  // An empty path is refused for a configuration file but passes as the auth path of Claude, which
  // has no auth.json. A path list without the selected Agent gives a message of its own.
  const Case cases[] = {
      {"an empty auth path outside Codex", Agent::kClaude, paths_for(), ""},
      {"a non-ASCII letter", Agent::kClaude, paths_for(letter), ""},
      {"an empty configuration path", Agent::kClaude, paths_for(""), "Agent target path contains unsafe characters"},
      {"a relative path", Agent::kClaude, paths_for("settings.json"), "Agent target path contains unsafe characters"},
      {"a tab", Agent::kClaude, paths_for(tab), "Agent target path contains unsafe characters"},
      {"U+0085", Agent::kClaude, paths_for(nel), "Agent target path contains unsafe characters"},
      {"DEL", Agent::kClaude, paths_for(del), "Agent target path contains unsafe characters"},
      {"a control character in auth.json's path", Agent::kCodex, paths_for("/h/s.json", "/h/\n/auth.json"),
       "Agent target path contains unsafe characters"},
      {"no paths for the Agent",
       Agent::kCodex,
       {{Agent::kClaude, {"/h/s.json", ""}}},
       "Agent target paths are unavailable"},
  };
  for (const auto& c : cases) {
    auto result = render_agent_fragments({c.agent}, c.paths, inputs);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), operation_error(ErrorCode::kConfigInvalid, c.message)) << c.name;
  }
  // A section missing from the configuration is reported as a render error, not as a path error.
  auto without = inputs_of(R"({"version":1,"codex":{"model":"cm"}})");
  auto missing = render_agent_fragments({Agent::kClaude}, paths_for(), without);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), fragment_render_error());
}

TEST(RenderAgentFragments, TwoMebibytesInTotalPassOneByteMoreFails) {
  const auto inputs = inputs_of();
  auto base = render_agent_fragments({Agent::kClaude}, paths_for("/s"), inputs);
  ASSERT_TRUE(base.has_value());
  // The total is the canonical configuration, the path and the content; only the path grows.
  auto config = render_inputs_config_value(inputs);
  ASSERT_TRUE(config.has_value());
  // Measures the size with the two-byte path "/s", the 2 in the sum. The content must not depend
  // on the path for this to hold when the path grows.
  const std::size_t total = lorq::agent::canonical_json_bytes(*config)->size() + 2 + (*base)[0].content.size();
  // The new path has kMaxRenderOutputBytes - total + 2 bytes and replaces the two of "/s", so the
  // sum lands exactly on the limit. With 1000 bytes to spare, it is "/" and 1001 letters: 1002
  // bytes in place of 2.
  const std::string at_limit = "/" + std::string(kMaxRenderOutputBytes - total + 1, 's');
  EXPECT_TRUE(render_agent_fragments({Agent::kClaude}, paths_for(at_limit), inputs).has_value());
  // One more letter in the path is the single byte over the limit.
  auto over = render_agent_fragments({Agent::kClaude}, paths_for(at_limit + "s"), inputs);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(),
            operation_error(ErrorCode::kModelConfigInvalid, "Agent render output exceeds the size limit"));
}

// ---- planned files --------------------------------------------------------------------

TEST(RenderPlannedFile, KindsSectionsAndStoredBytes) {
  const auto inputs = inputs_of();
  const auto only_codex = inputs_of(R"({"version":1,"codex":{"model":"cm"}})");

  FilePlan removal = plan_of(Agent::kClaude, "config", ClaudeNewRender{});
  // A plan without a render kind is valid just for a deletion, where the content is empty. The
  // same plan turned into a replacement below has nothing to write and fails.
  removal.render_kind.reset();
  removal.operation = FileOperation::kDelete;
  EXPECT_TRUE(render_planned_file(removal, inputs, "k").value().empty());

  removal.operation = FileOperation::kReplace;
  EXPECT_EQ(render_planned_file(removal, inputs, "k").error(),
            operation_error(ErrorCode::kWriteFailed, "could not render an Agent configuration file"));

  // Shared by the three Agents: a render kind whose section is absent from the configuration gives
  // this one error, for new files and merges alike.
  const auto section_missing =
      operation_error(ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid");
  EXPECT_EQ(render_planned_file(plan_of(Agent::kClaude, "config", ClaudeNewRender{}), only_codex, "k").error(),
            section_missing);
  EXPECT_EQ(render_planned_file(plan_of(Agent::kOpencode, "config", OpencodeMergeRender{}), only_codex, "k").error(),
            section_missing);
  const auto no_section = inputs_of(R"({"version":1,"claude":)"
                                    R"({"primary":{"model":"m"},"haiku":{"inherit_primary":true},)"
                                    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})");
  EXPECT_EQ(render_planned_file(plan_of(Agent::kCodex, "config", CodexConfigNewRender{}), no_section, "k").error(),
            section_missing);
  // auth.json needs no section; the real key is the one given, not the inputs'.
  auto auth = render_planned_file(plan_of(Agent::kCodex, "auth", CodexAuthNewRender{}), no_section, "sk-write");
  ASSERT_TRUE(auth.has_value());
  // The expected text fixes the whole layout: two-space indent, keys in byte order, so capitals
  // come before "auth_mode", and a final newline.
  EXPECT_EQ(auth->view(), "{\n  \"OPENAI_API_KEY\": \"sk-write\",\n  \"auth_mode\": \"apikey\"\n}\n");

  // The length is given because the text contains a NUL byte; without it the string would end
  // there, after 13 of its 20 bytes. Stored content has to come back unchanged even when it is not
  // valid text.
  const std::string stored("\xFF\xFE not UTF-8 \x00 bytes", 20);
  auto copied =
      render_planned_file(plan_of(Agent::kCodex, "config", CopyStoredRender{SecureBuffer(stored)}), no_section, "k");
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->view(), stored);

  // The merge gets a list of keys to take out and the current document. "OLD" is in the list and
  // goes, "MINE" is not and stays, and the token is the key given to the call, not the one in the
  // inputs.
  auto merged = render_planned_file(
      plan_of(Agent::kClaude, "config", ClaudeMergeRender{{"OLD"}, Json{{"env", Json{{"OLD", "x"}, {"MINE", "y"}}}}}),
      inputs, "sk-write");
  ASSERT_TRUE(merged.has_value());
  const auto parsed = parse_json_object(merged->view());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at("env").at("MINE"), "y");
  EXPECT_FALSE(parsed->at("env").contains("OLD"));
  EXPECT_EQ(parsed->at("env").at("ANTHROPIC_AUTH_TOKEN"), "sk-write");
}

// ---- the Codex policy -----------------------------------------------------------------

TEST(CheckCodexAuthPolicy, Table) {
  // The provider table as the router writes it. The rows below change or drop one part of it to
  // see which differences are noticed.
  const std::string managed_provider =
      "[model_providers.lorq-router]\nname = \"VornelithRouter\"\nwire_api = \"responses\"\n"
      "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n";
  const Json plain{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", "sk"}};
  struct Case {
    const char* name;
    std::string toml;
    Json auth;
    // Four flags in declaration order. In the rows below, the first is set when a lorq-router
    // provider is there but does not match ours, the second and third go together when the login
    // or its store is not a plain file-based API key, and the fourth marks the older hand-made
    // setup.
    CodexAuthPolicy expected;
  };
  // Having no provider at all leaves the first flag clear; just a present one that differs sets
  // it. The last row uses a provider called "custom", so its first flag stays clear too, while its
  // login lacks auth_mode and sets the second and third.
  const Case cases[] = {
      {"a plain API-key login", "", plain, {false, false, false, false}},
      {"no auth.json", "", Json::object(), {false, true, true, false}},
      {"another forced login passes", "forced_login_method = \"api\"\n", plain, {false, false, false, false}},
      {"a tokens member beside the key",
       "",
       Json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", "sk"}, {"tokens", 1}},
       {false, true, true, false}},
      {"an empty key", "", Json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", ""}}, {false, true, true, false}},
      {"a store other than file", "cli_auth_credentials_store = \"keyring\"\n", plain, {false, true, true, false}},
      {"a store of another type counts as absent",
       "cli_auth_credentials_store = 1\n",
       plain,
       {false, false, false, false}},
      {"our provider", managed_provider, plain, {false, false, false, false}},
      {"our provider by its other name",
       "[model_providers.lorq-router]\nname = \"lorq-router\"\nwire_api = \"responses\"\n"
       "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n",
       plain,
       {false, false, false, false}},
      {"a base URL without /v1",
       "[model_providers.lorq-router]\nname = \"VornelithRouter\"\nwire_api = \"responses\"\n"
       "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099\"\n",
       plain,
       {true, false, false, false}},
      {"an empty provider table", "[model_providers.lorq-router]\n", plain, {true, false, false, false}},
      // The write replaces it with our table all the same.
      {"a provider that is a string",
       "model_providers = { lorq-router = \"x\" }\n",
       plain,
       {true, false, false, false}},
      {"the older hand-made setup",
       "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\ndisable_response_storage = true\n"
       "[model_providers.custom]\nname = \"9router\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n"
       "base_url = \"http://127.0.0.1:19099/v1\"\n",
       Json{{"OPENAI_API_KEY", "sk"}},
       {false, true, true, true}},
  };
  for (const auto& c : cases) {
    auto table = parse_toml_document(c.toml);
    // The row's TOML must parse first, so that a failure points at the policy and not at a mistake
    // in the table.
    ASSERT_TRUE(table.has_value()) << c.name;
    auto policy = check_codex_auth_policy(*table, c.auth);
    ASSERT_TRUE(policy.has_value()) << c.name;
    EXPECT_EQ(*policy, c.expected) << c.name;
  }
  // A forced ChatGPT login is an error and not a flag, as an API key cannot satisfy it. The value
  // "api" passed in the table above.
  auto chatgpt = check_codex_auth_policy(*parse_toml_document("forced_login_method = \"chatgpt\"\n"), plain);
  ASSERT_FALSE(chatgpt.has_value());
  EXPECT_EQ(chatgpt.error(),
            operation_error(ErrorCode::kCodexAuthUnsupported, "Codex policy requires ChatGPT authentication"));
}

// ---- the write set --------------------------------------------------------------------

struct WriteSetFixture : ::testing::Test {
  // Must stay the first member: state and home are built from it, and members are initialised in
  // declaration order.
  ScratchDir scratch;
  fs::path state = scratch / "agent-transactions";
  fs::path home = scratch / "home";

  // Reads the file as it is on disk, so a test has to write it beforehand. The format follows the
  // extension, and everything but .toml counts as kJson, the .jsonc files below included.
  FilePlan read_plan(Agent agent, const fs::path& path, std::string role, RenderKind kind) {
    auto plan = plan_file_as_read(kKeys.agent_file, path);
    EXPECT_TRUE(plan.has_value());
    plan->agent = agent;
    plan->role = std::move(role);
    plan->render_kind = std::move(kind);
    plan->format = path.extension() == ".toml" ? Format::kToml : Format::kJson;
    return std::move(*plan);
  }

  // The plan holds the placeholder key; the real one is passed to build_write_set on its own. The
  // snapshot of the stored record is copied in with its revision, content and mode, so that the
  // write set can tell whether the record is to be created or replaced.
  WritePlan plan_for(std::vector<Agent> agents, std::string_view config = kFilePlanConfig) {
    WritePlan plan;
    plan.render_inputs = inputs_of(config, std::string(lorq::agent::kRedactedApiKey));
    for (auto agent : agents) {
      plan.modes.emplace_back(AgentMode::kMerge, agent);
      plan.agents.push_back(agent);
    }
    // Before the first write there is no record, and reading it still succeeds.
    auto snapshot = read_model_state(kKeys.sidecar, state, "gen");
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().message;
    plan.model_state = snapshot->state;
    plan.model_state_revision = snapshot->revision;
    plan.model_state_content = snapshot->content;
    plan.model_state_mode = snapshot->mode;
    return plan;
  }

  // Adds config first and auth second. The tests rely on that order when they index files[0] and
  // files[1].
  void add_codex(WritePlan& plan) {
    plan.files.push_back(read_plan(Agent::kCodex, home / ".codex/config.toml", "config", CodexConfigNewRender{}));
    plan.files.push_back(read_plan(Agent::kCodex, home / ".codex/auth.json", "auth", CodexAuthNewRender{}));
  }
};

TEST_F(WriteSetFixture, FirstWriteCreatesTheRecordAndItsFingerprintsMatchTheWrittenFiles) {
  WritePlan plan = plan_for({Agent::kCodex});
  add_codex(plan);
  auto set = build_write_set(kKeys, state, "gen", std::move(plan), "sk-real");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  // Two Codex files and the record, which comes last and is found with back().
  ASSERT_EQ(set->files.size(), 3u);
  const FilePlan& entry = set->files.back();
  EXPECT_EQ(entry.scope, JournalScope::kManagerState);
  EXPECT_EQ(entry.operation, FileOperation::kCreate);
  EXPECT_FALSE(entry.backup_required);
  EXPECT_EQ(entry.target_mode, 0600u);
  EXPECT_EQ(entry.role, "state");
  // The record describes the managed Agents together, so its plan belongs to none of them.
  EXPECT_FALSE(entry.agent.has_value());
  EXPECT_EQ(entry.target_path, state / "last-applied-model-config.json");

  ASSERT_EQ(set->model_state.agents.size(), 1u);
  const ManagedAgentState& codex = set->model_state.agents.at(Agent::kCodex);
  // The list is sorted by bytes, which puts "auth.OPENAI_API_KEY" before "auth.auth_mode". Paths
  // in auth.json get an "auth." prefix, while those in config.toml stand bare.
  // model_reasoning_effort is owned because the configuration sets reasoning_effort.
  EXPECT_EQ(codex.owned_paths,
            (std::vector<std::string>{"auth.OPENAI_API_KEY", "auth.auth_mode", "cli_auth_credentials_store", "model",
                                      "model_provider", "model_providers.lorq-router", "model_reasoning_effort"}));
  EXPECT_EQ(lorq::agent::strict_value_to_json(codex.model_config),
            (Json{{"model", "cm"}, {"reasoning_effort", "high"}}));
  ASSERT_EQ(codex.files.size(), 2u);
  EXPECT_EQ(codex.files[0].role, "config");
  EXPECT_EQ(codex.files[1].role, "auth");

  // Must be given the same key as build_write_set. The fingerprints were worked out before
  // anything was written, so another key would put different bytes into auth.json and the digests
  // below would not match.
  auto outcome = apply_agent_transaction(kKeys, state, "gen", *set, "sk-real");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  for (const auto& record : codex.files) {
    // Takes the digest again from the file on disk, which ties the record to the bytes really
    // written.
    auto read = read_file_revision(kKeys.agent_file, record.path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->revision.digest, record.revision_mac) << record.path;
  }
  EXPECT_EQ(contract::testing::mode_of(home / ".codex/auth.json"), 0600u);
  EXPECT_NE(file_text(home / ".codex/auth.json")->find("sk-real"), std::string::npos);
  // The record on disk is what the write set encoded, and reads back.
  auto stored = read_model_state(kKeys.sidecar, state, "gen");
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->state.agents.at(Agent::kCodex).owned_paths, codex.owned_paths);
}

TEST_F(WriteSetFixture, AnotherManagedAgentIsCarriedOverAndTheRecordReplaced) {
  {
    // The first write has to be applied and not just built, because the second plan gets its
    // record from disk.
    WritePlan first = plan_for({Agent::kCodex});
    add_codex(first);
    auto set = build_write_set(kKeys, state, "gen", std::move(first), "sk");
    ASSERT_TRUE(set.has_value());
    ASSERT_TRUE(apply_agent_transaction(kKeys, state, "gen", *set, "sk").has_value());
  }
  // Makes a copy. The result of read_model_state is a temporary that ends with this statement, so
  // a reference into it would dangle.
  const auto before = read_model_state(kKeys.sidecar, state, "gen")->state.agents.at(Agent::kCodex);
  WritePlan second = plan_for({Agent::kClaude});
  second.files.push_back(read_plan(Agent::kClaude, home / ".claude/settings.json", "config", ClaudeMergeRender{}));
  auto set = build_write_set(kKeys, state, "gen", std::move(second), "sk");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  // The record exists by now, so its plan replaces it, with a backup and the old content at hand,
  // where the first write created it.
  const FilePlan& entry = set->files.back();
  EXPECT_EQ(entry.operation, FileOperation::kReplace);
  EXPECT_TRUE(entry.backup_required);
  EXPECT_FALSE(entry.source_content.empty());
  ASSERT_EQ(set->model_state.agents.size(), 2u);
  const auto& carried = set->model_state.agents.at(Agent::kCodex);
  EXPECT_EQ(carried.owned_paths, before.owned_paths);
  ASSERT_EQ(carried.files.size(), before.files.size());
  // Codex was not selected this time, so its entry keeps the old fingerprint along with its owned
  // paths.
  EXPECT_EQ(carried.files[0].revision_mac, before.files[0].revision_mac);
  const auto& claude = set->model_state.agents.at(Agent::kClaude);
  // One owned path for each managed environment variable, written with an "env." prefix and
  // sorted.
  EXPECT_EQ(claude.owned_paths.size(), managed_claude_env_keys(*set->render_inputs.claude).size());
  EXPECT_TRUE(std::is_sorted(claude.owned_paths.begin(), claude.owned_paths.end()));
  EXPECT_EQ(claude.owned_paths.front(), "env.ANTHROPIC_AUTH_TOKEN");
}

TEST_F(WriteSetFixture, ASelectedAgentWithoutItsSectionFails) {
  // Claude is selected, but the configuration has a section for Codex alone, which leaves nothing
  // to record for it.
  WritePlan plan = plan_for({Agent::kClaude}, R"({"version":1,"codex":{"model":"cm"}})");
  auto set = build_write_set(kKeys, state, "gen", std::move(plan), "sk");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), model_state_creation_error());
  EXPECT_EQ(set.error().message, "Agent model state could not be created");
}

TEST_F(WriteSetFixture, AFileThatCannotBeRenderedFails) {
  WritePlan plan = plan_for({Agent::kCodex});
  add_codex(plan);
  // The file is absent, so its plan is a creation, and without a render kind there is nothing to
  // put in it. The render error comes through build_write_set unchanged.
  plan.files[0].render_kind.reset();
  auto set = build_write_set(kKeys, state, "gen", std::move(plan), "sk");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), operation_error(ErrorCode::kWriteFailed, "could not render an Agent configuration file"));
}

TEST_F(WriteSetFixture, WhenTheWriteOwnsOpencodesModel) {
  const fs::path json = home / ".config/opencode/opencode.json";
  const fs::path jsonc = home / ".config/opencode/opencode.jsonc";
  ManagedAgentState previous_same;
  previous_same.owned_paths = {"model", "provider.lorq-router"};
  // The previous record names the file with a redundant slash: compared normalized.
  previous_same.files = {{"config", (home / ".config/opencode//opencode.json").string(), "x"}};
  // Copied after the owned paths are set, so the two records differ just in the file they name.
  ManagedAgentState previous_other = previous_same;
  previous_other.files = {{"config", (home / "elsewhere.json").string(), "x"}};

  struct Case {
    const char* name;
    fs::path path;
    // An empty optional means that no file is written, which is different from a file with odd
    // content.
    std::optional<std::string> content;  // none: the file is absent
    AgentMode mode;
    bool replace_model;
    const ManagedAgentState* previous;
    bool owned;
  };
  // The model setting is owned when the write is what sets it: no model there yet, no file, a
  // rebuild or the replace flag. A model that already names our provider is owned just when the
  // record says we set it in this same file; the prefix alone proves nothing. Content that cannot
  // be read as an object leaves the setting unowned.
  const Case cases[] = {
      {"another provider's model, merge", json, R"({"model":"openai/gpt"})", AgentMode::kMerge, false, nullptr, false},
      {"no model member", json, R"({"theme":"x"})", AgentMode::kMerge, false, nullptr, true},
      {"rebuild", json, R"({"model":"openai/gpt"})", AgentMode::kRebuild, false, nullptr, true},
      {"the model flag", json, R"({"model":"openai/gpt"})", AgentMode::kMerge, true, nullptr, true},
      {"an absent file", json, std::nullopt, AgentMode::kMerge, false, nullptr, true},
      {"ours before in the same file", json, R"({"model":"lorq-router/om"})", AgentMode::kMerge, false, &previous_same,
       true},
      {"ours before in another file", json, R"({"model":"lorq-router/om"})", AgentMode::kMerge, false, &previous_other,
       false},
      {"ours, nothing recorded", json, R"({"model":"lorq-router/om"})", AgentMode::kMerge, false, nullptr, false},
      {"JSONC comments", jsonc, "// c\n{\"theme\":1,}", AgentMode::kMerge, false, nullptr, true},
      {"JSONC that does not strip", jsonc, "{\"a\":\"", AgentMode::kMerge, false, nullptr, false},
      {"not an object decides nothing", json, "[1]", AgentMode::kMerge, false, nullptr, false},
  };
  for (const auto& c : cases) {
    // Clears the files of the previous row, so that the row with an absent file really starts
    // without one.
    fs::remove_all(home);
    fs::remove_all(state);
    if (c.content) {
      fs::create_directories(c.path.parent_path());
      put_file(c.path, *c.content, 0600);
    }
    WritePlan plan = plan_for({Agent::kOpencode});
    plan.render_inputs.replace_opencode_model = c.replace_model;
    // The earlier record is put straight into the plan, which saves applying a first write for it.
    if (c.previous != nullptr) plan.model_state.agents[Agent::kOpencode] = *c.previous;
    FilePlan file = read_plan(Agent::kOpencode, c.path, "config", OpencodeMergeRender{});
    // plan_for lists the Agent as kMerge in all rows, so the rebuild row shows that ownership
    // follows the mode of the file's own plan.
    file.mode = c.mode;
    plan.files.push_back(std::move(file));
    auto set = build_write_set(kKeys, state, "gen", std::move(plan), "sk");
    ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error().message;
    const auto& owned = set->model_state.agents.at(Agent::kOpencode).owned_paths;
    // The provider entry is owned in both outcomes; just "model" is in question.
    const auto expected = c.owned ? std::vector<std::string>{"model", "provider.lorq-router"}
                                  : std::vector<std::string>{"provider.lorq-router"};
    EXPECT_EQ(owned, expected) << c.name;
  }
}

}  // namespace
}  // namespace lorq::agent_engine
