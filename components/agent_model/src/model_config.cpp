/*
 * Converts the desktop model configuration between JSON and its types. The codecs cover members
 * whose JSON shape needs its own handling: a value with two spellings, untagged alternatives,
 * free-form objects and lists omitted when empty. Reading text goes through a node tree, an
 * adjustment of negative zeros and then the ModelConfig codec. Only shape is judged here; ranges,
 * catalog membership and allowed words are left to desktop_model_check.cpp.
 */
#include <lorq/agent/model_config.hpp>

#include <lorq/contract/json_numbers.hpp>

namespace lorq::contract {

using lorq::agent::desktop::ClaudeContext;
using lorq::agent::desktop::ClaudeRole;
using lorq::agent::desktop::FreeObject;
using lorq::agent::desktop::InheritPrimary;
using lorq::agent::desktop::Interleaved;
using lorq::agent::desktop::InterleavedField;
using lorq::agent::desktop::Modalities;
using lorq::agent::desktop::ModelSelection;

// Accepts the string "1m" or the object {"1m": null}. An empty object or one with two members
// fails on its count before any name is looked at.
Decoded<ClaudeContext> JsonCodec<ClaudeContext>::decode(const JsonNode& node, const codec::Source& source) {
  if (node.type == JsonNode::Type::kString) {
    if (node.text == "1m") return ClaudeContext::kOneMillion;
    return std::unexpected(codec::error_at(source, node.end, "unknown variant `" + node.text + "`, expected `1m`"));
  }
  if (node.type == JsonNode::Type::kObject) {
    // The unit variant written as a map: its one member names it and holds null.
    if (node.members.size() != 1) {
      return std::unexpected(codec::invalid_value(source, node, "map with a single key"));
    }
    const auto& [name, member] = node.members.front();
    if (name != "1m") {
      return std::unexpected(codec::error_at(source, node.end, "unknown variant `" + name + "`, expected `1m`"));
    }
    if (member.type != JsonNode::Type::kNull)
      return std::unexpected(codec::invalid_type(source, member, "unit variant"));
    return ClaudeContext::kOneMillion;
  }
  return std::unexpected(codec::invalid_type(source, node, "enum ClaudeContext"));
}

// Both accepted spellings are written back as the plain string.
Json JsonCodec<ClaudeContext>::encode(ClaudeContext /*value*/) { return "1m"; }

Decoded<FreeObject> JsonCodec<FreeObject>::decode(const JsonNode& node, const codec::Source& source) {
  // Only the outer value must be an object; nested values are taken as they come, and
  // check_free_form_object judges them later.
  if (node.type != JsonNode::Type::kObject) return std::unexpected(codec::invalid_type(source, node, "a map"));
  return FreeObject{sorted_copy(json_from_node(node))};
}

Decoded<ClaudeRole> JsonCodec<ClaudeRole>::decode(const JsonNode& node, const codec::Source& source) {
  // Each form is tried on the whole value; what a failed try found is not reported.
  if (auto inherit = JsonCodec<InheritPrimary>::decode(node, source)) return ClaudeRole{*inherit};
  if (auto selection = JsonCodec<ModelSelection>::decode(node, source)) return ClaudeRole{std::move(*selection)};
  // InheritPrimary was tried first, so a value that both forms accept would become an inherit
  // marker. The error here covers the two failed tries together.
  return std::unexpected(
      codec::error_at(source, node.end, "data did not match any variant of untagged enum ClaudeRole"));
}

Json JsonCodec<ClaudeRole>::encode(const ClaudeRole& value) {
  if (const auto* inherit = std::get_if<InheritPrimary>(&value.value)) return encode_json(*inherit);
  return encode_json(std::get<ModelSelection>(value.value));
}

Decoded<Interleaved> JsonCodec<Interleaved>::decode(const JsonNode& node, const codec::Source& source) {
  // False is accepted here even though check_opencode later refuses it, so it surfaces as a rule
  // error rather than a reading error.
  if (node.type == JsonNode::Type::kBoolean) return Interleaved{node.boolean};
  if (auto field = JsonCodec<InterleavedField>::decode(node, source)) return Interleaved{std::move(*field)};
  return std::unexpected(
      codec::error_at(source, node.end, "data did not match any variant of untagged enum Interleaved"));
}

Json JsonCodec<Interleaved>::encode(const Interleaved& value) {
  if (const bool* flag = std::get_if<bool>(&value.value)) return *flag;
  return encode_json(std::get<InterleavedField>(value.value));
}

Json JsonCodec<Modalities>::encode(const Modalities& value) {
  Json out = Json::object();
  // An empty list is left out, so it is written the same as an absent one; two empty lists give an
  // empty object.
  if (!value.input.empty()) out["input"] = encode_json(value.input);
  if (!value.output.empty()) out["output"] = encode_json(value.output);
  return out;
}

}  // namespace lorq::contract

namespace lorq::agent::desktop {

// Gives the sorted value that export_model_config hands to the canonical encoder.
contract::Json serialize_model_config_value(const ModelConfig& config) {
  return contract::sorted_copy(contract::encode_json(config));
}

// Validation measures the size of this text; exported text comes from encode_model_config_json
// instead.
std::string serialize_model_config_json(const ModelConfig& config) {
  return contract::to_compact(contract::encode_json(config));
}

contract::Decoded<ModelConfig> deserialize_model_config_value(const contract::Json& value) {
  return contract::decode_json<ModelConfig>(value);
}

contract::Decoded<ModelConfig> visit_model_config_ref(const contract::Json& value) {
  return contract::decode_json<ModelConfig>(value);
}

contract::Decoded<ModelConfig> deserialize_model_config_json(std::string_view text) {
  contract::JsonReadOptions options;
  // Repeated keys do not fail the read; half_limit_error uses the same setting.
  options.refuse_duplicate_keys = false;
  auto node = contract::read_json_node(text, options);
  if (!node) {
    // Line and column are passed along because import_model_config shows them to the user.
    return std::unexpected(
        contract::DecodeError{node.error().describe(), true, node.error().line, node.error().column});
  }
  // An integer member takes no sign: "-0" is the float it is to the window, and refused.
  contract::negative_zero_as_float(*node);
  return contract::JsonCodec<ModelConfig>::decode(*node, contract::codec::Source{text, true});
}

}  // namespace lorq::agent::desktop
