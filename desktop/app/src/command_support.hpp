#pragma once
// The coroutine frame of the asynchronous command bodies. Internal to the desktop library.

#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/command_frame.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/desktop/typed_calls.hpp>

#include "async_runtime_state.hpp"
#include "callback_await.hpp"

namespace lorq::desktop {

template <class T>
using Typed = std::expected<T, contract::CommandError>;

// Audits `error` and gives the window its form.
inline CommandAnswer command_failed(contract::CommandError error) {
  return std::unexpected(contract::command_error_to_ipc(log_command_failure(std::move(error))));
}

// The error of a command whose parameters the window got wrong.
inline contract::CommandError invalid_params(std::string_view message) {
  return contract::new_command_error("INVALID_PARAMS", message);
}

// A body's typed outcome as the window's answer: the result's JSON, or the audited error.
template <class T, class Encode>
CommandAnswer answer_with(Typed<T> result, Encode encode) {
  if (!result) return command_failed(std::move(result.error()));
  return encode(*result);
}

// The untyped manager call as an awaitable, resumed on the runtime's pool.
inline boost::asio::awaitable<ManagerOutcome> await_manager_value(const ManagerClient& client, contract::Method method,
                                                                  contract::Json params) {
  co_return co_await await_callback<ManagerOutcome>([&client, method, &params](auto reply) {
    call_manager_value(client, method, std::move(params), std::nullopt, std::move(reply));
  });
}

// The keyed call: `api_key` joins the params as "api_key" only after the checks pass.
boost::asio::awaitable<ManagerOutcome> await_manager_keyed(const ManagerClient& client, contract::Method method,
                                                           contract::Json params, contract::SecureBuffer api_key);

// A result decoded with the record codec (object or array form); any failure of the
// decoding is INVALID_RESPONSE "manager returned an invalid result".
template <class T>
Typed<T> decode_manager_result(ManagerOutcome reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto decoded = contract::decode_json<T>(reply->value);
  if (!decoded) return std::unexpected(invalid_result_response_error());
  return std::move(*decoded);
}

template <class T>
boost::asio::awaitable<Typed<T>> await_manager(const ManagerClient& client, contract::Method method,
                                               contract::Json params) {
  co_return co_await await_callback<Typed<T>>(
      [&client, method, &params](auto reply) { call_manager<T>(client, method, std::move(params), std::move(reply)); });
}

// A deferred body running `body(inputs)` (an awaitable<CommandAnswer>) as a task of the
// runtime. A runtime already shut down answers MANAGER_FAILED.
template <class Body>
DeferredBody command_task(Body body) {
  return [body](CommandInputs inputs, std::function<void(CommandAnswer)> answer) {
    AsyncRuntime& runtime = inputs.context->runtime();
    auto shared = std::make_shared<CommandInputs>(std::move(inputs));
    const bool spawned = detail::spawn_runtime_task(runtime, [body, shared, answer]() -> boost::asio::awaitable<void> {
      CommandAnswer result = co_await body(*shared);
      answer(std::move(result));
    });
    if (!spawned) answer(command_failed(contract::manager_failed_error()));
  };
}

// As command_task for a body that may leave the call unanswered (nullopt): the application
// is restarting.
template <class Body>
DeferredBody restarting_command_task(Body body) {
  return [body](CommandInputs inputs, std::function<void(CommandAnswer)> answer) {
    AsyncRuntime& runtime = inputs.context->runtime();
    auto shared = std::make_shared<CommandInputs>(std::move(inputs));
    const bool spawned = detail::spawn_runtime_task(runtime, [body, shared, answer]() -> boost::asio::awaitable<void> {
      std::optional<CommandAnswer> result = co_await body(*shared);
      if (result) answer(std::move(*result));
    });
    if (!spawned) answer(command_failed(contract::manager_failed_error()));
  };
}

inline contract::Json empty_params() { return contract::Json::object(); }

}  // namespace lorq::desktop
