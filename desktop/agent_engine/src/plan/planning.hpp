#pragma once
// Change planning: what a write of the selected Agents would do to each of their files,
// read from the disk as it is now. The plan names every file to create or replace with
// the bytes and revisions seen, how its backup is taken and its new content rendered,
// what the change keeps and warns about, which Agents' managed entries drifted or
// collide with entries we never owned, and whether Codex's sign-in change needs its own
// approval. Planning reads files and never writes one; the same disk gives the same plan.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/detection_records.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/platform/file_ops.hpp>
#include "base/file_reading.hpp"
#include "models/model_state.hpp"
#include "plan/file_plan.hpp"
#include "plan/planning_rules.hpp"
#include "tokens/token.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {

using AgentModePair = std::pair<AgentMode, lorq::agent::Agent>;

// Codex's config.toml is written back from its parsed table.
inline constexpr std::string_view kCodexCommentsWarning = lorq::agent::warning_spec("codex_comments_dropped").english;
// Said after it when the user's model_providers holds something else than a table.
inline constexpr std::string_view kCodexProvidersReplacedWarning =
    lorq::agent::warning_spec("codex_providers_replaced").english;

// Plans the (mode, Agent) pairs in their order over detection's `states` and the
// last-applied `model_state`; digests are taken under `key`. The catalog claims and the
// canonical configuration are carried into the plan unchanged. The first refusal ends it:
//   INVALID_PARAMS "canonical model configuration is required" (no section at all);
//   AGENT_NOT_FOUND "<Agent> is not detected";
//   CONFIG_INVALID "<Agent> configuration is invalid" (merge of a broken file), the
//   rebuild refusals, and the read, parse and path refusals of each Agent, among them a
//   merge's member that is not an object ("Claude Code env setting is not an object",
//   "opencode provider field is not an object");
//   CONFIG_NOT_WRITABLE "Agent configuration path is not writable";
//   CODEX_AUTH_UNSUPPORTED when Codex's config.toml forces ChatGPT sign-in, in either mode.
// Drift, collisions and the Codex approval are never refusals. `codex_config` and
// `agent_json`, when given, may hold an earlier reading of config.toml and of the JSON
// files a merge reads, taken for the same bytes alone.
std::expected<WritePlan, OperationError> plan_agent_changes(
    const TokenSigningKey& key, const std::vector<lorq::agent::AgentState>& states, ModelStateSnapshot model_state,
    std::vector<AgentModePair> modes, AgentRenderInputs render_inputs, CatalogClaims catalog_claims,
    std::string canonical_config, platform::FileOps& ops = platform::system_file_ops(),
    TomlHandoff* codex_config = nullptr, JsonHandoff* agent_json = nullptr);

// A field-by-field copy.
AgentRenderInputs clone_render_inputs(const AgentRenderInputs& inputs);

}  // namespace lorq::agent_engine
