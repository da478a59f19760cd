#include "dispatcher.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <lorq/contract/params.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/manager/protocol_errors.hpp>

#include "apikeyusage/usage_answer.hpp"
#include "apikeyusage/usage_handler.hpp"
#include "discovery/trusted_router.hpp"
#include "legacy/legacy_migration.hpp"
#include "lifecycle.hpp"
#include "occupant/occupant_service.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

namespace asio = boost::asio;
using contract::ErrorCode;
using contract::Method;

// The router handlers block; each runs on a worker thread of its own while the manager
// thread waits on a timer that the worker's completion cancels. Abandoned at the deadline,
// the waiting ends at once and the worker's result is dropped.
template <class Result>
struct BlockingCall {
  std::mutex lock;
  std::optional<Result> result;
  bool abandoned = false;
  std::optional<asio::any_io_executor> executor;
  asio::steady_timer* timer = nullptr;
};

template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  auto call = std::make_shared<BlockingCall<Result>>();
  call->executor = executor;
  call->timer = &timer;
  std::thread([call, fn = std::move(fn)]() mutable {
    Result result = fn();
    std::lock_guard lock(call->lock);
    if (call->abandoned) return;
    call->result = std::move(result);
    asio::post(*call->executor, [call] {
      if (call->timer) call->timer->cancel();
    });
  }).detach();
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(call->lock);
  call->timer = nullptr;
  if (!call->result) {
    call->abandoned = true;
    call->executor.reset();
    co_return std::nullopt;
  }
  co_return std::move(*call->result);
}

template <class T>
DispatchOutcome encode(std::expected<T, contract::ProtocolError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return contract::encode_result(std::move(*answer));
}

DispatchOutcome unavailable(ErrorCode code, std::string_view message) {
  return std::unexpected(contract::protocol_error(code, message));
}

// Decodes a parameter record and gives the error outcome, if any.
template <class T>
std::optional<DispatchOutcome> refuse_params(const contract::Json& params) {
  auto decoded = contract::decode_method_params<T>(params);
  if (!decoded) return DispatchOutcome(std::unexpected(decoded.error()));
  return std::nullopt;
}

}  // namespace

asio::awaitable<DispatchOutcome> dispatch_management_request(ManagerSession& session, contract::Request request) {
  const contract::Json params =
      request.params && !request.params->is_null() ? std::move(*request.params) : contract::Json::object();
  // Abandoned at the deadline: the answer is the deadline's, whatever this gives.
  // (Temporaries inside a co_await expression are avoided: g++ 12 destroys them twice.)
  const DispatchOutcome abandoned = std::unexpected(operation_timeout_error());

  switch (request.method) {
    case Method::kManagerInfo: {
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      co_return contract::encode_result(session.info);
    }
    case Method::kDiagnosticsCollect: {
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context)] { return handle_diagnostics_collect(context); };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return contract::encode_result(std::move(*answer));
    }
    case Method::kRouterStatus: {
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context)] { return handle_router_status(context); };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return contract::encode_result(std::move(*answer));
    }
    case Method::kRouterStart: {
      auto decoded = contract::decode_method_params<contract::RouterStartParams>(params);
      if (!decoded) co_return std::unexpected(decoded.error());
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context), owner = decoded->owner] { return handle_router_start(context, owner); };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return encode(std::move(*answer));
    }
    case Method::kRouterMigrateLegacy: {
      // Checked before the parameters.
      if (!session.legacy_migration) co_return std::unexpected(method_unavailable_error());
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context), migration = session.legacy_migration] {
        return handle_router_migrate_legacy(context, *migration);
      };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return encode(std::move(*answer));
    }
    case Method::kRouterStop: {
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context)] { return handle_router_stop(context); };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return encode(std::move(*answer));
    }
    case Method::kRouterHealth: {
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context)] { return handle_router_health(context); };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return encode(std::move(*answer));
    }
    case Method::kRouterVersion: {
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context)] { return handle_router_version(context); };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return encode(std::move(*answer));
    }
    case Method::kRouterLogs: {
      auto decoded = contract::decode_method_params<contract::RouterLogsParams>(params);
      if (!decoded) co_return std::unexpected(decoded.error());
      LifecycleContext context = lifecycle_context(session);
      auto job = [context = std::move(context), limit = decoded->limit] { return handle_router_logs(context, limit); };
      auto answer = co_await run_blocking(std::move(job));
      if (!answer) co_return abandoned;
      co_return encode(std::move(*answer));
    }
    case Method::kRouterInspectOccupant: {
      if (auto refused = refuse_params<contract::EmptyParams>(params)) co_return std::move(*refused);
      if (!session.occupant_service) co_return std::unexpected(method_unavailable_error());
      auto job = [service = session.occupant_service, router = session.router] {
        const auto occupancy = observe_router(*router).classification;
        return service->inspect_occupant(CancellableDeadline::in(std::chrono::seconds(2)), occupancy);
      };
      auto inspection = co_await run_blocking(std::move(job));
      if (!inspection) co_return abandoned;
      if (!*inspection) co_return std::unexpected(occupant_error_to_protocol(occupant_error_code(inspection->error())));
      co_return contract::encode_result(serialize_occupant_inspection(**inspection));
    }
    case Method::kRouterForceTerminateOccupant: {
      auto decoded = contract::decode_method_params<contract::ForceTerminateOccupantParams>(params);
      if (!decoded) co_return std::unexpected(decoded.error());
      if (decoded->confirmation_token.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
        co_return unavailable(ErrorCode::kInvalidParams, "confirmation_token is required");
      }
      if (!session.occupant_service) co_return std::unexpected(method_unavailable_error());
      auto job = [service = session.occupant_service, router = session.router,
                  token = std::move(decoded->confirmation_token)] {
        const auto occupancy = observe_router(*router).classification;
        return service->force_terminate_occupant(CancellableDeadline::in(std::chrono::seconds(3)), token, occupancy);
      };
      auto ended = co_await run_blocking(std::move(job));
      if (!ended) co_return abandoned;
      if (!*ended) co_return std::unexpected(occupant_error_to_protocol(occupant_error_code(ended->error())));
      co_return contract::encode_result(serialize_occupant_termination());
    }
    // The Agent operations service and the trusted router coordinator come with their
    // own modules; until then these arms answer as a session without them does.
    case Method::kAgentDetect:
      co_return std::unexpected(method_unavailable_error());
    case Method::kAgentModels: {
      auto decoded = contract::decode_method_params<contract::AgentModelsParams>(params);
      if (!decoded) co_return std::unexpected(decoded.error());
      if (!session.coordinator)
        co_return unavailable(ErrorCode::kModelDiscoveryFailed, "model discovery is unavailable");
      // The catalog comes from the trusted router; the models answer (catalog token, preset,
      // existing configuration) is the Agent operations service's step, not part of this build.
      auto job = [coordinator = session.coordinator, owner = std::string(contract::enum_name(decoded->owner)),
                  key = std::move(decoded->api_key)] { return coordinator->fetch_model_catalog(owner, key.view()); };
      auto catalog = co_await run_blocking(std::move(job));
      if (!catalog) co_return abandoned;
      if (!*catalog) co_return std::unexpected(std::move(catalog->error()));
      co_return std::unexpected(method_unavailable_error());
    }
    case Method::kAgentRender:
    case Method::kAgentPreview:
      if (auto refused = refuse_params<contract::AgentConfigParams>(params)) co_return std::move(*refused);
      co_return std::unexpected(method_unavailable_error());
    case Method::kAgentWrite:
      if (auto refused = refuse_params<contract::AgentWriteParams>(params)) co_return std::move(*refused);
      co_return unavailable(ErrorCode::kModelCatalogStale, "model catalog validation is unavailable");
    case Method::kAgentCleanupPreview:
      if (auto refused = refuse_params<contract::AgentCleanupParams>(params)) co_return std::move(*refused);
      co_return std::unexpected(method_unavailable_error());
    case Method::kAgentCleanupWrite:
      if (auto refused = refuse_params<contract::AgentCleanupWriteParams>(params)) co_return std::move(*refused);
      co_return std::unexpected(method_unavailable_error());
    case Method::kApikeyUsage: {
      auto decoded = contract::decode_method_params<contract::APIKeyUsageParams>(params);
      if (!decoded) co_return std::unexpected(decoded.error());
      auto period = check_usage_params(*decoded);
      if (!period) co_return std::unexpected(std::move(period.error()));
      if (!session.coordinator) co_return unavailable(ErrorCode::kUsageUnavailable, "usage is unavailable");
      auto job = [coordinator = session.coordinator, owner = std::string(contract::enum_name(decoded->owner)),
                  token = std::string(usage_period_token(*period)), key = std::move(decoded->api_key)] {
        return coordinator->fetch_api_key_usage(owner, token, key.view());
      };
      auto usage = co_await run_blocking(std::move(job));
      if (!usage) co_return abandoned;
      if (!*usage) co_return std::unexpected(std::move(usage->error()));
      co_return contract::encode_result(api_key_usage_value(build_api_key_usage((*usage)->answer, *period)));
    }
  }
  co_return std::unexpected(invalid_request_error());
}

}  // namespace lorq::manager
