/*
 * Provides the failure audit, the keyed manager call and the request checks that command bodies
 * share. Errors pass through log_command_failure on their way to the window, inside
 * command_failed. The record checks are registered under the same names that command_table.cpp
 * gives its request arguments, so a renamed record has to change in both places.
 */
#include <lorq/desktop/command_frame.hpp>

#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/request_records.hpp>
#include <lorq/diagnostics/app_log.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

// Decodes only to learn whether the value fits T: the record itself is dropped, nullopt means
// accepted, and a string is the decoder's message.
template <class T>
std::optional<std::string> record_check(const contract::Json& value) {
  auto decoded = contract::decode_json<T>(value);
  if (!decoded) return decoded.error().message;
  return std::nullopt;
}

}  // namespace

// Hands the error back unchanged so the call can wrap an error in passing. Codes beginning with
// "UPDATE_" are returned unlogged; for the rest only the code and the stage are recorded, not the
// message.
contract::CommandError log_command_failure(contract::CommandError error) {
  if (error.code.starts_with("UPDATE_")) return error;
  diagnostics::AppLogEvent event;
  event.level = "error";
  event.event = "command.failed";
  event.component = "command";
  event.outcome = "failure";
  event.code = error.code;
  if (error.stage) event.stage = *error.stage;
  diagnostics::log_app_event(event);
  return error;
}

boost::asio::awaitable<ManagerOutcome> await_manager_keyed(const ManagerClient& client, contract::Method method,
                                                           contract::Json params, contract::SecureBuffer api_key) {
  // The key's buffer wipes itself on every path out of here.
  if (client.bootstrap_error()) co_return std::unexpected(*client.bootstrap_error());
  if (!params.is_object()) {
    co_return std::unexpected(contract::new_command_error("INVALID_PARAMS", "manager params must be an object"));
  }
  // The lambda refers to params and api_key in this coroutine's frame, which stays alive while
  // suspended; client is the caller's and must outlive the wait.
  co_return co_await await_callback<ManagerOutcome>([&client, method, &params, &api_key](auto reply) {
    call_manager_value_keyed(client, method, std::move(params), std::move(api_key), std::move(reply));
  });
}

void register_window_records(CommandDispatcher& dispatcher) {
  dispatcher.register_record("AgentModelsRequest", record_check<AgentModelsRequest>);
  dispatcher.register_record("AgentConfigRequest", record_check<AgentConfigRequest>);
  dispatcher.register_record("AgentWriteRequest", record_check<AgentWriteRequest>);
  dispatcher.register_record("ModelConfig", [](const contract::Json& value) -> std::optional<std::string> {
    auto decoded = agent::desktop::visit_model_config_ref(value);
    if (!decoded) return decoded.error().message;
    return std::nullopt;
  });
  dispatcher.register_record("AgentCleanupPreviewRequest", record_check<AgentCleanupPreviewRequest>);
  dispatcher.register_record("AgentCleanupWriteRequest", record_check<AgentCleanupWriteRequest>);
  dispatcher.register_record("APIKeyUsageRequest", record_check<APIKeyUsageRequest>);
  dispatcher.register_record("ForceTerminateOccupantRequest", record_check<ForceTerminateOccupantRequest>);
}

}  // namespace lorq::desktop
