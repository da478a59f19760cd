/*
 * Decodes a manager.info result and reduces a decoding error to nullopt, so callers learn only
 * whether it worked.
 */
#include "handshake_decode.hpp"

#include <lorq/contract/results.hpp>

namespace lorq::desktop {

std::optional<contract::ManagerInfo> decode_handshake_info(const contract::Json& result) {
  auto info = contract::deserialize_manager_info_value(result);
  if (!info) return std::nullopt;
  return std::move(*info);
}

}  // namespace lorq::desktop
