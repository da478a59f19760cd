#pragma once
// Decoding of manager answers the worker reads itself. Kept in its own unit: the result
// records' header and the diagnostics header both declare a ManagerFailure.

#include <optional>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/json.hpp>

namespace lorq::desktop {

// The manager.info result with all six members as texts, or nothing.
std::optional<contract::ManagerInfo> decode_handshake_info(const contract::Json& result);

}  // namespace lorq::desktop
