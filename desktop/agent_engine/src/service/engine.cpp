// The face's operations over the service's internal ones.
#include <lorq/agent_engine/engine.hpp>

#include "detect/detection.hpp"
#include "plan/request_checks.hpp"
#include "service/cleanup_operations.hpp"
#include "service/service.hpp"
#include "service/service_operations.hpp"

namespace lorq::agent_engine {

std::expected<std::shared_ptr<AgentService>, OperationError> open_agent_service(AgentServiceOptions options) {
  return AgentService::open(std::move(options));
}

std::shared_ptr<AgentService> open_isolated_agent_service(OperationError open_failure, IsolatedServiceOptions options) {
  return AgentService::open_isolated(std::move(open_failure), std::move(options));
}

// The claims are handed over for good, while the Agents and catalog models are passed on as given.
// The internal outcome is turned into the wire-side result at the end, and an error goes back
// unchanged.
std::expected<lorq::agent::AgentModelsServiceResult, OperationError> agent_engine_models(
    AgentService& service, const std::vector<lorq::agent::Agent>& agents,
    const std::vector<std::string>& catalog_models, CatalogClaims claims, Deadline deadline) {
  auto outcome = agent_service_models(service, agents, catalog_models, std::move(claims), deadline);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return models_service_result(*outcome);
}

// Runs as a chain in which each step must succeed before the next: preparation, certification of
// the catalog, the caller's check, the test of the selected models, then the write. A failure
// returns that step's own error, so agent_service_write is not reached with an unverified catalog
// or model.
std::expected<lorq::agent::AgentWriteOutcome, OperationError> agent_engine_write(AgentService& service,
                                                                                 const AgentWriteRequest& request,
                                                                                 const CatalogCheck& check,
                                                                                 Deadline deadline) {
  say_agent_files_notice(service.environment(), request.agents);
  // The preparation's parses of the Agents' files serve the write when it reads the same bytes.
  TomlHandoff codex_config;
  JsonHandoff agent_json;
  // Both handoffs are filled through pointers here and handed to the write below, so they must
  // outlive both calls. Being locals, they carry nothing over to a later request.
  if (auto prepared = agent_service_prepare_write(service, request, deadline, &codex_config, &agent_json); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  auto certified =
      agent_service_validate_catalog(service, request.agents, request.catalog_token, request.model_config, deadline);
  if (!certified) return std::unexpected(std::move(certified.error()));
  // The caller decides here what the certified catalog offers. The selection is then tested
  // against that answer, not against the request's own token.
  auto offered = check(*certified);
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (auto available = check_selected_models_available(request.model_config, request.agents, *offered); !available) {
    return std::unexpected(std::move(available.error()));
  }
  auto written = agent_service_write(service, request, deadline, &codex_config, &agent_json);
  if (!written) return std::unexpected(std::move(written.error()));
  return agent_write_outcome(*written);
}

// Cleans up one Agent and reports it in the same outcome type as a write.
std::expected<lorq::agent::AgentWriteOutcome, OperationError> agent_engine_cleanup_write(
    AgentService& service, lorq::agent::Agent agent, std::string_view revision_token, bool approve_managed_overwrite,
    Deadline deadline, std::string_view api_key) {
  // A cleanup changes the files its last write recorded; its preview names them.
  if (const auto environment = service.environment(); agent_files_notice_wanted(environment)) {
    // The preview serves the notice alone. When it fails, its error is dropped and no notice is
    // given; the cleanup below still runs and reports its own error.
    if (auto shown = agent_service_cleanup_preview(service, agent, deadline, api_key)) {
      std::vector<std::string> paths;
      for (const auto& file : shown->files) paths.push_back(file.path);
      say_files_notice(environment, paths);
    }
  }
  auto written =
      agent_service_cleanup_write(service, agent, revision_token, approve_managed_overwrite, deadline, api_key);
  if (!written) return std::unexpected(std::move(written.error()));
  return agent_write_outcome(*written);
}

}  // namespace lorq::agent_engine
