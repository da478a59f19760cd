// Model configuration documents in and out of the manager: decoding under the format's
// limits, and the canonical value of a validated configuration.
#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/model_config_validation.hpp>

namespace lorq::agent {
namespace {

// Compares plain ASCII ranges, so the locale has no say. The digit arithmetic in hex4 depends on
// this check having passed.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The unit at `i` when the four bytes there are hexadecimal digits.
std::optional<unsigned> hex4(std::string_view text, std::size_t i) {
  // Fewer than four bytes left counts as no unit, so callers may pass an index near or at the end
  // of the text.
  if (i + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = text[i + k];
    if (!is_hex(c)) return std::nullopt;
    // Setting bit 0x20 turns 'A' to 'F' into 'a' to 'f', so one subtraction serves both cases. For
    // "00e9" the unit runs 0, 0, 14, then 14 * 16 + 9 = 233, which is 0xE9.
    unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// Bad unit escapes inside strings get their own rule, where the decoder would say "json".
bool unit_escapes_sound(std::string_view text) {
  // This is a light scan that tracks only whether it is between quotes. Other syntax errors, such
  // as a backslash outside a string, pass through here and are left to the decoder that runs next.
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (!in_string || c != '\\') {
      ++i;
      continue;
    }
    // A lone backslash as the last byte cannot start an escape, and the next test would read past
    // the end of the text.
    if (i + 1 >= text.size()) return false;
    if (text[i + 1] != 'u') {
      // Both bytes are skipped together. That keeps an escaped quote from ending the string, and
      // keeps the second backslash of an escaped backslash from pairing with a following 'u'.
      i += 2;
      continue;
    }
    auto unit = hex4(text, i + 2);
    if (!unit) return false;
    // A low surrogate is consumed along with its high half below, so one met here has no partner.
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::size_t next = i + 6;
      if (next + 1 >= text.size() || text[next] != '\\' || text[next + 1] != 'u') return false;
      auto low = hex4(text, next + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      // A pair that reaches the very end of the text leaves its string without a closing quote.
      if (next + 6 >= text.size()) return false;
      i = next + 6;
      continue;
    }
    i += 6;
  }
  return true;
}

// Numbers are held as text, so a 64-bit value is written out in full digits and never passes
// through a double.
StrictJsonValue integer_value(std::uint64_t value) { return StrictJsonValue::number(std::to_string(value)); }

StrictJsonValue selection_value(const ModelSelection& selection) {
  StrictJsonValue out = StrictJsonValue::object();
  out.set("model", StrictJsonValue::string(selection.model));
  if (selection.name) out.set("name", StrictJsonValue::string(*selection.name));
  // The validator accepts "1m" as the sole context value, so the flag alone is enough to rebuild
  // the member.
  if (selection.context_1m) out.set("context", StrictJsonValue::string("1m"));
  return out;
}

StrictJsonValue role_value(const ClaudeRole& role) {
  // Mirrors check_inherit_primary: an inheriting role is written as the single member
  // inherit_primary, and its empty selection is ignored.
  if (!role.inherit_primary) return selection_value(role.selection);
  StrictJsonValue out = StrictJsonValue::object();
  out.set("inherit_primary", StrictJsonValue::boolean_value(true));
  return out;
}

StrictJsonValue string_list(const std::vector<std::string>& texts) {
  StrictJsonValue out = StrictJsonValue::array();
  for (const auto& text : texts) out.items.push_back(StrictJsonValue::string(text));
  return out;
}

StrictJsonValue opencode_model_value(const OpenCodeModel& model) {
  StrictJsonValue out = StrictJsonValue::object();
  // Absent optionals are left out rather than written as null or false, so "not given" stays
  // distinct from an explicit false when the document is read again.
  if (model.name) out.set("name", StrictJsonValue::string(*model.name));
  if (model.reasoning) out.set("reasoning", StrictJsonValue::boolean_value(*model.reasoning));
  if (model.attachment) out.set("attachment", StrictJsonValue::boolean_value(*model.attachment));
  if (model.tool_call) out.set("tool_call", StrictJsonValue::boolean_value(*model.tool_call));
  if (model.temperature) out.set("temperature", StrictJsonValue::boolean_value(*model.temperature));
  if (model.limit) {
    StrictJsonValue limit = StrictJsonValue::object();
    limit.set("context", integer_value(model.limit->context));
    if (model.limit->input) limit.set("input", integer_value(*model.limit->input));
    limit.set("output", integer_value(model.limit->output));
    out.set("limit", std::move(limit));
  }
  if (model.modalities) {
    StrictJsonValue modalities = StrictJsonValue::object();
    // An empty list is dropped, so an empty input list and a missing one give the same value. The
    // modalities object itself stays, even when both lists are gone.
    if (!model.modalities->input.empty()) modalities.set("input", string_list(model.modalities->input));
    if (!model.modalities->output.empty()) modalities.set("output", string_list(model.modalities->output));
    out.set("modalities", std::move(modalities));
  }
  if (model.interleaved) {
    // The validator stores a plain true as an Interleaved without a field, and refuses false, so
    // the two branches cover both accepted shapes.
    if (model.interleaved->field) {
      StrictJsonValue field = StrictJsonValue::object();
      field.set("field", StrictJsonValue::string(*model.interleaved->field));
      out.set("interleaved", std::move(field));
    } else {
      out.set("interleaved", StrictJsonValue::boolean_value(true));
    }
  }
  if (model.options) out.set("options", *model.options);
  if (model.variants) {
    StrictJsonValue variants = StrictJsonValue::object();
    for (const auto& [name, variant] : *model.variants) variants.set(name, variant);
    out.set("variants", std::move(variants));
  }
  if (model.extra) out.set("extra", *model.extra);
  return out;
}

}  // namespace

std::expected<StrictJsonValue, JsonFinding> decode_model_config_object(std::string_view bytes) {
  // The order matters: the size limit bounds the work of the later passes, and the escape scan
  // must come before the decoder, or a bad surrogate would be reported under the decoder's own
  // rule. A document of exactly kMaxModelConfigBytes is accepted.
  if (bytes.size() > kMaxModelConfigBytes) return std::unexpected(json_finding("", "size"));
  if (!is_valid_utf8(bytes)) return std::unexpected(json_finding("", "utf8"));
  if (!unit_escapes_sound(bytes)) return std::unexpected(json_finding("", "unicode"));
  auto value = decode_json_value(bytes);
  if (!value) return value;
  if (!value->is_object()) return std::unexpected(json_finding("", "object"));
  return value;
}

ModelConfigResult decode_model_config(std::string_view bytes) {
  auto object = decode_model_config_object(bytes);
  if (!object) return std::unexpected(std::move(object.error()));
  // The agent list is taken from the sections the document holds, so the scope check in the
  // validator is met by construction. A document with no section gives an empty list and fails
  // with "agents". The catalog is not consulted.
  std::vector<Agent> present;
  for (Agent agent : kAllAgents) {
    if (object->find(agent_name(agent)) != nullptr) present.push_back(agent);
  }
  return validate_model_config(*object, present, {}, false);
}

ModelConfigResult decode_scoped_model_config(std::string_view bytes, const std::vector<Agent>& agents,
                                             const std::vector<std::string>& catalog_models) {
  // Here the caller names the agents, so a missing or an additional section is an error, and model
  // ids must be in the given catalog.
  auto object = decode_model_config_object(bytes);
  if (!object) return std::unexpected(std::move(object.error()));
  return validate_model_config(*object, agents, catalog_models, true);
}

std::expected<StrictJsonValue, JsonFinding> model_config_to_strict_value(const ModelConfig& config) {
  StrictJsonValue out = StrictJsonValue::object();
  // The validator accepts no version but 1, so ModelConfig carries no version and the number is
  // written as a constant.
  out.set("version", StrictJsonValue::number("1"));
  if (config.claude) {
    const ClaudeConfig& claude = *config.claude;
    StrictJsonValue section = StrictJsonValue::object();
    section.set("primary", selection_value(claude.primary));
    section.set("haiku", role_value(claude.haiku));
    section.set("sonnet", role_value(claude.sonnet));
    section.set("opus", role_value(claude.opus));
    if (claude.fable) section.set("fable", role_value(*claude.fable));
    if (claude.context_window) section.set("context_window", integer_value(*claude.context_window));
    if (claude.max_output_tokens) section.set("max_output_tokens", integer_value(*claude.max_output_tokens));
    // An empty extra is left out, so a document with an empty object and one without the member
    // give the same value. The codex section does likewise; a model's extra in opencode is kept
    // even when empty.
    if (!claude.extra.empty()) {
      StrictJsonValue extra = StrictJsonValue::object();
      for (const auto& [name, text] : claude.extra) extra.set(name, StrictJsonValue::string(text));
      section.set("extra", std::move(extra));
    }
    out.set("claude", std::move(section));
  }
  if (config.opencode) {
    StrictJsonValue section = StrictJsonValue::object();
    section.set("default_model", StrictJsonValue::string(config.opencode->default_model));
    StrictJsonValue models = StrictJsonValue::object();
    for (const auto& [id, model] : config.opencode->models) models.set(id, opencode_model_value(model));
    section.set("models", std::move(models));
    out.set("opencode", std::move(section));
  }
  if (config.codex) {
    const CodexConfig& codex = *config.codex;
    StrictJsonValue section = StrictJsonValue::object();
    section.set("model", StrictJsonValue::string(codex.model));
    if (codex.reasoning_effort) section.set("reasoning_effort", StrictJsonValue::string(*codex.reasoning_effort));
    if (codex.reasoning_summary) section.set("reasoning_summary", StrictJsonValue::string(*codex.reasoning_summary));
    if (codex.verbosity) section.set("verbosity", StrictJsonValue::string(*codex.verbosity));
    if (codex.context_window) section.set("context_window", integer_value(*codex.context_window));
    if (codex.auto_compact_token_limit) {
      section.set("auto_compact_token_limit", integer_value(*codex.auto_compact_token_limit));
    }
    if (codex.extra.is_object() && !codex.extra.members.empty()) section.set("extra", codex.extra);
    out.set("codex", std::move(section));
  }
  return out;
}

std::expected<std::string, JsonFinding> canonical_model_config_text(const ModelConfig& config) {
  // Nothing is validated on this path; the configuration is expected to come from
  // validate_model_config.
  auto value = model_config_to_strict_value(config);
  if (!value) return std::unexpected(std::move(value.error()));
  return canonical_json_bytes(*value);
}

}  // namespace lorq::agent
