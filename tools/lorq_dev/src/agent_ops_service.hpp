#pragma once
// What the Agent operations service ops share: the service opened from an op's args as a
// manager session opens it, and the readers of the request members they have in common.
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/contract/json.hpp>
#include "service/service.hpp"

#include "agent_ops.hpp"

namespace lorq_dev {

// {home, state_dir, CLAUDE_CONFIG_DIR?, OPENCODE_CONFIG?, CODEX_HOME?, simplify?, preset?,
// runtime_dir?}: the normal service, or the isolated one when its open fails.
std::expected<std::shared_ptr<lorq::agent_engine::AgentService>, AgentOpError> service_from(
    const lorq::contract::Json& args);

// An "INVALID_ARGS" error naming the first member that is neither a service arg nor in `own`.
std::optional<AgentOpError> refuse_unknown_service_args(const lorq::contract::Json& args,
                                                        std::initializer_list<std::string_view> own);

std::expected<std::vector<std::string>, AgentOpError> string_list(const lorq::contract::Json& args,
                                                                  std::string_view name);
std::expected<std::vector<lorq::agent::Agent>, AgentOpError> agent_list(const lorq::contract::Json& args,
                                                                        std::string_view name);

// A model configuration given as a JSON object (sent as its compact text) or as text.
std::expected<std::string, AgentOpError> model_config_arg(const lorq::contract::Json& args);

}  // namespace lorq_dev
