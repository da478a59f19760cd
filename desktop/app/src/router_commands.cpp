// router_status, router_health, poll_snapshot, router_cancel_release_observation,
// router_start and router_stop.
#include <lorq/contract/command_error_code.hpp>
#include <lorq/desktop/orchestration.hpp>
#include <lorq/desktop/poll_snapshot.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::CommandError;
using contract::Json;

// The answer to a start or stop that finds the lifecycle slot taken; lifecycle_command returns it
// without touching the running operation.
CommandError lifecycle_busy_error() {
  return contract::new_command_error(contract::CommandErrorCode::kOperationInProgress,
                                     "another Router lifecycle operation is in progress");
}

CommandAnswer status_answer(RouterResult result) {
  return answer_with(std::move(result),
                     [](const contract::RouterStatus& status) { return contract::encode_json(status); });
}

// Bridges the callback-style orchestration into a coroutine: the reply handed to it resumes this
// coroutine with the result. State and runtime are taken by reference, so both must stay alive
// until the reply has come; lifecycle_command awaits the call on the spot.
asio::awaitable<RouterResult> await_orchestration(bool start, const AppState& state, AsyncRuntime& runtime) {
  co_return co_await await_callback<RouterResult>([&](auto reply) {
    if (start) {
      orchestrate_router_start(state.manager, state.scheduler, runtime, std::move(reply));
    } else {
      orchestrate_router_stop(state.manager, state.scheduler, runtime, std::move(reply));
    }
  });
}

// Start and stop hold the lifecycle slot around their orchestration; the one who frees
// the slot runs a quit deferred meanwhile, whatever the outcome.
asio::awaitable<CommandAnswer> lifecycle_command(bool start, CommandInputs& in) {
  AppState& state = *in.state;
  // A refusal leaves before the slot is taken, so this path must not call
  // finish_lifecycle_operation.
  if (!state.lifecycle->try_begin_lifecycle_operation()) co_return command_failed(lifecycle_busy_error());
  // The slot stays held while the coroutine is suspended, so a second start or stop arriving
  // meanwhile is refused as busy instead of being queued. A new return between here and the finish
  // call would leave the slot taken.
  RouterResult result = co_await await_orchestration(start, state, in.context->runtime());
  if (state.lifecycle->finish_lifecycle_operation() == QuitAnswer::kConfirmed) {
    in.context->config().facilities.quit_app(*in.app, state.lifecycle);
  }
  co_return status_answer(std::move(result));
}

}  // namespace

// Commands that wait for the manager or an orchestration are registered as deferred coroutine
// tasks. The two that only touch the scheduler are plain bodies and answer within the call.
void register_router_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_deferred("router_status", command_task([](CommandInputs& in) -> asio::awaitable<CommandAnswer> {
                                 AppState& state = *in.state;
                                 auto status = co_await await_manager<contract::RouterStatus>(
                                     state.manager, contract::Method::kRouterStatus, empty_params());
                                 if (status) {
                                   // The result is applied before the pollers are woken, so they
                                   // find the new status in place. A failed call changes nothing
                                   // in the scheduler and goes only to the caller. Both steps read
                                   // the status before it is moved into the answer.
                                   state.scheduler.apply_status_result(*status, std::nullopt);
                                   state.scheduler.wake_pollers();
                                 }
                                 co_return status_answer(std::move(status));
                               }));

  dispatcher.register_deferred("router_health", command_task([](CommandInputs& in) -> asio::awaitable<CommandAnswer> {
                                 AppState& state = *in.state;
                                 auto health = co_await await_manager<contract::RouterHealth>(
                                     state.manager, contract::Method::kRouterHealth, empty_params());
                                 // A health result is stored as well, but unlike a status result
                                 // it does not wake the pollers.
                                 if (health) state.scheduler.apply_health_result(*health);
                                 co_return answer_with(std::move(health), [](const contract::RouterHealth& value) {
                                   return contract::encode_json(value);
                                 });
                               }));

  // Answers from a copy of what the scheduler already holds, without a manager call, so it can be
  // as old as the last applied result.
  dispatcher.register_body("poll_snapshot", [](CommandInputs& in) -> CommandAnswer {
    return poll_snapshot_json(in.state->scheduler.snapshot_copy());
  });

  // The answer is null in every case and does not tell whether an observation was running.
  dispatcher.register_body("router_cancel_release_observation", [](CommandInputs& in) -> CommandAnswer {
    in.state->scheduler.cancel_release_observation();
    return Json(nullptr);
  });

  dispatcher.register_deferred(
      "router_start", command_task([](CommandInputs& in) -> asio::awaitable<CommandAnswer> {
        // The owner is checked before lifecycle_command runs, so a wrong one is refused without
        // taking the lifecycle slot, even while another operation holds it. The first argument
        // must be present and a string.
        if (in.args.at(0).get_ref<const std::string&>() != "desktop") {
          co_return command_failed(contract::new_command_error("INVALID_PARAMS", "owner must be desktop"));
        }
        co_return co_await lifecycle_command(true, in);
      }));

  dispatcher.register_deferred("router_stop", command_task([](CommandInputs& in) -> asio::awaitable<CommandAnswer> {
                                 co_return co_await lifecycle_command(false, in);
                               }));
}

}  // namespace lorq::desktop
