/*
 * Decodes JSON results into typed values such as RouterStatus or ManagerInfo. The public decoders
 * only choose the type; decode_result does the work, so they succeed and fail in the same way. A
 * new result type needs just another such wrapper.
 */
#include <lorq/contract/results.hpp>

namespace lorq::contract {
namespace {

// On failure the decoder's error is dropped and the caller learns only that the value did not fit
// T.
template <class T>
std::expected<T, ResultDecodeFailure> decode_result(const Json& value) {
  auto decoded = decode_json<T>(value);
  if (!decoded) return std::unexpected(ResultDecodeFailure{});
  return std::move(*decoded);
}

}  // namespace

// The text is fixed and there are no details, so nothing from the rejected result reaches the
// error.
ProtocolError invalid_result_error() {
  return protocol_error_with_details(ErrorCode::kInvalidRequest, "operation returned an invalid result", std::nullopt);
}

std::expected<ManagerInfo, ResultDecodeFailure> deserialize_manager_info_value(const Json& value) {
  return decode_result<ManagerInfo>(value);
}

std::expected<Diagnostics, ResultDecodeFailure> diagnostics_from_value(const Json& value) {
  return decode_result<Diagnostics>(value);
}

std::expected<ManagerFailure, ResultDecodeFailure> deserialize_manager_failure_value(const Json& value) {
  return decode_result<ManagerFailure>(value);
}

std::expected<RouterStatus, ResultDecodeFailure> deserialize_router_status_value(const Json& value) {
  return decode_result<RouterStatus>(value);
}

std::expected<RouterHealth, ResultDecodeFailure> deserialize_router_health_value(const Json& value) {
  return decode_result<RouterHealth>(value);
}

std::expected<RouterVersion, ResultDecodeFailure> deserialize_router_version_value(const Json& value) {
  return decode_result<RouterVersion>(value);
}

std::expected<RouterLogs, ResultDecodeFailure> router_logs_from_value(const Json& value) {
  return decode_result<RouterLogs>(value);
}

// The return by value makes the copy; the argument stays unchanged.
RouterStatus clone_router_status(const RouterStatus& status) { return status; }

}  // namespace lorq::contract
