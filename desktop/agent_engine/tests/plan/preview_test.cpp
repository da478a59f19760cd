/*
 * Checks how build_agent_preview turns a WritePlan into what a user is shown before approving it.
 * The plan is assembled by hand in the fixture, with paths that need not exist, so no detection or
 * planning runs here. Each test adjusts that plan, passes it on with a token function, and
 * compares the effects, fragments, drift details and state record that come back.
 */
#include "plan/preview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/planning.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::testing::ScratchDir;
using lorq::agent::Agent;
using lorq::agent::FileOperation;
using lorq::agent::Format;
using lorq::agent::WriteMode;

// The tests need only a valid key: the token function in the fixture does not use it.
TokenSigningKey preview_key() {
  std::vector<std::uint8_t> bytes(32, 9);
  return *make_token_signing_key(bytes, "g1");
}

// Describes a plain write in place. One flag sets everything that depends on the file's existence:
// with true it is a replace with a backup, with false a create without one. Only the Codex
// "config" role is TOML; Codex's "auth" is JSON like the rest.
FilePlan file(Agent agent, std::string role, const fs::path& path, bool exists) {
  FilePlan plan;
  plan.agent = agent;
  plan.role = std::move(role);
  // All four paths start out equal; a migration, where source and target differ, has to override
  // them afterwards.
  plan.source_path = plan.target_path = plan.backup_source = plan.restore_from = path;
  plan.source_revision.exists = plan.target_revision.exists = exists;
  plan.backup_required = exists;
  plan.operation = exists ? FileOperation::kReplace : FileOperation::kCreate;
  plan.format = plan.role == "config" && agent == Agent::kCodex ? Format::kToml : Format::kJson;
  return plan;
}

class Preview : public ::testing::Test {
 protected:
  Preview() {
    environment_.home = home_.path();
    // Counts lookups so that a test can tell whether the Agents' locations were resolved at all.
    // Every variable reads as empty, which keeps the default locations under the scratch home.
    environment_.get_env = [this](std::string_view) {
      ++env_reads_;
      return std::string();
    };
    // Only the sections for Claude Code and Codex are set, matching the plan's Agents. A test that
    // selects opencode has to add its section itself.
    plan_.render_inputs.claude.emplace().primary.model = "m";
    plan_.render_inputs.codex.emplace().model = "m";
    plan_.render_inputs.router_base_url = "http://127.0.0.1:19099";
    plan_.render_inputs.api_base_url = "http://127.0.0.1:19099/v1";
    // A write's plan carries the real key; the preview must never show it.
    plan_.render_inputs.api_key = "sk-live-secret";
    plan_.modes = {{WriteMode::kMerge, Agent::kCodex}, {WriteMode::kRebuild, Agent::kClaude}};
    plan_.agents = {Agent::kCodex, Agent::kClaude};
    plan_.canonical_config = R"({"version":1})";
    // Files in another order than the pairs: effects follow the pairs.
    plan_.files.push_back(file(Agent::kClaude, "config", home_.path() / ".claude/settings.json", true));
    plan_.files.push_back(file(Agent::kCodex, "config", home_.path() / ".codex/config.toml", true));
    plan_.files.push_back(file(Agent::kCodex, "auth", home_.path() / ".codex/auth.json", false));
    // Index 0 is Claude Code's settings.json and index 1 is Codex's config.toml, so each note sits
    // on the file that its mode calls for.
    plan_.files[0].warnings = {lorq::agent::make_warning(lorq::agent::warning_spec("rebuild_replaces_all"))};
    plan_.files[1].preserves = {lorq::agent::make_warning(lorq::agent::warning_spec("keeps_unrelated_toml"))};
  }

  std::expected<lorq::agent::AgentPreview, OperationError> build(const RevisionTokenFn& token) {
    return build_agent_preview(key_, environment_, "/state/last-applied-model-config.json", plan_, token);
  }
  // Puts the number of planned files into the token, so "token-3" shows that the function was
  // given this plan and that its result was passed through unchanged.
  static std::expected<std::string, OperationError> token(const TokenSigningKey&, const WritePlan& plan) {
    return "token-" + std::to_string(plan.files.size());
  }

  ScratchDir home_;
  DetectionEnvironment environment_;
  // Stays at zero until the environment is read for the first time.
  int env_reads_ = 0;
  TokenSigningKey key_ = preview_key();
  WritePlan plan_;
};

// Walks through a complete preview of a Codex merge and a Claude Code rebuild, with no drift and
// no earlier state record.
TEST_F(Preview, EffectsFragmentsAndTheStateRecord) {
  auto preview = build(token);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ(preview->revision_token, "token-3");
  EXPECT_EQ(contract::to_compact(preview->model_config), R"({"version":1})");
  ASSERT_EQ(preview->files.size(), 3u);
  std::vector<std::string> order;
  for (const auto& effect : preview->files) {
    order.push_back(std::string(lorq::agent::agent_name(effect.agent)) + "/" + effect.role + "/" +
                    std::string(lorq::agent::write_mode_name(effect.mode)));
  }
  // The plan lists Claude Code's file first but its pairs begin with Codex. The effects are
  // grouped by pair, and within Codex the config file keeps its place before the auth file.
  EXPECT_EQ(order, (std::vector<std::string>{"codex/config/merge", "codex/auth/merge", "claude/config/rebuild"}));
  const auto& config = preview->files[0];
  EXPECT_TRUE(config.backup_required);
  EXPECT_TRUE(config.backup_sensitive) << "a config.toml backup is sensitive too";
  // The timestamp and the random part are not known before the write, so the pattern shows
  // placeholders for them.
  EXPECT_EQ(config.backup_pattern, (home_.path() / ".codex/config.toml").string() + ".bak-<timestamp>-<random>");
  // In English for callers that know no code, and by its code for the page's words.
  EXPECT_EQ(config.preserves, (std::vector<std::string>{"unrelated root keys and sections"}));
  EXPECT_EQ(config.preserve_scopes, (std::vector<lorq::agent::AgentWarning>{{"keeps_unrelated_toml", {}}}));
  // auth.json does not exist yet, so there is nothing to back up: no pattern is given, and the
  // sensitive flag stays off although the file will hold a key.
  const auto& auth = preview->files[1];
  EXPECT_FALSE(auth.backup_required);
  EXPECT_FALSE(auth.backup_sensitive);
  EXPECT_TRUE(auth.backup_pattern.empty());
  EXPECT_EQ(auth.operation, FileOperation::kCreate);
  EXPECT_EQ(preview->files[2].warning, std::string(kRebuildWarning));
  EXPECT_EQ(preview->files[2].warnings,
            std::vector{lorq::agent::make_warning(lorq::agent::warning_spec("rebuild_replaces_all"))});

  // Fragments for the plan's Agents in its order, with the placeholder for the key.
  ASSERT_EQ(preview->fragments.size(), 3u);
  EXPECT_EQ(preview->fragments[0].agent, Agent::kCodex);
  EXPECT_EQ(preview->fragments[2].agent, Agent::kClaude);
  // Searches the whole preview as callers receive it, so the real key would be found in whichever
  // field it slipped into. The two checks after it show that the placeholder stands where a key
  // belongs.
  const std::string shown = contract::to_compact(lorq::agent::agent_preview_value(*preview));
  EXPECT_EQ(shown.find("sk-live-secret"), std::string::npos);
  EXPECT_NE(preview->fragments[1].content.find("<redacted-api-key>"), std::string::npos);
  EXPECT_NE(preview->fragments[2].content.find("<redacted-api-key>"), std::string::npos);
  // The plan itself keeps its key for the write.
  EXPECT_EQ(plan_.render_inputs.api_key, "sk-live-secret");

  EXPECT_FALSE(preview->managed_config_drift);
  EXPECT_TRUE(preview->drifted_agents.empty());
  // The fixture leaves the state revision as not existing, so the record is created without backup
  // or warning. Its role is empty because it belongs to no Agent.
  const auto& state = preview->state_change;
  EXPECT_EQ(state.path, "/state/last-applied-model-config.json");
  EXPECT_EQ(state.operation, FileOperation::kCreate);
  EXPECT_FALSE(state.backup_required);
  EXPECT_FALSE(state.backup_sensitive);
  EXPECT_TRUE(state.backup_pattern.empty());
  EXPECT_TRUE(state.warning.empty());
  EXPECT_TRUE(state.role.empty());
}

// One planned file becomes two effects here, since a migration creates opencode.json and also
// removes opencode.jsonc. Someone approving the change must see both.
TEST_F(Preview, AMigratedJsoncIsListedAsRemovedWithItsBackup) {
  const fs::path folder = home_.path() / ".config/opencode";
  // Starts as a create of opencode.json, then moves the source and the backup to the existing
  // opencode.jsonc. The source revision and backup flag have to be set by hand, as the helper
  // derived them from the missing target.
  FilePlan migrated = file(Agent::kOpencode, "config", folder / "opencode.json", false);
  migrated.source_path = migrated.backup_source = folder / "opencode.jsonc";
  migrated.source_revision.exists = true;
  migrated.backup_required = true;
  plan_.render_inputs.opencode.emplace().default_model = "m";
  plan_.render_inputs.opencode->models["m"] = {};
  plan_.modes = {{WriteMode::kMerge, Agent::kOpencode}};
  plan_.agents = {Agent::kOpencode};
  plan_.files = {migrated};
  auto preview = build(token);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  ASSERT_EQ(preview->files.size(), 2u);
  EXPECT_EQ(preview->files[0].path, (folder / "opencode.json").string());
  EXPECT_EQ(preview->files[0].operation, FileOperation::kCreate);
  // The plan requires a backup, but it is a copy of the old file. The effect for opencode.json
  // therefore shows none, and the removal of opencode.jsonc carries it with its own pattern.
  EXPECT_FALSE(preview->files[0].backup_required);
  EXPECT_EQ(preview->files[1].path, (folder / "opencode.jsonc").string());
  EXPECT_EQ(preview->files[1].operation, FileOperation::kDelete);
  EXPECT_EQ(preview->files[1].format, Format::kJsonc);
  EXPECT_TRUE(preview->files[1].backup_required);
  EXPECT_EQ(preview->files[1].backup_pattern, (folder / "opencode.jsonc").string() + ".bak-<timestamp>-<random>");
}

// Sets the fields the first test leaves at their defaults, to show that drift, collisions and the
// approval flag reach the preview.
TEST_F(Preview, ExistingStateRecordAndDrift) {
  plan_.model_state_revision.exists = true;
  plan_.drifted_agents = {Agent::kClaude};
  plan_.drifted_files = {"/h/.claude/settings.json"};
  plan_.managed_collisions = {{Agent::kClaude, "/env/ANTHROPIC_MODEL"}};
  plan_.requires_codex_auth_approval = true;
  // Canonical text that does not parse must not make the preview fail; it is shown as an empty
  // object.
  plan_.canonical_config = "not json";
  auto preview = build(token);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_TRUE(preview->managed_config_drift);
  EXPECT_EQ(preview->drifted_agents, (std::vector<Agent>{Agent::kClaude}));
  EXPECT_EQ(preview->drifted_files, (std::vector<std::string>{"/h/.claude/settings.json"}));
  ASSERT_EQ(preview->managed_collisions.size(), 1u);
  EXPECT_TRUE(preview->requires_codex_auth_approval);
  EXPECT_EQ(contract::to_compact(preview->model_config), "{}");
  const auto& state = preview->state_change;
  // An existing state record turns the create into a replace, which brings in the backup, its
  // pattern and the warning about sensitive content.
  EXPECT_EQ(state.operation, FileOperation::kReplace);
  EXPECT_TRUE(state.backup_required);
  EXPECT_TRUE(state.backup_sensitive);
  EXPECT_EQ(state.backup_pattern, "/state/last-applied-model-config.json.bak-<timestamp>-<random>");
  EXPECT_EQ(state.warning, std::string(kSensitiveBackupWarning));
}

// The token comes first: if it cannot be made, its error is returned unchanged and no location is
// looked up.
TEST_F(Preview, FailuresStopEarly) {
  const auto refused = operation_error(ErrorCode::kModelStateInvalid, "Agent revision token could not be created");
  auto no_token = build([&](const TokenSigningKey&, const WritePlan&) -> std::expected<std::string, OperationError> {
    return std::unexpected(refused);
  });
  EXPECT_EQ(no_token.error(), refused);
  EXPECT_EQ(env_reads_, 0) << "locations are not resolved without a token";

  // A selected Agent without its section cannot be shown.
  plan_.render_inputs.codex.reset();
  auto missing = build(token);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::kModelConfigInvalid);
}

}  // namespace
}  // namespace lorq::agent_engine
