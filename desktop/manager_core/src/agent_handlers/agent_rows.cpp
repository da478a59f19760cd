/*
 * Builds the dispatcher rows that answer the Agent methods, and the source of the Agent lines in
 * the diagnostic summary. Rows share one path through `service_row`: the raw params are checked, a
 * current service is required, and a blocking job then gets the service from the session's holder,
 * runs one engine operation and turns its record into JSON. A row supplies just its check and its
 * run step. Jobs capture the holder, the coordinator, the deadline and the decoded request, and
 * leave the session itself behind. Request keys are cleared once the call that needs them has
 * returned, before its result is looked at.
 */
#include "agent_handlers/agent_rows.hpp"

#include <lorq/agent/models_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/manager/protocol_errors.hpp>

#include "agent_handlers/agent_requests.hpp"
#include "discovery/trusted_router.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::Method;

contract::ProtocolError public_error(const agent_engine::OperationError& error) {
  return agent_error_to_protocol(error);
}

// Agent operations wait up to five seconds for the operation lock, as long as the deadline
// of the five-second methods (detect, render, preview, cleanup preview): theirs ends
// `kOwnAnswerMargin` earlier, so that a busy lock is answered as busy rather than as a
// timed-out request. The writes and models, with thirty seconds, wait the lock's own bound;
// the deadline still reaches the holder's retry of the normal service.
agent_engine::Deadline lock_deadline(ManagerSession& session) { return own_answer_deadline(session); }

// Detection belongs to the service; without one it is unavailable whatever the params hold.
std::optional<contract::ProtocolError> service_missing(const ManagerSession& session) {
  // Just the detect row passes this as its precheck. The other rows look for the service after
  // their params check, so there a malformed request is answered with its param error even when no
  // service exists.
  if (!session.agent_service->current()) return method_unavailable_error();
  return std::nullopt;
}

// A row whose manager-thread step is `check` (a ParamCheck of the raw params) and whose
// worker step is `run(service, coordinator, request, deadline)`, on the service the
// session's holder gives for the operation.
template <class Check, class Run>
MethodRow service_row(Method method, Check check, Run run,
                      std::optional<contract::ProtocolError> (*precheck)(const ManagerSession&) = nullptr) {
  // The prepare step has two kinds of result: a finished `DispatchOutcome` for a refusal known at
  // once, or a `BlockingJob` for work that may wait on the lock, the disk or the router.
  return MethodRow{.method = method,
                   .blocking = true,
                   .precheck = precheck,
                   .prepare = [check, run](ManagerSession& session, const contract::Json& params) -> PreparedCall {
                     auto request = check(session, params);
                     if (!request) return DispatchOutcome(std::unexpected(std::move(request.error())));
                     // An early answer that spares a worker when there is nothing to call. It
                     // doesn't replace the test inside the job, because the holder is asked again
                     // there.
                     if (!session.agent_service->current()) {
                       return DispatchOutcome(std::unexpected(method_unavailable_error()));
                     }
                     // Everything the job needs is taken here, while the session is at hand,
                     // including the deadline. The lambda is `mutable` because the request is
                     // moved out of it when it runs, so a job is good for one run; a second would
                     // pass on a moved-from request.
                     return BlockingJob([holder = session.agent_service, coordinator = session.coordinator, run,
                                         deadline = lock_deadline(session),
                                         request = std::move(*request)]() mutable -> DispatchOutcome {
                       // The service seen during preparation may no longer be the one to use when
                       // the worker starts, so the holder is asked for it now, within the same
                       // deadline. A null result gets the same answer as a missing service.
                       auto service = holder->for_operation(deadline);
                       if (!service) return std::unexpected(method_unavailable_error());
                       auto answer = run(*service, coordinator.get(), std::move(request), deadline);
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
      [](agent_engine::AgentService& service, TrustedRouterCoordinator*, std::monostate,
         agent_engine::Deadline deadline) -> DispatchOutcome {
        // Whatever failed (a busy lock, the inspection), the answer is the one detection error;
        // a state folder or lock file to mend is named in its details.
        auto detected = agent_engine::agent_service_detect(service, deadline);
        if (!detected) {
          std::optional<contract::ErrorDetails> details;
          // Details are filled in when the error has both a path and a rule and the rule starts
          // with one of the two prefixes. Any other failure leaves `details` empty, and the caller
          // sees just the code and the fixed message.
          if (const auto& failed = detected.error();
              failed.path && failed.rule &&
              (failed.rule->starts_with("state_folder_") || failed.rule->starts_with("operation_lock_"))) {
            details = contract::ErrorDetails{*failed.path, *failed.rule};
          }
          return std::unexpected(
              contract::protocol_error_with_details(ErrorCode::kConfigInvalid, "Agent detection failed", details));
        }
        return agent_engine::agent_detect_result_value(*detected);
      },
      &service_missing);
}

MethodRow agent_models_row() {
  return service_row(
      Method::kAgentModels,
      [](ManagerSession& session, const contract::Json& params) {
        // The check learns here whether a coordinator exists and refuses the request without one.
        // That is what lets the run step below use its coordinator pointer without a null test.
        return check_models_params(params, session.coordinator != nullptr);
      },
      [](agent_engine::AgentService& service, TrustedRouterCoordinator* coordinator, ModelsRequest request,
         agent_engine::Deadline) -> DispatchOutcome {
        const std::string owner(contract::enum_name(request.owner));
        auto catalog = coordinator->fetch_model_catalog(owner, request.api_key.view());
        // Cleared before the result is tested, so the key is dropped on the failure path as well.
        // Nothing after the fetch needs it.
        request.api_key.clear();
        if (!catalog) return std::unexpected(std::move(catalog.error()));
        // The claims bind the model list to the agents asked for, the owner and the identity of
        // the router that offered it. The write row reads the owner and that identity back from
        // the certified catalog to find the same router again.
        agent_engine::CatalogClaims claims;
        claims.models = catalog->model_ids;
        claims.agents = request.agents;
        claims.owner = owner;
        claims.router_base_url = catalog->identity.router_base_url;
        claims.deployment_id = catalog->identity.deployment_id;
        claims.protocol_version = catalog->identity.management_protocol_version;
        // `claims` holds its own copies, so moving it away leaves `request.agents` and
        // `catalog->model_ids` intact for the other arguments and for the answer below.
        auto outcome = agent_engine::agent_engine_models(service, request.agents, catalog->model_ids, std::move(claims),
                                                         std::nullopt);
        if (!outcome) return std::unexpected(public_error(outcome.error()));
        return agent::models_result_value(catalog->model_ids, catalog->identity.router_base_url,
                                          catalog->identity.api_base_url, *outcome);
      });
}

MethodRow agent_render_row() {
  return service_row(
      Method::kAgentRender, [](ManagerSession&, const contract::Json& params) { return check_render_params(params); },
      [](agent_engine::AgentService& service, TrustedRouterCoordinator*, ConfigRequest request,
         agent_engine::Deadline deadline) -> DispatchOutcome {
        auto outcome = agent_engine::agent_service_render(service, request.agents, request.catalog_token,
                                                          request.model_config, deadline);
        if (!outcome) return std::unexpected(public_error(outcome.error()));
        return agent::render_result_value(outcome->canonical_config, outcome->fragments);
      });
}

MethodRow agent_preview_row() {
  return service_row(
      Method::kAgentPreview, [](ManagerSession&, const contract::Json& params) { return check_preview_params(params); },
      [](agent_engine::AgentService& service, TrustedRouterCoordinator*, ConfigRequest request,
         agent_engine::Deadline deadline) -> DispatchOutcome {
        // Preview hands the whole request record to the service, where render passes its three
        // fields one by one. Both run under the deadline of the five-second methods.
        auto preview = agent_engine::agent_service_preview(service, request, deadline);
        if (!preview) return std::unexpected(public_error(preview.error()));
        return agent::agent_preview_value(*preview);
      });
}

MethodRow agent_write_row() {
  return service_row(
      Method::kAgentWrite,
      [](ManagerSession& session, const contract::Json& params) {
        return check_write_params(params, session.coordinator != nullptr);
      },
      [](agent_engine::AgentService& service, TrustedRouterCoordinator* coordinator, WriteRequest request,
         agent_engine::Deadline) -> DispatchOutcome {
        // The catalog check's refusal is the router's own error; it reaches the caller as is.
        std::optional<contract::ProtocolError> refused;
        // The engine calls this back during the write. It returns the models the router offers
        // now, or an error that stops the write. It captures `request` and `refused` by reference,
        // so it must not be kept beyond the `agent_engine_write` call.
        const auto check = [&](const agent_engine::CertifiedCatalog& certified)
            -> std::expected<std::vector<std::string>, agent_engine::OperationError> {
          // The certified record is read here for its router base URL, and the API base URL is
          // worked out from that. If it can't be parsed there is no router to compare with, so the
          // catalog counts as stale and no request is sent.
          auto api_base_url = agent_engine::parse_router_base_url(certified.router_base_url);
          if (!api_base_url) {
            refused = contract::protocol_error(ErrorCode::kModelCatalogStale, "Agent model catalog is stale");
          } else {
            // The owner is the one the token certifies, never one of the request.
            const TrustedRouterIdentity expected{certified.router_base_url, *api_base_url, certified.deployment_id,
                                                 certified.protocol_version};
            auto offered =
                coordinator->refetch_verified_model_catalog(certified.owner, request.api_key.view(), expected);
            if (offered) return std::move(*offered);
            refused = std::move(offered.error());
          }
          // The engine understands its own error type, so the code and message are copied into
          // one. The full protocol error stays in `refused`.
          return std::unexpected(agent_engine::operation_error(refused->code(), refused->message()));
        };
        auto written = agent_engine::agent_engine_write(service, request, check, std::nullopt);
        // The key can't be cleared any earlier, because the callback reads it while the write is
        // running.
        request.api_key.clear();
        // Tested before `written`: a refusal also makes the write fail, and going through
        // `public_error` first would answer with the engine's copy instead of the router's own
        // error.
        if (refused) return std::unexpected(std::move(*refused));
        if (!written) return std::unexpected(public_error(written.error()));
        return agent::write_result_value(*written);
      });
}

MethodRow agent_cleanup_preview_row() {
  return service_row(
      Method::kAgentCleanupPreview,
      [](ManagerSession&, const contract::Json& params) { return check_cleanup_preview_params(params); },
      [](agent_engine::AgentService& service, TrustedRouterCoordinator*, CleanupPreviewRequest request,
         agent_engine::Deadline deadline) -> DispatchOutcome {
        auto preview =
            agent_engine::agent_service_cleanup_preview(service, request.agent, deadline, request.api_key.view());
        // The preview has finished with the key view by now; clearing the buffer earlier would
        // leave the service reading an emptied key.
        request.api_key.clear();
        if (!preview) return std::unexpected(public_error(preview.error()));
        return agent::cleanup_preview_value(*preview);
      });
}

MethodRow agent_cleanup_write_row() {
  return service_row(
      Method::kAgentCleanupWrite,
      [](ManagerSession&, const contract::Json& params) { return check_cleanup_write_params(params); },
      [](agent_engine::AgentService& service, TrustedRouterCoordinator*, CleanupWriteRequest request,
         agent_engine::Deadline) -> DispatchOutcome {
        // The revision token goes on exactly as received, and `approve_managed_overwrite` is
        // passed through unchanged; this row decides nothing from either.
        auto written = agent_engine::agent_engine_cleanup_write(service, request.agent, request.revision_token,
                                                                request.approve_managed_overwrite, std::nullopt,
                                                                request.api_key.view());
        request.api_key.clear();
        if (!written) return std::unexpected(public_error(written.error()));
        return agent::write_result_value(*written);
      });
}

// Shares detection's params check, whose result is a `std::monostate`, so the run step has no
// request data to work with.
MethodRow agent_recovery_keep_row() {
  return service_row(
      Method::kAgentRecoveryKeep,
      [](ManagerSession&, const contract::Json& params) { return check_detect_params(params); },
      [](agent_engine::AgentService& service, TrustedRouterCoordinator*, std::monostate,
         agent_engine::Deadline) -> DispatchOutcome {
        auto kept = agent_engine::agent_engine_keep_current_files(service, std::nullopt);
        if (!kept) return std::unexpected(public_error(kept.error()));
        contract::Json answer = contract::Json::object();
        // A constant, reached just when the engine has reported success; a failure has already
        // been returned as an error.
        answer["writes_enabled"] = true;
        return answer;
      });
}

std::function<std::optional<std::vector<AgentSummary>>()> agent_summaries_of(const ManagerSession& session) {
  // Without a service the returned function is empty, and calling an empty `std::function` throws,
  // so callers must test it first.
  if (!session.agent_service->current()) return {};
  return [holder = session.agent_service]() -> std::optional<std::vector<AgentSummary>> {
    // Looked up on each call, because the service may have gone since the function was made.
    // `std::nullopt` means no service or a failed detection; an empty list means that detection
    // worked and reported no agents.
    auto service = holder->current();
    if (!service) return std::nullopt;
    auto detected = agent_engine::agent_service_detect(*service, std::nullopt);
    if (!detected) return std::nullopt;
    std::vector<AgentSummary> summaries;
    for (const auto& state : detected->agents) {
      summaries.push_back(AgentSummary{std::string(agent::agent_name(state.agent)), state.detected, state.exists,
                                       state.writable, state.configured, state.invalid});
    }
    return summaries;
  };
}

}  // namespace lorq::manager
