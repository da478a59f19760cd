#pragma once
// What every agent record shares on its way from the manager to the window: the manager
// builds a JSON value, the desktop decodes it into a mirror record whose Agent, format and
// reason fields are plain text, and writes the mirror again for the window as compact JSON,
// keys in declaration order, every field present.

#include <string>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::agent {

// INVALID_RESPONSE "manager returned an invalid result": every decode failure of an agent
// record; what the decoder found is not passed on.
contract::CommandError invalid_result_error();

// The window's text of a mirror record.
template <class T>
std::string window_text(const T& record) {
  return contract::to_compact(contract::encode_json(record));
}

// A text field whose null counts as a missing key: both read as the empty text.
struct NullableText {
  std::string text;
  bool operator==(const NullableText&) const = default;
};

}  // namespace lorq::agent

template <>
struct lorq::contract::JsonCodec<lorq::agent::NullableText> {
  static Decoded<lorq::agent::NullableText> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type == JsonNode::Type::kNull) return lorq::agent::NullableText{};
    auto text = JsonCodec<std::string>::decode(node, source);
    if (!text) return std::unexpected(std::move(text.error()));
    return lorq::agent::NullableText{std::move(*text)};
  }
  static Json encode(const lorq::agent::NullableText& value) { return value.text; }
};
