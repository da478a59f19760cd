/*
 * Decides whether a model configuration fits the selected agents and the model catalog, and
 * carries it to and from JSON text. Import and export both pass through
 * validate_model_config_document, which checks the version, which agent sections are present, each
 * section in turn and finally the serialized size. The first broken rule ends the check and comes
 * back as an error holding a path and a rule word. Free-form objects are walked by two functions
 * that call each other and share one depth count. Export then writes the document with sorted
 * members and canonical numbers.
 */
#include <lorq/agent/desktop_model_check.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/text_rules.hpp>

namespace lorq::agent::desktop {
namespace {

using contract::Json;

// This is 2^53 - 1; up to here a double holds each integer exactly.
constexpr std::uint64_t kLargestInteger = 9007199254740991ULL;
// Applied twice: to the raw text on import, and to the serialized document during validation.
constexpr std::size_t kMaxDocumentBytes = 2097152;
constexpr int kFreeFormDepth = 16;

using TextSet = std::unordered_set<std::string_view>;

// A rule word of the list the page has sentences for: a word outside it does not compile.
struct Rule {
  // NOLINTNEXTLINE(google-explicit-constructor): every call site names its rule as a literal.
  consteval Rule(const char* word) : text(word) {
    if (std::find(kModelConfigDocumentRules.begin(), kModelConfigDocumentRules.end(), text) ==
        kModelConfigDocumentRules.end()) {
      // Reaching a throw during constant evaluation is a compile error, so a misspelled rule word
      // stops the build instead of reaching the page.
      throw "a rule the page has no sentence for";
    }
  }
  std::string_view text;
};

std::unexpected<contract::CommandError> fail(std::string_view path, Rule rule) {
  return std::unexpected(contract::model_config_invalid_error(path, rule.text));
}

// The catalog's refusal names the model, so the page can say which one the catalog lacks.
std::unexpected<contract::CommandError> not_in_catalog(std::string_view path, std::string_view model) {
  contract::CommandError error = contract::model_config_invalid_error(path, "catalog_model");
  // The model is attached only when it passes validate_model_text; otherwise the error goes out
  // with the path and rule alone.
  if (validate_model_text(model)) error = contract::command_error_with_param(std::move(error), "model", model);
  return std::unexpected(std::move(error));
}

bool in_range(std::uint64_t value) { return value >= 1 && value <= kLargestInteger; }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Written in lower case without separators because check_free_form_object compares them with
// normalized keys. They match anywhere in a key, so a word added here also refuses each longer key
// that contains it.
constexpr std::array<std::string_view, 15> kProtectedWords = {
    "credential", "apikey",   "auth",     "token",      "secret",    "password", "bearer", "header",
    "url",        "endpoint", "provider", "connection", "transport", "proxy",    "fetch"};

CheckResult check_model_selection(const ModelSelection& selection, const TextSet& catalog, const std::string& path) {
  // The "[1m]" suffix is refused before the catalog lookup, so such a model gets base_model even
  // if the catalog lists that exact text. A bad display name further down is reported at this same
  // path.
  if (!validate_model_text(selection.model) || selection.model.ends_with("[1m]")) return fail(path, "base_model");
  if (!catalog.contains(selection.model)) return not_in_catalog(path, selection.model);
  if (selection.name && !is_valid_display_name(*selection.name)) return fail(path, "non_empty_name");
  return {};
}

CheckResult check_claude(const ClaudeConfig& claude, const TextSet& catalog) {
  if (auto checked = check_model_selection(claude.primary, catalog, "/claude/primary/model"); !checked) return checked;
  // Holds pointers into the claude argument, so both loops below can treat the roles alike. The
  // first three are checked in each document, while fable joins only when it is present.
  std::vector<std::pair<std::string_view, const ClaudeRole*>> roles = {
      {"haiku", &claude.haiku}, {"sonnet", &claude.sonnet}, {"opus", &claude.opus}};
  if (claude.fable) roles.emplace_back("fable", &*claude.fable);
  for (const auto& [name, role] : roles) {
    const std::string at = "/claude/" + std::string(name);
    if (const auto* selection = std::get_if<ModelSelection>(&role->value)) {
      // A role is either a selection of its own, checked like the primary, or an inherit marker.
      // The marker counts only when it is true; a false one chooses nothing and is refused.
      if (auto checked = check_model_selection(*selection, catalog, at + "/model"); !checked) return checked;
    } else if (!std::get<InheritPrimary>(role->value).inherit_primary) {
      return fail(at, "one_of");
    }
  }
  if (claude.context_window && !in_range(*claude.context_window))
    return fail("/claude/context_window", "positive_integer");
  if (claude.max_output_tokens && !in_range(*claude.max_output_tokens)) {
    return fail("/claude/max_output_tokens", "positive_integer");
  }
  // These rules apply only when a window is given; without one the output limit has just its range
  // check. The output limit must stay strictly below the window: with a window of 200000, 200000
  // is refused and 199999 passes.
  if (claude.context_window) {
    if (claude.max_output_tokens && *claude.max_output_tokens >= *claude.context_window) {
      return fail("/claude/max_output_tokens", "integer_relationship");
    }
    // A numeric window excludes the context setting on the primary and on each role that has its
    // own selection; inheriting roles have none to test.
    if (claude.primary.context) return fail("/claude/primary/context", "context_conflict");
    for (const auto& [name, role] : roles) {
      const auto* selection = std::get_if<ModelSelection>(&role->value);
      if (selection != nullptr && selection->context)
        return fail("/claude/" + std::string(name) + "/context", "context_conflict");
    }
  }
  if (claude.extra) {
    for (const auto& [key, text] : *claude.extra) {
      // An unlisted key and an overlong text share one refusal, which names neither. The length is
      // counted in bytes.
      if (!one_of(key, {"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION", "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION",
                        "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION", "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"}) ||
          text.size() > 16384) {
        return fail("/claude/extra", "allowlist");
      }
    }
  }
  return {};
}

// opencode refuses its whole configuration when one of these holds a value of another type.
bool opencode_extra_types_sound(const Json& extra) {
  // Names not tested here pass, "variants" among them; check_opencode applies its allowlist before
  // calling this. Within "cost" each amount must be a number, so a nested object is refused.
  for (const auto& [name, member] : extra.items()) {
    if (name == "family" || name == "release_date") {
      if (!member.is_string()) return false;
    } else if (name == "experimental") {
      if (!member.is_boolean()) return false;
    } else if (name == "status") {
      if (!member.is_string() ||
          !one_of(member.get_ref<const std::string&>(), {"alpha", "beta", "deprecated", "active"})) {
        return false;
      }
    } else if (name == "cost") {
      if (!member.is_object()) return false;
      for (const auto& [price, amount] : member.items()) {
        if (!amount.is_number()) return false;
      }
    }
  }
  return true;
}

bool modality_list_sound(const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!one_of(list[i], {"text", "image", "audio", "video", "pdf"})) return false;
    // Searches just the items before i, so the first occurrence passes and the repeat fails: in
    // text, image, text the third item finds the first. An empty list passes.
    if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list[i]) !=
        list.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

CheckResult check_opencode(const OpenCodeConfig& opencode, const TextSet& catalog) {
  // The default must be a key of the map, so an empty map, an oversized one and an unlisted
  // default all end in the same refusal.
  if (opencode.models.empty() || opencode.models.size() > 1000 || !opencode.models.contains(opencode.default_model)) {
    return fail("/opencode/default_model", "selected_default");
  }
  for (const auto& [id, model] : opencode.models) {
    if (!validate_model_text(id) || !catalog.contains(id)) return not_in_catalog("/opencode/models", id);
    if (model.name && !is_valid_display_name(*model.name)) return fail("/opencode/models/name", "non_empty_name");
    if (model.limit) {
      const ModelLimit& limit = *model.limit;
      // The optional input limit may equal the context but not exceed it; since context is already
      // in range, input needs no upper bound of its own. Output is held to the range alone and is
      // not compared with context.
      if (!in_range(limit.context) || !in_range(limit.output) ||
          (limit.input && (*limit.input < 1 || *limit.input > limit.context))) {
        return fail("/opencode/models/limit", "integer_relationship");
      }
    }
    if (model.modalities &&
        (!modality_list_sound(model.modalities->input) || !modality_list_sound(model.modalities->output))) {
      return fail("/opencode/models/modalities", "unique_enum");
    }
    if (model.interleaved) {
      const auto& value = model.interleaved->value;
      // The flag itself is the verdict, so true passes and false is refused just like an unknown
      // field name.
      const bool sound = std::holds_alternative<bool>(value)
                             ? std::get<bool>(value)
                             : one_of(std::get<InterleavedField>(value).field,
                                      {"reasoning", "reasoning_content", "reasoning_details"});
      if (!sound) return fail("/opencode/models/interleaved", "enum");
    }
    if (model.options) {
      // The options object counts as depth 0, and so do each variant and the extra object below.
      if (auto checked = check_free_form_object(model.options->value, 0, "/opencode/models/options"); !checked) {
        return checked;
      }
    }
    if (model.variants) {
      for (const auto& [name, variant] : *model.variants) {
        if (name.empty() || name.size() > 128 || has_control_character(name)) {
          return fail("/opencode/models/variants", "key");
        }
        if (auto checked = check_free_form_object(variant.value, 0, "/opencode/models/variants"); !checked) {
          return checked;
        }
      }
    }
    if (model.extra) {
      const Json& extra = model.extra->value;
      // The allowlist covers the top-level names of extra. Free-form rules and then member types
      // are checked after it, so a null "family" is reported as non_null rather than allowlist.
      for (const auto& [key, member] : extra.items()) {
        if (!one_of(key, {"family", "release_date", "cost", "status", "experimental", "variants"})) {
          return fail("/opencode/models/extra", "allowlist");
        }
      }
      // Variants may come from the typed member or from extra, but not from both.
      if (model.variants && extra.contains("variants")) return fail("/opencode/models/variants", "field_conflict");
      if (auto checked = check_free_form_object(extra, 0, "/opencode/models/extra"); !checked) return checked;
      if (!opencode_extra_types_sound(extra)) return fail("/opencode/models/extra", "allowlist");
    }
  }
  return {};
}

CheckResult check_codex(const CodexConfig& codex, const TextSet& catalog) {
  // A malformed name and one the catalog lacks get the same refusal; not_in_catalog adds the model
  // text only in the second case.
  if (!validate_model_text(codex.model) || !catalog.contains(codex.model)) {
    return not_in_catalog("/codex/model", codex.model);
  }
  if (codex.reasoning_effort && !is_valid_effort_token(*codex.reasoning_effort)) {
    return fail("/codex/reasoning_effort", "token");
  }
  if (codex.reasoning_summary && !is_valid_reasoning_summary(*codex.reasoning_summary)) {
    return fail("/codex/reasoning_summary", "enum");
  }
  if (codex.verbosity && !is_valid_verbosity(*codex.verbosity)) return fail("/codex/verbosity", "enum");
  if (codex.context_window && !in_range(*codex.context_window))
    return fail("/codex/context_window", "integer_relationship");
  if (codex.auto_compact_token_limit) {
    // The limit may equal the window. Without a window only the range applies.
    const std::uint64_t limit = *codex.auto_compact_token_limit;
    // Reported at the context window, whose bound the limit breaks.
    if (!in_range(limit) || (codex.context_window && limit > *codex.context_window)) {
      return fail("/codex/context_window", "integer_relationship");
    }
  }
  if (codex.extra) {
    const Json& extra = codex.extra->value;
    // With at most one member allowed, finding the known name below proves that nothing else is
    // present. An empty object passes.
    if (extra.size() > 1) return fail("/codex/extra", "allowlist");
    if (extra.size() == 1) {
      const auto scope = extra.find("model_auto_compact_token_limit_scope");
      if (scope == extra.end() || !scope->is_string() ||
          !one_of(scope->get_ref<const std::string&>(), {"total", "body_after_prefix"})) {
        return fail("/codex/extra", "allowlist");
      }
    }
  }
  return {};
}

// Follows the same layout as the writer in canonical_json.cpp, but over Json values. The first
// failure is returned at once, leaving partial text in out.
std::expected<void, contract::CommandError> encode_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return {};
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return {};
    case Json::value_t::string:
      write_canonical_string(out, value.get_ref<const std::string&>());
      return {};
    case Json::value_t::number_integer:
      // Integers are written directly rather than through a double, which would turn
      // 9007199254740993 into 9007199254740992.
      out.append(std::to_string(value.get<std::int64_t>()));
      return {};
    case Json::value_t::number_unsigned:
      out.append(std::to_string(value.get<std::uint64_t>()));
      return {};
    case Json::value_t::number_float:
      // NaN and infinity have no JSON form and become an encoding error.
      if (!write_canonical_double(out, value.get<double>())) return std::unexpected(model_config_encoding_error());
      return {};
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto encoded = encode_value(out, item); !encoded) return encoded;
      }
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      // For an object, items() yields references to the stored keys, so the pointers stay valid
      // after the loop and nothing is copied for the sort.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (const auto& [name, member] : value.items()) members.emplace_back(&name, &member);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return utf16_key_less(*a.first, *b.first); });
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical_string(out, *name);
        out.push_back(':');
        if (auto encoded = encode_value(out, *member); !encoded) return encoded;
      }
      out.push_back('}');
      return {};
    }
    // Neither kind has a JSON text, so both leave the switch for the encoding error.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return std::unexpected(model_config_encoding_error());
}

}  // namespace

bool is_valid_display_name(std::string_view text) {
  // The limit counts bytes, not characters.
  return !text.empty() && text.size() <= 16384 && !has_control_character(text);
}

// Drops separators and folds case so that spellings of one word meet: "API-Key" and "api_key" both
// become "apikey", and "X.Auth-Token" becomes "xauthtoken". Other bytes are copied as they are.
std::string normalize_protection_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '-' || c == '.' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      // KELVIN SIGN: of the characters whose lower case is not the character itself, the
      // one whose lower case is a plain letter of a protected word ("k"); every other
      // mapping yields characters outside ASCII, which no protected word holds.
      out.push_back('k');
      // Skips two of the three bytes; the loop's own increment takes the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_valid_effort_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

bool is_valid_reasoning_summary(std::string_view text) { return one_of(text, {"auto", "concise", "detailed", "none"}); }

bool is_valid_verbosity(std::string_view text) { return one_of(text, {"low", "medium", "high"}); }

// The caller passes the depth of this object, 0 for the outermost. With a limit of 16, containers
// at depths 0 to 15 pass and one at depth 16, the seventeenth in the chain, is refused. Each
// failure carries the caller's path, not the position of the nested key.
CheckResult check_free_form_object(const Json& object, int depth, const std::string& path) {
  if (depth >= kFreeFormDepth) return fail(path, "max_depth");
  for (const auto& [key, value] : object.items()) {
    if (key.size() > 128 || has_control_character(key)) return fail(path, "key");
    const std::string folded = normalize_protection_key(key);
    for (auto word : kProtectedWords) {
      // A substring match: "maxTokens" folds to "maxtokens", which contains "token", and is
      // refused. Nested keys get the same test through the recursion.
      if (folded.find(word) != std::string::npos) return fail(path, "protected_path");
    }
    if (auto checked = check_free_form_value(value, depth + 1, path); !checked) return checked;
  }
  return {};
}

CheckResult check_free_form_value(const Json& value, int depth, const std::string& path) {
  // Null is refused wherever it appears, inside arrays too. Numbers and booleans pass without
  // further checks.
  if (value.is_null()) return fail(path, "non_null");
  if (value.is_string() && value.get_ref<const std::string&>().size() > 16384) return fail(path, "max_length");
  if (value.is_array()) {
    // Arrays use up depth as objects do, so nesting that alternates between the two stops at the
    // same limit.
    if (depth >= kFreeFormDepth) return fail(path, "max_depth");
    if (value.size() > 1024) return fail(path, "max_items");
    for (const auto& item : value) {
      if (auto checked = check_free_form_value(item, depth + 1, path); !checked) return checked;
    }
  }
  // The depth is passed on unchanged because the caller has already counted this level.
  if (value.is_object()) return check_free_form_object(value, depth, path);
  return {};
}

CheckResult validate_model_config_document(const ModelConfig& document, const std::vector<std::string>& agents,
                                           const std::vector<std::string>& catalog) {
  if (document.version != 1) return fail("/version", "const");
  const auto selected = [&](std::string_view agent) {
    return std::find(agents.begin(), agents.end(), agent) != agents.end();
  };
  // A section must be present exactly when its agent is selected: with only "claude" selected, a
  // missing claude section and an extra codex section are both refused. Other names in agents have
  // no effect here.
  if (selected("claude") != document.claude.has_value() || selected("opencode") != document.opencode.has_value() ||
      selected("codex") != document.codex.has_value()) {
    return fail("/", "agent_scope");
  }
  // The set holds views into the caller's strings, so it must not outlive catalog; here it ends
  // with this call.
  const TextSet catalog_set(catalog.begin(), catalog.end());
  if (document.claude) {
    if (auto checked = check_claude(*document.claude, catalog_set); !checked) return checked;
  }
  if (document.opencode) {
    if (auto checked = check_opencode(*document.opencode, catalog_set); !checked) return checked;
  }
  if (document.codex) {
    if (auto checked = check_codex(*document.codex, catalog_set); !checked) return checked;
  }
  // Measures the document as this code would write it, so whitespace and layout in imported text
  // do not count here.
  if (serialize_model_config_json(document).size() > kMaxDocumentBytes) return fail("/", "max_size");
  return {};
}

contract::CommandError model_config_encoding_error() { return contract::model_config_invalid_error("/", "encoding"); }

std::expected<std::string, contract::CommandError> encode_model_config_json(const Json& value) {
  std::string out;
  if (auto encoded = encode_value(out, value); !encoded) return std::unexpected(std::move(encoded.error()));
  return out;
}

std::expected<std::string, contract::CommandError> export_model_config(const ModelConfig& document,
                                                                       const std::vector<std::string>& agents,
                                                                       const std::vector<std::string>& catalog) {
  // Nothing is encoded until the whole document has passed, so export refuses what import would
  // refuse for the same agents and catalog.
  if (auto checked = validate_model_config_document(document, agents, catalog); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return encode_model_config_json(serialize_model_config_value(document));
}

namespace {

// A model's `limit` that lacks `context` or `output` reads as a record missing a field,
// which says only where reading stopped; the refusal names the member that is missing and
// the model, as the check of a typed limit does.
std::optional<contract::CommandError> half_limit_error(std::string_view content) {
  // Runs only after typed reading has failed, and reads the text again as plain JSON. Duplicate
  // keys are let through as in the typed reading, so both accept the same text. No result means
  // that no half-filled limit was found and the caller reports its general error.
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto document = contract::read_json(content, options);
  if (!document || !document->is_object()) return std::nullopt;
  const auto opencode = document->find("opencode");
  if (opencode == document->end() || !opencode->is_object()) return std::nullopt;
  const auto models = opencode->find("models");
  if (models == opencode->end() || !models->is_object()) return std::nullopt;
  for (const auto& [id, model] : models->items()) {
    // Members of an unexpected shape are skipped rather than reported; the search covers just this
    // one mistake.
    if (!model.is_object()) continue;
    const auto limit = model.find("limit");
    if (limit == model.end() || !limit->is_object()) continue;
    // Context is tested first, so a limit lacking both names context.
    const std::string_view missing = !limit->contains("context")  ? "context"
                                     : !limit->contains("output") ? "output"
                                                                  : "";
    if (missing.empty()) continue;
    // The id goes into the path only as text the page may show.
    if (!validate_model_text(id))
      return contract::model_config_invalid_error("/opencode/models/limit", "positive_integer");
    // For a model m1 whose limit lacks output, the path is /opencode/models/m1/limit/output.
    contract::CommandError error = contract::model_config_invalid_error(
        "/opencode/models/" + id + "/limit/" + std::string(missing), "positive_integer");
    return contract::command_error_with_param(std::move(error), "model", id);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ModelConfig, contract::CommandError> import_model_config(std::string_view content,
                                                                       const std::vector<std::string>& agents,
                                                                       const std::vector<std::string>& catalog) {
  // The size is tested before parsing, so oversized text is never parsed. Empty text is refused
  // under the same rule.
  if (content.empty() || content.size() > kMaxDocumentBytes) return fail("/", "max_size");
  auto document = deserialize_model_config_json(content);
  if (!document) {
    // Asked first because its answer names the model and the member, while the general error can
    // give only a position.
    if (auto half = half_limit_error(content)) return std::unexpected(std::move(*half));
    // Where reading stopped, for the page to point the user at.
    contract::CommandError error = contract::model_config_invalid_error("/", "json");
    // The position is attached only when the line is above zero.
    if (document.error().line > 0) {
      error = contract::command_error_with_param(std::move(error), "line", std::to_string(document.error().line));
      error = contract::command_error_with_param(std::move(error), "column", std::to_string(document.error().column));
    }
    return std::unexpected(std::move(error));
  }
  if (auto checked = validate_model_config_document(*document, agents, catalog); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*document);
}

bool preset_document_passes(const Json& document, const std::vector<std::string>& agents,
                            const std::vector<std::string>& models) {
  auto config = deserialize_model_config_value(document);
  // The decode result is tested before it is dereferenced. Each failure becomes false, with its
  // reason dropped.
  return config.has_value() && validate_model_config_document(*config, agents, models).has_value();
}

}  // namespace lorq::agent::desktop
