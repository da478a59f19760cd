#include "dispatcher.hpp"

#include <lorq/contract/params.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/manager/protocol_errors.hpp>

#include "session_state.hpp"

namespace lorq::manager {

boost::asio::awaitable<DispatchOutcome> dispatch_management_request(ManagerSession& session,
                                                                    contract::Request request) {
  const contract::Json params =
      request.params && !request.params->is_null() ? std::move(*request.params) : contract::Json::object();
  if (request.method == contract::Method::kManagerInfo) {
    auto decoded = contract::decode_method_params<contract::EmptyParams>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    co_return contract::encode_result(session.info);
  }
  // The router, diagnostics, occupant, Agent and usage handlers are not wired yet.
  RouterLifecycleError not_ready;
  not_ready.code = contract::ErrorCode::kRouterNotReady;
  co_return std::unexpected(router_lifecycle_error_to_protocol(not_ready));
}

}  // namespace lorq::manager
