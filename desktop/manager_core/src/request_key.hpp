#pragma once
// The rule an `api_key` meets wherever it enters a method, before its method's own bound.

#include <optional>
#include <string_view>

#include <lorq/agent/text_rules.hpp>
#include <lorq/contract/protocol_error.hpp>

namespace lorq::manager {

// INVALID_PARAMS "api_key holds a control character" for a key holding one (U+0000 to
// U+001F, U+007F to U+009F, as every text rule counts them). No header carries such a key,
// so every call to the relay would fail as if it were gone, and no Agent's file holds it
// as the text it is. The key itself is never part of the answer.
inline std::optional<contract::ProtocolError> control_key_refusal(std::string_view key) {
  if (!agent::has_control_character(key)) return std::nullopt;
  return contract::protocol_error(contract::ErrorCode::kInvalidParams, "api_key holds a control character");
}

}  // namespace lorq::manager
