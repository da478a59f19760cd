// The managed settings of Claude Code, opencode and Codex: fragments, merges, removals.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/file_reading.hpp"
#include "base/router_url.hpp"
#include "detect/detection.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using contract::Json;
using namespace lorq::agent::desktop;

// The env names that managed_claude_env_keys reports for every config. The _NAME keys are listed
// although claude_env_values writes them only for a selection that has a name: a merge that
// changes from a named model to an unnamed one must still drop the old name from the user's file.
constexpr std::array<std::string_view, 13> kClaudeBaseKeys = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_CUSTOM_MODEL_OPTION",
    "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ENABLE_TOOL_SEARCH",
    "DISABLE_AUTOUPDATER",
};

constexpr std::string_view kSchemaMember = "$schema";

// A model choice ready to be written. An absent name means that no _NAME key is written for it,
// not an empty one.
struct ResolvedRole {
  std::string model;
  std::optional<std::string> name;
};

// The one million context is expressed in the model id itself: model "m" with kOneMillion becomes
// "m[1m]". The display name is passed on without the suffix.
ResolvedRole resolve_selection(const ModelSelection& selection) {
  ResolvedRole role{selection.model, selection.name};
  if (selection.context == ClaudeContext::kOneMillion) role.model += "[1m]";
  return role;
}

// A role that holds no selection of its own follows the primary one, taking over its name and its
// "[1m]" suffix as well.
ResolvedRole resolve_claude_role(const ClaudeRole& role, const ModelSelection& primary) {
  if (const auto* selection = std::get_if<ModelSelection>(&role.value)) return resolve_selection(*selection);
  return resolve_selection(primary);
}

OperationError claude_env_not_object() {
  return operation_error(ErrorCode::kConfigInvalid, "Claude Code env setting is not an object");
}
OperationError opencode_provider_not_object() {
  return operation_error(ErrorCode::kConfigInvalid, "opencode provider field is not an object");
}
OperationError codex_invalid_toml() {
  return operation_error(ErrorCode::kConfigInvalid, "Codex configuration is invalid TOML");
}

// Compares whole dotted paths, so keeping a parent path does not keep the paths below it. Callers
// ask this before they strip: a kept path is neither erased nor given its earlier value.
bool is_kept(const PathRestores& restores, std::string_view path) {
  return std::find(restores.kept.begin(), restores.kept.end(), path) != restores.kept.end();
}

// Puts back the user's earlier value of `path`, if there is one.
template <typename Put>
bool put_back(const PathRestores& restores, const std::string& path, Put&& put) {
  const auto found = restores.values.find(path);
  // With false, `put` has not run and the member is as it was; the callers then erase it and list
  // it as removed, so a path ends up in just one of the two lists.
  if (found == restores.values.end()) return false;
  put(found->second);
  return true;
}

// Sorting makes the reported order independent of the order in which the removals work. The
// opencode removal, for example, handles the provider before the model, yet "model" is listed
// first.
StrippedFile with_restored(StrippedFile file, std::vector<std::string> restored) {
  std::sort(restored.begin(), restored.end());
  file.restored_paths = std::move(restored);
  return file;
}

// The object our paths live in, once they are out: kept when the user had it, null again
// when the user's was null, else removed once empty.
void leave_parent(Json& document, Json::iterator parent, const PathRestores& restores) {
  // A parent that still has members stays whatever the restores say. The erase below invalidates
  // `parent`, so callers must look members up again after this call.
  if (!parent->empty() || restores.keep_empty_parent) return;
  if (restores.null_parent) {
    *parent = nullptr;
  } else {
    document.erase(parent);
  }
}

// The document as an object: anything else renders as an empty one.
Json object_copy(const Json& value) { return value.is_object() ? value : Json::object(); }

// Whether nothing of ours or the user's is left: opencode's own "$schema" alone counts as
// empty; one of another value is the user's.
bool opencode_document_empty(const Json& document) {
  if (document.empty()) return true;
  // A document with "$schema" and one more member is not empty. The is_string test has to come
  // before get_ref, which throws on a value of another type.
  const auto schema = document.find(kSchemaMember);
  return document.size() == 1 && schema != document.end() && schema->is_string() &&
         schema->get_ref<const std::string&>() == kOpencodeSchemaUrl;
}

// The text is read back before anyone writes it; one that would not give the same
// document is refused, so the user's file stays as it is.
RenderResult serialize_toml(const TomlTable& table, ReadBack read_back = ReadBack::kVerify) {
  // Both ways give text or an error. The size and read-back errors get messages that the user can
  // act on; any other one becomes the general render error below.
  auto text = read_back == ReadBack::kVerify ? serialize_toml_document(table) : render_toml_document(table);
  if (!text && text.error() == kTomlOutputTooLarge) {
    return std::unexpected(operation_error(ErrorCode::kConfigInvalid, std::string(kCodexConfigTooLarge)));
  }
  if (!text && text.error() == kTomlReadBackDiffers) {
    return std::unexpected(operation_error(ErrorCode::kConfigInvalid,
                                           "Codex configuration would not read back as written; left unchanged"));
  }
  if (!text) return std::unexpected(fragment_render_error());
  return std::move(*text);
}

// A free object of a model, its numbers as the request gave them when that is known.
Json free_object(const Json& value, const lorq::agent::StrictJsonValue* given) {
  // The given form is used only when it is an object; otherwise the parsed value stands in, and if
  // that is no object either the result is {}.
  if (given != nullptr && given->is_object()) return json_of_given_value(*given);
  return object_copy(value);
}

// Builds one entry of the provider's "models" object. Optional settings that are unset are left
// out rather than written as null. `given` may be null; when present it must belong to the same
// model, since options, variants and extra are taken from it in preference to the parsed ones.
Json opencode_model_value(const std::string& id, const OpenCodeModel& model, const lorq::agent::OpenCodeModel* given) {
  Json value = Json::object();
  // The entry has a name in any case: without one of its own, the model is shown by its id.
  value["name"] = model.name.value_or(id);
  if (model.reasoning) value["reasoning"] = *model.reasoning;
  if (model.attachment) value["attachment"] = *model.attachment;
  if (model.tool_call) value["tool_call"] = *model.tool_call;
  if (model.temperature) value["temperature"] = *model.temperature;
  if (model.limit) {
    // Context and output are written as a pair whenever a limit exists; only input is optional
    // within it.
    Json limit = {{"context", model.limit->context}, {"output", model.limit->output}};
    if (model.limit->input) limit["input"] = *model.limit->input;
    value["limit"] = std::move(limit);
  }
  if (model.modalities) {
    // An empty list is omitted, but the object itself is still written, so modalities with both
    // lists empty give "modalities": {}.
    Json modalities = Json::object();
    if (!model.modalities->input.empty()) modalities["input"] = model.modalities->input;
    if (!model.modalities->output.empty()) modalities["output"] = model.modalities->output;
    value["modalities"] = std::move(modalities);
  }
  if (model.interleaved) {
    if (const auto* field = std::get_if<InterleavedField>(&model.interleaved->value)) {
      // The inner braces make this an object with one member; without them the same two values
      // would become an array.
      value["interleaved"] = Json{{"field", field->field}};
    } else {
      value["interleaved"] = true;
    }
  }
  if (model.options) {
    value["options"] = free_object(model.options->value, given && given->options ? &*given->options : nullptr);
  }
  if (model.variants) {
    Json variants = Json::object();
    for (const auto& [name, variant] : *model.variants) {
      // A variant without a counterpart in the given form is no error: the pointer stays null and
      // free_object falls back to the parsed value.
      const lorq::agent::StrictJsonValue* given_variant = nullptr;
      if (given && given->variants) {
        if (const auto found = given->variants->find(name); found != given->variants->end()) {
          given_variant = &found->second;
        }
      }
      // Appends without looking for an equal name, so the names coming from the loop have to be
      // unique.
      json_member_list(variants).emplace_back(name, free_object(variant.value, given_variant));
    }
    value["variants"] = std::move(variants);
  }
  if (model.extra) {
    // The extra object is the base and the typed settings are laid over it, so extra can add
    // members but not override them. Extra {"limit":{"context":1,"x":2}} with a typed limit of 200
    // and 100 gives context 200, output 100 and x 2.
    value = deep_merge_json_objects(free_object(model.extra->value, given && given->extra ? &*given->extra : nullptr),
                                    value);
  }
  return value;
}

// Provider id, slash, model id. remove_opencode_provider_fragment and holds_router_settings
// recognise our model by this prefix including the slash, so the three must change together.
std::string opencode_model_ref(const OpenCodeConfig& config) {
  return std::string(kRouterProviderId) + "/" + config.default_model;
}

}  // namespace

// ---- Claude Code ----

std::map<std::string, std::string> claude_env_values(const ClaudeConfig& config, std::string_view router_base_url,
                                                     std::string_view api_key) {
  // Later assignments win in this map, which makes the order of the steps below matter: fixed
  // values, then roles, then limits, then extra.
  std::map<std::string, std::string> env;
  const auto primary = resolve_selection(config.primary);
  env["ANTHROPIC_BASE_URL"] = router_base_url;
  env["ANTHROPIC_AUTH_TOKEN"] = api_key;
  env["ANTHROPIC_MODEL"] = primary.model;
  env["ANTHROPIC_CUSTOM_MODEL_OPTION"] = primary.model;
  env["ENABLE_TOOL_SEARCH"] = "true";
  env["DISABLE_AUTOUPDATER"] = "1";
  if (primary.name) env["ANTHROPIC_CUSTOM_MODEL_OPTION_NAME"] = *primary.name;
  // Writes one role: the word "HAIKU" gives ANTHROPIC_DEFAULT_HAIKU_MODEL and, if the resolved
  // selection has a name, ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME.
  const auto put_role = [&](std::string_view word, const ClaudeRole& role) {
    const auto resolved = resolve_claude_role(role, config.primary);
    const std::string key = "ANTHROPIC_DEFAULT_" + std::string(word) + "_MODEL";
    env[key] = resolved.model;
    if (resolved.name) env[key + "_NAME"] = *resolved.name;
  };
  put_role("HAIKU", config.haiku);
  put_role("SONNET", config.sonnet);
  put_role("OPUS", config.opus);
  // Unlike the three roles above, which fall back to the primary model, an unset fable writes no
  // key at all.
  if (config.fable) put_role("FABLE", *config.fable);
  if (config.context_window) env["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = std::to_string(*config.context_window);
  if (config.max_output_tokens) env["CLAUDE_CODE_MAX_OUTPUT_TOKENS"] = std::to_string(*config.max_output_tokens);
  if (config.extra) {
    // Has to stay last, because extra may replace a value set above: an extra ENABLE_TOOL_SEARCH
    // of "false" wins over the "true" written earlier.
    for (const auto& [key, value] : *config.extra) env[key] = value;
  }
  return env;
}

// The keys a write with this config may own, which can be more than claude_env_values returns, as
// unset names are included. The conditions mirror that function, so a new optional key needs a
// line in both. An extra key that repeats a base key appears twice here; the merge puts the list
// into a set.
std::vector<std::string> managed_claude_env_keys(const ClaudeConfig& config) {
  std::vector<std::string> keys(kClaudeBaseKeys.begin(), kClaudeBaseKeys.end());
  if (config.context_window) keys.emplace_back("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
  if (config.max_output_tokens) keys.emplace_back("CLAUDE_CODE_MAX_OUTPUT_TOKENS");
  if (config.fable) {
    keys.emplace_back("ANTHROPIC_DEFAULT_FABLE_MODEL");
    keys.emplace_back("ANTHROPIC_DEFAULT_FABLE_MODEL_NAME");
  }
  if (config.extra) {
    for (const auto& [key, value] : *config.extra) keys.push_back(key);
  }
  return keys;
}

// Only our env, without any of the user's members. The values come from a std::map, so they are
// added in key order.
RenderResult render_claude_fragment(const ClaudeConfig& config, std::string_view router_base_url,
                                    std::string_view api_key) {
  Json env = Json::object();
  for (const auto& [key, value] : claude_env_values(config, router_base_url, api_key)) env[key] = value;
  return encode_pretty_json(Json{{"env", std::move(env)}});
}

// Any `existing` that is not an object is merged as if it were empty, and a null env counts as
// absent. An env of another type is an error, so nothing of the user's is silently replaced.
// `existing` is consumed: its values are moved into the new document.
RenderResult merge_claude_env(Json existing, const ClaudeConfig& config, std::string_view router_base_url,
                              std::string_view api_key, const std::vector<std::string>& stale_keys,
                              ReadBack read_back) {
  // One pass over the user's members: ours (the current, the managed and the stale ones)
  // are left out and set afresh, everything else is copied.
  const auto ours = claude_env_values(config, router_base_url, api_key);
  const auto managed = managed_claude_env_keys(config);
  // The set holds views, not strings. They point into `managed`, `stale_keys` and `ours`, which
  // must stay alive and unchanged for as long as it is used.
  std::unordered_set<std::string_view> replaced(kClaudeBaseKeys.begin(), kClaudeBaseKeys.end());
  replaced.insert(managed.begin(), managed.end());
  replaced.insert(stale_keys.begin(), stale_keys.end());
  // Covers every key about to be appended, so the append further down cannot produce a second
  // member of the same name.
  for (const auto& [key, value] : ours) replaced.insert(key);
  Json document = Json::object();
  Json env = Json::object();
  if (existing.is_object()) {
    auto& members = json_member_list(document);
    auto& given = json_member_list(existing);
    members.reserve(given.size() + 1);
    for (auto& [key, value] : given) {
      if (key != "env") {
        members.emplace_back(key, std::move(value));
        continue;
      }
      // Skipping is enough here, as one env is appended after the loop in any case.
      if (value.is_null()) continue;
      if (!value.is_object()) return std::unexpected(claude_env_not_object());
      auto& kept = json_member_list(env);
      auto& settings = json_member_list(value);
      kept.reserve(settings.size() + ours.size());
      for (auto& [name, setting] : settings) {
        if (!replaced.contains(name)) kept.emplace_back(name, std::move(setting));
      }
    }
  }
  // Ours follow the user's settings. From {"FOO":"1","ANTHROPIC_MODEL":"old"} FOO stays first, the
  // old model is gone, and our keys come after it in sorted order.
  for (const auto& [key, value] : ours) json_member_list(env).emplace_back(key, value);
  // The env member moves to the end of the document, wherever it stood before; the other members
  // keep their relative order.
  json_member_list(document).emplace_back("env", std::move(env));
  return encode_pretty_json(document, read_back);
}

std::expected<StrippedFile, OperationError> remove_claude_env_fragment(Json existing,
                                                                       const std::vector<std::string>& managed_paths,
                                                                       const PathRestores& restores, Json* left,
                                                                       const JsonLayout& layout) {
  Json document = existing.is_object() ? std::move(existing) : Json::object();
  // A path goes into `removed` when its member is erased and into `restored` when an earlier value
  // takes its place. Kept paths and paths with nothing to do are in neither.
  std::vector<std::string> removed;
  std::vector<std::string> restored;
  // A member our write left absent may have a value of the user's to get back.
  const bool env_restores = std::any_of(restores.values.begin(), restores.values.end(),
                                        [](const auto& entry) { return entry.first.starts_with("env."); });
  // Without an object here the restored values would have nowhere to go. If none is put in after
  // all, leave_parent treats the empty env like any other emptied parent.
  if (env_restores && (!document.contains("env") || document["env"].is_null())) document["env"] = Json::object();
  if (const auto it = document.find("env"); it != document.end()) {
    if (!it->is_object()) return std::unexpected(claude_env_not_object());
    for (const auto& path : managed_paths) {
      // Paths outside env are passed over instead of failing, and the prefix is four characters
      // long: "env.FOO" gives the member name "FOO".
      if (path.size() < 4 || !path.starts_with("env.") || is_kept(restores, path)) continue;
      const std::string name = path.substr(4);
      // A managed key that the file no longer has is not reported as removed, but one with an
      // earlier value goes on, because it can be given back even when absent.
      if (!it->contains(name) && !restores.values.contains(path)) continue;
      // A value given back takes the member's place: a file in its own member order keeps it.
      if (put_back(restores, path, [&](const Json& value) { (*it)[name] = value; })) {
        restored.push_back(path);
      } else {
        it->erase(name);
        removed.push_back(path);
      }
    }
    leave_parent(document, it, restores);
  }
  auto content = encode_json_in_layout(document, layout);
  if (!content) return std::unexpected(content.error());
  auto file = with_restored(
      finish_stripped_file(std::move(*content), document.empty() && !restores.keep_file, std::move(removed)),
      std::move(restored));
  // Handed over only on success and only after document.empty() was read above, since the move
  // leaves `document` without its content.
  if (left != nullptr) *left = std::move(document);
  return file;
}

// ---- opencode ----

Json deep_merge_json_objects(const Json& base, const Json& overlay) {
  // The overlay wins, and only two objects are merged member by member. {"a":{"x":1},"b":[1]} with
  // {"a":{"y":2},"b":[2]} gives {"a":{"x":1,"y":2},"b":[2]}. Arrays are replaced whole, and a null
  // in the overlay is stored as null instead of deleting the member. The overlay should be an
  // object, as the items of an array would come with their indexes as keys.
  Json result = object_copy(base);
  for (const auto& [key, value] : overlay.items()) {
    const auto it = result.find(key);
    if (it != result.end() && it->is_object() && value.is_object()) {
      *it = deep_merge_json_objects(*it, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

Json opencode_provider_value(const OpenCodeConfig& config, std::string_view api_base_url, std::string_view api_key,
                             const lorq::agent::OpenCodeConfig* given) {
  Json models = Json::object();
  for (const auto& [id, model] : config.models) {
    // The given form is matched by model id; a model not found there is rendered from its parsed
    // settings alone.
    const lorq::agent::OpenCodeModel* given_model = nullptr;
    if (given != nullptr) {
      if (const auto found = given->models.find(id); found != given->models.end()) given_model = &found->second;
    }
    json_member_list(models).emplace_back(id, opencode_model_value(id, model, given_model));
  }
  return Json{{"models", std::move(models)},
              {"name", kRouterProviderName},
              {"npm", "@ai-sdk/openai-compatible"},
              {"options", {{"apiKey", api_key}, {"baseURL", api_base_url}}}};
}

// Our provider entry and the model reference that points to it, as a document of its own with
// nothing of the user's.
RenderResult render_opencode_fragment(const OpenCodeConfig& config, std::string_view api_base_url,
                                      std::string_view api_key, const lorq::agent::OpenCodeConfig* given) {
  Json provider = Json::object();
  provider[std::string(kRouterProviderId)] = opencode_provider_value(config, api_base_url, api_key, given);
  return encode_pretty_json(Json{{"model", opencode_model_ref(config)}, {"provider", std::move(provider)}});
}

RenderResult merge_opencode_provider(Json existing, const OpenCodeConfig& config, std::string_view api_base_url,
                                     std::string_view api_key, bool replace_model,
                                     const lorq::agent::OpenCodeConfig* given, ReadBack read_back) {
  // One pass over the user's members: our provider entry (and the model, when ours is to
  // replace it) set afresh, everything else copied.
  Json document = Json::object();
  Json provider = Json::object();
  bool has_model = false;
  if (existing.is_object()) {
    auto& members = json_member_list(document);
    // Within this block `given` is the user's member list and hides the parameter of the same
    // name; the provider value after the block uses the parameter again.
    auto& given = json_member_list(existing);
    members.reserve(given.size() + 2);
    for (auto& [key, value] : given) {
      if (key == "model") {
        // Noted before the skip and for any value, null included: a model member that exists is
        // left alone unless replace_model is set.
        has_model = true;
        if (replace_model) continue;
      }
      if (key != "provider") {
        // Also takes the user's model when it is not to be replaced, as the test above then falls
        // through to here.
        members.emplace_back(key, std::move(value));
        continue;
      }
      if (value.is_null()) continue;
      if (!value.is_object()) return std::unexpected(opencode_provider_not_object());
      auto& kept = json_member_list(provider);
      auto& entries = json_member_list(value);
      kept.reserve(entries.size() + 1);
      for (auto& [name, entry] : entries) {
        // Our old entry is dropped whole, not merged with the new one, so hand edits inside it do
        // not survive. Other providers are copied unchanged.
        if (name != kRouterProviderId) kept.emplace_back(name, std::move(entry));
      }
    }
  }
  json_member_list(provider).emplace_back(std::string(kRouterProviderId),
                                          opencode_provider_value(config, api_base_url, api_key, given));
  json_member_list(document).emplace_back("provider", std::move(provider));
  // When the user has no model, ours is written even without replace_model. With replace_model the
  // user's member was skipped above, so there is never a second one.
  if (replace_model || !has_model) json_member_list(document).emplace_back("model", opencode_model_ref(config));
  return encode_pretty_json(document, read_back);
}

std::expected<StrippedFile, OperationError> remove_opencode_provider_fragment(Json existing, bool remove_model,
                                                                              const PathRestores& restores, Json* left,
                                                                              const JsonLayout& layout) {
  Json document = existing.is_object() ? std::move(existing) : Json::object();
  std::vector<std::string> removed;
  std::vector<std::string> restored;
  const std::string provider_path = "provider.lorq-router";
  if (const auto it = document.find("provider"); it != document.end()) {
    if (!it->is_object()) return std::unexpected(opencode_provider_not_object());
    if (const auto entry = it->find(std::string(kRouterProviderId));
        entry != it->end() && !is_kept(restores, provider_path)) {
      // Something other than an object under our id is refused before anything is stripped, and
      // the call returns no new content.
      if (!entry->is_object()) {
        return std::unexpected(
            operation_error(ErrorCode::kConfigInvalid, "opencode managed provider is not an object"));
      }
      if (put_back(restores, provider_path, [&](const Json& value) { *entry = value; })) {
        restored.push_back(provider_path);
      } else {
        it->erase(entry);
        removed.push_back(provider_path);
      }
    }
    // Looked up again because the step above may have erased the entry. What is found now was kept
    // or given back; with remove_key_inside it stays, but without its API key.
    if (const auto entry = it->find(std::string(kRouterProviderId));
        restores.remove_key_inside && entry != it->end() && entry->is_object()) {
      if (const auto options = entry->find("options"); options != entry->end() && options->is_object()) {
        // erase returns the number of members taken out, so a key that was not there is not
        // reported.
        if (options->erase("apiKey") != 0) removed.emplace_back("provider.lorq-router.options.apiKey");
      }
    }
    if (const auto entry = it->find(std::string(kRouterProviderId));
        restores.remove_url_inside && entry != it->end() && entry->is_object()) {
      if (const auto options = entry->find("options"); options != entry->end() && options->is_object()) {
        // An earlier URL is written even if the options hold none at the moment; only without one
        // is the member erased.
        if (restores.url_back) {
          (*options)["baseURL"] = *restores.url_back;
          restored.emplace_back("provider.lorq-router.options.baseURL");
        } else if (options->erase("baseURL") != 0) {
          removed.emplace_back("provider.lorq-router.options.baseURL");
        }
      }
    }
    leave_parent(document, it, restores);
  }
  // Only a string that starts with our provider id and a slash is touched. If the user has since
  // chosen another provider's model, it stays, even with remove_model set.
  if (const auto it = document.find("model");
      remove_model && it != document.end() && it->is_string() && !is_kept(restores, "model") &&
      it->get_ref<const std::string&>().starts_with(std::string(kRouterProviderId) + "/")) {
    if (put_back(restores, "model", [&](const Json& value) { *it = value; })) {
      restored.emplace_back("model");
    } else {
      document.erase(it);
      removed.emplace_back("model");
    }
  }
  auto content = encode_json_in_layout(document, layout);
  if (!content) return std::unexpected(content.error());
  // Emptiness is judged by opencode_document_empty, so a file left with only opencode's own
  // "$schema" counts as empty too. keep_file overrides that.
  auto file =
      with_restored(finish_stripped_file(std::move(*content), opencode_document_empty(document) && !restores.keep_file,
                                         std::move(removed)),
                    std::move(restored));
  if (left != nullptr) *left = std::move(document);
  return file;
}

// ---- Codex ----

TomlTable write_codex_model_settings(const CodexConfig& config, std::string_view api_base_url,
                                     const lorq::agent::StrictJsonValue* given_extra) {
  // Returns a complete table with our provider nested under model_providers. The merge takes
  // values from it, while the removal uses just its key names to learn what a write with this
  // config sets.
  TomlTable settings;
  settings.insert_or_assign("model_provider", std::string(kRouterProviderId));
  settings.insert_or_assign("model", config.model);
  // Goes together with render_codex_auth_fragment, which puts the key into the auth document;
  // check_codex_auth_policy reports any other store as a conflict.
  settings.insert_or_assign("cli_auth_credentials_store", "file");
  TomlTable provider;
  provider.insert_or_assign("name", std::string(kRouterProviderName));
  provider.insert_or_assign("wire_api", "responses");
  provider.insert_or_assign("requires_openai_auth", true);
  provider.insert_or_assign("base_url", std::string(api_base_url));
  TomlTable providers;
  providers.insert_or_assign(kRouterProviderId, std::move(provider));
  settings.insert_or_assign("model_providers", std::move(providers));
  if (config.reasoning_effort) settings.insert_or_assign("model_reasoning_effort", *config.reasoning_effort);
  if (config.reasoning_summary) settings.insert_or_assign("model_reasoning_summary", *config.reasoning_summary);
  if (config.verbosity) settings.insert_or_assign("model_verbosity", *config.verbosity);
  // TOML integers are signed; the validated limits are far below 2^63.
  if (config.context_window) {
    settings.insert_or_assign("model_context_window", static_cast<std::int64_t>(*config.context_window));
  }
  if (config.auto_compact_token_limit) {
    settings.insert_or_assign("model_auto_compact_token_limit",
                              static_cast<std::int64_t>(*config.auto_compact_token_limit));
  }
  // One source is used, never both: the given form if it is an object, else the parsed extra. It
  // is applied after the settings above are in the table.
  if (given_extra != nullptr && given_extra->is_object()) {
    for (const auto& [key, value] : given_extra->members) set_given_as_toml(settings, key, value);
  } else if (config.extra && config.extra->value.is_object()) {
    for (const auto& [key, value] : config.extra->value.items()) set_json_as_toml(settings, key, value);
  }
  return settings;
}

RenderResult render_codex_config_fragment(const CodexConfig& config, std::string_view api_base_url,
                                          const lorq::agent::StrictJsonValue* given_extra) {
  return serialize_toml(write_codex_model_settings(config, api_base_url, given_extra));
}

// Parses the text and leaves the work to the overload below. Text that is not valid TOML is
// refused, not replaced.
RenderResult merge_codex_provider(std::string_view existing, const CodexConfig& config, std::string_view api_base_url,
                                  const std::vector<std::string>& stale_keys, bool legacy,
                                  const lorq::agent::StrictJsonValue* given_extra) {
  auto parsed = parse_toml_document(existing);
  if (!parsed) return std::unexpected(codex_invalid_toml());
  return merge_codex_provider(std::move(*parsed), config, api_base_url, stale_keys, legacy, given_extra);
}

RenderResult merge_codex_provider(TomlTable existing, const CodexConfig& config, std::string_view api_base_url,
                                  const std::vector<std::string>& stale_keys, bool legacy,
                                  const lorq::agent::StrictJsonValue* given_extra, ReadBack read_back) {
  TomlTable root = std::move(existing);
  for (const auto key : {"model_provider", "model", "cli_auth_credentials_store"}) root.erase(key);
  // Keys of an earlier write that may no longer be wanted. One that the new config sets again
  // comes back in the last loop, so the list may overlap with the current settings.
  for (const auto& key : stale_keys) root.erase(key);
  if (legacy) root.erase("disable_response_storage");
  TomlTable providers;
  // The user's other providers are moved out and carried along. A model_providers that is not a
  // table is not picked up and gets replaced by the new table.
  if (auto* current = root.get_as<toml::table>("model_providers")) providers = std::move(*current);
  if (legacy) providers.erase("custom");
  TomlTable settings = write_codex_model_settings(config, api_base_url, given_extra);
  providers.insert_or_assign(kRouterProviderId, *settings["model_providers"][kRouterProviderId].as_table());
  // The nested table must go before the loop below, which would otherwise overwrite the combined
  // providers with a table that holds ours alone.
  settings.erase("model_providers");
  root.insert_or_assign("model_providers", std::move(providers));
  for (auto&& [key, value] : settings) root.insert_or_assign(key.str(), value);
  return serialize_toml(root, read_back);
}

// Keeps the other members of the user's auth document, but drops the competing credentials:
// check_codex_auth_policy counts the presence of one as a conflict even next to a valid API key.
RenderResult render_codex_auth_fragment(std::string_view api_key, const Json* existing) {
  Json document = existing != nullptr ? object_copy(*existing) : Json::object();
  for (const auto key : kCompetingCodexCredentials) document.erase(std::string(key));
  document["auth_mode"] = "apikey";
  document["OPENAI_API_KEY"] = api_key;
  return encode_pretty_json(document);
}

// Fails only when the configuration forces ChatGPT login. Everything else is reported through the
// flags of the policy, and neither argument is changed.
std::expected<CodexAuthPolicy, OperationError> check_codex_auth_policy(const TomlTable& config, const Json& auth) {
  if (const auto* forced = config.get_as<std::string>("forced_login_method");
      forced != nullptr && forced->get() == "chatgpt") {
    return std::unexpected(
        operation_error(ErrorCode::kCodexAuthUnsupported, "Codex policy requires ChatGPT authentication"));
  }
  CodexAuthPolicy policy;
  // An auth value that is not an object is treated as empty, which makes it a conflict further
  // down because it has no API key.
  const Json auth_object = object_copy(auth);
  policy.legacy_configuration = inspect_codex_provider(config, &auth_object);
  if (const auto* providers = config.get_as<toml::table>("model_providers")) {
    // An entry of the user's under our id that is not a table is replaced all the same.
    if (const auto* other = providers->get(kRouterProviderId); other != nullptr && !other->is_table()) {
      policy.provider_conflict = true;
    }
    if (const auto* entry = providers->get_as<toml::table>(kRouterProviderId)) {
      const auto text_is = [&](std::string_view key, std::string_view expected) {
        const auto* value = entry->get_as<std::string>(key);
        return value != nullptr && value->get() == expected;
      };
      const auto* requires_auth = entry->get_as<bool>("requires_openai_auth");
      const auto* base_url = entry->get_as<std::string>("base_url");
      // An entry under our id counts as ours only if all of these hold: either form of our name,
      // the wire API, required auth set to true, and a router URL. A single difference makes it a
      // conflict.
      const bool managed = (text_is("name", kRouterProviderId) || text_is("name", kRouterProviderName)) &&
                           text_is("wire_api", "responses") && requires_auth != nullptr && requires_auth->get() &&
                           base_url != nullptr && is_router_api_base_url(base_url->get());
      policy.provider_conflict = !managed;
    }
  }
  // The pointers refer to strings inside `auth_object`, so they are valid only while that copy
  // lives. A member that is missing or not a string gives null.
  const auto text_member = [&](const char* key) -> const std::string* {
    const auto found = auth_object.find(key);
    return found != auth_object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const std::string* mode = text_member("auth_mode");
  const std::string* key = text_member("OPENAI_API_KEY");
  bool plain_api_key = mode != nullptr && *mode == "apikey" && key != nullptr && !key->empty();
  for (const auto competing : kCompetingCodexCredentials) {
    if (auth_object.contains(std::string(competing))) plain_api_key = false;
  }
  const auto* store = config.get_as<std::string>("cli_auth_credentials_store");
  // A missing store setting is accepted like "file". An empty auth document is a conflict even so,
  // since it lacks both the mode and the key.
  policy.auth_conflict = (store != nullptr && store->get() != "file") || !plain_api_key;
  // provider_conflict is reported on its own and does not by itself make approval necessary.
  policy.approval_required = policy.auth_conflict || policy.legacy_configuration;
  return policy;
}

std::expected<StrippedFile, OperationError> remove_codex_provider_fragment(std::string_view existing,
                                                                           const CodexConfig& config,
                                                                           const PathRestores& restores) {
  auto parsed = parse_toml_document(existing);
  if (!parsed) return std::unexpected(codex_invalid_toml());
  return remove_codex_provider_fragment(std::move(*parsed), config, restores);
}

std::expected<StrippedFile, OperationError> remove_codex_provider_fragment(TomlTable existing,
                                                                           const CodexConfig& config,
                                                                           const PathRestores& restores,
                                                                           TomlTable* left) {
  TomlTable root = std::move(existing);
  std::vector<std::string> removed;
  std::vector<std::string> restored;
  // Takes `path`'s node out of `table` (as `key`), then gives back the user's earlier one.
  const auto strip = [&](TomlTable& table, const std::string& key, const std::string& path) {
    // A key that is gone from the file ends here, so its earlier value is not given back and
    // neither list mentions it.
    if (is_kept(restores, path) || table.erase(key) == 0) return;
    if (const toml::node* before = restores.toml_values.get(path)) {
      // visit hands over the node as its concrete type, which the table needs in order to store a
      // copy of it.
      before->visit([&](const auto& node) { table.insert_or_assign(key, node); });
      restored.push_back(path);
    } else {
      removed.push_back(path);
    }
  };
  const auto remove_key = [&](const std::string& key) { strip(root, key, key); };
  for (const auto* key : {"model_provider", "model", "cli_auth_credentials_store"}) remove_key(key);
  // Only the key names matter here, so an empty URL will do. Settings that this config does not
  // produce are not found and stay in the file.
  for (const auto& key : collect_table_keys(write_codex_model_settings(config, ""))) {
    // The three keys stripped above must not go through twice: one that was given back would be
    // taken out again and listed a second time. model_providers is handled below, so that the
    // user's other providers survive.
    if (key != "model" && key != "model_provider" && key != "model_providers" && key != "cli_auth_credentials_store") {
      remove_key(key);
    }
  }
  if (auto* node = root.get("model_providers")) {
    auto* providers = node->as_table();
    if (providers == nullptr) {
      return std::unexpected(
          operation_error(ErrorCode::kConfigInvalid, "Codex model providers setting is not a table"));
    }
    if (const auto* entry = providers->get(kRouterProviderId)) {
      if (!entry->is_table()) {
        return std::unexpected(operation_error(ErrorCode::kConfigInvalid, "Codex managed provider is not a table"));
      }
      strip(*providers, std::string(kRouterProviderId), "model_providers.lorq-router");
    }
    // Reached even when our entry was absent, so a table that was already empty is removed too,
    // unless keep_empty_parent is set.
    if (providers->empty() && !restores.keep_empty_parent) {
      root.erase("model_providers");
      // The user's own model_providers was no table, and the write put one in its place.
      if (const toml::node* before = restores.toml_values.get("model_providers")) {
        before->visit([&](const auto& value) { root.insert_or_assign("model_providers", value); });
        restored.emplace_back("model_providers");
      }
    }
  }
  // Uses the default read-back check, so a remaining document that would not survive being written
  // is refused here as well.
  auto content = serialize_toml(root);
  if (!content) return std::unexpected(content.error());
  auto file =
      with_restored(finish_stripped_file(std::move(*content), root.empty() && !restores.keep_file, std::move(removed)),
                    std::move(restored));
  if (left != nullptr) *left = std::move(root);
  return file;
}

std::expected<StrippedFile, OperationError> remove_codex_auth_fragment(const Json* existing,
                                                                       const PathRestores& restores, Json* left,
                                                                       const JsonLayout& layout) {
  Json document = existing != nullptr ? object_copy(*existing) : Json::object();
  std::vector<std::string> removed;
  std::vector<std::string> restored;
  for (const auto* key : {"auth_mode", "OPENAI_API_KEY"}) {
    // The "auth." prefix exists only in the reported and restored paths; in the document the
    // members are at the top level.
    const std::string path = std::string("auth.") + key;
    if (is_kept(restores, path) || !document.contains(key)) continue;
    if (put_back(restores, path, [&](const Json& value) { document[key] = value; })) {
      restored.push_back(path);
    } else {
      document.erase(key);
      removed.push_back(path);
    }
  }
  auto content = encode_json_in_layout(document, layout);
  if (!content) return std::unexpected(content.error());
  auto file = with_restored(
      finish_stripped_file(std::move(*content), document.empty() && !restores.keep_file, std::move(removed)),
      std::move(restored));
  if (left != nullptr) *left = std::move(document);
  return file;
}

// Tells whether a file still points at the router or holds our key. Content that cannot be parsed
// counts as yes, so callers must not take true as proof that our settings were found.
bool holds_router_settings(lorq::agent::Agent agent, std::string_view role, lorq::agent::Format format,
                           std::string_view bytes, std::string_view api_key) {
  using lorq::agent::Agent;
  using lorq::agent::Format;
  const auto text_member = [](const Json& object, const char* key) -> const std::string* {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const auto is_key = [&](const std::string* value) {
    // An empty api_key matches nothing; otherwise a file with an empty token would be taken for
    // ours.
    return value != nullptr && !api_key.empty() && *value == api_key;
  };
  // Only Codex's config role is TOML. Its other files go on to the JSON part, where the Codex case
  // looks at the API key.
  if (agent == Agent::kCodex && role == "config") {
    auto table = parse_toml_document(bytes);
    if (!table) return true;
    if (const auto* provider = table->get_as<std::string>("model_provider");
        provider != nullptr && provider->get() == kRouterProviderId) {
      return true;
    }
    const auto* providers = table->get_as<toml::table>("model_providers");
    // The entry counts by its name alone, whatever its type or content.
    return providers != nullptr && providers->contains(kRouterProviderId);
  }
  auto document = parse_agent_json_as_written(bytes, format == Format::kJsonc);
  if (!document) return true;
  bool ours = false;
  switch (agent) {
    case Agent::kClaude:
      if (const auto env = document->find("env"); env != document->end() && env->is_object()) {
        const auto url = env->find("ANTHROPIC_BASE_URL");
        // Either sign is enough: a router URL counts with any token, and our token counts with any
        // URL.
        ours = (url != env->end() && is_router_base_url(&*url, false)) ||
               is_key(text_member(*env, "ANTHROPIC_AUTH_TOKEN"));
      }
      break;
    case Agent::kOpencode: {
      const std::string* model = text_member(*document, "model");
      const auto provider = document->find("provider");
      // The model prefix or a provider entry under our id is enough; the content of the entry is
      // not examined.
      ours = (model != nullptr && model->starts_with(std::string(kRouterProviderId) + "/")) ||
             (provider != document->end() && provider->is_object() && provider->contains(kRouterProviderId));
      break;
    }
    case Agent::kCodex:
      ours = is_key(text_member(*document, "OPENAI_API_KEY"));
      break;
  }
  return ours;
}

}  // namespace lorq::agent_engine
