/*
 * Answers the models request inside one service frame and copies the outcome into the record the
 * handler writes out. The frame loads the trust state, signs the claims into the catalog token,
 * then builds the preset section and, from a detection made in the same frame, the existing
 * section. The first step that fails ends the frame with its error, so an outcome always holds all
 * three parts.
 */
#include <lorq/contract/error_code.hpp>
#include "service/service_operations.hpp"

namespace lorq::agent_engine {

using contract::ErrorCode;
using lorq::agent::Agent;

std::expected<AgentModelsOutcome, OperationError> agent_service_models(AgentService& service,
                                                                       const std::vector<Agent>& agents,
                                                                       const std::vector<std::string>& catalog_models,
                                                                       CatalogClaims claims, Deadline deadline) {
  return service.run(
      OperationFrame{.deadline = deadline},
      [&](AgentServiceState& state) -> std::expected<AgentModelsOutcome, OperationError> {
        if (auto loaded = load_model_trust_state(state.state_dir, state.trust, *state.lock_env.ops); !loaded) {
          return std::unexpected(std::move(loaded.error()));
        }
        // Overwrites whatever the caller put in this claim, so the signed token carries the
        // service's own setting.
        claims.simplify = state.simplify;
        // The key is dereferenced for signing and again for the existing section, so a missing one
        // has to stop here.
        if (!state.trust.key) return std::unexpected(model_trust_state_invalid());
        auto token = sign_catalog_token(*state.trust.key, std::move(claims));
        if (!token) return std::unexpected(model_trust_state_invalid());
        auto preset = build_models_preset(state.preset, agents, catalog_models);
        if (!preset) return std::unexpected(std::move(preset.error()));
        auto detected = detect_agents(state.environment);
        if (!detected) {
          return std::unexpected(operation_error(ErrorCode::kConfigInvalid, std::string(kInspectionFailed)));
        }
        auto existing = build_models_existing(*state.trust.key, state.state_dir, state.trust.key_generation, agents,
                                              catalog_models, *detected);
        if (!existing) return std::unexpected(std::move(existing.error()));
        // The order is that of the members of AgentModelsOutcome, not the order in which the parts
        // were built.
        return AgentModelsOutcome{std::move(*token), std::move(*existing), std::move(*preset)};
      });
}

lorq::agent::AgentModelsServiceResult models_service_result(const AgentModelsOutcome& outcome) {
  lorq::agent::AgentModelsServiceResult result;
  result.catalog_token = outcome.catalog_token;
  result.preset_model_config = outcome.preset.model_config;
  result.preset_unavailable = outcome.preset.unavailable_agents;
  result.existing_model_config = outcome.existing.model_config;
  result.existing_unavailable = outcome.existing.unavailable_models;
  result.drifted_agents = outcome.existing.drifted_agents;
  return result;
}

}  // namespace lorq::agent_engine
