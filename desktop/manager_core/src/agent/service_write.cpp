/*
 * Certifies a model catalog for a write, and confirms that Agents chosen for a rebuild may still
 * be rebuilt. agent_service_validate_catalog runs inside service.run, checks the token against the
 * request and hands the verified claims on as a CertifiedCatalog. check_recovery_state_unchanged
 * takes a new detection snapshot, sets aside a pending journal where that applies, and looks up
 * each rebuild Agent in it.
 */
#include <algorithm>

#include <lorq/contract/error_code.hpp>
#include <lorq/manager/agent/journal.hpp>
#include <lorq/manager/agent/planning_rules.hpp>
#include <lorq/manager/agent/service_operations.hpp>

namespace lorq::manager::agent {
namespace {

using contract::ErrorCode;
using lorq::agent::AgentRecoveryReason;
using lorq::agent::WriteMode;

// One error stands for a failed snapshot, an Agent that is gone and a lost eligibility, so the
// caller learns only that the preview no longer holds.
OperationError recovery_changed() {
  return OperationError::of(ErrorCode::kPreviewStale, "Agent recovery state changed after preview");
}

// Eligible again once the pending journal's reason is taken away: the Agent's reasons are
// exactly a syntax error, and every file reason is one.
void drop_pending_journal_reason(lorq::agent::AgentState& state) {
  auto& reasons = state.recovery.reasons;
  std::erase(reasons, AgentRecoveryReason::kTransactionRecoveryPending);
  // The two flags start apart on purpose: with no files, or files without reasons, only_syntax
  // stays true, and any_file_reason is what keeps the Agent ineligible.
  bool any_file_reason = false;
  bool only_syntax = true;
  for (const auto& file : state.recovery.files) {
    any_file_reason = any_file_reason || !file.reasons.empty();
    for (auto reason : file.reasons) only_syntax = only_syntax && reason == AgentRecoveryReason::kSyntaxInvalid;
  }
  // Comparing whole vectors demands exactly one reason. A pending journal plus a syntax error
  // leaves the syntax error alone and can pass; an empty list or any further reason cannot. The
  // flag is set afresh, so a former true may turn false.
  state.recovery.eligible = reasons == std::vector<AgentRecoveryReason>{AgentRecoveryReason::kSyntaxInvalid} &&
                            any_file_reason && only_syntax;
}

}  // namespace

std::expected<CertifiedCatalog, OperationError> agent_service_validate_catalog(
    AgentService& service, const std::vector<lorq::agent::Agent>& agents, std::string_view catalog_token,
    std::string_view model_config, Deadline deadline) {
  return service.run(OperationFrame{.deadline = deadline},
                     [&](AgentServiceState& state) -> std::expected<CertifiedCatalog, OperationError> {
                       // The signing key has to be in the state before the catalog check below
                       // uses that state.
                       if (auto read = read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops);
                           !read) {
                         return std::unexpected(std::move(read.error()));
                       }
                       auto verified = check_write_catalog(state, agents, catalog_token, model_config);
                       if (!verified) return std::unexpected(std::move(verified.error()));
                       auto& claims = verified->claims;
                       // The claims belong to this call's local result, so their strings and
                       // models are moved out instead of copied.
                       return CertifiedCatalog{std::move(claims.owner), std::move(claims.router_base_url),
                                               std::move(claims.deployment_id), std::move(claims.protocol_version),
                                               std::move(claims.models)};
                     });
}

std::expected<void, OperationError> check_recovery_state_unchanged(AgentServiceState& state,
                                                                   const AgentModeList& modes) {
  auto snapshot = agent_detection_snapshot(state);
  if (!snapshot) return std::unexpected(recovery_changed());
  // The pending reason is dropped only while writes are enabled and a journal is on disk. With
  // writes disabled the snapshot keeps its reasons as detected.
  if (!state.writes_disabled && agent_journal_exists(state.state_dir, *state.lock_env.ops)) {
    for (auto& one : *snapshot) drop_pending_journal_reason(one);
  }
  for (const auto& [mode, agent] : modes) {
    // Merge entries need no recovery check, so a list without any rebuild passes once the snapshot
    // has been taken.
    if (mode != WriteMode::kRebuild) continue;
    auto found = std::find_if(snapshot->begin(), snapshot->end(),
                              [agent](const lorq::agent::AgentState& one) { return one.agent == agent; });
    // The end test must come first, since an Agent absent from the snapshot leaves nothing to
    // dereference.
    if (found == snapshot->end() || !check_rebuild_eligibility(*found)) return std::unexpected(recovery_changed());
  }
  return {};
}

namespace {
// Until the preview and the write land, their operations answer as their manager rows do.
OperationError not_yet() { return OperationError::of(ErrorCode::kWriteFailed, "Agent operation failed"); }
}  // namespace

std::expected<WritePlan, OperationError> plan_agents_for_write(AgentServiceState&, AgentModeList, AgentRenderInputs,
                                                               CatalogClaims, std::string) {
  return std::unexpected(not_yet());
}

std::expected<lorq::agent::AgentPreview, OperationError> agent_service_preview(AgentService&, const AgentConfigRequest&,
                                                                               Deadline) {
  return std::unexpected(not_yet());
}

std::expected<void, OperationError> agent_service_prepare_write(AgentService&, const AgentWriteRequest&, Deadline) {
  return std::unexpected(not_yet());
}

std::expected<ApplyOutcome, OperationError> agent_service_write(AgentService&, const AgentWriteRequest&, Deadline) {
  return std::unexpected(not_yet());
}

}  // namespace lorq::manager::agent
