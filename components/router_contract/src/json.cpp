/*
 * Writes Json as compact, indented or name-sorted text, and converts between Json values and
 * JsonNode trees. Json objects keep their insertion order, so sorted output comes from a rebuilt
 * copy. JsonNode trees can hold repeated names and the written text of numbers, which the node
 * functions here settle or fill in. The functions that walk a tree call themselves once per level,
 * so stack use grows with nesting.
 */
#include <lorq/contract/json.hpp>
#include <lorq/contract/json_numbers.hpp>

#include <algorithm>

#include "json_objects.hpp"

namespace lorq::contract {
namespace {

using nlohmann::detail::error_handler_t;

// Ill-formed UTF-8 in a string is written as U+FFFD instead of making the library throw; `false`
// leaves non-ASCII characters unescaped.
std::string dump(const Json& value, int indent) { return value.dump(indent, ' ', false, error_handler_t::replace); }

}  // namespace

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }

Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    // Sorts names beside pointers into `value`, so no subtree is copied until its place is known.
    // The pointers hold because `value` is not changed meanwhile.
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Names in a Json object are already unique, so the members can simply be appended.
    return detail::object_from_members(members, true, [](const Json* member) { return sorted_copy(*member); });
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  return value;
}

std::string to_sorted(const Json& value) { return dump(sorted_copy(value), -1); }

std::string quote_json_string(std::string_view text) { return dump(Json(std::string(text)), -1); }

std::string JsonReadError::describe() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string json_pointer_append(std::string_view parent, std::string_view token) {
  std::string out;
  out.reserve(parent.size() + token.size() + 1);
  out.append(parent);
  out.push_back('/');
  // One pass over the token keeps the '~' of a new "~1" from being escaped again: "a/b~c" is
  // appended as "/a~1b~0c".
  for (char c : token) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

JsonNode::JsonNode() = default;
JsonNode::JsonNode(const JsonNode&) = default;
JsonNode::JsonNode(JsonNode&&) noexcept = default;
JsonNode& JsonNode::operator=(const JsonNode&) = default;
JsonNode& JsonNode::operator=(JsonNode&&) noexcept = default;
JsonNode::~JsonNode() = default;

void negative_zero_as_float(JsonNode& node) {
  // An integer cannot hold the sign of "-0", a double can. Only this exact text is changed; other
  // numbers keep their type.
  if (node.is_number() && node.text == "-0") {
    node.type = JsonNode::Type::kFloat;
    node.floating = -0.0;
    node.integer = 0;
    node.unsigned_integer = 0;
    return;
  }
  for (auto& item : node.items) negative_zero_as_float(item);
  for (auto& [name, member] : node.members) negative_zero_as_float(member);
}

// Of repeated names the last value wins, at the place of the first; the node is copied, not
// emptied.
Json json_from_node(const JsonNode& node) { return detail::json_of_node(node, false); }

void normalize_as_value(JsonNode& node) {
  node.begin = 0;
  node.end = 0;
  node.key_ends.clear();
  for (auto& item : node.items) normalize_as_value(item);
  if (node.type != JsonNode::Type::kObject) return;
  // The sort must be stable: equal names keep their written order, so the last of a run is also
  // the last one written. Members b:1, a:2, b:3 end as a:2, b:3.
  std::stable_sort(node.members.begin(), node.members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of a run of equal names the last one stays.
  std::size_t kept = 0;
  for (std::size_t m = 0; m < node.members.size(); ++m) {
    if (m + 1 < node.members.size() && node.members[m + 1].first == node.members[m].first) continue;
    // Skips moving a member onto itself, which could lose its contents.
    if (kept != m) node.members[kept] = std::move(node.members[m]);
    ++kept;
  }
  node.members.resize(kept);
  // Runs after the repeated names are dropped, so no work goes into members that are thrown away.
  for (auto& member : node.members) normalize_as_value(member.second);
}

JsonNode unpacked(const JsonNode& node) {
  JsonNode out = node;
  // Only this node is expanded; a packed array nested in its items stays packed.
  if (!node.packed) return out;
  out.packed = false;
  out.bytes = {};
  out.items.resize(node.bytes.size());
  for (std::size_t i = 0; i < node.bytes.size(); ++i) {
    // Each byte becomes a full number node with its text, so byte 7 gives the value 7 and the text
    // "7".
    out.items[i].type = JsonNode::Type::kUnsigned;
    out.items[i].unsigned_integer = node.bytes[i];
    out.items[i].text = std::to_string(node.bytes[i]);
  }
  return out;
}

JsonNode node_from_json(const Json& value, bool sort_members) {
  JsonNode node;
  switch (value.type()) {
    case Json::value_t::null:
    // Null, discarded and binary values leave the node as constructed.
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      node.type = JsonNode::Type::kBoolean;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      node.type = JsonNode::Type::kInteger;
      node.integer = value.get<std::int64_t>();
      node.text = std::to_string(node.integer);
      break;
    case Json::value_t::number_unsigned:
      node.type = JsonNode::Type::kUnsigned;
      node.unsigned_integer = value.get<std::uint64_t>();
      node.text = std::to_string(node.unsigned_integer);
      break;
    case Json::value_t::number_float:
      node.type = JsonNode::Type::kFloat;
      node.floating = value.get<double>();
      // The text is what the library would write, so a NaN or infinity gets "null" here while
      // `floating` keeps the number.
      node.text = dump(value, -1);
      break;
    case Json::value_t::string:
      node.type = JsonNode::Type::kString;
      node.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      node.type = JsonNode::Type::kArray;
      for (const auto& item : value) node.items.push_back(node_from_json(item, sort_members));
      break;
    case Json::value_t::object:
      node.type = JsonNode::Type::kObject;
      for (const auto& [name, member] : value.items()) {
        node.members.emplace_back(name, node_from_json(member, sort_members));
      }
      // Without sorting, members stay in the order of the Json object; the flag is passed down to
      // nested values as well.
      if (sort_members) {
        std::stable_sort(node.members.begin(), node.members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      break;
    case Json::value_t::binary:
      break;
  }
  return node;
}

}  // namespace lorq::contract
