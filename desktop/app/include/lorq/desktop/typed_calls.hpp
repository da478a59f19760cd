#pragma once
// Typed manager calls: the untyped call with its "result" decoded into the method's record.
//
// A result that does not decode is INVALID_RESPONSE "manager returned an invalid result"
// (not recoverable, nothing recorded); the decoder's own text is dropped. Every other
// failure of the call is passed on unchanged.

#include <cstdint>
#include <expected>
#include <functional>
#include <utility>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/desktop/manager_client.hpp>

namespace lorq::desktop {

// INVALID_RESPONSE "manager returned an invalid result"
contract::CommandError invalid_result_response_error();

// The decoders of a job's reply (what its one-shot reply delivered).
std::expected<contract::RouterStatus, contract::CommandError> decode_router_status(ManagerOutcome reply);
std::expected<contract::RouterHealth, contract::CommandError> decode_router_health(ManagerOutcome reply);
std::expected<contract::RouterVersion, contract::CommandError> decode_router_version(ManagerOutcome reply);
std::expected<contract::ManagerInfo, contract::CommandError> decode_manager_info(ManagerOutcome reply);

// The decoder of each record a typed call can answer.
template <class T>
struct ManagerResultDecoder;
template <>
struct ManagerResultDecoder<contract::RouterStatus> {
  static auto decode(ManagerOutcome reply) { return decode_router_status(std::move(reply)); }
};
template <>
struct ManagerResultDecoder<contract::RouterHealth> {
  static auto decode(ManagerOutcome reply) { return decode_router_health(std::move(reply)); }
};
template <>
struct ManagerResultDecoder<contract::RouterVersion> {
  static auto decode(ManagerOutcome reply) { return decode_router_version(std::move(reply)); }
};
template <>
struct ManagerResultDecoder<contract::ManagerInfo> {
  static auto decode(ManagerOutcome reply) { return decode_manager_info(std::move(reply)); }
};

template <class T>
using TypedHandler = std::function<void(std::expected<T, contract::CommandError>)>;

// The generic typed call. A client made from a start-up failure answers a copy of it at
// once, without touching the activity counters.
template <class T>
void call_manager(const ManagerClient& client, contract::Method method, contract::Json params,
                  TypedHandler<T> handler) {
  call_manager_value(client, method, std::move(params), std::nullopt,
                     [handler = std::move(handler)](ManagerOutcome reply) {
                       handler(ManagerResultDecoder<T>::decode(std::move(reply)));
                     });
}

// router.status, router.start, router.stop and router.migrate_legacy answer a RouterStatus.
inline void call_router_status(const ManagerClient& client, contract::Method method, contract::Json params,
                               TypedHandler<contract::RouterStatus> handler) {
  call_manager<contract::RouterStatus>(client, method, std::move(params), std::move(handler));
}
inline void call_router_health(const ManagerClient& client, contract::Json params,
                               TypedHandler<contract::RouterHealth> handler) {
  call_manager<contract::RouterHealth>(client, contract::Method::kRouterHealth, std::move(params), std::move(handler));
}
inline void call_router_version(const ManagerClient& client, contract::Json params,
                                TypedHandler<contract::RouterVersion> handler) {
  call_manager<contract::RouterVersion>(client, contract::Method::kRouterVersion, std::move(params),
                                        std::move(handler));
}
inline void call_manager_info(const ManagerClient& client, contract::Json params,
                              TypedHandler<contract::ManagerInfo> handler) {
  call_manager<contract::ManagerInfo>(client, contract::Method::kManagerInfo, std::move(params), std::move(handler));
}

// The reply of a router.inspect_occupant job, checked by `validate` (the inspection's own
// decoder and rules: a callable from the JSON result to an expected inspection). Any
// refusal becomes INVALID_RESPONSE "manager returned an invalid result"; success keeps
// the generation the answer came with, for the later forced termination.
template <class Validate>
auto decode_occupant_inspection(ManagerOutcome reply, Validate&& validate) -> std::expected<
    std::pair<typename std::invoke_result_t<Validate, const contract::Json&>::value_type, std::uint64_t>,
    contract::CommandError> {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto inspection = std::forward<Validate>(validate)(std::as_const(reply->value));
  if (!inspection) return std::unexpected(invalid_result_response_error());
  return std::pair{std::move(*inspection), reply->generation};
}

}  // namespace lorq::desktop
