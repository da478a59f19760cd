/*
 * Exercises the gates a write request passes: Agent selection, mode map, rebuild approval, catalog
 * token and model availability. The plain tests hand over literal lists and mostly compare a whole
 * error, code and message together. The token test signs claims with the key held in the fixture's
 * state and has the same state check them, so a refusal comes from the one thing that test
 * changed. Cases that break two rules at once pin the order in which the rules are applied.
 */
#include "plan/request_checks.hpp"

#include <gtest/gtest.h>

#include "tokens/trust.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::WriteMode;
constexpr Agent kClaude = Agent::kClaude;
constexpr Agent kOpencode = Agent::kOpencode;
constexpr Agent kCodex = Agent::kCodex;

// Duplicates in a selection collapse and the request's order is not kept: Codex, Claude, Claude
// comes back as Claude, Codex.
TEST(RequestChecks, SelectionAndModes) {
  EXPECT_EQ(check_agent_selection({kCodex, kClaude, kClaude}), (std::vector<Agent>{kClaude, kCodex}));
  EXPECT_EQ(check_agent_selection({}).error().message, "at least one Agent must be selected");

  // An empty mode map stands for merge; a map with entries gets no such filling in.
  EXPECT_EQ(check_agent_modes({kCodex}, {}), (AgentModeList{{WriteMode::kMerge, kCodex}}));
  EXPECT_EQ(check_agent_modes({kCodex, kClaude}, {{kCodex, WriteMode::kRebuild}, {kClaude, WriteMode::kMerge}}),
            (AgentModeList{{WriteMode::kMerge, kClaude}, {WriteMode::kRebuild, kCodex}}));
  // The first map leaves out Codex and names an Agent that was not selected; the second covers
  // Codex but adds opencode. Both are refused although merge is the default anyway.
  const std::map<Agent, WriteMode> wrong[] = {
      {{kClaude, WriteMode::kMerge}},
      {{kCodex, WriteMode::kMerge}, {kOpencode, WriteMode::kMerge}},
  };
  for (const auto& modes : wrong) {
    auto refused = check_agent_modes({kCodex}, modes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              operation_error(ErrorCode::kInvalidParams, "Agent modes must exactly match selected Agents"));
  }
  // Two empty arguments do match each other, so the selection has to be judged before the modes
  // are compared.
  EXPECT_EQ(check_agent_modes({}, {}).error().message, "at least one Agent must be selected");
}

TEST(RequestChecks, RebuildApproval) {
  const AgentModeList claude_rebuild{{WriteMode::kRebuild, kClaude}, {WriteMode::kMerge, kCodex}};
  const AgentModeList merge_only{{WriteMode::kMerge, kClaude}};
  EXPECT_TRUE(check_rebuild_approval(claude_rebuild, {kClaude}));
  EXPECT_TRUE(check_rebuild_approval(merge_only, {}));
  // Approval is compared as given, without the collapsing a selection gets, so Claude twice is
  // refused. The last row approves Codex, which is in the list but only merges.
  const std::pair<AgentModeList, std::vector<Agent>> refused[] = {
      {claude_rebuild, {kClaude, kClaude}},
      {merge_only, {kClaude}},
      {claude_rebuild, {}},
      {claude_rebuild, {kCodex}},
  };
  for (const auto& [modes, approved] : refused) {
    auto result = check_rebuild_approval(modes, approved);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              operation_error(ErrorCode::kInvalidParams, "rebuild approval must exactly match rebuild Agents"));
  }
}

// Holds a state whose signing key is 32 bytes of 3, so that the test can sign tokens the same
// state will accept.
struct CatalogFixture : ::testing::Test {
  AgentServiceState state;
  CatalogFixture() {
    std::vector<std::uint8_t> bytes(32, 3);
    state.trust.key = make_token_signing_key(bytes, "gen-1");
    state.trust.key_generation = "gen-1";
  }
  // The defaults make a token the checks accept; a test overrides one argument to get a correctly
  // signed token with one stale claim.
  std::string token(std::vector<Agent> agents, std::string protocol = "4", bool simplify = false) {
    CatalogClaims claims;
    claims.models = {"m1", "m2"};
    claims.agents = std::move(agents);
    claims.owner = "desktop";
    claims.router_base_url = "http://127.0.0.1:19099";
    claims.deployment_id = "vornelith-production";
    claims.protocol_version = std::move(protocol);
    claims.simplify = simplify;
    return *sign_catalog_token(*state.trust.key, claims);
  }
};

// Names Codex and m1 only, so it fits a request for Codex alone.
const std::string kCodexConfig = R"({"version":1,"codex":{"model":"m1"}})";

TEST_F(CatalogFixture, TokenChecksInOrder) {
  const auto good = token({kClaude, kCodex});
  auto verified = check_write_catalog(state, {kCodex, kClaude, kClaude}, good,
                                      R"({"version":1,"codex":{"model":"m1"},"claude":{"primary":{"model":"m2"},)"
                                      R"("haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},)"
                                      R"("opus":{"inherit_primary":true}}})");
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->claims.agents, (std::vector<Agent>{kClaude, kCodex}));
  // The input began with "version"; the canonical text begins with "claude", so members are
  // reordered and not echoed.
  EXPECT_TRUE(verified->canonical_config.starts_with(R"({"claude":)"));

  // Hands the error back so a caller can look at its path and rule. A lambda with a return value
  // cannot use ASSERT macros, hence the explicit return before the error of a success would be
  // read.
  auto expect = [&](std::string tok, std::vector<Agent> agents, std::string config, ErrorCode code,
                    std::string message) -> OperationError {
    auto result = check_write_catalog(state, agents, tok, config);
    EXPECT_FALSE(result) << message;
    if (result) return {};
    EXPECT_EQ(result.error().code, code) << message;
    EXPECT_EQ(result.error().message, message);
    return result.error();
  };
  std::string flipped = good;
  // Picks a letter that differs from the present one, so the token changes whatever its sixth
  // character was.
  flipped[5] = flipped[5] == 'a' ? 'b' : 'a';
  expect(flipped, {kCodex}, kCodexConfig, ErrorCode::kModelCatalogStale, "model catalog token is invalid");
  expect(token({kCodex}, "3"), {kCodex}, kCodexConfig, ErrorCode::kModelCatalogStale, "Agent model catalog is stale");
  expect(token({kCodex}, "4", true), {kCodex}, kCodexConfig, ErrorCode::kModelCatalogStale,
         "Agent model catalog is stale");
  // The token covers Claude and Codex, the request Claude alone. The configuration has no Claude
  // part either, yet the scope error is the one reported.
  expect(good, {kClaude}, kCodexConfig, ErrorCode::kModelCatalogStale, "model catalog Agent scope changed");
  // The token offers m1 and m2, so "other" passes the token checks and fails only in the
  // configuration.
  auto finding = expect(token({kCodex}), {kCodex}, R"({"version":1,"codex":{"model":"other"}})",
                        ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid");
  EXPECT_TRUE(finding.path.has_value());
  EXPECT_TRUE(finding.rule.has_value());

  // After the key is replaced every earlier token is invalid.
  AgentServiceState replaced = state;
  std::vector<std::uint8_t> other(32, 4);
  replaced.trust.key = make_token_signing_key(other, "gen-2");
  EXPECT_EQ(verify_catalog_token(replaced, good).error().message, "model catalog token is invalid");
  // Without a key the answer is the trust state error and not a stale token: fetching the catalog
  // again would not help.
  AgentServiceState keyless;
  EXPECT_EQ(verify_catalog_token(keyless, good).error(), model_trust_state_invalid());
}

TEST(RequestChecks, SelectedModelsStillOffered) {
  // The same configuration passes or fails by the offered list alone: m1 is selected, so a list
  // holding only m2 refuses it.
  EXPECT_TRUE(check_selected_models_available(kCodexConfig, {kCodex}, {"m1"}));
  auto gone = check_selected_models_available(kCodexConfig, {kCodex}, {"m2"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), operation_error(ErrorCode::kModelNotAvailable, "a selected model is no longer available"));
}

}  // namespace
}  // namespace lorq::agent_engine
