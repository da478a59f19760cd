/*
 * Renders the configuration fragments that the selected Agents would get, with a redacted
 * placeholder where the API key belongs. agent_service_render works inside service.run on the
 * shared service state: it reads the signing key, verifies the catalog token and model
 * configuration, derives the API address and finds the Agents' paths. Only then does
 * render_fragments build the texts, from the verified values rather than the raw parameters.
 */
#include <lorq/agent/model_config.hpp>
#include <lorq/contract/error_code.hpp>
#include <lorq/manager/agent/render.hpp>
#include <lorq/manager/agent/router_url.hpp>
#include <lorq/manager/agent/service_operations.hpp>

namespace lorq::manager::agent {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::AgentFragment;
using lorq::agent::Format;

// Fragments follow the order of the Agents, and Codex adds two, so Claude and Codex together give
// three. The result is all or nothing: the first missing path, missing section or failed rendering
// ends the call and drops the fragments built so far.
std::expected<std::vector<AgentFragment>, OperationError> render_fragments(
    const std::vector<Agent>& agents, const std::map<Agent, lorq::agent::AgentState>& paths,
    std::string_view canonical_config, std::string_view router_base_url, std::string_view api_base_url) {
  auto config = lorq::agent::desktop::deserialize_model_config_json(canonical_config);
  // Unreadable configuration text gives the same error as a missing Agent section below.
  if (!config) return std::unexpected(fragment_render_error());
  std::vector<AgentFragment> fragments;
  for (Agent agent : agents) {
    auto located = paths.find(agent);
    if (located == paths.end()) {
      return std::unexpected(OperationError::of(ErrorCode::kConfigInvalid, std::string(kTargetPathsUnavailable)));
    }
    const auto& state = located->second;
    RenderResult content;
    switch (agent) {
      case Agent::kClaude:
        if (!config->claude) return std::unexpected(fragment_render_error());
        content = render_claude_fragment(*config->claude, router_base_url, kRedactedApiKey);
        if (!content) return std::unexpected(content.error());
        fragments.push_back({agent, "config", state.path, Format::kJson, std::move(*content)});
        break;
      case Agent::kOpencode:
        if (!config->opencode) return std::unexpected(fragment_render_error());
        content = render_opencode_fragment(*config->opencode, api_base_url, kRedactedApiKey);
        if (!content) return std::unexpected(content.error());
        fragments.push_back({agent, "config", state.path, Format::kJson, std::move(*content)});
        break;
      case Agent::kCodex: {
        if (!config->codex) return std::unexpected(fragment_render_error());
        // The Codex configuration takes no key; the placeholder goes into the separate auth
        // fragment, which has its own path and is JSON rather than TOML.
        content = render_codex_config_fragment(*config->codex, api_base_url);
        if (!content) return std::unexpected(content.error());
        fragments.push_back({agent, "config", state.path, Format::kToml, std::move(*content)});
        auto auth = render_codex_auth_fragment(kRedactedApiKey, nullptr);
        if (!auth) return std::unexpected(auth.error());
        fragments.push_back({agent, "auth", state.auth_path, Format::kJson, std::move(*auth)});
        break;
      }
    }
  }
  return fragments;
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
        // The key is read before check_write_catalog, which works on the same state and its trust
        // slots.
        if (auto read = read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops); !read) {
          return std::unexpected(std::move(read.error()));
        }
        auto verified = check_write_catalog(state, agents, catalog_token, model_config);
        if (!verified) return std::unexpected(std::move(verified.error()));
        // The address is checked even though it comes from verified claims, and the result is the
        // "/v1" form used as API address.
        auto api_base_url = parse_catalog_router_url(verified->claims.router_base_url);
        if (!api_base_url) return std::unexpected(std::move(api_base_url.error()));
        auto paths = resolve_agent_config_paths(state.environment);
        if (!paths) {
          return std::unexpected(OperationError::of(ErrorCode::kConfigInvalid, std::string(kTargetPathsUnavailable)));
        }
        // The Agents are taken from the claims, not from the request, so the fragments match what
        // the catalog check returned.
        auto fragments = render_fragments(verified->claims.agents, *paths, verified->canonical_config,
                                          verified->claims.router_base_url, *api_base_url);
        if (!fragments) return std::unexpected(std::move(fragments.error()));
        // The canonical configuration is moved out only now, because render_fragments read it
        // through a view.
        return AgentRenderOutcome{std::move(verified->canonical_config), std::move(*fragments)};
      });
}

}  // namespace lorq::manager::agent
