// router_inspect_occupant and router_force_terminate_occupant. A confirmation token is
// accepted once, only while it is the pending inspection's, before its expiry and within
// the manager session that issued it.
#include <openssl/crypto.h>

#include <lorq/contract/command_error_code.hpp>
#include <lorq/desktop/request_records.hpp>
#include <lorq/manager/listen_override.hpp>
#include <lorq/manager/occupant_records.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"
#include "pending_occupant.hpp"
#include "unicode_space.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::CommandError;
using contract::Json;
using contract::new_command_error;

constexpr std::size_t kMaxConfirmationToken = 4096;

// The request as the window sent it holds the token too.
void wipe_json_strings(Json& value) {
  // Iterating an object visits its values, so member names are left as they are.
  if (value.is_string()) {
    contract::secure_wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_json_strings(element);
  }
}

// Lengths first, then the bytes without an early exit.
bool same_token(const contract::SecureBuffer& left, std::string_view right) {
  // The size test must come first, since the comparison reads right.size() bytes from both sides
  // and would run past a shorter stored token.
  return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), right.size()) == 0;
}

// Asks the manager who occupies the listener and, when the answer allows a forced termination,
// leaves its token in the slot for router_force_terminate_occupant to consume.
asio::awaitable<CommandAnswer> router_inspect_occupant(CommandInputs& in) {
  AppState& state = *in.state;
  // Read before the slot is touched, so a failure here leaves an earlier pending inspection in
  // place.
  auto config = manager::read_listen_override(state.paths.data_dir);
  if (!config) co_return command_failed(std::move(config.error()));

  PendingOccupantSlot& slot = *state.pending_occupant_inspection;
  // Kept across the manager call, so a termination that arrives meanwhile waits and then sees this
  // inspection's result, not a half-finished state.
  AsyncLockGuard held = co_await lock_async(slot.lock);
  // No earlier token can be confirmed from here on, whatever this inspection finds.
  slot.pending.reset();
  auto reply = co_await await_manager_value(state.manager, contract::Method::kRouterInspectOccupant, empty_params());
  auto inspected = decode_occupant_inspection(std::move(reply), manager::validate_wire_inspection);
  if (!inspected) co_return command_failed(std::move(inspected.error()));
  auto& [inspection, session] = *inspected;
  // An answer about another address must not become confirmable; the slot is already empty and
  // stays so.
  if (inspection.listen_addr != config->listen_addr) {
    co_return command_failed(
        new_command_error(contract::CommandErrorCode::kInvalidResponse,
                          "occupant inspection listen address must match the configured listener"));
  }
  // With a different recovery action nothing is stored, and a later termination finds no pending
  // inspection to match.
  if (inspection.recovery.action == manager::RecoveryAction::kForceTerminate) {
    // The inspection's decoder admits a forceable answer only with a token and an expiry.
    auto expires_at = contract::parse_rfc3339(*inspection.expires_at);
    if (!expires_at) co_return command_failed(invalid_result_response_error());
    // The session is stored beside the token so that a confirmation can be tied to the manager
    // that issued it.
    slot.pending.emplace(
        PendingOccupantInspection{contract::SecureBuffer(*inspection.confirmation_token), session, *expires_at});
  }
  // What remains uses only the local inspection, so a waiting command can go on.
  held.release();
  co_return contract::read_json(manager::occupant_inspection_window_text(inspection)).value();
}

// The token checks of a termination under the slot's lock: the consumed inspection, or
// the refusal. Every copy of the request's token is wiped by the caller.
std::expected<PendingOccupantInspection, CommandError> consume_pending_inspection(PendingOccupantSlot& slot,
                                                                                  std::string_view token,
                                                                                  std::uint64_t session,
                                                                                  contract::Timestamp now) {
  // Tested before the token, so a stale inspection is cleared whatever token was sent. The expiry
  // instant itself is too late: with an expiry of 12:00:05, a request at 12:00:05 is refused.
  if (slot.pending && (slot.pending->manager_session != session || now >= slot.pending->expires_at)) {
    slot.pending.reset();
    return std::unexpected(invalid_params("inspected occupant confirmation has expired"));
  }
  // A wrong token does not clear the slot; the right one can still be sent until the expiry.
  if (!slot.pending || !same_token(slot.pending->confirmation_token, token)) {
    return std::unexpected(invalid_params("confirmation token does not match the inspected occupant"));
  }
  // Moving out of the optional leaves it engaged, so the reset is what makes the token usable
  // once. Both happen before the manager is called, and a failed termination therefore needs a new
  // inspection.
  PendingOccupantInspection consumed = std::move(*slot.pending);
  slot.pending.reset();
  return consumed;
}

// Checks and consumes the confirmation, then sends the termination. The slot's lock is held to the
// end, so no new inspection can start while the manager works on this one.
asio::awaitable<Typed<Json>> terminate_steps(AppState& state, std::string& token) {
  const contract::Timestamp now = state.scheduler.clock().now();
  // Trimming serves only to refuse a token made of spaces alone.
  if (trim_unicode_space(token).empty() || token.size() > kMaxConfirmationToken) {
    co_return std::unexpected(invalid_params("confirmation token is invalid"));
  }
  PendingOccupantSlot& slot = *state.pending_occupant_inspection;
  AsyncLockGuard held = co_await lock_async(slot.lock);
  auto consumed = consume_pending_inspection(slot, token, state.manager.manager_generation(), now);
  if (!consumed) co_return std::unexpected(std::move(consumed.error()));
  state.scheduler.request_status_poll();
  // The generation is read again because the manager can change after the check above. If the
  // token came from session 7 and this reads 8, it is refused unsent, and it stays consumed.
  const std::uint64_t session = state.manager.manager_generation();
  if (session != consumed->manager_session) {
    co_return std::unexpected(invalid_params("inspected occupant belongs to an expired manager session"));
  }
  Json params = Json::object();
  params["confirmation_token"] = token;
  auto reply =
      co_await await_manager_value(state.manager, contract::Method::kRouterForceTerminateOccupant, std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply of the wrong shape is reported as an error, and no release observation begins.
  if (!manager::deserialize_occupant_termination_value(reply->value)) {
    co_return std::unexpected(invalid_result_response_error());
  }
  // A manager restarted meanwhile makes the watch meaningless; the termination stands.
  if (state.manager.manager_generation() == session) state.scheduler.begin_release_observation(session);
  co_return manager::serialize_occupant_termination();
}

asio::awaitable<CommandAnswer> router_force_terminate_occupant(CommandInputs& in) {
  AppState& state = *in.state;
  auto request = contract::decode_json<ForceTerminateOccupantRequest>(in.args.at(0));
  // Comes after decoding, which needs the token, and before the first suspension, so the raw
  // arguments do not hold it while the command waits.
  wipe_json_strings(in.args.at(0));
  std::string& token = request->confirmation_token;
  // A refusal must not reach finish_lifecycle_operation, because the operation under way belongs
  // to another command; only the decoded token needs wiping.
  if (!state.lifecycle->try_begin_lifecycle_operation()) {
    contract::secure_wipe(token);
    co_return command_failed(new_command_error(contract::CommandErrorCode::kOperationInProgress,
                                               "another Router lifecycle operation is in progress"));
  }
  // The result is kept instead of returned at once, so that the wipe and the end of the lifecycle
  // operation also follow a refused or failed termination.
  auto result = co_await terminate_steps(state, token);
  contract::secure_wipe(token);
  // A quit confirmed by the time the operation ends is carried out here, whether or not the
  // termination succeeded.
  if (state.lifecycle->finish_lifecycle_operation() == QuitAnswer::kConfirmed) {
    in.context->config().facilities.quit_app(*in.app, state.lifecycle);
  }
  if (!result) co_return command_failed(std::move(result.error()));
  co_return std::move(*result);
}

}  // namespace

void register_occupant_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_deferred("router_inspect_occupant", command_task(router_inspect_occupant));
  dispatcher.register_deferred("router_force_terminate_occupant", command_task(router_force_terminate_occupant));
}

}  // namespace lorq::desktop
