#include "agent_handlers/agent_rows.hpp"

#include <lorq/agent/models_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/manager/agent/cleanup_operations.hpp>
#include <lorq/manager/agent/router_url.hpp>
#include <lorq/manager/agent/service.hpp>
#include <lorq/manager/agent/service_operations.hpp>
#include <lorq/manager/protocol_errors.hpp>

#include "agent_handlers/agent_requests.hpp"
#include "discovery/trusted_router.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::Method;

contract::ProtocolError public_error(const agent::OperationError& error) {
  return agent_error_to_protocol(contract::OperationError{error.code, error.message, error.path, error.rule});
}

// A row whose manager-thread step is `check` (a ParamCheck of the raw params) and whose
// worker step is `run(service, request)`.
// Detection belongs to the service; without one it is unavailable whatever the params hold.
std::optional<contract::ProtocolError> service_missing(const ManagerSession& session) {
  if (!session.agent_service) return method_unavailable_error();
  return std::nullopt;
}

template <class Check, class Run>
MethodRow service_row(Method method, Check check, Run run,
                      std::optional<contract::ProtocolError> (*precheck)(const ManagerSession&) = nullptr) {
  return MethodRow{.method = method,
                   .blocking = true,
                   .precheck = precheck,
                   .prepare = [check, run](ManagerSession& session, const contract::Json& params) -> PreparedCall {
                     auto request = check(session, params);
                     if (!request) return DispatchOutcome(std::unexpected(std::move(request.error())));
                     if (!session.agent_service) return DispatchOutcome(std::unexpected(method_unavailable_error()));
                     return BlockingJob([service = session.agent_service, coordinator = session.coordinator, run,
                                         request = std::move(*request)]() mutable -> DispatchOutcome {
                       auto answer = run(*service, coordinator.get(), std::move(request));
                       // Like every record answer, its objects reach the wire with their keys sorted.
                       if (answer) *answer = contract::sorted_copy(*answer);
                       return answer;
                     });
                   }};
}

}  // namespace

MethodRow agent_detect_row() {
  return service_row(
      Method::kAgentDetect, [](ManagerSession&, const contract::Json& params) { return check_detect_params(params); },
      [](agent::AgentService& service, TrustedRouterCoordinator*, std::monostate) -> DispatchOutcome {
        // Whatever failed (a busy lock, the inspection), the answer is the one detection error.
        auto detected = agent::agent_service_detect(service, std::nullopt);
        if (!detected)
          return std::unexpected(contract::protocol_error(ErrorCode::kConfigInvalid, "Agent detection failed"));
        return agent::agent_detect_result_value(*detected);
      },
      &service_missing);
}

MethodRow agent_models_row() {
  return service_row(
      Method::kAgentModels,
      [](ManagerSession& session, const contract::Json& params) {
        return check_models_params(params, session.coordinator != nullptr);
      },
      [](agent::AgentService& service, TrustedRouterCoordinator* coordinator,
         ModelsRequest request) -> DispatchOutcome {
        const std::string owner(contract::enum_name(request.owner));
        auto catalog = coordinator->fetch_model_catalog(owner, request.api_key.view());
        request.api_key.clear();
        if (!catalog) return std::unexpected(std::move(catalog.error()));
        agent::CatalogClaims claims;
        claims.models = catalog->model_ids;
        claims.agents = request.agents;
        claims.owner = owner;
        claims.router_base_url = catalog->identity.router_base_url;
        claims.deployment_id = catalog->identity.deployment_id;
        claims.protocol_version = catalog->identity.management_protocol_version;
        auto outcome =
            agent::agent_service_models(service, request.agents, catalog->model_ids, std::move(claims), std::nullopt);
        if (!outcome) return std::unexpected(public_error(outcome.error()));
        return lorq::agent::models_result_value(catalog->model_ids, catalog->identity.router_base_url,
                                                catalog->identity.api_base_url, agent::models_service_result(*outcome));
      });
}

MethodRow agent_render_row() {
  return service_row(
      Method::kAgentRender, [](ManagerSession&, const contract::Json& params) { return check_render_params(params); },
      [](agent::AgentService& service, TrustedRouterCoordinator*, ConfigRequest request) -> DispatchOutcome {
        auto outcome = agent::agent_service_render(service, request.agents, request.catalog_token, request.model_config,
                                                   std::nullopt);
        if (!outcome) return std::unexpected(public_error(outcome.error()));
        return lorq::agent::render_result_value(outcome->canonical_config, outcome->fragments);
      });
}

MethodRow agent_preview_row() {
  return service_row(
      Method::kAgentPreview, [](ManagerSession&, const contract::Json& params) { return check_preview_params(params); },
      [](agent::AgentService& service, TrustedRouterCoordinator*, ConfigRequest request) -> DispatchOutcome {
        auto preview = agent::agent_service_preview(service, request, std::nullopt);
        if (!preview) return std::unexpected(public_error(preview.error()));
        return lorq::agent::agent_preview_value(*preview);
      });
}

MethodRow agent_write_row() {
  return service_row(
      Method::kAgentWrite,
      [](ManagerSession& session, const contract::Json& params) {
        return check_write_params(params, session.coordinator != nullptr);
      },
      [](agent::AgentService& service, TrustedRouterCoordinator* coordinator, WriteRequest request) -> DispatchOutcome {
        if (auto prepared = agent::agent_service_prepare_write(service, request, std::nullopt); !prepared) {
          return std::unexpected(public_error(prepared.error()));
        }
        auto certified = agent::agent_service_validate_catalog(service, request.agents, request.catalog_token,
                                                               request.model_config, std::nullopt);
        if (!certified) return std::unexpected(public_error(certified.error()));
        auto api_base_url = agent::parse_router_base_url(certified->router_base_url);
        if (!api_base_url) {
          return std::unexpected(
              contract::protocol_error(ErrorCode::kModelCatalogStale, "Agent model catalog is stale"));
        }
        // The owner is the one the token certifies, never one of the request.
        const TrustedRouterIdentity expected{certified->router_base_url, *api_base_url, certified->deployment_id,
                                             certified->protocol_version};
        auto offered = coordinator->refetch_verified_model_catalog(certified->owner, request.api_key.view(), expected);
        if (!offered) return std::unexpected(std::move(offered.error()));
        if (auto available = agent::check_selected_models_available(request.model_config, request.agents, *offered);
            !available) {
          return std::unexpected(public_error(available.error()));
        }
        auto written = agent::agent_service_write(service, request, std::nullopt);
        request.api_key.clear();
        if (!written) return std::unexpected(public_error(written.error()));
        return lorq::agent::write_result_value(agent::agent_write_outcome(*written));
      });
}

MethodRow agent_cleanup_preview_row() {
  return service_row(
      Method::kAgentCleanupPreview,
      [](ManagerSession&, const contract::Json& params) { return check_cleanup_preview_params(params); },
      [](agent::AgentService& service, TrustedRouterCoordinator*, lorq::agent::Agent agent) -> DispatchOutcome {
        auto preview = agent::agent_service_cleanup_preview(service, agent, std::nullopt);
        if (!preview) return std::unexpected(public_error(preview.error()));
        return lorq::agent::cleanup_preview_value(*preview);
      });
}

MethodRow agent_cleanup_write_row() {
  return service_row(
      Method::kAgentCleanupWrite,
      [](ManagerSession&, const contract::Json& params) { return check_cleanup_write_params(params); },
      [](agent::AgentService& service, TrustedRouterCoordinator*, CleanupWriteRequest request) -> DispatchOutcome {
        auto written = agent::agent_service_cleanup_write(service, request.agent, request.revision_token,
                                                          request.approve_managed_overwrite, std::nullopt);
        if (!written) return std::unexpected(public_error(written.error()));
        return lorq::agent::write_result_value(agent::agent_write_outcome(*written));
      });
}

std::function<std::optional<std::vector<AgentSummary>>()> agent_summaries_of(const ManagerSession& session) {
  if (!session.agent_service) return {};
  return [service = session.agent_service]() -> std::optional<std::vector<AgentSummary>> {
    auto detected = agent::agent_service_detect(*service, std::nullopt);
    if (!detected) return std::nullopt;
    std::vector<AgentSummary> summaries;
    for (const auto& state : detected->agents) {
      summaries.push_back(AgentSummary{std::string(lorq::agent::agent_name(state.agent)), state.detected, state.exists,
                                       state.writable, state.configured, state.invalid});
    }
    return summaries;
  };
}

}  // namespace lorq::manager
