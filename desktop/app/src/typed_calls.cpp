/*
 * Turns a manager's reply into a typed contract record. The public decoders differ only in the
 * record type and the deserializer they hand to one shared template, so a failed call and an
 * undecodable value are told apart in a single place.
 */
#include <lorq/contract/command_error_code.hpp>
#include <lorq/desktop/typed_calls.hpp>

namespace lorq::desktop {

namespace {

// Callers name T, since the arguments do not reveal it. A failed reply passes its own error on;
// `decode` runs only on a reply with a value, and an empty result becomes the fixed
// invalid-response error.
template <class T, class Decode>
std::expected<T, contract::CommandError> decode_reply(ManagerOutcome reply, Decode decode) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto record = decode(reply->value);
  if (!record) return std::unexpected(invalid_result_response_error());
  return std::move(*record);
}

}  // namespace

contract::CommandError invalid_result_response_error() {
  return contract::new_command_error(contract::CommandErrorCode::kInvalidResponse,
                                     "manager returned an invalid result");
}

std::expected<contract::RouterStatus, contract::CommandError> decode_router_status(ManagerOutcome reply) {
  return decode_reply<contract::RouterStatus>(std::move(reply), contract::deserialize_router_status_value);
}

std::expected<contract::RouterHealth, contract::CommandError> decode_router_health(ManagerOutcome reply) {
  return decode_reply<contract::RouterHealth>(std::move(reply), contract::deserialize_router_health_value);
}

std::expected<contract::RouterVersion, contract::CommandError> decode_router_version(ManagerOutcome reply) {
  return decode_reply<contract::RouterVersion>(std::move(reply), contract::deserialize_router_version_value);
}

std::expected<contract::ManagerInfo, contract::CommandError> decode_manager_info(ManagerOutcome reply) {
  return decode_reply<contract::ManagerInfo>(std::move(reply), contract::deserialize_manager_info_value);
}

}  // namespace lorq::desktop
