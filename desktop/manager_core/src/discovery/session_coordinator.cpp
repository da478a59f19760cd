/*
 * Runs router starts on a session worker while the caller waits no longer than its deadline, and
 * tells which router is to be used. A start passes its result through a shared answer object that
 * either side may drop first. The coordinator's callbacks combine these two operations with the
 * manager's liveness and the session's failure record. Code that runs on a worker must own what it
 * uses, because the caller may already have returned.
 */
#include "discovery/session_coordinator.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <lorq/router/core.hpp>

#include "lifecycle.hpp"

namespace lorq::manager {
namespace {

// Where the start's worker leaves its answer; shared, since a worker the caller stopped
// waiting for outlives the call.
struct StartAnswer {
  // Guards `finished` and `status`, which the worker writes and the waiting caller reads.
  std::mutex lock;
  std::condition_variable done;
  // Kept apart from `status` so that a worker whose start threw can still report its end, with
  // `status` left empty.
  bool finished = false;
  std::optional<std::expected<contract::RouterStatus, contract::ProtocolError>> status;
};

}  // namespace

std::expected<contract::RouterStatus, contract::ProtocolError> start_router_until(SessionWorkers& workers,
                                                                                  const LifecycleContext& context,
                                                                                  contract::RouterOwner owner,
                                                                                  Deadline deadline) {
  const auto timed_out = [] {
    return std::unexpected(contract::protocol_error(contract::ErrorCode::kOperationTimeout, "router start timed out"));
  };
  // With the deadline already past, no worker is started, so this timeout has no late side
  // effects.
  if (std::chrono::steady_clock::now() >= deadline) return timed_out();
  auto answer = std::make_shared<StartAnswer>();
  // The context is captured by copy and the answer by shared pointer, since the references passed
  // to this function may be gone before the worker ends.
  const bool started = workers.start([answer, context, owner, deadline] {
    std::optional<std::expected<contract::RouterStatus, contract::ProtocolError>> status;
    try {
      status = handle_router_start(context, owner, deadline);
    } catch (...) {
      // Ended abnormally: answered as a start that did not finish.
    }
    // Taken only after the start has ended. Held during the start, it would keep the caller from
    // waking at its deadline, because wait_until must get the lock back before it returns.
    std::lock_guard lock(answer->lock);
    answer->status = std::move(status);
    answer->finished = true;
    answer->done.notify_all();
  });
  if (!started) return timed_out();
  std::unique_lock lock(answer->lock);
  // Past the deadline, a Start the router core already took is still carried out; the next
  // status shows it.
  if (!answer->done.wait_until(lock, deadline, [&answer] { return answer->finished; })) return timed_out();
  // The worker ended by exception. Since `finished` was set, this is answered at once and not at
  // the deadline.
  if (!answer->status) return timed_out();
  return std::move(*answer->status);
}

// When the second part holds an error, the first is just a default StartedRouter, so callers must
// look at the error first.
std::pair<StartedRouter, std::optional<contract::ProtocolError>> start_router_blocking(SessionWorkers& workers,
                                                                                       const LifecycleContext& context,
                                                                                       bool owner_is_cli,
                                                                                       Deadline deadline) {
  std::pair<StartedRouter, std::optional<contract::ProtocolError>> out;
  auto status = start_router_until(
      workers, context, owner_is_cli ? contract::RouterOwner::kCli : contract::RouterOwner::kDesktop, deadline);
  if (!status) {
    out.second = std::move(status.error());
    return out;
  }
  out.first = StartedRouter{.owner = status->owner.value_or(""),
                            .listen_url = "http://" + status->listen_addr.value_or(""),
                            .deployment_id = context.router->router_deployment_id,
                            .management_protocol_version = context.router->router_protocol_version,
                            .pid = static_cast<std::int32_t>(status->pid.value_or(0))};
  return out;
}

TrustedRouterView current_trusted_router(EmbeddedRouter& router) {
  const auto status = router::router_core_status(router.core);
  // Asked first because a ready core in this process needs no probe. Otherwise discovery runs on
  // the calling thread and may block for its connect and version timeouts; the health check is
  // off, and a changed CLI record is not tolerated.
  if (!status.ready) {
    return trusted_router_view_from_probe(
        probe_remote_router(router_probe_target(router.settings), system_discovery_platform(), false, false));
  }
  const auto& own = router.settings.ownership;
  TrustedRouterView view;
  view.owner = "desktop";
  view.listen_url = router.settings.listen.base_url;
  view.deployment_id = router.router_deployment_id;
  view.management_protocol_version = router.router_protocol_version;
  view.pid = static_cast<std::int32_t>(own.pid);
  // The recorded fields repeat the live ones because this process is its own evidence, so a
  // comparison of the two halves agrees without a state file being read.
  view.recorded_owner = "desktop";
  view.recorded_listen_addr = router.settings.listen.base_url;
  view.recorded_binary_path = own.executable;
  view.recorded_process_started_at = own.process_started_at;
  view.recorded_process_executable = own.executable;
  view.recorded_deployment_id = router.router_deployment_id;
  view.recorded_management_protocol_version = router.router_protocol_version;
  view.recorded_pid = static_cast<std::int32_t>(own.pid);
  // State 3 is shown as degraded even though the core reports ready; other ready states count as
  // desktop owned.
  view.occupancy = status.state == 3 ? RouterOccupancy::kDegraded : RouterOccupancy::kDesktopOwned;
  return view;
}

// Gives null for a session without a router, which callers must handle. The callbacks capture
// copies of the session's members, not the session reference, so they can run after this function
// has returned.
std::shared_ptr<TrustedRouterCoordinator> new_session_coordinator(const CoordinatorSettings& settings,
                                                                  const ManagerSession& session) {
  if (!session.router) return nullptr;
  CoordinatorCallbacks callbacks;
  callbacks.current_router = [router = session.router] { return current_trusted_router(*router); };
  callbacks.start_router = [context = lifecycle_context(session), workers = session.workers](bool owner_is_cli,
                                                                                             Deadline deadline) {
    return start_router_blocking(*workers, context, owner_is_cli, deadline);
  };
  callbacks.desktop_session_live = [identity = session.manager_identity] {
    auto match = platform::process_matches_record(identity, identity.executable);
    // A failed lookup counts as not live, as does a pid that now belongs to another process.
    return match && *match == platform::ProcessMatch::kMatches;
  };
  callbacks.restart_allowed = [failures = session.failures] { return last_router_failure(*failures); };
  ChannelSettings channel;
  channel.exclude_namespaced_ids = settings.simplify;
  return std::make_shared<TrustedRouterCoordinator>(settings.listen.listen_addr, settings.deployment_id,
                                                    settings.protocol_version, std::move(channel),
                                                    std::move(callbacks));
}

}  // namespace lorq::manager
