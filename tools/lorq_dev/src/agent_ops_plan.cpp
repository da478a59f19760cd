// lorq-dev agent ops of change planning: `plan` shows what a write of the given Agents
// would do (each file's claim view, drift and collisions); `plan-preview` the preview the
// window would see. Both read the fixture home given in the args and write nothing there;
// the signing key is loaded (or made) in `state_dir`.
#include <map>
#include <string>

#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/model_config.hpp>
#include <lorq/agent/preview_records.hpp>
#include "base/file_revision.hpp"
#include "base/router_url.hpp"
#include "detect/detection.hpp"
#include "models/model_state.hpp"
#include "plan/planning.hpp"
#include "plan/preview.hpp"
#include "tokens/token.hpp"
#include "tokens/trust.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;
using lorq::agent::Agent;
using lorq::agent::WriteMode;

// Plans a write for the chosen Agents and answers either the planned files or the preview. Both
// ops take the same path: `request_from` checks the arguments and loads the signing key,
// `make_plan` detects the Agents, reads the model state and plans, and the op then shapes the
// answer. The key has to be there before the model state is read, because that read takes its MAC
// function and generation from it. An error at any step is returned at once, so no partial plan is
// answered.
constexpr std::string_view kDefaultRouter = "http://127.0.0.1:19099";

// What one planning run needs, gathered before any planning starts. `inputs` and
// `canonical_config` come from the same decoded document, so they must be filled together.
struct PlanRequest {
  engine::DetectionEnvironment environment;
  std::string state_dir;
  engine::TokenSigningKey key;
  std::vector<engine::AgentModePair> modes;
  engine::AgentRenderInputs inputs;
  std::string canonical_config;
};

// Detection sees only the home and the three variables named in the arguments. The process
// environment is not consulted here, so the same arguments describe the same surroundings on each
// machine.
std::expected<engine::DetectionEnvironment, AgentOpError> environment_from(const Json& args) {
  auto home = string_arg(args, "home");
  if (!home) return std::unexpected(home.error());
  // `std::less<>` lets the lookup below search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> variables;
  for (std::string_view name : {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "CODEX_HOME"}) {
    if (!args.contains(std::string(name))) continue;
    auto value = string_arg(args, name);
    if (!value) return std::unexpected(value.error());
    variables.emplace(std::string(name), std::move(*value));
  }
  engine::DetectionEnvironment environment;
  environment.home = *home;
  // The map is captured by copy because the function lives on in the returned environment after
  // this scope ends. A variable that was not given reads as an empty string, so the engine cannot
  // tell it from one given as empty.
  environment.get_env = [variables](std::string_view name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
  return environment;
}

// "agents": [names] in request order; "modes"?: {name: "merge"|"rebuild"}, merge when absent.
std::expected<std::vector<engine::AgentModePair>, AgentOpError> modes_from(const Json& args) {
  const auto agents = args.find("agents");
  if (agents == args.end() || !agents->is_array()) return std::unexpected(invalid_args("`agents` must be an array"));
  const Json modes = args.value("modes", Json::object());
  if (!modes.is_object()) return std::unexpected(invalid_args("`modes` must be an object"));
  std::vector<engine::AgentModePair> out;
  for (const auto& name : *agents) {
    // An item that is not a string becomes nullopt and is refused on the next line, so the mode
    // lookup below can take the name as a string.
    auto parsed = name.is_string() ? lorq::agent::agent_from_name(name.get<std::string>()) : std::nullopt;
    if (!parsed) return std::unexpected(invalid_args("unknown Agent in `agents`"));
    WriteMode mode = WriteMode::kMerge;
    // Modes are looked up by the requested names, so an entry for an Agent that is not in `agents`
    // has no effect and is not reported.
    if (auto given = modes.find(name.get<std::string>()); given != modes.end()) {
      if (*given == "rebuild") {
        mode = WriteMode::kRebuild;
      } else if (*given != "merge") {
        return std::unexpected(invalid_args("a mode must be merge or rebuild"));
      }
    }
    out.emplace_back(mode, *parsed);
  }
  return out;
}

std::expected<PlanRequest, AgentOpError> request_from(const Json& args) {
  if (auto refused =
          refuse_unknown_args(args, {"home", "CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "CODEX_HOME", "state_dir",
                                     "agents", "modes", "model_config", "router_base_url", "api_key"})) {
    return std::unexpected(*refused);
  }
  PlanRequest request;
  auto environment = environment_from(args);
  if (!environment) return std::unexpected(environment.error());
  request.environment = std::move(*environment);
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  request.state_dir = *state_dir;
  auto modes = modes_from(args);
  if (!modes) return std::unexpected(modes.error());
  request.modes = std::move(*modes);

  const auto config = args.find("model_config");
  if (config == args.end() || !config->is_object()) {
    return std::unexpected(invalid_args("`model_config` must be an object"));
  }
  auto decoded = lorq::agent::desktop::deserialize_model_config_value(*config);
  if (!decoded) return std::unexpected(AgentOpError{"MODEL_CONFIG_INVALID", decoded.error().message, {}, {}});
  // Written from the decoded document, not from the raw argument, so planning gets the
  // configuration as it was understood.
  request.canonical_config = lorq::contract::to_sorted(lorq::agent::desktop::serialize_model_config_value(*decoded));

  // The default applies only when the argument is absent; a given address replaces it and must get
  // through the parser below.
  std::string router(kDefaultRouter);
  if (args.contains("router_base_url")) {
    auto given = string_arg(args, "router_base_url");
    if (!given) return std::unexpected(given.error());
    router = *given;
  }
  auto api_base = engine::parse_router_base_url(router);
  if (!api_base) return std::unexpected(AgentOpError{"MODEL_CATALOG_STALE", "router address is invalid", {}, {}});
  request.inputs.claude = decoded->claude;
  request.inputs.opencode = decoded->opencode;
  request.inputs.codex = decoded->codex;
  request.inputs.router_base_url = router;
  request.inputs.api_base_url = *api_base;
  // Without `api_key` the redaction marker serves as the key, so a plan can be made and shown
  // without a real one.
  request.inputs.api_key = std::string(lorq::agent::kRedactedApiKey);
  if (args.contains("api_key")) {
    auto key = string_arg(args, "api_key");
    if (!key) return std::unexpected(key.error());
    request.inputs.api_key = *key;
  }
  request.inputs.replace_opencode_model = true;

  // Loaded last, after the arguments have passed, so a refused request ends before this function
  // touches `state_dir`.
  engine::ModelTrustState trust;
  if (auto loaded = engine::load_model_trust_state(request.state_dir, trust); !loaded) {
    return std::unexpected(op_error(loaded.error()));
  }
  request.key = std::move(*trust.key);
  return request;
}

std::expected<engine::WritePlan, AgentOpError> make_plan(PlanRequest& request) {
  auto states = engine::detect_agents(request.environment);
  // The cause of a detection failure is not passed on; one code and message cover each case.
  if (!states) return std::unexpected(AgentOpError{"AGENT_NOT_FOUND", "could not detect supported Agents", {}, {}});
  auto model_state = engine::read_model_state(engine::revision_mac_for(request.key, engine::kRevisionKindModelState),
                                              request.state_dir, request.key.generation);
  if (!model_state) return std::unexpected(op_error(model_state.error()));
  // The model state is moved in, as nothing needs it afterwards, while the render inputs are
  // cloned so that the request stays whole. `op_plan_preview` still uses its key, environment and
  // state directory after this call.
  auto plan = engine::plan_agent_changes(request.key, *states, std::move(*model_state), request.modes,
                                         engine::clone_render_inputs(request.inputs), {}, request.canonical_config);
  if (!plan) return std::unexpected(op_error(plan.error()));
  return std::move(*plan);
}

Json revision_json(const engine::FileRevision& revision) {
  Json out = Json::object();
  out["exists"] = revision.exists;
  out["size"] = revision.size;
  out["mode"] = revision.mode;
  out["digest"] = revision.digest;
  return out;
}

// What the revision token binds of one planned file.
Json claim_view(const engine::FilePlan& file) {
  Json out = Json::object();
  // A file that belongs to no Agent still gets the key, with an empty name.
  out["agent"] = file.agent ? std::string(lorq::agent::agent_name(*file.agent)) : std::string();
  out["role"] = file.role;
  out["format"] = std::string(lorq::agent::format_name(file.format));
  out["source_path"] = engine::normalize_path_text(file.source_path);
  out["target_path"] = engine::normalize_path_text(file.target_path);
  out["operation"] = std::string(lorq::agent::file_operation_name(file.operation));
  out["backup_required"] = file.backup_required;
  // Shown only when a backup is required, whatever path the plan holds otherwise.
  out["backup_source"] = file.backup_required ? engine::normalize_path_text(file.backup_source) : std::string();
  out["source_revision"] = revision_json(file.source_revision);
  out["target_revision"] = revision_json(file.target_revision);
  // Left out when false, so a reader must take a missing key as false.
  if (file.companion_exists) out["companion_exists"] = true;
  return out;
}

Json agent_names(const std::vector<Agent>& agents) {
  Json out = Json::array();
  for (Agent a : agents) out.push_back(std::string(lorq::agent::agent_name(a)));
  return out;
}

// {"files": [the claim view of each plan, with its preserves and warning], "drifted_agents",
// "managed_collisions", "requires_codex_auth_approval"}.
AgentOpResult op_plan(const Json& args) {
  auto request = request_from(args);
  if (!request) return std::unexpected(request.error());
  auto plan = make_plan(*request);
  if (!plan) return std::unexpected(plan.error());
  Json files = Json::array();
  for (const auto& file : plan->files) {
    // The mode, warning and preserves are added here and not in `claim_view`, which stays limited
    // to what the token binds.
    Json claim = claim_view(file);
    claim["mode"] = std::string(lorq::agent::write_mode_name(file.mode));
    claim["warning"] = lorq::agent::warning_english(file.warnings);
    Json preserves = Json::array();
    for (const auto& scope : file.preserves) preserves.push_back(lorq::agent::warning_english(scope));
    claim["preserves"] = std::move(preserves);
    files.push_back(std::move(claim));
  }
  Json out = Json::object();
  out["files"] = std::move(files);
  out["drifted_agents"] = agent_names(plan->drifted_agents);
  out["managed_collisions"] = lorq::agent::collision_values(plan->managed_collisions);
  out["requires_codex_auth_approval"] = plan->requires_codex_auth_approval;
  return out;
}

// The AgentPreview as agent.preview answers it.
AgentOpResult op_plan_preview(const Json& args) {
  auto request = request_from(args);
  if (!request) return std::unexpected(request.error());
  auto plan = make_plan(*request);
  if (!plan) return std::unexpected(plan.error());
  // Must name the file in the same directory that `make_plan` read the model state from, or the
  // preview would speak of another one.
  const std::string sidecar = (std::filesystem::path(request->state_dir) / engine::kModelStateFileName).string();
  // The service's preview operation signs the revision token; this road shows the rest.
  auto preview = engine::build_agent_preview(
      request->key, request->environment, sidecar, *plan,
      [](const engine::TokenSigningKey&,
         const engine::WritePlan&) -> std::expected<std::string, engine::OperationError> { return std::string(); });
  // The signer given above cannot return an error, so a failure here comes from building the
  // preview and not from signing.
  if (!preview) return std::unexpected(op_error(preview.error()));
  return lorq::agent::agent_preview_value(*preview);
}

const AgentOpRegistrar kPlan("plan", &op_plan);
const AgentOpRegistrar kPlanPreview("plan-preview", &op_plan_preview);

}  // namespace
}  // namespace lorq_dev
