#pragma once
// The checks every render, preview and write applies to its request before it plans or
// renders anything: the Agent selection, the modes, the rebuild approval, the catalog token
// and its binding to the selection and the model configuration, and, for the write,
// whether the selected models are still offered. Pure: they never write and take no lock
// (their callers hold the service's frame).

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include "base/service_state.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kManagementProtocolVersion = "4";

// (mode, Agent) in selection order.
using AgentModeList = std::vector<std::pair<lorq::agent::WriteMode, lorq::agent::Agent>>;

struct VerifiedCatalog {
  lorq::agent::ModelConfig config;
  CatalogClaims claims;
  std::string canonical_config;
};

// INVALID_PARAMS "at least one Agent must be selected"; else the distinct Agents in
// canonical order.
std::expected<std::vector<lorq::agent::Agent>, OperationError> check_agent_selection(
    const std::vector<lorq::agent::Agent>& agents);
// An empty map means merge for every selected Agent; a non-empty one must name exactly the
// selected Agents (INVALID_PARAMS "Agent modes must exactly match selected Agents").
std::expected<AgentModeList, OperationError> check_agent_modes(
    const std::vector<lorq::agent::Agent>& agents, const std::map<lorq::agent::Agent, lorq::agent::WriteMode>& modes);
// INVALID_PARAMS "rebuild approval must exactly match rebuild Agents".
std::expected<void, OperationError> check_rebuild_approval(const AgentModeList& modes,
                                                           const std::vector<lorq::agent::Agent>& approve_rebuild);
// The claims of a catalog token this service signed, for this protocol and simplify setting.
std::expected<CatalogClaims, OperationError> verify_catalog_token(const AgentServiceState& state,
                                                                  std::string_view token);
// The token verified, the selection equal to its Agents, and the configuration valid for
// them against its models, with its canonical text.
std::expected<VerifiedCatalog, OperationError> check_write_catalog(const AgentServiceState& state,
                                                                   const std::vector<lorq::agent::Agent>& agents,
                                                                   std::string_view token,
                                                                   std::string_view model_config);
// MODEL_NOT_AVAILABLE "a selected model is no longer available".
std::expected<void, OperationError> check_selected_models_available(std::string_view model_config,
                                                                    const std::vector<lorq::agent::Agent>& agents,
                                                                    const std::vector<std::string>& models);

}  // namespace lorq::agent_engine
