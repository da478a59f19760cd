// The rendering op of `lorq-dev agent`: one Agent file rendered from a model configuration
// and, optionally, the file's current text, with the Agent's managed fragments beside it.
#include <algorithm>
#include <array>

#include <lorq/agent/change_records.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include "base/file_reading.hpp"
#include "base/router_url.hpp"
#include "plan/file_plan.hpp"
#include "render/render.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {
namespace {

using lorq::agent::Agent;
using lorq::contract::Json;
namespace engine = lorq::agent_engine;
namespace contract = lorq::contract;

// Renders the text of one Agent file, or removes the managed fragment from its current text,
// working from text given in the arguments. The op first checks that Agent and kind agree, since
// later steps go by one or the other without comparing them again, and turns router, key and
// configuration into render inputs. A `_remove` kind then runs one of four removers and answers
// early. Any other kind puts the matching render variant into a file plan, renders it and adds the
// Agent's fragments made from the same inputs.
constexpr std::array kKinds = {"claude_merge",       "claude_new",       "opencode_merge",      "opencode_new",
                               "codex_config_merge", "codex_config_new", "codex_auth_merge",    "codex_auth_new",
                               "claude_remove",      "opencode_remove",  "codex_config_remove", "codex_auth_remove"};

// The existing file as an object: JSONC comments allowed, nothing or "" is an empty object.
std::expected<std::optional<Json>, AgentOpError> existing_object(const std::optional<std::string>& text) {
  // Absent and empty text come back as no object, which is not the same as a file holding `{}`.
  // Callers that don't care fall back to an empty object; the Codex auth kinds pass the difference
  // on.
  if (!text || text->empty()) return std::optional<Json>();
  auto stripped = engine::strip_jsonc(*text);
  auto object = stripped ? engine::parse_json_object(*stripped) : std::nullopt;
  if (!object) return std::unexpected(invalid_args("argument `existing` is not a JSON object"));
  return object;
}

Json stripped_value(const engine::StrippedFile& stripped) {
  return Json{
      {"content", stripped.content}, {"removed_paths", stripped.removed_paths}, {"delete_file", stripped.delete_file}};
}

// {"agent", "kind", "model_config" (the document), "router" (the router's base URL),
// "api_key", "existing"? (the file's current text), "stale"? (stale keys of a merge),
// "legacy"?, "replace_model"?, "config_path"?, "auth_path"?}: {"content", "fragments"}; a
// "*_remove" kind answers {"removed": the cleanup result}.
AgentOpResult op_render(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"agent", "kind", "model_config", "router", "api_key", "existing",
                                                "stale", "legacy", "replace_model", "config_path", "auth_path"})) {
    return std::unexpected(*refused);
  }
  auto agent_text = string_arg(args, "agent");
  if (!agent_text) return std::unexpected(agent_text.error());
  const auto which = lorq::agent::agent_from_name(*agent_text);
  if (!which) return std::unexpected(invalid_args("argument `agent` names no Agent"));
  auto kind = string_arg(args, "kind");
  if (!kind) return std::unexpected(kind.error());
  // The kind must be listed and must also carry the Agent's prefix: `codex_auth_new` asked for
  // Claude passes the first test and is refused by the second.
  if (std::find(kKinds.begin(), kKinds.end(), *kind) == kKinds.end() ||
      !kind->starts_with(which == Agent::kClaude     ? "claude_"
                         : which == Agent::kOpencode ? "opencode_"
                                                     : "codex_")) {
    return std::unexpected(invalid_args("argument `kind` is not a render kind of that Agent"));
  }
  auto router = string_arg(args, "router");
  if (!router) return std::unexpected(router.error());
  auto api_base = engine::parse_router_base_url(*router);
  if (!api_base) return std::unexpected(invalid_args("argument `router` is not a router address"));
  auto api_key = string_arg(args, "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  const auto config_value = args.find("model_config");
  if (config_value == args.end() || !config_value->is_object()) {
    return std::unexpected(invalid_args("argument `model_config` must be an object"));
  }
  // Written back to text because this decoder takes the document as text.
  auto config = lorq::agent::decode_model_config(contract::to_compact(*config_value));
  if (!config) {
    return std::unexpected(AgentOpError{"MODEL_CONFIG_INVALID", "model configuration is invalid", config.error().path,
                                        config.error().rule});
  }
  std::optional<std::string> existing;
  if (args.contains("existing")) {
    auto text = string_arg(args, "existing");
    if (!text) return std::unexpected(text.error());
    existing = std::move(*text);
  }
  // Reaches only the Claude merge and the Codex config merge; for other kinds it is checked and
  // then left unused.
  std::vector<std::string> stale;
  if (auto found = args.find("stale"); found != args.end()) {
    if (!found->is_array()) return std::unexpected(invalid_args("argument `stale` must be an array"));
    for (const auto& key : *found) {
      if (!key.is_string()) return std::unexpected(invalid_args("argument `stale` must hold strings"));
      stale.push_back(key.get<std::string>());
    }
  }
  const bool replace_model = args.value("replace_model", false);
  std::string base = *router;
  // Takes off one slash at most: `x/` becomes `x`, and `x//` becomes `x/`. `api_base` was parsed
  // from the address before this.
  if (base.ends_with('/')) base.pop_back();
  auto inputs = engine::make_render_inputs(*config, base, *api_base, *api_key, replace_model);
  if (!inputs) return std::unexpected(op_error(inputs.error()));

  // Both paths go only to the fragments at the end; neither the removers nor the content render
  // receives them.
  const std::string config_path =
      args.value("config_path", which == Agent::kClaude     ? "/home/user/.claude/settings.json"
                                : which == Agent::kOpencode ? "/home/user/.config/opencode/opencode.json"
                                                            : "/home/user/.codex/config.toml");
  const std::string auth_path = args.value("auth_path", which == Agent::kCodex ? "/home/user/.codex/auth.json" : "");
  Json out = Json::object();

  if (kind->ends_with("_remove")) {
    // config.toml is no JSON: its remover reads the text itself.
    std::expected<std::optional<Json>, AgentOpError> object;
    // For `codex_config_remove` the result keeps its default, a success that holds no object, so
    // the check below passes without TOML being parsed as JSON.
    if (*kind != "codex_config_remove") object = existing_object(existing);
    if (!object) return std::unexpected(object.error());
    const Json document = object->value_or(Json::object());
    std::expected<engine::StrippedFile, engine::OperationError> stripped;
    if (*kind == "claude_remove") {
      std::vector<std::string> managed;
      if (inputs->claude) {
        // A managed key `K` is listed as `env.K`. With no Claude inputs the list stays empty and
        // the remover still runs.
        for (const auto& key : engine::managed_claude_env_keys(*inputs->claude)) managed.push_back("env." + key);
      }
      stripped = engine::remove_claude_env_fragment(document, managed);
    } else if (*kind == "opencode_remove") {
      stripped = engine::remove_opencode_provider_fragment(document, replace_model);
    } else if (*kind == "codex_config_remove") {
      // The remover takes the Codex inputs by dereference, so a configuration without them has to
      // end here.
      if (!inputs->codex) return std::unexpected(op_error(engine::fragment_render_error()));
      stripped = engine::remove_codex_provider_fragment(existing.value_or(""), *inputs->codex);
    } else {
      // The first star opens the expected and the second the optional. A null pointer tells the
      // remover that there was no object, where `{}` would say there was an empty one.
      stripped = engine::remove_codex_auth_fragment(*object ? &**object : nullptr);
    }
    if (!stripped) return std::unexpected(op_error(stripped.error()));
    out["removed"] = stripped_value(*stripped);
    return out;
  }

  engine::FilePlan plan;
  plan.agent = *which;
  plan.role = kind->starts_with("codex_auth") ? "auth" : "config";
  // Goes by the argument's presence and not by its text or the kind, so an `existing` of "" counts
  // as a file to replace.
  plan.operation = existing ? engine::FileOperation::kReplace : engine::FileOperation::kCreate;
  if (*kind == "claude_merge" || *kind == "opencode_merge" || *kind == "codex_auth_merge") {
    auto object = existing_object(existing);
    if (!object) return std::unexpected(object.error());
    if (*kind == "claude_merge") {
      plan.render_kind = engine::ClaudeMergeRender{stale, object->value_or(Json::object())};
    } else if (*kind == "opencode_merge") {
      plan.render_kind = engine::OpencodeMergeRender{object->value_or(Json::object()), replace_model};
    } else {
      // Passes the optional itself, while the two merges above turn a missing object into an empty
      // one.
      plan.render_kind = engine::CodexAuthMergeRender{*object};
    }
  } else if (*kind == "codex_config_merge") {
    // The current text goes in unparsed, because config.toml is not JSON.
    plan.render_kind =
        engine::CodexConfigMergeRender{existing.value_or(""), std::nullopt, stale, args.value("legacy", false)};
  } else if (*kind == "claude_new") {
    plan.render_kind = engine::ClaudeNewRender{};
  } else if (*kind == "opencode_new") {
    plan.render_kind = engine::OpencodeNewRender{};
  } else if (*kind == "codex_config_new") {
    plan.render_kind = engine::CodexConfigNewRender{};
  } else {
    // The kind was checked against the list above, so only `codex_auth_new` is left here.
    plan.render_kind = engine::CodexAuthNewRender{};
  }
  auto content = engine::render_planned_file(plan, *inputs, *api_key);
  if (!content) return std::unexpected(op_error(content.error()));
  // The text must be copied into the answer before the buffer behind the view is cleared.
  out["content"] = std::string(content->view());
  content->clear();
  auto fragments = engine::render_agent_fragments({*which}, {{*which, {config_path, auth_path}}}, *inputs);
  if (!fragments) return std::unexpected(op_error(fragments.error()));
  out["fragments"] = lorq::agent::fragment_values(*fragments);
  return out;
}

const AgentOpRegistrar kRender("render", &op_render);

}  // namespace
}  // namespace lorq_dev
