/*
 * Checks a request's Agents, modes, rebuild approval, catalog token and model configuration before
 * it is planned. Each check returns either a normalised value for the next step or an error with a
 * fixed message. `check_write_catalog` chains the token, the selection and the configuration, in
 * that order, so a bad token is reported before a bad selection. The Agent lists are compared as
 * sets: order in the request does not matter, while repeats are dropped from a selection but
 * refused in an approval.
 */
#include "plan/request_checks.hpp"

#include <algorithm>

#include <lorq/contract/error_code.hpp>
#include "tokens/trust.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::WriteMode;

OperationError error(ErrorCode code, std::string_view message) { return operation_error(code, std::string(message)); }

// The finding, when there is one, adds the path and the rule that was broken; the message stays
// the same either way.
OperationError config_invalid(std::optional<lorq::agent::JsonFinding> finding) {
  OperationError out = error(ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid");
  if (finding) {
    out.path = std::move(finding->path);
    out.rule = std::move(finding->rule);
  }
  return out;
}

}  // namespace

std::expected<std::vector<Agent>, OperationError> check_agent_selection(const std::vector<Agent>& agents) {
  if (agents.empty()) return std::unexpected(error(ErrorCode::kInvalidParams, "at least one Agent must be selected"));
  return agents_in_canonical_order(agents);
}

std::expected<AgentModeList, OperationError> check_agent_modes(const std::vector<Agent>& agents,
                                                               const std::map<Agent, WriteMode>& modes) {
  auto selection = check_agent_selection(agents);
  if (!selection) return std::unexpected(std::move(selection.error()));
  AgentModeList list;
  // The count is compared with the selection after repeats are dropped: Codex, Claude, Codex
  // counts as two and needs two modes. Map keys are distinct, so equal counts plus a hit for each
  // selected Agent in the loop below prove an exact match.
  if (!modes.empty() && modes.size() != selection->size()) {
    return std::unexpected(error(ErrorCode::kInvalidParams, "Agent modes must exactly match selected Agents"));
  }
  for (Agent agent : *selection) {
    if (modes.empty()) {
      list.emplace_back(WriteMode::kMerge, agent);
      continue;
    }
    auto found = modes.find(agent);
    if (found == modes.end()) {
      return std::unexpected(error(ErrorCode::kInvalidParams, "Agent modes must exactly match selected Agents"));
    }
    list.emplace_back(found->second, agent);
  }
  return list;
}

std::expected<void, OperationError> check_rebuild_approval(const AgentModeList& modes,
                                                           const std::vector<Agent>& approve_rebuild) {
  // `modes` names each Agent once when it comes from `check_agent_modes`, so this list has no
  // repeats and its size can be compared below.
  std::vector<Agent> rebuild;
  for (const auto& [mode, agent] : modes) {
    if (mode == WriteMode::kRebuild) rebuild.push_back(agent);
  }
  std::vector<Agent> approved;
  for (Agent agent : approve_rebuild) {
    const bool repeated = std::find(approved.begin(), approved.end(), agent) != approved.end();
    const bool wanted = std::find(rebuild.begin(), rebuild.end(), agent) != rebuild.end();
    // Whatever passes is distinct and wanted, so only a missing approval is left for the count
    // below. With Claude and Codex to rebuild and only Claude approved, the loop passes and one
    // against two is refused.
    if (repeated || !wanted) {
      return std::unexpected(error(ErrorCode::kInvalidParams, "rebuild approval must exactly match rebuild Agents"));
    }
    approved.push_back(agent);
  }
  if (approved.size() != rebuild.size()) {
    return std::unexpected(error(ErrorCode::kInvalidParams, "rebuild approval must exactly match rebuild Agents"));
  }
  return {};
}

std::expected<CatalogClaims, OperationError> verify_catalog_token(const AgentServiceState& state,
                                                                  std::string_view token) {
  // Without a signing key no token can be checked, so this reports the trust state and not a stale
  // catalog.
  if (!state.trust.key) return std::unexpected(model_trust_state_invalid());
  auto claims = check_catalog_claims(*state.trust.key, token);
  if (!claims) return std::unexpected(error(ErrorCode::kModelCatalogStale, "model catalog token is invalid"));
  // A correctly signed token is still refused when it was made for another protocol version or
  // simplify setting. The code is the same as for a bad signature; only the message differs.
  if (claims->protocol_version != kManagementProtocolVersion || claims->simplify != state.simplify) {
    return std::unexpected(error(ErrorCode::kModelCatalogStale, "Agent model catalog is stale"));
  }
  return std::move(*claims);
}

std::expected<VerifiedCatalog, OperationError> check_write_catalog(const AgentServiceState& state,
                                                                   const std::vector<Agent>& agents,
                                                                   std::string_view token,
                                                                   std::string_view model_config) {
  auto claims = verify_catalog_token(state, token);
  if (!claims) return std::unexpected(std::move(claims.error()));
  auto selection = check_agent_selection(agents);
  if (!selection) return std::unexpected(std::move(selection.error()));
  // Vectors compare by order, which works because the selection is already distinct and in
  // canonical order. The token's Agents must stand in that order too.
  if (*selection != claims->agents) {
    return std::unexpected(error(ErrorCode::kModelCatalogStale, "model catalog Agent scope changed"));
  }
  auto config = lorq::agent::decode_scoped_model_config(model_config, *selection, claims->models);
  if (!config) return std::unexpected(config_invalid(std::move(config.error())));
  // The canonical text is made while `config` still holds its value; the return below moves it
  // away.
  auto canonical = lorq::agent::canonical_model_config_text(*config);
  if (!canonical) return std::unexpected(config_invalid(std::nullopt));
  return VerifiedCatalog{std::move(*config), std::move(*claims), std::move(*canonical)};
}

std::expected<void, OperationError> check_selected_models_available(std::string_view model_config,
                                                                    const std::vector<Agent>& agents,
                                                                    const std::vector<std::string>& models) {
  // The configuration is decoded again, against the model list given here. Any decoding failure is
  // reported as an unavailable model, so call this with a configuration that has already passed
  // `check_write_catalog`.
  if (!lorq::agent::decode_scoped_model_config(model_config, agents, models)) {
    return std::unexpected(error(ErrorCode::kModelNotAvailable, "a selected model is no longer available"));
  }
  return {};
}

}  // namespace lorq::agent_engine
