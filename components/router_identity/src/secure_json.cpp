/*
 * Writes JSON into a wiping buffer, and overwrites the strings in JSON values and parsed trees
 * before their memory is released.
 */
#include "secure_json.hpp"

namespace lorq::identity::detail {

bool append_compact(const contract::Json& value, contract::SecureBuffer& out) {
  if (contract::append_compact_json(out, value)) return true;
  // Drops the whole buffer, including what it held before the call.
  out.clear();
  return false;
}

void wipe_json(contract::Json& value) {
  if (value.is_string()) {
    contract::secure_wipe(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) wipe_json(item);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) wipe_json(member);
  }
  // Must come last: it releases the children, whose strings have to be overwritten first.
  value = nullptr;
}

void wipe_node(contract::JsonNode& node) {
  contract::secure_wipe(node.text);
  for (auto& item : node.items) wipe_node(item);
  for (auto& member : node.members) wipe_node(member.second);
}

}  // namespace lorq::identity::detail
