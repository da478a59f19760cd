// Agent operations service ops of `lorq-dev agent`. Every op opens the service of its
// "state_dir" as a manager session would (recovering a pending journal, falling back to
// the isolated service when the open fails) with detection confined to "home" and the
// variables given, then runs one operation.
#include <array>
#include <map>

#include <lorq/agent/models_records.hpp>
#include "base/router_url.hpp"
#include "models/models.hpp"
#include "service/service.hpp"
#include "service/service_operations.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"
#include "agent_ops_service.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;
using lorq::agent::Agent;

// Turns the JSON arguments of an op into typed values, runs one engine call and shapes the answer
// as JSON again. The ops that need a service refuse unknown members first, then read their own
// arguments and call service_from last, so a malformed request is turned away before an open can
// touch the state folder or recover a journal. The preset op works on its text alone and opens
// nothing. Argument mistakes come back through invalid_args, engine failures through op_error. The
// names in this array serve both service_from and refuse_unknown_service_args, so a variable added
// here is accepted and forwarded together.
constexpr std::array<std::string_view, 3> kVariables = {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "CODEX_HOME"};

}  // namespace

// A missing member and one of the wrong type give the same error. An empty array is valid and
// gives an empty vector; order and duplicates are kept as sent.
std::expected<std::vector<std::string>, AgentOpError> string_list(const Json& args, std::string_view name) {
  auto found = args.find(std::string(name));
  if (found == args.end() || !found->is_array()) {
    return std::unexpected(invalid_args("argument `" + std::string(name) + "` must be an array of strings"));
  }
  std::vector<std::string> out;
  for (const auto& item : *found) {
    // One item that is not a string fails the whole list, so callers never see a partial result.
    if (!item.is_string()) {
      return std::unexpected(invalid_args("argument `" + std::string(name) + "` must be an array of strings"));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Shape errors come from string_list unchanged; this adds the name lookup on top and stops at the
// first name agent_from_name does not know. An empty list passes, and a repeated name yields a
// repeated Agent.
std::expected<std::vector<Agent>, AgentOpError> agent_list(const Json& args, std::string_view name) {
  auto names = string_list(args, name);
  if (!names) return std::unexpected(names.error());
  std::vector<Agent> out;
  for (const auto& text : *names) {
    auto one = lorq::agent::agent_from_name(text);
    if (!one) return std::unexpected(invalid_args("unknown Agent `" + text + "`"));
    out.push_back(*one);
  }
  return out;
}

// Everything is read and checked before the open at the end, so an error from an argument means no
// service was started. The returned pointer is shared; the ops here hold it in a local until their
// answer is built.
std::expected<std::shared_ptr<engine::AgentService>, AgentOpError> service_from(const Json& args) {
  auto home = string_arg(args, "home");
  if (!home) return std::unexpected(home.error());
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  // The std::less<> comparator lets the lookup below search by string_view without building a
  // std::string for each query.
  std::map<std::string, std::string, std::less<>> variables;
  for (std::string_view name : kVariables) {
    // Only variables present in the request enter the map. One that is present but that string_arg
    // rejects fails the op instead of counting as unset.
    if (args.contains(std::string(name))) {
      auto value = string_arg(args, name);
      if (!value) return std::unexpected(value.error());
      variables.emplace(std::string(name), std::move(*value));
    }
  }
  engine::AgentServiceOptions options;
  options.state_dir = *state_dir;
  options.environment.home = *home;
  // The map is captured by value because the options are moved into the opened service, which
  // outlives this function; a reference would dangle. A variable that was not given reads as an
  // empty string, so the engine cannot tell it from one given as "".
  options.environment.get_env = [variables](std::string_view name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
  options.simplify = args.value("simplify", false);
  // Without the member, options.preset keeps its default. Text that does not decode ends the op
  // here with MANAGER_INIT_FAILED, before any open, which matches the answer op_preset gives for
  // the same text.
  if (auto preset = args.find("preset"); preset != args.end()) {
    if (!preset->is_string()) return std::unexpected(invalid_args("argument `preset` must be a string"));
    auto decoded = engine::decode_embedded_model_preset(preset->get<std::string>());
    if (!decoded) {
      return std::unexpected(AgentOpError{"MANAGER_INIT_FAILED", "embedded Agent model preset is invalid", {}, {}});
    }
    options.preset = std::move(*decoded);
  }
  engine::IsolatedServiceOptions isolated;
  // Only a string sets the directory; if the member is absent or of another type, the default of
  // IsolatedServiceOptions stays in force.
  if (auto runtime = args.find("runtime_dir"); runtime != args.end() && runtime->is_string()) {
    isolated.runtime_dir = runtime->get<std::string>();
  }
  return engine::open_session_agent_service(std::move(options), std::move(isolated));
}

// A key counts as known if it is one of the five fixed names, a variable name or in `own`. For
// service-render, whose own names are agents, catalog_token and model_config, the key
// "catalog_token" passes through `own`, while "models" matches none of the three sources and is
// refused by name. A new argument read in service_from has to be added here too, or every op that
// uses this check will refuse it.
std::optional<AgentOpError> refuse_unknown_service_args(const Json& args, std::initializer_list<std::string_view> own) {
  for (const auto& [key, value] : args.items()) {
    bool known = key == "home" || key == "state_dir" || key == "simplify" || key == "preset" || key == "runtime_dir";
    for (auto name : kVariables) known = known || key == name;
    for (auto name : own) known = known || key == name;
    if (!known) return invalid_args("unknown argument `" + key + "`");
  }
  return std::nullopt;
}

// A string goes on exactly as sent, spacing included, so text that is not valid JSON still reaches
// the engine. Any other JSON value, null included, is serialized by to_compact; only absence is an
// error here. For example, the string `{"a": 1}` keeps its space, while an object with that
// content is written out anew.
std::expected<std::string, AgentOpError> model_config_arg(const Json& args) {
  auto found = args.find("model_config");
  if (found == args.end()) return std::unexpected(invalid_args("argument `model_config` is missing"));
  if (found->is_string()) return found->get<std::string>();
  return lorq::contract::to_compact(*found);
}

namespace {

// {home, state_dir, ...}: the detection answer, the open's failure and where the
// isolated service keeps its state.
AgentOpResult op_service_open(const Json& args) {
  if (auto refused = refuse_unknown_service_args(args, {})) return std::unexpected(*refused);
  auto service = service_from(args);
  if (!service) return std::unexpected(service.error());
  auto detected = engine::agent_service_detect(**service, std::nullopt);
  if (!detected) return std::unexpected(op_error(detected.error()));
  Json out = engine::agent_detect_result_value(*detected);
  out["writes_disabled"] = (*service)->writes_disabled();
  // A failed open is part of a successful answer, not an op error, since the fallback service
  // still ran the detection above. The two extra members appear only in that case, so their
  // absence tells the caller that the normal service opened.
  if (auto failure = (*service)->open_failure()) {
    out["open_error"] = {{"code", std::string(lorq::contract::enum_name(failure->code))},
                         {"message", failure->message}};
    out["isolated_state_dir"] = (*service)->state_dir().string();
  }
  return out;
}

// {..., agents, models, owner?, router_base_url?, deployment_id?, protocol_version?}: the
// models answer for that catalog.
AgentOpResult op_models(const Json& args) {
  if (auto refused = refuse_unknown_service_args(
          args, {"agents", "models", "owner", "router_base_url", "deployment_id", "protocol_version"})) {
    return std::unexpected(*refused);
  }
  auto agents = agent_list(args, "agents");
  if (!agents) return std::unexpected(agents.error());
  auto models = string_list(args, "models");
  if (!models) return std::unexpected(models.error());
  // The claims repeat the agents and models that are also passed on their own to the engine call
  // below, so both are copied here, not moved.
  engine::CatalogClaims claims;
  claims.models = *models;
  claims.agents = *agents;
  // Each omitted claim gets a fixed default, so a request naming only agents and models still
  // yields a filled set of claims, the same in every run.
  claims.owner = args.value("owner", std::string("desktop"));
  claims.router_base_url = args.value("router_base_url", std::string("http://127.0.0.1:19099"));
  claims.deployment_id = args.value("deployment_id", std::string("vornelith-production"));
  claims.protocol_version = args.value("protocol_version", std::string("4"));
  auto service = service_from(args);
  if (!service) return std::unexpected(service.error());
  auto outcome = engine::agent_service_models(**service, *agents, *models, claims, std::nullopt);
  if (!outcome) return std::unexpected(op_error(outcome.error()));
  // An address that does not parse does not fail the op at this point; the answer then carries an
  // empty API base beside the address as it was claimed.
  auto api_base = engine::parse_router_base_url(claims.router_base_url);
  return lorq::agent::models_result_value(*models, claims.router_base_url, api_base.value_or(""),
                                          engine::models_service_result(*outcome));
}

// Both collections start as an explicit object and array, so a section with nothing unavailable or
// drifted shows {} and [] and not null. Agents are written by name, as agent_list reads them.
Json existing_value(const engine::ExistingSection& existing) {
  Json unavailable = Json::object();
  for (const auto& [name, ids] : existing.unavailable_models) unavailable[name] = ids;
  Json drifted = Json::array();
  for (Agent one : existing.drifted_agents) drifted.push_back(std::string(lorq::agent::agent_name(one)));
  return {{"model_config", existing.model_config}, {"unavailable_models", unavailable}, {"drifted_agents", drifted}};
}

// {..., agents, models}: the existing-settings section alone (the key is loaded or made).
AgentOpResult op_existing(const Json& args) {
  if (auto refused = refuse_unknown_service_args(args, {"agents", "models"})) return std::unexpected(*refused);
  auto agents = agent_list(args, "agents");
  if (!agents) return std::unexpected(agents.error());
  auto models = string_list(args, "models");
  if (!models) return std::unexpected(models.error());
  auto service = service_from(args);
  if (!service) return std::unexpected(service.error());
  // The work runs inside the service's own run call because the trust state and the environment it
  // needs belong to AgentServiceState. Errors inside stay OperationError values and are converted
  // once, after run returns.
  auto result = (*service)->run(
      engine::OperationFrame{}, [&](engine::AgentServiceState& state) -> std::expected<Json, engine::OperationError> {
        // This has to come first: build_models_existing below dereferences state.trust.key, which
        // is only certain to be filled once the load has succeeded.
        if (auto loaded = engine::load_model_trust_state(state.state_dir, state.trust); !loaded) {
          return std::unexpected(loaded.error());
        }
        // The cause of a failed detection is dropped and replaced by one fixed kConfigInvalid
        // message.
        auto detected = engine::detect_agents(state.environment);
        if (!detected) {
          return std::unexpected(engine::operation_error(lorq::contract::ErrorCode::kConfigInvalid,
                                                         "Agent configuration inspection failed"));
        }
        auto existing = engine::build_models_existing(*state.trust.key, state.state_dir, state.trust.key_generation,
                                                      *agents, *models, *detected);
        if (!existing) return std::unexpected(existing.error());
        return existing_value(*existing);
      });
  if (!result) return std::unexpected(op_error(result.error()));
  return *result;
}

// {text, agents?, models?}: the decoded preset's section, or MANAGER_INIT_FAILED as the
// manager's start answers an invalid preset.
AgentOpResult op_preset(const Json& args) {
  // This is the plain check, not the service one, so home, state_dir and the variables are refused
  // here as unknown.
  if (auto refused = refuse_unknown_args(args, {"text", "agents", "models"})) return std::unexpected(*refused);
  auto text = string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  // The result has two layers. The outer one fails when the text is invalid; the inner one may be
  // empty after a successful decode, and that is what `present` reports as false in the answer.
  auto preset = engine::decode_embedded_model_preset(*text);
  if (!preset)
    return std::unexpected(AgentOpError{"MANAGER_INIT_FAILED", "embedded Agent model preset is invalid", {}, {}});
  // All Agents are the default, and a given list replaces them instead of adding to them. An
  // explicit empty list therefore stays empty and does not fall back to all.
  std::vector<Agent> agents(lorq::agent::kAllAgents.begin(), lorq::agent::kAllAgents.end());
  if (args.contains("agents")) {
    auto given = agent_list(args, "agents");
    if (!given) return std::unexpected(given.error());
    agents = *given;
  }
  // Absent models and an explicit empty list look the same to build_models_preset.
  std::vector<std::string> models;
  if (args.contains("models")) {
    auto given = string_list(args, "models");
    if (!given) return std::unexpected(given.error());
    models = *given;
  }
  auto section = engine::build_models_preset(*preset, agents, models);
  if (!section) return std::unexpected(op_error(section.error()));
  Json unavailable = Json::object();
  // The engine supplies only the model ids for each name; the code beside them is a constant added
  // here.
  for (const auto& [name, ids] : section->unavailable_agents) {
    unavailable[name] = {{"code", "MODEL_NOT_AVAILABLE"}, {"models", ids}};
  }
  return Json{
      {"present", preset->has_value()}, {"model_config", section->model_config}, {"unavailable_agents", unavailable}};
}

// {..., agents, catalog_token, model_config}: the render answer.
AgentOpResult op_service_render(const Json& args) {
  if (auto refused = refuse_unknown_service_args(args, {"agents", "catalog_token", "model_config"})) {
    return std::unexpected(*refused);
  }
  auto agents = agent_list(args, "agents");
  if (!agents) return std::unexpected(agents.error());
  auto token = string_arg(args, "catalog_token");
  if (!token) return std::unexpected(token.error());
  // From here on the configuration is text, whether it was sent as a string or as an object, so
  // the engine call has a single form to handle.
  auto config = model_config_arg(args);
  if (!config) return std::unexpected(config.error());
  auto service = service_from(args);
  if (!service) return std::unexpected(service.error());
  auto outcome = engine::agent_service_render(**service, *agents, *token, *config, std::nullopt);
  if (!outcome) return std::unexpected(op_error(outcome.error()));
  return lorq::agent::render_result_value(outcome->canonical_config, outcome->fragments);
}

// These constructors run during static initialization, and C++ leaves the order between source
// files open, so registration must not depend on ops of another file being present already.
const AgentOpRegistrar kServiceOpen("service-open", &op_service_open);
const AgentOpRegistrar kModels("models", &op_models);
const AgentOpRegistrar kServiceRender("service-render", &op_service_render);
const AgentOpRegistrar kExisting("existing", &op_existing);
const AgentOpRegistrar kPreset("preset", &op_preset);

}  // namespace
}  // namespace lorq_dev
