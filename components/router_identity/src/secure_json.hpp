#pragma once
// Compact JSON written straight into a wiping buffer, for texts that hold identity
// secrets (the state file, request bodies). The text is nlohmann's compact form, the same as
// contract::to_compact gives, except that invalid UTF-8 fails instead of being replaced.

#include <expected>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/secure_buffer.hpp>

namespace lorq::identity::detail {

// Appends the compact text of `value`; false (with `out` wiped) on invalid UTF-8.
bool append_compact(const contract::Json& value, contract::SecureBuffer& out);

// Wipes every string value inside `value` and empties it.
void wipe_json(contract::Json& value);

// Wipes every text inside a parsed tree (string values and number texts).
void wipe_node(contract::JsonNode& node);

// The compact text of a record appended to `out`; the intermediate value is wiped.
template <class T>
bool append_record(const T& record, contract::SecureBuffer& out) {
  contract::Json value = contract::encode_json(record);
  bool ok = append_compact(value, out);
  wipe_json(value);
  return ok;
}

}  // namespace lorq::identity::detail
