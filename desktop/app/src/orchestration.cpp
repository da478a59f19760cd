/*
 * Runs the router's start, stop and application startup as coroutines on the async runtime, each a
 * fixed sequence of manager calls. Status results and failures are handed to the StatusScheduler
 * as they arrive, which keeps its pollers and published status in step with the operation. Start
 * and stop go through spawn_with_result and report a RouterResult to their handler; startup reuses
 * the start sequence when the router is absent and holds the lifecycle operation throughout. If
 * the runtime no longer accepts tasks, the completion handler is called directly by the caller's
 * thread.
 */
#include <lorq/desktop/orchestration.hpp>

#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/poll_snapshot.hpp>
#include <lorq/desktop/typed_calls.hpp>
#include <lorq/diagnostics/app_log.hpp>

#include "async_runtime_state.hpp"
#include "callback_await.hpp"

namespace lorq::desktop {

namespace {

namespace asio = boost::asio;
using contract::CommandError;
using contract::Method;

template <class T>
using Typed = std::expected<T, CommandError>;

// A typed call as an awaitable, resumed on the pool.
template <class T>
asio::awaitable<Typed<T>> await_call(const ManagerClient& client, Method method, contract::Json params) {
  // The callback refers to this coroutine's own parameters, which live in its frame until the
  // reply resumes it. The client is only a reference, so the caller must keep it alive across the
  // await.
  co_return co_await await_callback<Typed<T>>(
      [&client, method, &params](auto reply) { call_manager<T>(client, method, std::move(params), std::move(reply)); });
}

contract::Json empty_params() { return contract::Json::object(); }

contract::Json start_params() {
  contract::Json params = contract::Json::object();
  // The same owner name start_steps looks for when it decides whether a legacy router may be
  // migrated.
  params["owner"] = "desktop";
  return params;
}

void log_requested(std::string_view event, std::string_view stage) {
  diagnostics::AppLogEvent record;
  record.level = "info";
  record.event = event;
  record.component = "router";
  record.outcome = "success";
  record.stage = stage;
  diagnostics::log_app_event(record);
}

// Takes the manager by reference, so the caller's copy must outlive the coroutine; the scheduler
// is held by value in the frame.
asio::awaitable<RouterResult> start_steps(const ManagerClient& manager, StatusScheduler scheduler) {
  log_requested("router.start_requested", "start");
  // Ends a release observation, such as one begun after a forced termination, before a router is
  // started again.
  scheduler.cancel_release_observation();
  scheduler.wake_pollers();

  RouterResult result;
  // The current state decides between migration and a plain start. If it cannot be read, neither
  // is sent and the error becomes the result.
  auto status = co_await await_call<contract::RouterStatus>(manager, Method::kRouterStatus, empty_params());
  if (!status) {
    result = std::unexpected(std::move(status.error()));
  } else {
    // An absent owner never equals the name, so a legacy router without an owner, or with another
    // one, takes the plain start path.
    const bool migrate = status->state == "legacy_managed" && status->owner == std::optional<std::string>("desktop");
    // Not one conditional expression: g++ 12 mis-copies the results of co_await operands
    // of ?: (a string ends up pointing into the old coroutine frame).
    Typed<contract::RouterStatus> started;
    if (migrate) {
      started = co_await await_call<contract::RouterStatus>(manager, Method::kRouterMigrateLegacy, empty_params());
    } else {
      started = co_await await_call<contract::RouterStatus>(manager, Method::kRouterStart, start_params());
    }
    if (started) {
      // Published before the move below, which empties the status.
      scheduler.store_status_and_publish(*started);
      result = std::move(*started);
    } else if (started.error().code == "ROUTER_DEGRADED") {
      // The router came up degraded: it counts as started only if it now reports running.
      auto follow = co_await await_call<contract::RouterStatus>(manager, Method::kRouterStatus, empty_params());
      // A running follow-up turns the degraded error into a success; a failed query or any other
      // state keeps the original error.
      if (follow && is_running_state(follow->state)) {
        scheduler.store_status_and_publish(*follow);
        result = std::move(*follow);
      } else {
        scheduler.record_status_failure(started.error());
        scheduler.wake_pollers();
        result = std::unexpected(std::move(started.error()));
      }
    } else {
      // After any other failure the status is queried only for the scheduler's benefit. Even if it
      // reports a running router, the caller still gets the start's error.
      auto follow = co_await await_call<contract::RouterStatus>(manager, Method::kRouterStatus, empty_params());
      if (follow) {
        scheduler.store_status_and_publish(*follow);
      } else {
        scheduler.record_status_failure(started.error());
      }
      scheduler.wake_pollers();
      result = std::unexpected(std::move(started.error()));
    }
  }
  log_router_activity("start", result);
  co_return result;
}

asio::awaitable<RouterResult> stop_steps(const ManagerClient& manager, StatusScheduler scheduler) {
  log_requested("router.stop_requested", "stop");
  // Woken before the request so the scheduler polls while the router stops.
  scheduler.wake_pollers();
  RouterResult result;
  auto stopped = co_await await_call<contract::RouterStatus>(manager, Method::kRouterStop, empty_params());
  if (stopped) {
    scheduler.store_status_and_publish(*stopped);
    result = std::move(*stopped);
  } else {
    // The error is recorded before it is moved into the result. Unlike a failed start, a failed
    // stop makes no follow-up query here and leaves that to the woken pollers.
    scheduler.record_status_failure(stopped.error());
    scheduler.wake_pollers();
    result = std::unexpected(std::move(stopped.error()));
  }
  log_router_activity("stop", result);
  co_return result;
}

// Runs `body` on the runtime and passes its result to `done`. The handler is shared because both
// the task and the refusal path below may need it, and only one of them calls it; an empty handler
// is allowed and the result is then dropped.
void spawn_with_result(AsyncRuntime& runtime, std::function<asio::awaitable<RouterResult>()> body,
                       RouterResultHandler done) {
  auto shared_done = std::make_shared<RouterResultHandler>(std::move(done));
  const bool spawned =
      detail::spawn_runtime_task(runtime, [body = std::move(body), shared_done]() -> asio::awaitable<void> {
        RouterResult result = co_await body();
        if (*shared_done) (*shared_done)(std::move(result));
      });
  // The runtime has stopped: nothing is sent, and the caller still hears of it.
  if (!spawned && *shared_done) (*shared_done)(std::unexpected(contract::manager_failed_error()));
}

// Everything is taken by value so the coroutine's frame owns it for as long as the startup runs.
asio::awaitable<void> startup_steps(ManagerClient manager, StatusScheduler scheduler,
                                    std::shared_ptr<LifecycleState> lifecycle, StartupShell shell) {
  // Another operation already holds the lifecycle, so startup does nothing and must not finish an
  // operation it did not begin. The completion handler in run_startup_orchestration is still
  // called.
  if (!lifecycle->try_begin_lifecycle_operation()) co_return;

  RouterResult result;
  auto status = co_await await_call<contract::RouterStatus>(manager, Method::kRouterStatus, empty_params());
  if (!status) {
    result = std::unexpected(std::move(status.error()));
  } else {
    RouterResult current = std::move(*status);
    // Only an absent router is started; a stopped, degraded or legacy one is reported as found. A
    // failed start replaces `current` with its error.
    if (current->state == "absent") current = co_await start_steps(manager, scheduler);
    if (current) {
      scheduler.store_status_and_publish(*current);
      // Copied, not moved, since the state is read again below.
      result = current;
      // A running router must also answer version and then health. If either fails, the result
      // becomes that error and the tray is not set below, although the status published above
      // stands. The version's content is not used, only that the call succeeded.
      if (is_running_state(current->state)) {
        auto version = co_await await_call<contract::RouterVersion>(manager, Method::kRouterVersion, empty_params());
        if (!version) {
          result = std::unexpected(std::move(version.error()));
        } else {
          auto health = co_await await_call<contract::RouterHealth>(manager, Method::kRouterHealth, empty_params());
          if (health) {
            scheduler.apply_health_result(*health);
          } else {
            result = std::unexpected(std::move(health.error()));
          }
        }
      }
    } else {
      result = std::move(current);
    }
  }

  // Ends the operation before the shell is called; the answer is kept so that the tray is updated
  // before any quit.
  const QuitAnswer answer = lifecycle->finish_lifecycle_operation();
  // An error is dropped without a report; the scheduler's polls still reach the tray.
  if (result && shell.set_tray_status) {
    auto [state, owner] = router_state_and_owner(std::move(*result));
    shell.set_tray_status(state, owner);
  }
  if (answer == QuitAnswer::kConfirmed && shell.quit_app) shell.quit_app();
}

}  // namespace

void log_router_activity(std::string_view operation, const RouterResult& result) {
  // Any operation name other than "start" is logged as a stop.
  const bool start = operation == "start";
  const std::string_view stage_default = start ? "start" : "stop";
  diagnostics::AppLogEvent record;
  record.event = start ? "router.start_finished" : "router.stop_finished";
  record.component = "router";
  record.wait_for_write = true;
  if (result) {
    record.level = "info";
    record.outcome = "success";
    record.stage = stage_default;
    record.detail.emplace_back("state", result->state);
    if (result->owner) record.detail.emplace_back("owner", *result->owner);
  } else {
    record.level = "error";
    record.outcome = "failure";
    // A stage named by the error is more exact than the operation's own, so it takes precedence.
    record.stage = result.error().stage ? std::string_view(*result.error().stage) : stage_default;
    record.code = result.error().code;
  }
  diagnostics::log_app_event(record);
}

// Takes the status by value so both strings can be moved out; a caller that still needs its status
// must pass a copy.
std::pair<std::string, std::optional<std::string>> router_state_and_owner(contract::RouterStatus status) {
  return {std::move(status.state), std::move(status.owner)};
}

void orchestrate_router_start(const ManagerClient& manager, const StatusScheduler& scheduler, AsyncRuntime& runtime,
                              RouterResultHandler done) {
  // The closure owns a clone of the manager, because start_steps keeps only a reference and may
  // run long after this function has returned.
  spawn_with_result(
      runtime, [manager = manager.clone(), scheduler]() { return start_steps(manager, scheduler); }, std::move(done));
}

void orchestrate_router_stop(const ManagerClient& manager, const StatusScheduler& scheduler, AsyncRuntime& runtime,
                             RouterResultHandler done) {
  // The clone serves stop_steps in the same way.
  spawn_with_result(
      runtime, [manager = manager.clone(), scheduler]() { return stop_steps(manager, scheduler); }, std::move(done));
}

// Calls `done` once the startup steps end, whatever their outcome; it carries no result, so errors
// are not visible to the caller.
void run_startup_orchestration(const ManagerClient& manager, const StatusScheduler& scheduler,
                               std::shared_ptr<LifecycleState> lifecycle, StartupShell shell, AsyncRuntime& runtime,
                               std::function<void()> done) {
  auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
  const bool spawned =
      detail::spawn_runtime_task(runtime,
                                 [manager = manager.clone(), scheduler, lifecycle = std::move(lifecycle),
                                  shell = std::move(shell), shared_done]() -> asio::awaitable<void> {
                                   co_await startup_steps(manager.clone(), scheduler, lifecycle, shell);
                                   if (*shared_done) (*shared_done)();
                                 });
  // A runtime that refuses the task still leads to the completion call, so code waiting for
  // startup is not left hanging.
  if (!spawned && *shared_done) (*shared_done)();
}

}  // namespace lorq::desktop
