// Agent engine ops of the strict JSON value and its canonical form.
#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/strict_json.hpp>

#include "agent_ops.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;

// Decodes a JSON text as a strict value and answers either that value as plain JSON or its
// canonical bytes as one JSON string. Both ops refuse unknown arguments, read `text` and decode
// it, and the first step that fails ends the op. A finding keeps its path and rule and gets a
// message that tells which step failed.
AgentOpError finding_error(const lorq::agent::JsonFinding& finding, std::string message) {
  return AgentOpError{"JSON_FINDING", std::move(message), finding.path, finding.rule};
}

AgentOpResult op_decode(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"text"})) return std::unexpected(*refused);
  auto text = string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  auto value = lorq::agent::decode_json_value(*text);
  if (!value) return std::unexpected(finding_error(value.error(), "the text is not strict JSON"));
  return lorq::agent::strict_value_to_json(*value);
}

AgentOpResult op_canonical(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"text"})) return std::unexpected(*refused);
  auto text = string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  auto value = lorq::agent::decode_json_value(*text);
  if (!value) return std::unexpected(finding_error(value.error(), "the text is not strict JSON"));
  // A text that decodes can still fail here, so this finding gets a message of its own.
  auto bytes = lorq::agent::canonical_json_bytes(*value);
  if (!bytes) return std::unexpected(finding_error(bytes.error(), "the value has no canonical form"));
  return Json(std::move(*bytes));
}

const AgentOpRegistrar kDecode("decode", &op_decode);
const AgentOpRegistrar kCanonical("canonical", &op_canonical);

}  // namespace
}  // namespace lorq_dev
