// The manager's rules for model configuration documents: value rules, the three sections
// and the document.
#include <lorq/agent/model_config_validation.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "c_locale_number.hpp"

namespace lorq::agent {
namespace {

using Value = StrictJsonValue;
using Finding = JsonFinding;

// The result converts to any std::expected whose error is a Finding, whatever its value type.
// Checks that return std::optional<Finding> call json_finding directly instead.
std::unexpected<Finding> fail(std::string path, std::string_view rule) {
  return std::unexpected(json_finding(std::move(path), rule));
}

// Names taken from the document can hold any character, including the '/' that separates path
// steps, so they are added through this helper. Plain concatenation is kept for fixed names and
// array indexes.
std::string child(const std::string& path, std::string_view name) { return json_pointer_append(path, name); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The first member of `object` whose name is not in `names`.
const std::string* stray_member(const Value& object, std::initializer_list<std::string_view> names) {
  // Members are tried in their stored order, so with several unknown names the first one is
  // reported. The returned pointer refers into `object` and lasts only as long as it does.
  for (const auto& [name, member] : object.members) {
    if (!one_of(name, names)) return &name;
  }
  return nullptr;
}

// Folds "missing" and "wrong type" into one null, so callers report both with the same "object"
// rule.
const Value* object_or_null(const Value* value) { return value != nullptr && value->is_object() ? value : nullptr; }

bool finite_number_text(const std::string& text) {
  double x = 0.0;
  // from_chars ignores the locale, and `ptr` shows how far it read. Text with anything after the
  // number, such as "1x", is refused by the next test.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (text.empty() || ptr != text.data() + text.size()) return false;
  // from_chars gives this same error for values too large and too close to zero, and leaves `x`
  // unset. The second conversion yields an actual value, so the finite test can refuse an overflow
  // such as 1e400 without refusing a tiny number.
  if (ec == std::errc::result_out_of_range)
    x = detail::c_locale_strtod(text);
  else if (ec != std::errc{})
    return false;
  return std::isfinite(x);
}

// The words are in lower case with no separators because secret_like folds a name to that form
// before searching. An entry holding a capital, '-', '.' or '_' would never match.
constexpr std::array<std::string_view, 15> kProtectedWords = {
    "apikey", "credential", "auth",     "token",      "secret",    "password", "bearer", "header",
    "url",    "endpoint",   "provider", "connection", "transport", "proxy",    "fetch"};

bool secret_like(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) {
    // Dropping separators and case makes spellings equal: "API-Key", "api_key" and "apiKey" all
    // become "apikey".
    if (c == '-' || c == '.' || c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (auto word : kProtectedWords) {
    // A match anywhere in the name counts, so "maxOutputTokens" folds to "maxoutputtokens" and is
    // caught by "token".
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

// Takes the result of read_json_integer directly: a missing, malformed or out-of-range number
// arrives as nullopt and fails just as 0 does.
bool positive(const std::optional<std::uint64_t>& value) { return value.has_value() && *value >= 1; }

// The catalog check: passes when the catalog is not checked.
bool in_catalog(const std::string& id, const CatalogSet& catalog, bool check_catalog) {
  // With the check off, the set may be empty and is not looked at.
  return !check_catalog || catalog.contains(id);
}

// ---- Claude --------------------------------------------------------------------------

std::expected<ModelSelection, Finding> check_catalog_selection(const Value* value, const std::string& path,
                                                               const CatalogSet& catalog, bool check_catalog) {
  // Shared by the primary model and the roles. Null or a non-object fails with "object" at `path`,
  // which is how a missing required selection is reported.
  const Value* object = object_or_null(value);
  if (object == nullptr) return fail(path, "object");
  if (const std::string* stray = stray_member(*object, {"model", "name", "context"})) {
    return fail(child(path, *stray), "unknown_field");
  }
  ModelSelection out;
  const Value* model = object->find("model");
  // The "[1m]" suffix is refused in the id because the wide context has its own member, context.
  // Allowing both would give two spellings of one choice.
  if (model == nullptr || !model->is_string() || !validate_model_text(model->text) || model->text.ends_with("[1m]")) {
    return fail(path + "/model", "model_id");
  }
  if (!in_catalog(model->text, catalog, check_catalog)) return fail(path + "/model", "catalog");
  out.model = model->text;
  if (const Value* name = object->find("name")) {
    auto checked = check_display_name(name);
    if (!checked) return fail(path + "/name", "name");
    out.name = std::move(*checked);
  }
  if (const Value* context = object->find("context")) {
    if (!context->is_string() || context->text != "1m") return fail(path + "/context", "enum");
    // Absence leaves the flag at its default; there is no value that spells out "off".
    out.context_1m = true;
  }
  return out;
}

std::expected<ClaudeRole, Finding> check_inherit_primary(const Value* value, const std::string& path,
                                                         const CatalogSet& catalog, bool check_catalog) {
  const Value* object = object_or_null(value);
  if (object == nullptr) return fail(path, "object");
  // The inherit form must stand alone. With false, or with a model beside it, the object falls
  // through to the selection check, where inherit_primary is not a known member and is reported as
  // "unknown_field".
  if (object->members.size() == 1 && object->members.front().first == "inherit_primary") {
    const Value& flag = object->members.front().second;
    if (flag.is_bool() && flag.boolean) return ClaudeRole{true, {}};
  }
  auto selection = check_catalog_selection(object, path, catalog, check_catalog);
  if (!selection) return std::unexpected(std::move(selection.error()));
  return ClaudeRole{false, std::move(*selection)};
}

constexpr std::array<std::string_view, 4> kClaudeExtraNames = {
    "ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION", "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION", "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"};

// ---- opencode ------------------------------------------------------------------------

std::optional<Finding> check_modality_list(const Value& list, const std::string& path) {
  if (!list.is_array()) return json_finding(path, "array");
  // Items are checked in order, so by the time item i is compared with the earlier ones, those are
  // known to be strings. A wrong item is reported at its index, a repeat at the list itself:
  // ["text","text"] fails with "unique" at `path`. The nested loop stays short, since five
  // distinct words are allowed and a sixth item must fail.
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const Value& item = list.items[i];
    if (!item.is_string() || !one_of(item.text, {"text", "image", "audio", "video", "pdf"})) {
      return json_finding(path + "/" + std::to_string(i), "enum");
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (list.items[k].text == item.text) return json_finding(path, "unique");
    }
  }
  return std::nullopt;
}

// Expects a list that check_modality_list has passed; it copies the text without looking at the
// kind.
std::vector<std::string> texts_of(const Value& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items) out.push_back(item.text);
  return out;
}

constexpr std::array<std::string_view, 6> kOpenCodeExtraNames = {"family", "release_date", "cost",
                                                                 "status", "experimental", "variants"};

// opencode refuses its whole configuration when one of these holds a value of another type,
// so the extra members it knows are held to the types it accepts.
std::optional<Finding> check_opencode_extra_types(const Value& extra, const std::string& path) {
  for (const auto& [name, member] : extra.members) {
    // Runs after guard_secret_like_keys, which has already held the names to the allowlist and the
    // numbers to finite values. Only the kinds are left to check here, and a wrong kind is
    // reported under "allowlist" as well.
    const std::string at = child(path, name);
    if (name == "family" || name == "release_date") {
      if (!member.is_string()) return json_finding(at, "allowlist");
    } else if (name == "experimental") {
      if (!member.is_bool()) return json_finding(at, "allowlist");
    } else if (name == "status") {
      if (!member.is_string() || !one_of(member.text, {"alpha", "beta", "deprecated", "active"})) {
        return json_finding(at, "allowlist");
      }
    } else if (name == "cost") {
      if (!member.is_object()) return json_finding(at, "allowlist");
      // Price names are free apart from the guard's key rules, but each amount must be a plain
      // number, so a nested price object is refused.
      for (const auto& [price, amount] : member.members) {
        if (!amount.is_number()) return json_finding(child(at, price), "allowlist");
      }
    }
  }
  return std::nullopt;
}

std::expected<OpenCodeModel, Finding> validate_opencode_model(const std::string& id, const Value& value,
                                                              const std::string& path, const CatalogSet& catalog,
                                                              bool check_catalog) {
  // The id is the member name in the models object, so it is checked before the entry itself, and
  // both a malformed id and one outside the catalog give "catalog".
  if (!validate_model_text(id) || !in_catalog(id, catalog, check_catalog)) return fail(path, "catalog");
  if (!value.is_object()) return fail(path, "object");
  if (const std::string* stray =
          stray_member(value, {"name", "reasoning", "attachment", "tool_call", "temperature", "limit", "modalities",
                               "interleaved", "options", "variants", "extra"})) {
    return fail(child(path, *stray), "unknown_field");
  }
  OpenCodeModel out;
  if (const Value* name = value.find("name")) {
    auto checked = check_display_name(name);
    if (!checked) return fail(path + "/name", "name");
    out.name = std::move(*checked);
  }
  // Pairs each member name with the field it fills, so the four flags share one loop. A new flag
  // also has to be added to the known names above and to opencode_model_value.
  const std::pair<std::string_view, std::optional<bool> OpenCodeModel::*> flags[] = {
      {"reasoning", &OpenCodeModel::reasoning},
      {"attachment", &OpenCodeModel::attachment},
      {"tool_call", &OpenCodeModel::tool_call},
      {"temperature", &OpenCodeModel::temperature}};
  for (const auto& [flag, member] : flags) {
    if (const Value* given = value.find(flag)) {
      if (!given->is_bool()) return fail(child(path, flag), "boolean");
      out.*member = given->boolean;
    }
  }
  if (const Value* limit = value.find("limit")) {
    const std::string at = path + "/limit";
    if (!limit->is_object()) return fail(at, "object");
    if (const std::string* stray = stray_member(*limit, {"context", "input", "output"})) {
      return fail(child(at, *stray), "unknown_field");
    }
    ModelLimit read;
    auto context = read_json_integer(limit->find("context"));
    // Both context and output are required once limit is given: a missing member reads as nullopt
    // and fails as not positive.
    if (!positive(context)) return fail(at + "/context", "positive_integer");
    auto output = read_json_integer(limit->find("output"));
    if (!positive(output)) return fail(at + "/output", "positive_integer");
    read.context = *context;
    read.output = *output;
    if (const Value* input = limit->find("input")) {
      auto given = read_json_integer(input);
      if (!positive(given)) return fail(at + "/input", "positive_integer");
      // Input may equal the context but not pass it: with a context of 200000, an input of 200000
      // is accepted and 200001 is refused. This is why context is read first.
      if (*given > *context) return fail(at + "/input", "maximum_context");
      read.input = *given;
    }
    out.limit = read;
  }
  if (const Value* modalities = value.find("modalities")) {
    const std::string at = path + "/modalities";
    if (!modalities->is_object()) return fail(at, "object");
    if (const std::string* stray = stray_member(*modalities, {"input", "output"})) {
      return fail(child(at, *stray), "unknown_field");
    }
    Modalities read;
    if (const Value* input = modalities->find("input")) {
      if (auto finding = check_modality_list(*input, at + "/input")) return std::unexpected(std::move(*finding));
      read.input = texts_of(*input);
    }
    if (const Value* output = modalities->find("output")) {
      if (auto finding = check_modality_list(*output, at + "/output")) return std::unexpected(std::move(*finding));
      read.output = texts_of(*output);
    }
    out.modalities = std::move(read);
  }
  if (const Value* interleaved = value.find("interleaved")) {
    const std::string at = path + "/interleaved";
    if (interleaved->is_bool()) {
      // Leaving the member out is the way to say no, so an explicit false is refused.
      if (!interleaved->boolean) return fail(at, "enum");
      out.interleaved = Interleaved{};
    } else if (interleaved->is_object()) {
      if (const std::string* stray = stray_member(*interleaved, {"field"})) {
        return fail(child(at, *stray), "unknown_field");
      }
      const Value* field = interleaved->find("field");
      // An object without field is refused too; the plain true form is there for that case.
      if (field == nullptr || !field->is_string() ||
          !one_of(field->text, {"reasoning_content", "reasoning_details", "reasoning"})) {
        return fail(at + "/field", "enum");
      }
      out.interleaved = Interleaved{field->text};
    } else {
      return fail(at, "shape");
    }
  }
  if (const Value* options = value.find("options")) {
    const std::string at = path + "/options";
    if (!options->is_object()) return fail(at, "object");
    // Depth starts at 0 for the options object itself. The null allowlist leaves names open, apart
    // from the key rules and the protected words.
    if (auto finding = guard_secret_like_keys(*options, at, 0, nullptr)) return std::unexpected(std::move(*finding));
    out.options = *options;
  }
  if (const Value* variants = value.find("variants")) {
    const std::string at = path + "/variants";
    if (!variants->is_object()) return fail(at, "object");
    std::map<std::string, StrictJsonValue> read;
    for (const auto& [name, variant] : variants->members) {
      const std::string q = child(at, name);
      // The guard below starts at the variant's value and does not see its name, so the size and
      // control character rules are applied here. The empty name is refused as well.
      if (name.empty() || name.size() > 128 || has_control_character(name)) return fail(q, "key");
      if (!variant.is_object()) return fail(q, "object");
      if (auto finding = guard_secret_like_keys(variant, q, 0, nullptr)) return std::unexpected(std::move(*finding));
      read.emplace(name, variant);
    }
    out.variants = std::move(read);
  }
  if (const Value* extra = value.find("extra")) {
    const std::string at = path + "/extra";
    if (!extra->is_object()) return fail(at, "object");
    // Variants may be given directly or inside extra, but not in both places. The conflict is
    // reported at the direct member, and this test relies on variants having been read first.
    if (out.variants && extra->find("variants") != nullptr) return fail(path + "/variants", "field_conflict");
    const std::vector<std::string_view> allowlist(kOpenCodeExtraNames.begin(), kOpenCodeExtraNames.end());
    // The allowlist holds for the direct members of extra only; the guard passes null for deeper
    // levels.
    if (auto finding = guard_secret_like_keys(*extra, at, 0, &allowlist)) return std::unexpected(std::move(*finding));
    if (auto finding = check_opencode_extra_types(*extra, at)) return std::unexpected(std::move(*finding));
    out.extra = *extra;
  }
  return out;
}

}  // namespace

// ---- value rules --------------------------------------------------------------------

std::optional<std::string> check_display_name(const StrictJsonValue* value) {
  // An empty name counts as invalid rather than absent, so callers must test for the member first
  // and treat nullopt as an error.
  if (value == nullptr || !value->is_string() || value->text.empty() || has_control_character(value->text)) {
    return std::nullopt;
  }
  return value->text;
}

std::optional<std::uint64_t> read_json_integer(const StrictJsonValue* value) {
  // Works on the number's text, so no precision is lost. A fraction or exponent is refused even
  // when the value is whole: "1.0" and "1e3" both give nullopt.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  std::string_view text = value->text;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // The sign is taken off by hand because from_chars into an unsigned type accepts no sign.
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits that do not fit in 64 bits end here; values that fit but exceed kMaxJsonInteger are
  // stopped below.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // Only -0 is in range; it reads as 0.
    if (magnitude != 0) return std::nullopt;
    return 0;
  }
  if (magnitude > kMaxJsonInteger) return std::nullopt;
  return magnitude;
}

bool is_lowercase_token_text(std::string_view text) {
  // Empty text passes, since there is no character to refuse. The caller for reasoning_effort
  // tests for emptiness and length itself.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::optional<JsonFinding> guard_secret_like_keys(const StrictJsonValue& value, const std::string& path, int depth,
                                                  const std::vector<std::string_view>* allowlist) {
  // Walks the value depth first and returns the first finding, or nullopt when the whole tree
  // passes. Null is refused at any level, not just at the top.
  switch (value.kind) {
    case StrictJsonValue::Kind::kNull:
      return json_finding(path, "null");
    case StrictJsonValue::Kind::kBool:
      return std::nullopt;
    case StrictJsonValue::Kind::kString:
      if (value.text.size() > kStrictStringBytes) return json_finding(path, "string_size");
      return std::nullopt;
    case StrictJsonValue::Kind::kNumber:
      if (!finite_number_text(value.text)) return json_finding(path, "number");
      return std::nullopt;
    case StrictJsonValue::Kind::kArray:
      // The outermost container has depth 0, so sixteen nested containers are allowed and the
      // seventeenth, at depth 16, is refused. Scalars have no depth test. The limit also bounds
      // the recursion of this function.
      if (depth > 15) return json_finding(path, "depth");
      if (value.items.size() > kStrictArrayItems) return json_finding(path, "array_size");
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (auto finding = guard_secret_like_keys(value.items[i], path + "/" + std::to_string(i), depth + 1, nullptr)) {
          return finding;
        }
      }
      return std::nullopt;
    case StrictJsonValue::Kind::kObject:
      if (depth > 15) return json_finding(path, "depth");
      for (const auto& [name, member] : value.members) {
        const std::string at = child(path, name);
        // The name is judged before its value: first its size and characters, then the allowlist,
        // then the protected words. A listed name still has to pass the last test, and the first
        // rule broken decides the finding.
        if (name.size() > 128 || has_control_character(name)) return json_finding(at, "key");
        if (allowlist != nullptr && std::find(allowlist->begin(), allowlist->end(), name) == allowlist->end()) {
          return json_finding(at, "allowlist");
        }
        if (secret_like(name)) return json_finding(at, "protected_path");
        if (auto finding = guard_secret_like_keys(member, at, depth + 1, nullptr)) return finding;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

CatalogSet catalog_id_set(const std::vector<std::string>& catalog_models) {
  CatalogSet out;
  for (const auto& id : catalog_models) {
    // Catalog entries that are not valid model ids are dropped without an error, so one bad entry
    // does not block the configuration; it just cannot be selected.
    if (validate_model_text(id)) out.insert(id);
  }
  return out;
}

// ---- sections -----------------------------------------------------------------------

std::expected<ClaudeConfig, JsonFinding> validate_claude_config(const StrictJsonValue* section,
                                                                const CatalogSet& catalog, bool check_catalog) {
  // Members are checked in a fixed order and the first failure is returned, so a document with
  // several errors reports one. The relations between members come after the members have been
  // read.
  const Value* object = object_or_null(section);
  if (object == nullptr) return fail("/claude", "object");
  if (const std::string* stray = stray_member(
          *object, {"primary", "fable", "haiku", "sonnet", "opus", "context_window", "max_output_tokens", "extra"})) {
    return fail(child("/claude", *stray), "unknown_field");
  }
  ClaudeConfig out;
  auto primary = check_catalog_selection(object->find("primary"), "/claude/primary", catalog, check_catalog);
  if (!primary) return std::unexpected(std::move(primary.error()));
  out.primary = std::move(*primary);
  // The one optional role. The three in the table below are required: a missing one reaches
  // check_inherit_primary as null and fails with "object".
  if (const Value* fable = object->find("fable")) {
    auto role = check_inherit_primary(fable, "/claude/fable", catalog, check_catalog);
    if (!role) return std::unexpected(std::move(role.error()));
    out.fable = std::move(*role);
  }
  const std::pair<std::string_view, ClaudeRole ClaudeConfig::*> roles[] = {
      {"haiku", &ClaudeConfig::haiku}, {"sonnet", &ClaudeConfig::sonnet}, {"opus", &ClaudeConfig::opus}};
  for (const auto& [name, member] : roles) {
    auto role = check_inherit_primary(object->find(name), child("/claude", name), catalog, check_catalog);
    if (!role) return std::unexpected(std::move(role.error()));
    out.*member = std::move(*role);
  }
  if (const Value* window = object->find("context_window")) {
    auto read = read_json_integer(window);
    if (!positive(read)) return fail("/claude/context_window", "positive_integer");
    out.context_window = read;
  }
  if (const Value* tokens = object->find("max_output_tokens")) {
    auto read = read_json_integer(tokens);
    if (!positive(read)) return fail("/claude/max_output_tokens", "positive_integer");
    out.max_output_tokens = read;
  }
  // The output must stay below the window, not equal it: with a window of 1000, 999 passes and
  // 1000 fails. The rule applies only when both are given.
  if (out.context_window && out.max_output_tokens && *out.max_output_tokens >= *out.context_window) {
    return fail("/claude/max_output_tokens", "integer_relationship");
  }
  // An explicit window and the "1m" context both set the context size, so they cannot be combined
  // on any selection. Inheriting roles are skipped because they have no selection of their own;
  // the primary they follow has been tested first.
  if (out.context_window) {
    if (out.primary.context_1m) return fail("/claude/primary/context", "context_conflict");
    for (const auto& [name, member] : roles) {
      const ClaudeRole& role = out.*member;
      if (!role.inherit_primary && role.selection.context_1m) {
        return fail(child("/claude", name) + "/context", "context_conflict");
      }
    }
    if (out.fable && !out.fable->inherit_primary && out.fable->selection.context_1m) {
      return fail("/claude/fable/context", "context_conflict");
    }
  }
  if (const Value* extra = object->find("extra")) {
    if (!extra->is_object()) return fail("/claude/extra", "object");
    for (const auto& [name, member] : extra->members) {
      // One rule covers both a name outside the list and a value that is not a string.
      if (!member.is_string() ||
          std::find(kClaudeExtraNames.begin(), kClaudeExtraNames.end(), name) == kClaudeExtraNames.end()) {
        return fail(child("/claude/extra", name), "allowlist");
      }
      out.extra.emplace(name, member.text);
    }
  }
  return out;
}

std::expected<OpenCodeConfig, JsonFinding> validate_opencode_config(const StrictJsonValue* section,
                                                                    const CatalogSet& catalog, bool check_catalog) {
  const Value* object = object_or_null(section);
  if (object == nullptr) return fail("/opencode", "object");
  if (const std::string* stray = stray_member(*object, {"default_model", "models"})) {
    return fail(child("/opencode", *stray), "unknown_field");
  }
  const Value* default_model = object->find("default_model");
  if (default_model == nullptr || !default_model->is_string()) return fail("/opencode/default_model", "string");
  const Value* models = object->find("models");
  // At least one model is required, as the default has to name one of them.
  if (models == nullptr || !models->is_object() || models->members.empty()) {
    return fail("/opencode/models", "min_properties");
  }
  if (models->members.size() > kMaxOpenCodeModels) return fail("/opencode/models", "max_properties");
  OpenCodeConfig out;
  for (const auto& [id, entry] : models->members) {
    auto model = validate_opencode_model(id, entry, child("/opencode/models", id), catalog, check_catalog);
    if (!model) return std::unexpected(std::move(model.error()));
    out.models.emplace(id, std::move(*model));
  }
  // Being a key of the validated models is the whole test for the default. Its id needs no syntax
  // or catalog check of its own, since each key has already passed both.
  if (!out.models.contains(default_model->text)) return fail("/opencode/default_model", "selected_model");
  out.default_model = default_model->text;
  return out;
}

std::expected<CodexConfig, JsonFinding> validate_codex_config(const StrictJsonValue* section, const CatalogSet& catalog,
                                                              bool check_catalog) {
  const Value* object = object_or_null(section);
  if (object == nullptr) return fail("/codex", "object");
  if (const std::string* stray = stray_member(*object, {"model", "reasoning_effort", "reasoning_summary", "verbosity",
                                                        "context_window", "auto_compact_token_limit", "extra"})) {
    return fail(child("/codex", *stray), "unknown_field");
  }
  CodexConfig out;
  const Value* model = object->find("model");
  // Unlike the Claude selection, a missing, malformed or uncatalogued model is reported here under
  // the single rule "catalog".
  if (model == nullptr || !model->is_string() || !validate_model_text(model->text) ||
      !in_catalog(model->text, catalog, check_catalog)) {
    return fail("/codex/model", "catalog");
  }
  out.model = model->text;
  if (const Value* effort = object->find("reasoning_effort")) {
    if (!effort->is_string() || effort->text.empty() || effort->text.size() > 64 ||
        !is_lowercase_token_text(effort->text)) {
      return fail("/codex/reasoning_effort", "lowercase_token");
    }
    out.reasoning_effort = effort->text;
  }
  if (const Value* summary = object->find("reasoning_summary")) {
    if (!summary->is_string() || !one_of(summary->text, {"detailed", "concise", "auto", "none"})) {
      return fail("/codex/reasoning_summary", "enum");
    }
    out.reasoning_summary = summary->text;
  }
  if (const Value* verbosity = object->find("verbosity")) {
    if (!verbosity->is_string() || !one_of(verbosity->text, {"low", "medium", "high"})) {
      return fail("/codex/verbosity", "enum");
    }
    out.verbosity = verbosity->text;
  }
  if (const Value* window = object->find("context_window")) {
    auto read = read_json_integer(window);
    if (!positive(read)) return fail("/codex/context_window", "positive_integer");
    out.context_window = read;
  }
  if (const Value* limit = object->find("auto_compact_token_limit")) {
    auto read = read_json_integer(limit);
    if (!positive(read)) return fail("/codex/auto_compact_token_limit", "positive_integer");
    // The limit may equal the window: with a window of 1000, 1000 passes and 1001 fails. Without a
    // window there is nothing to compare with, so the window must be read before this.
    if (out.context_window && *read > *out.context_window) {
      return fail("/codex/auto_compact_token_limit", "maximum_context");
    }
    out.auto_compact_token_limit = read;
  }
  if (const Value* extra = object->find("extra")) {
    if (!extra->is_object()) return fail("/codex/extra", "object");
    if (const std::string* stray = stray_member(*extra, {"model_auto_compact_token_limit_scope"})) {
      return fail(child("/codex/extra", *stray), "unknown_field");
    }
    if (const Value* scope = extra->find("model_auto_compact_token_limit_scope")) {
      if (!scope->is_string() || !one_of(scope->text, {"total", "body_after_prefix"})) {
        return fail("/codex/extra/model_auto_compact_token_limit_scope", "enum");
      }
    }
    // Kept as the JSON value it came as, and written back that way. An empty object is accepted
    // here but left out by model_config_to_strict_value.
    out.extra = *extra;
  }
  return out;
}

// ---- the document -------------------------------------------------------------------

ModelConfigResult validate_model_config(const StrictJsonValue& document, const std::vector<Agent>& agents,
                                        const std::vector<std::string>& catalog_models, bool check_catalog) {
  // Checks run from the outside in: member names, version, the agent list, the match between
  // agents and sections, and then each section's content.
  if (const std::string* stray = stray_member(document, {"claude", "opencode", "codex", "version"})) {
    return fail(child("", *stray), "unknown_field");
  }
  auto version = read_json_integer(document.find("version"));
  if (!version || *version != 1) return fail("/version", "version");
  std::array<bool, 3> selected{};
  for (Agent agent : agents) {
    // The enumerator's value is the index, so Agent values must stay within 0 to 2. A further
    // agent needs a larger array and a branch below.
    auto& slot = selected[static_cast<std::size_t>(agent)];
    if (slot) return fail("", "unique_agents");
    slot = true;
  }
  // An empty list passes through the loop above untouched, so it needs its own refusal.
  if (agents.empty()) return fail("", "agents");
  for (Agent agent : kAllAgents) {
    const bool present = document.find(agent_name(agent)) != nullptr;
    // The match is tested both ways. If only Claude is selected, a document that also has a codex
    // section fails at /codex, and one without a claude section fails at /claude.
    if (present != selected[static_cast<std::size_t>(agent)]) {
      return fail(child("", agent_name(agent)), "section_scope");
    }
  }
  // Built once and shared by the sections. When the catalog is not checked, the callers may pass
  // an empty list.
  const CatalogSet catalog = catalog_id_set(catalog_models);
  ModelConfig out;
  if (selected[static_cast<std::size_t>(Agent::kClaude)]) {
    // The scope check proved the section exists, so null here means it is not an object, which the
    // section validator reports. Sections that were not selected stay unset in the result.
    auto claude = validate_claude_config(object_or_null(document.find("claude")), catalog, check_catalog);
    if (!claude) return std::unexpected(std::move(claude.error()));
    out.claude = std::move(*claude);
  }
  if (selected[static_cast<std::size_t>(Agent::kOpencode)]) {
    auto opencode = validate_opencode_config(object_or_null(document.find("opencode")), catalog, check_catalog);
    if (!opencode) return std::unexpected(std::move(opencode.error()));
    out.opencode = std::move(*opencode);
  }
  if (selected[static_cast<std::size_t>(Agent::kCodex)]) {
    auto codex = validate_codex_config(object_or_null(document.find("codex")), catalog, check_catalog);
    if (!codex) return std::unexpected(std::move(codex.error()));
    out.codex = std::move(*codex);
  }
  return out;
}

}  // namespace lorq::agent
