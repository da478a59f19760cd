#pragma once
// The Agent operations that run in the service's frame: `agent.models` (the signed catalog
// token with the preset and existing sections), `agent.render` (the managed fragments a
// model configuration would give, the API key shown as a placeholder), `agent.preview`
// (what a write would do, bound to a revision token) and the steps of `agent.write`.

#include <expected>
#include <string>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/models_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include "apply/transaction.hpp"
#include "base/file_reading.hpp"
#include "models/models.hpp"
#include "plan/file_plan.hpp"
#include "plan/request_checks.hpp"
#include "service/service.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kInspectionFailed = "Agent configuration inspection failed";
inline constexpr std::string_view kTargetPathsUnavailable = "Agent target paths are unavailable";

struct AgentModelsOutcome {
  std::string catalog_token;
  ExistingSection existing;
  PresetSection preset;
};

// `claims` holds what the catalog answer gave (models, agents, owner, router identity);
// the signer fills the rest. May create the token-signing key.
std::expected<AgentModelsOutcome, OperationError> agent_service_models(AgentService& service,
                                                                       const std::vector<lorq::agent::Agent>& agents,
                                                                       const std::vector<std::string>& catalog_models,
                                                                       CatalogClaims claims, Deadline deadline);

// The catalog token and configuration checked again, in a frame of its own.
std::expected<CertifiedCatalog, OperationError> agent_service_validate_catalog(
    AgentService& service, const std::vector<lorq::agent::Agent>& agents, std::string_view catalog_token,
    std::string_view model_config, Deadline deadline);

// PREVIEW_STALE "Agent recovery state changed after preview" unless every Agent the write
// rebuilds may still be rebuilt. Another process's pending journal does not count against
// eligibility here; the write refuses it on its own.
std::expected<void, OperationError> check_recovery_state_unchanged(AgentServiceState& state,
                                                                   const AgentModeList& modes);

// ---- agent.preview and agent.write ------------------------------------------------------
//
// A write runs as three frames, with the manager's fresh catalog request and
// `check_selected_models_available` between the second and the third:
// `agent_service_prepare_write`, `agent_service_validate_catalog` (which gives the catalog
// the manager asks the router about) and `agent_service_write`.

// The plan of a preview or a write over detection with the transaction state and the
// last-applied record. AGENT_NOT_FOUND "could not detect supported Agents" when detection
// fails; MODEL_STATE_INVALID "Agent model trust state is invalid" without a loaded key;
// the record's and planning's refusals unchanged. `codex_config`, when given, may hold an
// earlier step's reading of config.toml, taken by detection for the same bytes alone;
// `agent_json` an earlier step's reading of the JSON files a merge reads, for the same bytes.
std::expected<WritePlan, OperationError> plan_agents_for_write(AgentServiceState& state, AgentModeList modes,
                                                               AgentRenderInputs render_inputs, CatalogClaims claims,
                                                               std::string canonical_config,
                                                               TomlHandoff* codex_config = nullptr,
                                                               JsonHandoff* agent_json = nullptr);

// The write's first step: the request planned again, its revision token and approvals
// compared with what that plan gives now (PREVIEW_STALE "Agent configuration changed after
// preview", MANAGED_CONFIG_DRIFT, INVALID_PARAMS). Writes nothing. When it passes,
// `codex_config` and `agent_json`, when given, keep config.toml and the JSON files as this
// plan read and parsed them, for the write.
std::expected<void, OperationError> agent_service_prepare_write(AgentService& service, const AgentWriteRequest& request,
                                                                Deadline deadline, TomlHandoff* codex_config = nullptr,
                                                                JsonHandoff* agent_json = nullptr);

// The write itself: refused while writes are disabled or a journal is on disk; the
// first step's checks repeated under this step's lock, then the recovery state and every
// planned file's revision, then the journaled transaction with the request's API key.
// `codex_config`, `agent_json`: the first step's readings, used only where this step reads
// the same bytes.
std::expected<ApplyOutcome, OperationError> agent_service_write(AgentService& service, const AgentWriteRequest& request,
                                                                Deadline deadline, TomlHandoff* codex_config = nullptr,
                                                                JsonHandoff* agent_json = nullptr);

// The answer record the models handler writes out.
lorq::agent::AgentModelsServiceResult models_service_result(const AgentModelsOutcome& outcome);

}  // namespace lorq::agent_engine
