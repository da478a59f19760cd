/*
 * Reduces a write plan to the claims that identify it and has them signed as one text token.
 * `create_revision_token` gathers the plan-wide claims, which in turn take one claim from each
 * Agent file, and passes them to the signer. Nothing is read from disk here, so the token is only
 * as fresh as the revisions stored in the plan.
 */
#include "plan/revision_token.hpp"

#include <lorq/agent/change_records.hpp>
#include <lorq/contract/error_code.hpp>

namespace lorq::agent_engine {

std::vector<FilePlanClaim> file_plan_claims(const std::vector<FilePlan>& files) {
  std::vector<FilePlanClaim> claims;
  for (const auto& file : files) {
    // The Agent is optional in a plan, so this test also guards the dereference below.
    if (file.scope == JournalScope::kManagerState || !file.agent) continue;
    FilePlanClaim claim;
    claim.agent = *file.agent;
    claim.role = file.role;
    claim.format = std::string(lorq::agent::format_name(file.format));
    claim.source_path = normalize_path_text(file.source_path);
    claim.target_path = normalize_path_text(file.target_path);
    claim.operation = std::string(lorq::agent::file_operation_name(file.operation));
    claim.backup_required = file.backup_required;
    // The backup source is claimed only when a backup is due, so a path left in an unused field
    // cannot change the token.
    if (file.backup_required && !file.backup_source.empty()) {
      claim.backup_source = normalize_path_text(file.backup_source);
    }
    claim.source_revision = file.source_revision;
    claim.target_revision = file.target_revision;
    claim.companion_exists = file.companion_exists;
    claims.push_back(std::move(claim));
  }
  return claims;
}

RevisionClaims revision_claims_of(const WritePlan& plan) {
  RevisionClaims claims;
  for (const auto& [mode, agent] : plan.modes) {
    claims.modes.push_back(AgentPlanClaim{std::string(lorq::agent::write_mode_name(mode)), agent});
  }
  claims.canonical_config = plan.canonical_config;
  // The catalog enters as a digest of its claims; its router address, deployment and protocol
  // version are also claimed separately below.
  claims.catalog_identity = catalog_identity_digest(plan.catalog_claims);
  claims.sidecar_revision = plan.model_state_revision;
  claims.router_base_url = plan.catalog_claims.router_base_url;
  claims.deployment_id = plan.catalog_claims.deployment_id;
  claims.protocol_version = plan.catalog_claims.protocol_version;
  claims.drifted_agents = plan.drifted_agents;
  claims.managed_drift = !plan.drifted_agents.empty();
  claims.requires_codex_auth_approval = plan.requires_codex_auth_approval;
  claims.files = file_plan_claims(plan.files);
  return claims;
}

std::expected<std::string, OperationError> create_revision_token(const TokenSigningKey& key, const WritePlan& plan) {
  auto token = sign_revision_token(key, revision_claims_of(plan));
  if (!token) {
    // The signer's own reason is dropped and replaced by one fixed message.
    return std::unexpected(operation_error(contract::ErrorCode::kModelStateInvalid, std::string(kRevisionTokenFailed)));
  }
  return std::move(*token);
}

}  // namespace lorq::agent_engine
