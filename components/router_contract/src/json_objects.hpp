#pragma once
// Building Json objects member by member in linear time: the ordered object's own
// operator[] searches its members one by one, which makes large objects quadratic.

#include <string>
#include <string_view>
#include <type_traits>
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

// The Json value of a node. A node given as const is copied; a mutable one gives up its
// strings (moved out). With `unique_names` the members are appended as they are; otherwise
// of repeated names the last one wins. Nesting is bounded by the reader's depth limit.
template <class Node>
Json json_of_node(Node& node, bool unique_names) {
  constexpr bool kTake = !std::is_const_v<Node>;
  switch (node.type) {
    case JsonNode::Type::kNull:
      return nullptr;
    case JsonNode::Type::kBoolean:
      return node.boolean;
    case JsonNode::Type::kInteger:
      return node.integer;
    case JsonNode::Type::kUnsigned:
      return node.unsigned_integer;
    case JsonNode::Type::kFloat:
      return node.floating;
    case JsonNode::Type::kString:
      if constexpr (kTake) {
        return std::move(node.text);
      } else {
        return node.text;
      }
    case JsonNode::Type::kArray: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      if (node.packed) {
        items.reserve(node.bytes.size());
        for (const std::uint8_t byte : node.bytes) items.emplace_back(static_cast<std::uint64_t>(byte));
        return out;
      }
      items.reserve(node.items.size());
      for (auto& item : node.items) items.push_back(json_of_node(item, unique_names));
      return out;
    }
    case JsonNode::Type::kObject:
      return object_from_members(node.members, unique_names,
                                 [unique_names](Node& member) { return json_of_node(member, unique_names); });
  }
  return nullptr;
}

}  // namespace lorq::contract::detail
