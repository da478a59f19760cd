#pragma once
// A check the manager's strict result readers share.

#include <initializer_list>
#include <string_view>

#include <lorq/contract/json.hpp>

namespace lorq::manager {

// Every member name of `object` is one of `names`.
inline bool has_only_keys(const contract::Json& object, std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto name : names) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

}  // namespace lorq::manager
