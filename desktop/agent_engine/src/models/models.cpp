/*
 * Builds two pieces of model configuration text: one from an embedded preset, one from the
 * settings the Agents use now. In both, each Agent's settings travel as an AgentSection, whose
 * model ids are compared with the catalog; the section is then either merged whole into one
 * ModelConfig or its missing ids are listed. For current settings the last-applied record is tried
 * first, and the Agent's own file is parsed only when that record gives no section. The file
 * readers never fill typed structs themselves: they assemble a small JSON document and pass it to
 * the shared decoder, so its rules decide what is accepted. The merged configuration is written as
 * canonical text only when at least one section was placed.
 */
#include "models/models.hpp"

#include <algorithm>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/contract/error_code.hpp>
#include "base/file_reading.hpp"
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"
#include "models/model_state.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using contract::Json;
using lorq::agent::Agent;
using lorq::agent::ModelConfig;
using lorq::agent::StrictJsonValue;

constexpr std::string_view kRouterModelPrefix = "lorq-router/";

// Sorting has to come first, since std::unique drops only neighbouring repeats: b, a, b becomes a,
// b, b and then a, b.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::unordered_set<std::string> id_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// `agent`'s section alone, or nothing when `config` has none.
std::optional<AgentSection> section_of(const ModelConfig& config, Agent agent) {
  // Starts from an empty configuration and copies one member, so nothing of the other Agents'
  // sections travels along.
  AgentSection out{agent, ModelConfig{}};
  switch (agent) {
    case Agent::kClaude:
      if (!config.claude) return std::nullopt;
      out.config.claude = config.claude;
      break;
    case Agent::kOpencode:
      if (!config.opencode) return std::nullopt;
      out.config.opencode = config.opencode;
      break;
    case Agent::kCodex:
      if (!config.codex) return std::nullopt;
      out.config.codex = config.codex;
      break;
  }
  return out;
}

bool has_any_section(const ModelConfig& config) { return config.claude || config.opencode || config.codex; }

// The text of a document built here; its values come from JSON or TOML readers, so only
// a number without a canonical form can fail.
std::optional<std::string> document_text(Agent agent, StrictJsonValue section) {
  // Wraps a lone section in the envelope the decoders are given: a version member of 1 and the
  // section under its Agent's name. recorded_section builds the same envelope, so a change of
  // shape has to be made in both.
  StrictJsonValue document = StrictJsonValue::object();
  document.set("version", StrictJsonValue::number("1"));
  document.set(std::string(lorq::agent::agent_name(agent)), std::move(section));
  auto text = lorq::agent::canonical_json_bytes(document);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// ---- preset decoding ----------------------------------------------------------------------

std::optional<std::string> decode_padded_base64(std::string_view text) {
  // Checks the padding here and hands the rest to the unpadded decoder. "QQ==" has length 4 and
  // two padding signs, so the body "QQ" decodes to one byte. "A===" is refused: at most two signs
  // are counted, which leaves "A=" as the body, and a body may not contain '='.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string_view body = text.substr(0, text.size() - padding);
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = decode_base64_unpadded(body, false);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// ---- read-back ------------------------------------------------------------------------

std::optional<contract::SecureBuffer> read_whole(const std::string& path) {
  // An empty path and a failed read both end as nothing, so the three file readers treat them
  // alike. The content stays in a SecureBuffer, and the views the readers parse are valid only
  // while that buffer lives.
  if (path.empty()) return std::nullopt;
  auto bytes = read_file_capped(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Writes the JSON form of a selection. `name` and `context` are left out when unset rather than
// written as null or false.
StrictJsonValue selection_value(const lorq::agent::ModelSelection& selection) {
  StrictJsonValue value = StrictJsonValue::object();
  value.set("model", StrictJsonValue::string(selection.model));
  if (selection.name) value.set("name", StrictJsonValue::string(*selection.name));
  if (selection.context_1m) value.set("context", StrictJsonValue::string("1m"));
  return value;
}

// The display name counts too: two selections of the same model with different names are not
// equal, and read_claude then keeps the role separate from the primary.
bool selection_eq(const lorq::agent::ModelSelection& a, const lorq::agent::ModelSelection& b) {
  return a.model == b.model && a.name == b.name && a.context_1m == b.context_1m;
}

// kUnset and kInvalid are kept apart because read_claude treats them differently: an absent limit
// is simply left out of the section, while a malformed one makes the whole read give nothing.
enum class LimitRead : std::uint8_t { kUnset, kSet, kInvalid };

// A decimal text of 1 to 2^53 - 1 without sign, leading zero or space.
LimitRead parse_token_limit_env(const Json* value, std::uint64_t& out) {
  if (value == nullptr) return LimitRead::kUnset;
  if (!value->is_string()) return LimitRead::kInvalid;
  const auto& text = value->get_ref<const std::string&>();
  // 2^53 - 1 is 9007199254740991, which has 16 digits, so longer text is out of range at once. The
  // cap also keeps the loop below from overflowing, as 16 nines fit easily in 64 bits. Refusing a
  // leading '0' rules out zero itself as well.
  if (text.empty() || text.size() > 16 || text.front() == '0') return LimitRead::kInvalid;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return LimitRead::kInvalid;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Still needed after the length check, because 16-digit values such as 9999999999999999 pass
  // that one. `out` is written only after this point, so it keeps the caller's value unless the
  // result is kSet.
  if (number > lorq::agent::kMaxJsonInteger) return LimitRead::kInvalid;
  out = number;
  return LimitRead::kSet;
}

// Gives a pointer into `object`, or null when the name is absent. The pointer is valid only while
// `object` lives and is not changed.
const Json* find_member(const Json& object, std::string_view name) {
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// Rebuilds the Claude section from the settings file's `env` object. The primary, haiku, sonnet
// and opus models are all required, and one missing or malformed among them gives up the whole
// read rather than returning part of a section.
std::optional<std::pair<AgentSection, std::vector<std::string>>> read_claude(const lorq::agent::AgentState& state) {
  auto bytes = read_whole(state.path);
  if (!bytes) return std::nullopt;
  auto root = parse_json_object(bytes->view());
  if (!root) return std::nullopt;
  const Json* env = find_member(*root, "env");
  if (env == nullptr || !env->is_object()) return std::nullopt;

  // A required model setting and its optional display name (a non-string name is ignored).
  auto selection = [&](std::string_view model_key,
                       std::string_view name_key) -> std::optional<lorq::agent::ModelSelection> {
    const Json* model = find_member(*env, model_key);
    if (model == nullptr || !model->is_string()) return std::nullopt;
    auto parsed = parse_claude_model_label(model->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    const Json* name = find_member(*env, name_key);
    if (name != nullptr && name->is_string()) parsed->name = name->get<std::string>();
    return parsed;
  };
  auto primary = selection("ANTHROPIC_MODEL", "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME");
  if (!primary) return std::nullopt;
  std::vector<lorq::agent::ModelSelection> roles;
  // The order of the words fixes the meaning of roles[0], roles[1] and roles[2] below. For HAIKU
  // the keys are ANTHROPIC_DEFAULT_HAIKU_MODEL and the same with _NAME added.
  for (std::string_view word : {"HAIKU", "SONNET", "OPUS"}) {
    const std::string base = "ANTHROPIC_DEFAULT_" + std::string(word) + "_MODEL";
    auto role = selection(base, base + "_NAME");
    if (!role) return std::nullopt;
    roles.push_back(std::move(*role));
  }
  std::optional<lorq::agent::ModelSelection> fable;
  // Unlike the three roles above, this one may be absent. Once its model is present the rules are
  // tighter: a name that is not a string ends the read, where the lambda would have ignored it.
  if (const Json* model = find_member(*env, "ANTHROPIC_DEFAULT_FABLE_MODEL")) {
    if (!model->is_string()) return std::nullopt;
    const Json* name = find_member(*env, "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME");
    if (name != nullptr && !name->is_string()) return std::nullopt;
    fable = parse_claude_model_label(model->get_ref<const std::string&>());
    if (!fable) return std::nullopt;
    if (name != nullptr) fable->name = name->get<std::string>();
  }
  std::uint64_t context_window = 0;
  std::uint64_t max_output = 0;
  const LimitRead context = parse_token_limit_env(find_member(*env, "CLAUDE_CODE_MAX_CONTEXT_TOKENS"), context_window);
  const LimitRead output = parse_token_limit_env(find_member(*env, "CLAUDE_CODE_MAX_OUTPUT_TOKENS"), max_output);
  if (context == LimitRead::kInvalid || output == LimitRead::kInvalid) return std::nullopt;

  // The file spells out a model for each role, so inheritance can only be inferred from equality
  // with the primary. With primary "x[1m]" and no names set, a haiku of "x[1m]" is written as
  // inherit_primary, while a haiku of "x" keeps its own selection because the context flag
  // differs.
  auto role_value = [&](const lorq::agent::ModelSelection& role) {
    if (!selection_eq(role, *primary)) return selection_value(role);
    StrictJsonValue inherit = StrictJsonValue::object();
    inherit.set("inherit_primary", StrictJsonValue::boolean_value(true));
    return inherit;
  };
  StrictJsonValue section = StrictJsonValue::object();
  section.set("primary", selection_value(*primary));
  section.set("haiku", role_value(roles[0]));
  section.set("sonnet", role_value(roles[1]));
  section.set("opus", role_value(roles[2]));
  if (fable) section.set("fable", role_value(*fable));
  if (context == LimitRead::kSet)
    section.set("context_window", StrictJsonValue::number(std::to_string(context_window)));
  if (output == LimitRead::kSet) section.set("max_output_tokens", StrictJsonValue::number(std::to_string(max_output)));

  auto text = document_text(Agent::kClaude, std::move(section));
  if (!text) return std::nullopt;
  // The assembled document goes through the same decoder as the preset and the recorded sections,
  // so settings read from a file must meet its rules too.
  auto config = lorq::agent::decode_model_config(*text);
  if (!config) return std::nullopt;
  auto out = section_of(*config, Agent::kClaude);
  if (!out) return std::nullopt;
  // These ids come from the parsed labels, so a recognised "[1m]" ending is already gone and they
  // can be compared with catalog ids. Repeats may remain, since missing_model_ids removes them
  // from what it reports.
  std::vector<std::string> ids{primary->model, roles[0].model, roles[1].model, roles[2].model};
  if (fable) ids.push_back(fable->model);
  return std::pair{std::move(*out), std::move(ids)};
}

// A limit opencode would take but for a missing `context` or `output`: only its own
// members, each a whole number in range.
bool is_half_limit(const Json& limit) {
  // {"context": 200000} is a half limit, and so is an empty object, as the loop then finds nothing
  // to object to. {"context": 0} or a limit with an unknown member is not; read_opencode leaves
  // such a value in the document for the decoder to judge.
  if (!limit.is_object() || (limit.contains("context") && limit.contains("output"))) return false;
  for (const auto& [key, value] : limit.items()) {
    if (key != "context" && key != "input" && key != "output") return false;
    if (!value.is_number_unsigned()) return false;
    const auto number = value.get<std::uint64_t>();
    if (number < 1 || number > lorq::agent::kMaxJsonInteger) return false;
  }
  return true;
}

// The prefill's text with each half limit put back under its model.
std::optional<std::string> with_half_limits(std::string_view text,
                                            const std::map<std::string, StrictJsonValue>& limits) {
  // Works on the finished canonical text, because the typed configuration has no place for an
  // incomplete limit. The text is decoded, changed and written canonically again so that the
  // result stays in canonical form. Each id in `limits` must name a model object in the document;
  // otherwise nothing is returned.
  auto document = lorq::agent::decode_json_value(text);
  if (!document) return std::nullopt;
  StrictJsonValue* opencode = document->find("opencode");
  StrictJsonValue* models = opencode != nullptr ? opencode->find("models") : nullptr;
  if (models == nullptr) return std::nullopt;
  for (const auto& [id, limit] : limits) {
    StrictJsonValue* model = models->find(id);
    if (model == nullptr || !model->is_object()) return std::nullopt;
    model->set("limit", limit);
  }
  auto out = lorq::agent::canonical_json_bytes(*document);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Rebuilds the opencode section from the router provider's model list. The read is given up when
// the file selects a default model from another provider or when that model is not in the list.
std::optional<std::pair<AgentSection, std::vector<std::string>>> read_opencode(const lorq::agent::AgentState& state) {
  auto bytes = read_whole(state.path);
  if (!bytes) return std::nullopt;
  // Declared outside the branch because `text` points into it after comments are stripped; it has
  // to live until parsing is done.
  std::optional<contract::SecureBuffer> stripped;
  std::string_view text = bytes->view();
  if (state.format == lorq::agent::Format::kJsonc) {
    auto json = strip_jsonc(text);
    if (!json) return std::nullopt;
    // The stripped text is moved under a SecureBuffer first and the plain intermediate string is
    // wiped only then; in the other order the wiped content would be stored.
    stripped.emplace(*json);
    contract::secure_wipe(*json);
    text = stripped->view();
  }
  auto root = parse_json_object(text);
  if (!root) return std::nullopt;
  const Json* model = find_member(*root, "model");
  if (model == nullptr || !model->is_string()) return std::nullopt;
  const auto& model_text = model->get_ref<const std::string&>();
  // The prefix shows that the default model goes through the router, and the rest is the model id:
  // "lorq-router/abc" gives "abc".
  if (!model_text.starts_with(kRouterModelPrefix)) return std::nullopt;
  const std::string default_model = model_text.substr(kRouterModelPrefix.size());
  const Json* provider = find_member(*root, "provider");
  if (provider == nullptr || !provider->is_object()) return std::nullopt;
  const Json* router = find_member(*provider, "lorq-router");
  if (router == nullptr || !router->is_object()) return std::nullopt;
  const Json* models = find_member(*router, "models");
  if (models == nullptr || !models->is_object() || models->empty()) return std::nullopt;

  // Only these members are carried over from a model entry, with `variants` handled separately
  // below. Other members of the entry are dropped from the read-back.
  static constexpr std::string_view kCopied[] = {"name",  "reasoning",  "attachment",  "tool_call", "temperature",
                                                 "limit", "modalities", "interleaved", "options"};
  StrictJsonValue model_objects = StrictJsonValue::object();
  std::vector<std::string> names;
  std::map<std::string, StrictJsonValue> half_limits;
  for (const auto& [name, entry] : models->items()) {
    if (!entry.is_object()) return std::nullopt;
    StrictJsonValue out = StrictJsonValue::object();
    for (std::string_view key : kCopied) {
      if (const Json* value = find_member(entry, key)) {
        // A half limit is set aside under its model id and kept out of the document, so the
        // decoder sees this model without a limit. A complete limit falls through and is copied
        // like the other members.
        if (key == "limit" && is_half_limit(*value)) {
          half_limits.emplace(name, lorq::agent::strict_value_from_json(*value));
          continue;
        }
        out.set(std::string(key), lorq::agent::strict_value_from_json(*value));
      }
    }
    // `variants` has a typed place only when it is an object whose values are all objects. Any
    // other shape is carried unchanged under `extra`, so an odd value is kept instead of being
    // forced into the typed member.
    if (const Json* variants = find_member(entry, "variants")) {
      const bool all_objects =
          variants->is_object() &&
          std::all_of(variants->begin(), variants->end(), [](const Json& value) { return value.is_object(); });
      if (all_objects) {
        out.set("variants", lorq::agent::strict_value_from_json(*variants));
      } else {
        StrictJsonValue extra = StrictJsonValue::object();
        extra.set("variants", lorq::agent::strict_value_from_json(*variants));
        out.set("extra", std::move(extra));
      }
    }
    model_objects.set(name, std::move(out));
    names.push_back(name);
  }
  // The sorted list is also what the caller receives as the section's ids. A default model that
  // the file does not define makes the whole section unusable.
  std::sort(names.begin(), names.end());
  if (std::find(names.begin(), names.end(), default_model) == names.end()) return std::nullopt;

  StrictJsonValue section = StrictJsonValue::object();
  section.set("default_model", StrictJsonValue::string(default_model));
  section.set("models", std::move(model_objects));
  auto document = document_text(Agent::kOpencode, std::move(section));
  if (!document) return std::nullopt;
  // The names given are the file's own models, not the catalog's. Whether those models are still
  // offered is settled later, in place_or_list.
  auto config = lorq::agent::decode_scoped_model_config(*document, {Agent::kOpencode}, names);
  if (!config) return std::nullopt;
  auto out = section_of(*config, Agent::kOpencode);
  if (!out) return std::nullopt;
  // Attached last because section_of returns a new AgentSection made from the typed configuration,
  // which knows nothing of these limits.
  out->half_limits = std::move(half_limits);
  return std::pair{std::move(*out), std::move(names)};
}

// Rebuilds the Codex section from the top-level keys of its TOML file. Only the router as provider
// and a non-empty model are required; the other settings are taken when present.
std::optional<std::pair<AgentSection, std::vector<std::string>>> read_codex(const lorq::agent::AgentState& state) {
  auto bytes = read_whole(state.path);
  if (!bytes) return std::nullopt;
  auto table = parse_toml_document(bytes->view());
  if (!table) return std::nullopt;
  const auto* provider = table->get_as<std::string>("model_provider");
  if (provider == nullptr || provider->get() != "lorq-router") return std::nullopt;
  const auto* model = table->get_as<std::string>("model");
  if (model == nullptr || model->get().empty()) return std::nullopt;

  StrictJsonValue section = StrictJsonValue::object();
  section.set("model", StrictJsonValue::string(model->get()));
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"model_reasoning_effort", "reasoning_effort"},
      {"model_reasoning_summary", "reasoning_summary"},
      {"model_verbosity", "verbosity"},
  };
  // The file's key is on the left and the section's member on the right, so `model_verbosity`
  // becomes `verbosity`. get_as gives null for a value of another type, so such a setting is left
  // out and the read goes on.
  for (const auto& [key, name] : kTexts) {
    if (const auto* text = table->get_as<std::string>(key)) {
      section.set(std::string(name), StrictJsonValue::string(text->get()));
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kIntegers[] = {
      {"model_context_window", "context_window"},
      {"model_auto_compact_token_limit", "auto_compact_token_limit"},
  };
  for (const auto& [key, name] : kIntegers) {
    if (const auto* integer = table->get_as<std::int64_t>(key)) {
      section.set(std::string(name), StrictJsonValue::number(std::to_string(integer->get())));
    }
  }
  // This setting travels under `extra` with its file key unchanged, unlike the renamed ones above.
  if (const auto* scope = table->get_as<std::string>("model_auto_compact_token_limit_scope")) {
    StrictJsonValue extra = StrictJsonValue::object();
    extra.set("model_auto_compact_token_limit_scope", StrictJsonValue::string(scope->get()));
    section.set("extra", std::move(extra));
  }
  auto document = document_text(Agent::kCodex, std::move(section));
  if (!document) return std::nullopt;
  std::vector<std::string> ids{model->get()};
  auto config = lorq::agent::decode_scoped_model_config(*document, {Agent::kCodex}, ids);
  if (!config) return std::nullopt;
  auto out = section_of(*config, Agent::kCodex);
  if (!out) return std::nullopt;
  return std::pair{std::move(*out), std::move(ids)};
}

// The recorded section, when every recorded file is as the manager left it.
std::optional<AgentSection> recorded_section(const TokenSigningKey& key, Agent agent, const ManagedAgentState& entry) {
  // Each recorded file is read again and its keyed digest compared with the recorded one. A file
  // that does not exist compares as "absent", so one recorded as absent must still be absent. The
  // first mismatch or failed read gives nothing, and build_models_existing then turns to the
  // Agent's own file.
  const RevisionMac mac = revision_mac_for(key, kRevisionKindAgentFile);
  for (const auto& file : entry.files) {
    auto read = read_file_revision(mac, file.path);
    if (!read) return std::nullopt;
    const std::string seen = read->revision.exists ? read->revision.digest : std::string("absent");
    if (seen != file.revision_mac) return std::nullopt;
  }
  StrictJsonValue document = StrictJsonValue::object();
  document.set("version", StrictJsonValue::number("1"));
  document.set(std::string(lorq::agent::agent_name(agent)), entry.model_config);
  auto text = lorq::agent::canonical_json_bytes(document);
  if (!text) return std::nullopt;
  auto config = lorq::agent::decode_model_config(*text);
  if (!config) return std::nullopt;
  return section_of(*config, agent);
}

// Into the prefill, or into the unavailable list when a model is no longer offered; true
// when placed.
bool place_or_list(ModelConfig& prefill, std::map<std::string, std::vector<std::string>>& unavailable,
                   const AgentSection& section, const std::vector<std::string>& ids,
                   const std::unordered_set<std::string>& catalog) {
  // A section is placed whole or not at all. With ids a and b and a catalog holding only a, the
  // unavailable list gets b and the prefill stays as it was, so a configuration never holds a
  // section that names a model outside the catalog.
  auto missing = missing_model_ids(ids, catalog);
  if (missing.empty()) {
    place_agent_section(prefill, section.agent, section);
    return true;
  }
  unavailable[std::string(lorq::agent::agent_name(section.agent))] = std::move(missing);
  return false;
}

}  // namespace

// ---- preset -------------------------------------------------------------------------------

std::expected<std::optional<ModelConfig>, std::monostate> decode_embedded_model_preset(std::string_view text) {
  // Empty text means that there is no preset and counts as success with an empty optional; the
  // error value is kept for text that is present but unusable.
  if (text.empty()) return std::optional<ModelConfig>{};
  // Checked before decoding to bound the work. At the limit the text has 699,051 groups of four
  // characters, which decode to at most 2,097,153 bytes; the decoded size is then checked against
  // its own limit.
  if (text.size() > kMaxPresetTextBytes) return std::unexpected(std::monostate{});
  if (text.find_first_of(" \t\n\r") != std::string_view::npos) return std::unexpected(std::monostate{});
  auto bytes = decode_padded_base64(text);
  if (!bytes || bytes->size() > lorq::agent::kMaxModelConfigBytes) return std::unexpected(std::monostate{});
  auto config = lorq::agent::decode_model_config(*bytes);
  if (!config) return std::unexpected(std::monostate{});
  return std::optional<ModelConfig>(std::move(*config));
}

// A role that inherits adds no id, because the primary's is already in the list. With primary a,
// haiku inheriting, and sonnet and opus both set to b, the result is a, b.
std::vector<std::string> claude_selected_model_ids(const lorq::agent::ClaudeConfig& config) {
  std::vector<std::string> ids{config.primary.model};
  for (const auto* role : {&config.haiku, &config.sonnet, &config.opus}) {
    if (!role->inherit_primary) ids.push_back(role->selection.model);
  }
  if (config.fable && !config.fable->inherit_primary) ids.push_back(config.fable->selection.model);
  return sorted_unique(std::move(ids));
}

std::vector<std::string> missing_model_ids(const std::vector<std::string>& ids,
                                           const std::unordered_set<std::string>& catalog) {
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (!catalog.contains(id)) missing.push_back(id);
  }
  return sorted_unique(std::move(missing));
}

std::expected<PresetSection, OperationError> build_models_preset(const std::optional<ModelConfig>& preset,
                                                                 const std::vector<Agent>& agents,
                                                                 const std::vector<std::string>& catalog) {
  PresetSection result;
  // Without a preset the answer keeps its defaults: "{}" and no unavailable Agents.
  if (!preset) return result;
  const auto catalog_ids = id_set(catalog);
  ModelConfig output;
  for (Agent agent : agents) {
    auto section = section_of(*preset, agent);
    // An Agent the preset says nothing about is passed over and does not appear among the
    // unavailable ones; that list is for sections with missing models.
    if (!section) continue;
    place_or_list(output, result.unavailable_agents, *section, agent_section_model_ids(*section), catalog_ids);
  }
  // When no section was placed the text stays "{}", with not even a version member.
  if (has_any_section(output)) {
    auto text = lorq::agent::canonical_model_config_text(output);
    if (!text) {
      return std::unexpected(operation_error(ErrorCode::kModelStateInvalid, "Agent model preset state is invalid"));
    }
    result.model_config = std::move(*text);
  }
  return result;
}

// ---- read-back ----------------------------------------------------------------------------

std::optional<lorq::agent::ModelSelection> parse_claude_model_label(std::string_view text) {
  // A suffix alone names no model. "abc[1m]" gives model "abc" with the 1m context, and
  // "abc[1m][1M]" is refused because a marker is left after one is cut off. A marker in the middle
  // with other text after it is not treated as a suffix, so "a[1m]b" is kept whole as the model
  // id.
  if (text.empty() || text == "[1m]" || text == "[1M]") return std::nullopt;
  lorq::agent::ModelSelection selection;
  if (text.size() > 4 && (text.ends_with("[1m]") || text.ends_with("[1M]"))) {
    std::string_view model = text.substr(0, text.size() - 4);
    if (model.find("[1m]") != std::string_view::npos || model.find("[1M]") != std::string_view::npos) {
      return std::nullopt;
    }
    selection.model = std::string(model);
    selection.context_1m = true;
    return selection;
  }
  selection.model = std::string(text);
  return selection;
}

std::optional<std::pair<AgentSection, std::vector<std::string>>> read_existing_model_settings(
    Agent agent, const lorq::agent::AgentState& state) {
  switch (agent) {
    case Agent::kClaude:
      return read_claude(state);
    case Agent::kOpencode:
      return read_opencode(state);
    case Agent::kCodex:
      return read_codex(state);
  }
  return std::nullopt;
}

// ---- existing settings --------------------------------------------------------------------

std::vector<std::string> agent_section_model_ids(const AgentSection& section) {
  // For opencode every configured model counts, not only the default, so a single model that is no
  // longer offered keeps the whole section out of the result. A section that is not filled in
  // gives an empty list.
  switch (section.agent) {
    case Agent::kClaude:
      return section.config.claude ? claude_selected_model_ids(*section.config.claude) : std::vector<std::string>{};
    case Agent::kOpencode: {
      std::vector<std::string> ids;
      if (section.config.opencode) {
        for (const auto& [name, model] : section.config.opencode->models) ids.push_back(name);
      }
      return ids;
    }
    case Agent::kCodex:
      return section.config.codex ? std::vector<std::string>{section.config.codex->model} : std::vector<std::string>{};
  }
  return {};
}

void place_agent_section(ModelConfig& config, Agent agent, const AgentSection& section) {
  // A section of another Agent leaves `config` untouched. Otherwise just that Agent's member is
  // overwritten, so sections placed earlier for other Agents survive. The half limits are not part
  // of ModelConfig and do not come along.
  if (section.agent != agent) return;
  switch (agent) {
    case Agent::kClaude:
      config.claude = section.config.claude;
      break;
    case Agent::kOpencode:
      config.opencode = section.config.opencode;
      break;
    case Agent::kCodex:
      config.codex = section.config.codex;
      break;
  }
}

std::expected<ExistingSection, OperationError> build_models_existing(
    const TokenSigningKey& key, const std::filesystem::path& state_dir, std::string_view key_generation,
    const std::vector<Agent>& agents, const std::vector<std::string>& catalog,
    const std::vector<lorq::agent::AgentState>& detected) {
  ExistingSection result;
  const auto catalog_ids = id_set(catalog);
  ModelConfig prefill;
  std::map<std::string, StrictJsonValue> half_limits;
  // Read once, before the loop. A record that cannot be read ends the call with its error, even if
  // the Agents' files could have been parsed.
  auto record = read_model_state(revision_mac_for(key, kRevisionKindModelState), state_dir, key_generation);
  if (!record) return std::unexpected(std::move(record.error()));

  for (Agent agent : agents) {
    auto state = std::find_if(detected.begin(), detected.end(),
                              [&](const lorq::agent::AgentState& one) { return one.agent == agent; });
    // Comes before the record is consulted: an Agent that was not detected, or whose state is
    // absent or invalid, gets no prefill even when a record for it exists, and it is not counted
    // as drifted.
    if (state == detected.end() || !state->exists || state->invalid) continue;
    std::optional<AgentSection> recorded;
    if (auto entry = record->state.agents.find(agent); entry != record->state.agents.end()) {
      recorded = recorded_section(key, agent, entry->second);
    }
    // The record still describes the files, so they are not parsed and the Agent is not listed as
    // drifted, whether or not its models are still offered.
    if (recorded) {
      place_or_list(prefill, result.unavailable_models, *recorded, agent_section_model_ids(*recorded), catalog_ids);
      continue;
    }
    auto read = read_existing_model_settings(agent, *state);
    // An Agent whose file yields no section is left out altogether, from the drifted list as well.
    if (!read) continue;
    if (place_or_list(prefill, result.unavailable_models, read->first, read->second, catalog_ids)) {
      half_limits = std::move(read->first.half_limits);
    }
    // Reached whether or not the section was placed, so an Agent can be both drifted and listed
    // with unavailable models.
    result.drifted_agents.push_back(agent);
  }
  if (has_any_section(prefill)) {
    std::optional<std::string> text;
    // Either step may fail, the canonical writing or the adding of half limits, and both leave
    // `text` empty, so one check below covers them.
    if (auto canonical = lorq::agent::canonical_model_config_text(prefill)) {
      text = half_limits.empty() ? std::move(*canonical) : with_half_limits(*canonical, half_limits);
    }
    if (!text) return std::unexpected(operation_error(ErrorCode::kConfigInvalid, "Agent model prefill is invalid"));
    result.model_config = std::move(*text);
  }
  return result;
}

}  // namespace lorq::agent_engine
