/*
 * Renders the managed fragments that a catalog token and a model configuration would give. The
 * token and configuration are checked together, and the result of that check, not the raw request,
 * supplies the Agents, the router address and the canonical configuration. Target paths are
 * resolved from the environment of the moment, and a placeholder stands where the API key would
 * be, so no real key passes through here.
 */
#include <lorq/agent/model_config.hpp>
#include <lorq/contract/error_code.hpp>
#include "base/router_url.hpp"
#include "plan/file_plan.hpp"
#include "render/render.hpp"
#include "service/service_operations.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::AgentFragment;

// The fragments of the catalog token's Agents, at the places detection resolves now.
std::expected<std::vector<AgentFragment>, OperationError> render_fragments(
    const std::vector<Agent>& agents, const std::map<Agent, lorq::agent::AgentState>& paths,
    const lorq::agent::ModelConfig& config, std::string_view router_base_url, std::string_view api_base_url) {
  auto inputs = make_render_inputs(config, std::string(router_base_url), std::string(api_base_url),
                                   std::string(kRedactedApiKey), false);
  // The cause is dropped here: the caller gets the general render error, while plan_request passes
  // the same call's error on unchanged.
  if (!inputs) return std::unexpected(fragment_render_error());
  std::vector<std::pair<Agent, AgentTargetPaths>> targets;
  // The targets cover every Agent in the map, requested or not; `agents` goes along separately to
  // say which are wanted.
  for (const auto& [agent, state] : paths) targets.push_back({agent, {state.path, state.auth_path}});
  return render_agent_fragments(agents, targets, *inputs);
}

}  // namespace

std::expected<AgentRenderOutcome, OperationError> agent_service_render(AgentService& service,
                                                                       const std::vector<Agent>& agents,
                                                                       std::string_view catalog_token,
                                                                       std::string_view model_config,
                                                                       Deadline deadline) {
  return service.run(
      OperationFrame{.deadline = deadline, .check_deadline = true},
      [&](AgentServiceState& state) -> std::expected<AgentRenderOutcome, OperationError> {
        // The catalog check below is handed no key of its own, only `state`, so the trust state
        // has to be read first.
        if (auto read = read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops); !read) {
          return std::unexpected(std::move(read.error()));
        }
        auto verified = check_write_catalog(state, agents, catalog_token, model_config);
        if (!verified) return std::unexpected(std::move(verified.error()));
        auto api_base_url = parse_catalog_router_url(verified->claims.router_base_url);
        if (!api_base_url) return std::unexpected(std::move(api_base_url.error()));
        auto paths = resolve_agent_config_paths(state.environment);
        if (!paths) {
          return std::unexpected(operation_error(ErrorCode::kConfigInvalid, std::string(kTargetPathsUnavailable)));
        }
        auto fragments = render_fragments(verified->claims.agents, *paths, verified->config,
                                          verified->claims.router_base_url, *api_base_url);
        if (!fragments) return std::unexpected(std::move(fragments.error()));
        return AgentRenderOutcome{std::move(verified->canonical_config), std::move(*fragments)};
      });
}

}  // namespace lorq::agent_engine
