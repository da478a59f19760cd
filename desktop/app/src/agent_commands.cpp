// agent_detect, agent_cleanup_preview, agent_cleanup_write and agent_recovery_keep: the
// Agent commands that need no model flow. The cleanup takes the stored API key where one
// is saved: it tells our key from the user's in files an earlier version wrote.
#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/request_records.hpp>
#include <lorq/diagnostics/app_log.hpp>

#include "agent_command_support.hpp"
#include "command_modules.hpp"
#include "unicode_space.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::Json;
using contract::new_command_error;

asio::awaitable<CommandAnswer> agent_detect(CommandInputs& in) {
  auto reply = co_await await_manager_value(in.state->manager, contract::Method::kAgentDetect, Json::object());
  auto detected = decode_agent_result(std::move(reply), agent::desktop::deserialize_agent_detect_value);
  if (!detected) co_return command_failed(std::move(detected.error()));
  log_agent_finished("detect", detected->agents.size());
  co_return contract::encode_json(*detected);
}

// The stored key, none when no usable one is saved (the cleanup then judges as it did
// without one); a store that cannot be read now is the command's failure. A stored key
// holding a control character (saved before the store refused one) reads as invalid: no
// usable key, and the cleanup still goes on.
Typed<std::optional<contract::SecureBuffer>> stored_key(CredentialStore& credentials) {
  auto key = credentials.load_api_key();
  if (key) return std::optional<contract::SecureBuffer>(std::move(*key));
  if (key.error().kind == CredentialErrorKind::kNotFound || key.error().kind == CredentialErrorKind::kInvalid) {
    return std::optional<contract::SecureBuffer>();
  }
  return std::unexpected(credential_error_to_command_error(key.error()));
}

// The cleanup's manager call, keyed when a key is stored.
asio::awaitable<ManagerOutcome> await_cleanup_call(const ManagerClient& manager, contract::Method method, Json params,
                                                   std::optional<contract::SecureBuffer> key) {
  if (!key) co_return co_await await_manager_value(manager, method, std::move(params));
  co_return co_await await_manager_keyed(manager, method, std::move(params), std::move(*key));
}

asio::awaitable<CommandAnswer> agent_cleanup_preview(CommandInputs& in) {
  const auto request = contract::decode_json<AgentCleanupPreviewRequest>(in.args.at(0));
  if (!is_agent_name(request->agent)) {
    co_return command_failed(new_command_error("INVALID_PARAMS", "Agent selection is invalid"));
  }
  auto key = stored_key(*in.state->credentials);
  if (!key) co_return command_failed(std::move(key.error()));
  Json params = Json::object();
  params["agent"] = request->agent;
  auto reply = co_await await_cleanup_call(in.state->manager, contract::Method::kAgentCleanupPreview, std::move(params),
                                           std::move(*key));
  auto preview = decode_agent_result(std::move(reply), agent::desktop::deserialize_agent_cleanup_preview_value);
  if (!preview) co_return command_failed(std::move(preview.error()));
  co_return contract::encode_json(*preview);
}

asio::awaitable<Typed<agent::desktop::AgentWriteResult>> cleanup_write_steps(const AgentCleanupWriteRequest& request,
                                                                             const ManagerClient& manager,
                                                                             CredentialStore& credentials) {
  if (!is_agent_name(request.agent)) {
    co_return std::unexpected(new_command_error("INVALID_PARAMS", "Agent selection is invalid"));
  }
  if (!revision_token_valid(request.revision_token)) {
    co_return std::unexpected(new_command_error("INVALID_PARAMS", "revision token is invalid"));
  }
  auto key = stored_key(credentials);
  if (!key) co_return std::unexpected(std::move(key.error()));
  Json params = Json::object();
  params["agent"] = request.agent;
  params["approve_managed_overwrite"] = request.approve_managed_overwrite;
  params["revision_token"] = request.revision_token;
  auto reply =
      co_await await_cleanup_call(manager, contract::Method::kAgentCleanupWrite, std::move(params), std::move(*key));
  co_return decode_agent_result(std::move(reply), agent::desktop::deserialize_agent_write_result_value);
}

// Holds the lifecycle slot across the manager call; the slot comes before every check.
asio::awaitable<CommandAnswer> agent_cleanup_write(CommandInputs& in) {
  AppState& state = *in.state;
  if (!state.lifecycle->try_begin_lifecycle_operation()) {
    co_return command_failed(new_command_error(contract::CommandErrorCode::kOperationInProgress,
                                               "another Router lifecycle operation is in progress"));
  }
  const auto request = contract::decode_json<AgentCleanupWriteRequest>(in.args.at(0));
  auto result = co_await cleanup_write_steps(*request, state.manager, *state.credentials);
  if (state.lifecycle->finish_lifecycle_operation() == QuitAnswer::kConfirmed) {
    in.context->config().facilities.quit_app(*in.app, state.lifecycle);
  }
  if (!result) co_return command_failed(std::move(result.error()));
  log_agent_finished("cleanup", 1);
  co_return contract::encode_json(*result);
}

// The way out of a stuck journal: the page has asked the user first. The manager keeps the
// files and every backup, removes the journal and allows writes again; the log says so.
asio::awaitable<CommandAnswer> agent_recovery_keep(CommandInputs& in) {
  auto reply = co_await await_manager_value(in.state->manager, contract::Method::kAgentRecoveryKeep, Json::object());
  if (!reply) co_return command_failed(std::move(reply.error()));
  if (!reply->value.is_object() || reply->value.value("writes_enabled", false) != true) {
    co_return command_failed(invalid_result_response_error());
  }
  diagnostics::AppLogEvent event;
  event.level = "warn";
  event.event = "agent.finished";
  event.component = "agent";
  event.outcome = "success";
  event.stage = "recovery_keep";
  event.detail = {{"result", "recovery_kept"}};
  event.wait_for_write = true;
  diagnostics::log_app_event(event);
  Json answer = Json::object();
  answer["writes_enabled"] = true;
  co_return answer;
}

}  // namespace

void log_agent_finished(std::string_view operation, std::size_t count) {
  const std::string counted = std::to_string(count);
  diagnostics::AppLogEvent event;
  event.level = "info";
  event.event = "agent.finished";
  event.component = "agent";
  event.outcome = "success";
  event.stage = operation;
  event.detail = {{"result", operation}, {"count", counted}};
  event.wait_for_write = true;
  diagnostics::log_app_event(event);
}

bool revision_token_valid(std::string_view token) {
  return token.size() <= kMaxRevisionToken && !trim_unicode_space(token).empty();
}

void register_agent_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_deferred("agent_detect", command_task(agent_detect));
  dispatcher.register_deferred("agent_cleanup_preview", command_task(agent_cleanup_preview));
  dispatcher.register_deferred("agent_cleanup_write", command_task(agent_cleanup_write));
  dispatcher.register_deferred("agent_recovery_keep", command_task(agent_recovery_keep));
}

}  // namespace lorq::desktop
