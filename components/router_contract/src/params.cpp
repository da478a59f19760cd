/*
 * Builds the one fixed error for bad method parameters, without details.
 */
#include <lorq/contract/params.hpp>

namespace lorq::contract {

ProtocolError invalid_params_error() {
  return protocol_error_with_details(ErrorCode::kInvalidParams, "invalid method parameters", std::nullopt);
}

}  // namespace lorq::contract
