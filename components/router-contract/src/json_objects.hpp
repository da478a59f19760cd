#pragma once
// Building Json objects member by member in linear time: the ordered object's own
// operator[] searches its members one by one, which makes large objects quadratic.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::contract::detail {

// The member list of an object value (the ordered map is a vector of pairs underneath).
inline std::vector<Json::object_t::value_type>& object_members(Json& object) {
  return static_cast<std::vector<Json::object_t::value_type>&>(object.get_ref<Json::object_t&>());
}

// An object of `members` (pairs of a name and a source value), each converted by `convert`.
// With `unique_names` every member is appended; otherwise a repeated name keeps the place
// of its first appearance and takes the value of its last, as operator[] would.
template <class Members, class Convert>
Json object_from_members(Members& members, bool unique_names, Convert convert) {
  Json out = Json::object();
  auto& list = object_members(out);
  // Reserved once, so the views below into the list's names stay valid.
  list.reserve(members.size());
  if (unique_names) {
    for (auto& [name, member] : members) list.emplace_back(std::forward<decltype(name)>(name), convert(member));
    return out;
  }
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(members.size());
  for (auto& [name, member] : members) {
    if (const auto found = index.find(std::string_view(name)); found != index.end()) {
      list[found->second].second = convert(member);
      continue;
    }
    list.emplace_back(std::forward<decltype(name)>(name), convert(member));
    index.emplace(std::string_view(list.back().first), list.size() - 1);
  }
  return out;
}

}  // namespace lorq::contract::detail
