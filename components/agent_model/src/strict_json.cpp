/*
 * Reads JSON text into a tree of StrictJsonValue that keeps number literals as text and object
 * members in order, and converts that tree to and from the contract's Json. Text goes through the
 * contract's reader under strict options, and the resulting nodes are moved into the tree; a read
 * failure becomes a finding made of a path and a rule. Trees can also be built by hand, searched,
 * changed and compared. A value's kind decides which of its fields has meaning, so code must test
 * kind before using the others.
 */
#include <lorq/agent/strict_json.hpp>

#include <algorithm>

namespace lorq::agent {
namespace {

using contract::JsonNode;
using contract::JsonReadErrorKind;

std::string_view rule_of(JsonReadErrorKind kind) {
  switch (kind) {
    case JsonReadErrorKind::kDuplicateKey:
      return kRuleDuplicateKey;
    case JsonReadErrorKind::kTooDeep:
      return kRuleDepth;
    case JsonReadErrorKind::kTrailingData:
      return kRuleTrailingJson;
    case JsonReadErrorKind::kNumberRange:
      return kRuleNumber;
    case JsonReadErrorKind::kArrayTooLong:
      return kRuleArraySize;
    case JsonReadErrorKind::kStringTooLong:
      return kRuleStringSize;
    case JsonReadErrorKind::kSyntax:
    case JsonReadErrorKind::kByteOrderMark:
      break;
  }
  return kRuleJson;
}

// Nesting is bounded by the reader's depth limit, so the recursion is too.
StrictJsonValue take_node(JsonNode&& node) {
  StrictJsonValue out;
  switch (node.type) {
    case JsonNode::Type::kNull:
      break;
    case JsonNode::Type::kBoolean:
      out.kind = StrictJsonValue::Kind::kBool;
      out.boolean = node.boolean;
      break;
    // The three number types become one kind that keeps the literal text, so 1.0 is not rewritten
    // as 1 and a long number loses no digits.
    case JsonNode::Type::kInteger:
    case JsonNode::Type::kUnsigned:
    case JsonNode::Type::kFloat:
      out.kind = StrictJsonValue::Kind::kNumber;
      out.text = std::move(node.text);
      break;
    case JsonNode::Type::kString:
      out.kind = StrictJsonValue::Kind::kString;
      out.text = std::move(node.text);
      break;
    case JsonNode::Type::kArray:
      out.kind = StrictJsonValue::Kind::kArray;
      out.items.reserve(node.items.size());
      for (auto& item : node.items) out.items.push_back(take_node(std::move(item)));
      break;
    case JsonNode::Type::kObject:
      out.kind = StrictJsonValue::Kind::kObject;
      out.members.reserve(node.members.size());
      for (auto& [name, member] : node.members) out.members.emplace_back(std::move(name), take_node(std::move(member)));
      break;
  }
  return out;
}

}  // namespace

JsonFinding json_finding(std::string path, std::string_view rule) {
  return JsonFinding{std::move(path), std::string(rule)};
}

// These are defined here, where the type is complete, because items and members hold values of the
// class itself.
StrictJsonValue::StrictJsonValue() = default;
StrictJsonValue::StrictJsonValue(const StrictJsonValue&) = default;
StrictJsonValue::StrictJsonValue(StrictJsonValue&&) noexcept = default;
StrictJsonValue& StrictJsonValue::operator=(const StrictJsonValue&) = default;
StrictJsonValue& StrictJsonValue::operator=(StrictJsonValue&&) noexcept = default;
StrictJsonValue::~StrictJsonValue() = default;

StrictJsonValue StrictJsonValue::null() { return {}; }

StrictJsonValue StrictJsonValue::boolean_value(bool value) {
  StrictJsonValue out;
  out.kind = Kind::kBool;
  out.boolean = value;
  return out;
}

StrictJsonValue StrictJsonValue::string(std::string value) {
  StrictJsonValue out;
  out.kind = Kind::kString;
  out.text = std::move(value);
  return out;
}

// The literal is not checked here; text that is not a JSON number is turned into null later by
// strict_value_to_json.
StrictJsonValue StrictJsonValue::number(std::string literal) {
  StrictJsonValue out;
  out.kind = Kind::kNumber;
  out.text = std::move(literal);
  return out;
}

StrictJsonValue StrictJsonValue::array(std::vector<StrictJsonValue> items) {
  StrictJsonValue out;
  out.kind = Kind::kArray;
  out.items = std::move(items);
  return out;
}

StrictJsonValue StrictJsonValue::object() {
  StrictJsonValue out;
  out.kind = Kind::kObject;
  return out;
}

// A linear search that returns the first match. The pointer goes into members, so adding a member
// can leave it dangling.
const StrictJsonValue* StrictJsonValue::find(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

StrictJsonValue* StrictJsonValue::find(std::string_view name) {
  for (auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

void StrictJsonValue::set(std::string name, StrictJsonValue value) {
  // An existing name keeps its position and gets the new value; a new name goes to the end.
  // Setting a in {"a": 1, "b": 2} leaves a first.
  if (StrictJsonValue* existing = find(name)) {
    *existing = std::move(value);
    return;
  }
  members.emplace_back(std::move(name), std::move(value));
}

std::expected<StrictJsonValue, JsonFinding> decode_json_value(std::string_view bytes) {
  contract::JsonReadOptions options;
  options.refuse_bom = true;
  options.refuse_duplicate_keys = true;
  options.max_depth = kStrictDepth;
  options.max_array_items = kStrictArrayItems;
  options.max_string_bytes = kStrictStringBytes;
  auto node = contract::read_json_node(bytes, options);
  // Only the pointer text is moved out of the error, so kind can still be read in the same call.
  if (!node) return std::unexpected(json_finding(std::move(node.error().pointer), rule_of(node.error().kind)));
  return take_node(std::move(*node));
}

// Numbers compare by their text, so 1 and 1.0 differ, as do 100 and 1e2. Object members may come
// in any order: equal counts plus a match in b for each name of a are enough as long as names are
// unique.
bool strict_json_value_eq(const StrictJsonValue& a, const StrictJsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case StrictJsonValue::Kind::kNull:
      return true;
    case StrictJsonValue::Kind::kBool:
      return a.boolean == b.boolean;
    case StrictJsonValue::Kind::kString:
    case StrictJsonValue::Kind::kNumber:
      return a.text == b.text;
    case StrictJsonValue::Kind::kArray:
      // With both end iterators given, std::equal also compares the lengths, so [1] and [1, 2]
      // differ.
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), strict_json_value_eq);
    case StrictJsonValue::Kind::kObject:
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [name, value] : a.members) {
        const StrictJsonValue* other = b.find(name);
        if (other == nullptr || !strict_json_value_eq(value, *other)) return false;
      }
      return true;
  }
  return false;
}

contract::Json strict_value_to_json(const StrictJsonValue& value) {
  switch (value.kind) {
    case StrictJsonValue::Kind::kNull:
      return nullptr;
    case StrictJsonValue::Kind::kBool:
      return value.boolean;
    case StrictJsonValue::Kind::kString:
      return value.text;
    case StrictJsonValue::Kind::kNumber: {
      auto number = contract::read_json(value.text);
      // The literal is parsed again to get a typed number. Text that parses as something else,
      // such as true, gives null just like text that does not parse.
      if (number && number->is_number()) return *number;
      return nullptr;
    }
    case StrictJsonValue::Kind::kArray: {
      contract::Json out = contract::Json::array();
      for (const auto& item : value.items) out.push_back(strict_value_to_json(item));
      return out;
    }
    case StrictJsonValue::Kind::kObject: {
      contract::Json out = contract::Json::object();
      for (const auto& [name, member] : value.members) out[name] = strict_value_to_json(member);
      return out;
    }
  }
  return nullptr;
}

StrictJsonValue strict_value_from_json(const contract::Json& value) {
  // The contract's node form keeps the number texts and the members' order.
  return take_node(contract::node_from_json(value, false));
}

}  // namespace lorq::agent
