#include "dispatcher.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lorq/contract/params.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/manager/protocol_errors.hpp>
#include <lorq/platform/blocking_pool.hpp>

#include "agent_handlers/agent_rows.hpp"
#include "apikeyusage/usage_answer.hpp"
#include "apikeyusage/usage_handler.hpp"
#include "discovery/session_coordinator.hpp"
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

using contract::EmptyParams;

// A router method whose handler needs only the lifecycle context.
template <class Fn>
auto lifecycle_job(const ManagerSession& session, Fn fn) {
  return std::expected<std::function<std::invoke_result_t<Fn&, const LifecycleContext&>()>, contract::ProtocolError>(
      [context = lifecycle_context(session), fn] { return fn(context); });
}

std::optional<contract::ProtocolError> legacy_migration_available(const ManagerSession& session) {
  if (!session.legacy_migration) return method_unavailable_error();
  return std::nullopt;
}

// The trusted router's methods check the owner's text before their params are decoded.
MethodRow owner_checked(MethodRow row) {
  row.prepare = [inner = std::move(row.prepare)](ManagerSession& session, const contract::Json& params) {
    if (auto refused = owner_text_refusal(params)) return PreparedCall(DispatchOutcome(std::unexpected(*refused)));
    return inner(session, params);
  };
  return row;
}

contract::ProtocolError token_required_error() {
  return contract::protocol_error(ErrorCode::kInvalidParams, "confirmation_token is required");
}

// A force request without its token is refused by name rather than as undecodable params.
MethodRow token_required(MethodRow row) {
  row.prepare = [inner = std::move(row.prepare)](ManagerSession& session, const contract::Json& params) {
    if (params.is_object() && !params.contains("confirmation_token")) {
      return PreparedCall(DispatchOutcome(std::unexpected(token_required_error())));
    }
    return inner(session, params);
  };
  return row;
}

// The window asks for the status every few seconds: a ready embedded router is answered on
// the manager thread, without the blocking pool's round trip; only a probe of the port blocks.
MethodRow router_status_row() {
  MethodRow row = blocking_row<EmptyParams>(Method::kRouterStatus, [](ManagerSession& session, EmptyParams) {
    return lifecycle_job(session, &handle_router_status);
  });
  row.prepare = [blocking = std::move(row.prepare)](ManagerSession& session, const contract::Json& params) {
    if (session.router) {
      if (auto ready = observe_ready_router(*session.router)) {
        if (auto decoded = contract::decode_method_params<EmptyParams>(params); !decoded) {
          return PreparedCall(DispatchOutcome(std::unexpected(std::move(decoded.error()))));
        }
        return PreparedCall(DispatchOutcome(contract::encode_result(router_status_from_observation(*ready))));
      }
    }
    return blocking(session, params);
  };
  return row;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::vector<MethodRow> make_method_rows() {
  std::vector<MethodRow> rows;
  rows.push_back(
      inline_row<EmptyParams>(Method::kManagerInfo, [](ManagerSession& session, EmptyParams) { return session.info; }));
  rows.push_back(blocking_row<EmptyParams>(Method::kDiagnosticsCollect, [](ManagerSession& session, EmptyParams) {
    return lifecycle_job(session, &handle_diagnostics_collect);
  }));
  rows.push_back(router_status_row());
  rows.push_back(blocking_row<contract::RouterStartParams>(
      Method::kRouterStart, [](ManagerSession& session, contract::RouterStartParams params) {
        // A start that outlasts its request answers first, naming the start ("router start
        // timed out") rather than the request.
        const auto deadline = own_answer_deadline(session);
        return lifecycle_job(session,
                             [owner = params.owner, workers = session.workers, deadline](const LifecycleContext& c) {
                               if (!deadline) return handle_router_start(c, owner);
                               return start_router_until(*workers, c, owner, *deadline);
                             });
      }));
  rows.push_back(blocking_row<EmptyParams>(
      Method::kRouterMigrateLegacy,
      [](ManagerSession& session, EmptyParams) {
        return lifecycle_job(session, [migration = session.legacy_migration](const LifecycleContext& c) {
          return handle_router_migrate_legacy(c, *migration);
        });
      },
      &legacy_migration_available));
  rows.push_back(blocking_row<EmptyParams>(Method::kRouterStop, [](ManagerSession& session, EmptyParams) {
    return lifecycle_job(session, &handle_router_stop);
  }));
  rows.push_back(blocking_row<EmptyParams>(Method::kRouterHealth, [](ManagerSession& session, EmptyParams) {
    return lifecycle_job(session, &handle_router_health);
  }));
  rows.push_back(blocking_row<EmptyParams>(Method::kRouterVersion, [](ManagerSession& session, EmptyParams) {
    return lifecycle_job(session, &handle_router_version);
  }));
  rows.push_back(blocking_row<contract::RouterLogsParams>(
      Method::kRouterLogs, [](ManagerSession& session, contract::RouterLogsParams params) {
        return lifecycle_job(
            session, [limit = params.limit](const LifecycleContext& c) { return handle_router_logs(c, limit); });
      }));
  rows.push_back(blocking_row<EmptyParams>(
      Method::kRouterInspectOccupant, [](ManagerSession& session, EmptyParams) -> BlockingStep {
        if (!session.occupant_service) return std::unexpected(method_unavailable_error());
        return [service = session.occupant_service, router = session.router]() -> DispatchOutcome {
          const auto occupancy = observe_router(*router).classification;
          auto inspection = service->inspect_occupant(CancellableDeadline::in(std::chrono::seconds(2)), occupancy);
          if (!inspection) return std::unexpected(occupant_error_to_protocol(occupant_error_code(inspection.error())));
          return contract::encode_result(serialize_occupant_inspection(*inspection));
        };
      }));
  rows.push_back(token_required(blocking_row<contract::ForceTerminateOccupantParams>(
      Method::kRouterForceTerminateOccupant,
      [](ManagerSession& session, contract::ForceTerminateOccupantParams params) -> BlockingStep {
        // Refused here, before the service would use up the pending token; any other token,
        // untrimmed, is the service's to judge.
        if (blank(params.confirmation_token)) return std::unexpected(token_required_error());
        if (!session.occupant_service) return std::unexpected(method_unavailable_error());
        return [service = session.occupant_service, router = session.router,
                token = std::move(params.confirmation_token)]() -> DispatchOutcome {
          const auto occupancy = observe_router(*router).classification;
          auto ended =
              service->force_terminate_occupant(CancellableDeadline::in(std::chrono::seconds(3)), token, occupancy);
          if (!ended) return std::unexpected(occupant_error_to_protocol(occupant_error_code(ended.error())));
          return contract::encode_result(serialize_occupant_termination());
        };
      })));
  rows.push_back(agent_detect_row());
  rows.push_back(owner_checked(agent_models_row()));
  rows.push_back(agent_render_row());
  rows.push_back(agent_preview_row());
  rows.push_back(agent_write_row());
  rows.push_back(agent_cleanup_preview_row());
  rows.push_back(agent_cleanup_write_row());
  rows.push_back(owner_checked(blocking_row<contract::APIKeyUsageParams>(
      Method::kApikeyUsage, [](ManagerSession& session, contract::APIKeyUsageParams params) -> BlockingStep {
        auto period = check_usage_params(params);
        if (!period) return std::unexpected(std::move(period.error()));
        if (!session.coordinator) {
          return std::unexpected(contract::protocol_error(ErrorCode::kUsageUnavailable, "usage is unavailable"));
        }
        return [coordinator = session.coordinator, owner = std::string(contract::enum_name(params.owner)),
                token = std::string(usage_period_token(*period)), key = std::move(params.api_key),
                period = *period]() -> DispatchOutcome {
          auto usage = coordinator->fetch_api_key_usage(owner, token, key.view());
          if (!usage) return std::unexpected(std::move(usage.error()));
          return contract::encode_result(api_key_usage_value(build_api_key_usage(usage->answer, period)));
        };
      })));
  rows.push_back(agent_recovery_keep_row());
  return rows;
}

// A blocking call's meeting point: the job's thread leaves the outcome and cancels the
// timer that the manager thread waits on; a wait that ended first marks it abandoned.
struct BlockingCall {
  std::mutex lock;
  std::optional<DispatchOutcome> result;
  bool abandoned = false;
  std::optional<asio::any_io_executor> executor;
  asio::steady_timer* timer = nullptr;
};

// Marks the call abandoned when the waiting frame goes, also when it is destroyed without
// being resumed (the runtime shut down after the request's deadline): the job may end later
// and must then touch neither the timer nor the runtime.
struct AbandonOnExit {
  std::shared_ptr<BlockingCall> call;
  ~AbandonOnExit() {
    std::lock_guard lock(call->lock);
    call->abandoned = true;
    call->timer = nullptr;
    call->executor.reset();
  }
};

}  // namespace

asio::awaitable<std::optional<DispatchOutcome>> run_on_blocking_pool(BlockingJob job) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  auto call = std::make_shared<BlockingCall>();
  call->executor = executor;
  call->timer = &timer;
  const AbandonOnExit abandon_on_exit{call};
  platform::blocking_pool().post([call, job = std::move(job)]() mutable {
    DispatchOutcome result = job();
    std::lock_guard lock(call->lock);
    if (call->abandoned) return;
    call->result = std::move(result);
    asio::post(*call->executor, [call] {
      if (call->timer) call->timer->cancel();
    });
  });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::optional<DispatchOutcome> result;
  {
    std::lock_guard lock(call->lock);
    result = std::move(call->result);
  }
  co_return result;
}

std::span<const MethodRow> method_rows() {
  static const std::vector<MethodRow> rows = make_method_rows();
  return rows;
}

asio::awaitable<DispatchOutcome> dispatch_management_request(ManagerSession& session, contract::Request request) {
  const contract::Json params =
      request.params && !request.params->is_null() ? std::move(*request.params) : contract::Json::object();
  const auto rows = method_rows();
  const auto index = static_cast<std::size_t>(request.method);
  if (index >= rows.size() || rows[index].method != request.method) co_return std::unexpected(invalid_request_error());
  const MethodRow& row = rows[index];
  if (row.precheck) {
    if (auto refused = row.precheck(session)) co_return std::unexpected(std::move(*refused));
  }
  PreparedCall prepared = row.prepare(session, params);
  if (auto* answer = std::get_if<DispatchOutcome>(&prepared)) co_return std::move(*answer);
  BlockingJob job = std::move(std::get<BlockingJob>(prepared));
  // (Temporaries inside a co_await expression are avoided: g++ 12 destroys them twice.)
  auto answer = co_await run_on_blocking_pool(std::move(job));
  // Abandoned at the deadline: the answer is the deadline's, whatever the job gives. The
  // error is made only then; making it redacts its message, which every call would pay.
  if (!answer) co_return std::unexpected(operation_timeout_error());
  co_return std::move(*answer);
}

}  // namespace lorq::manager
