#pragma once
// The manager's first look at the parameters of the Agent methods: the texts of the decoded
// records become the system's own values, and what is not allowed is refused with
// INVALID_PARAMS and a fixed message (never a parameter's value). The Agent operations
// service repeats or completes these checks against its own state.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/protocol_error.hpp>

namespace lorq::manager {

template <class T>
using ParamCheck = std::expected<T, contract::ProtocolError>;

// Largest compact text of a request's model configuration.
inline constexpr std::size_t kMaxModelConfigTextBytes = 2'097'152;

// Exact, case-sensitive: "claude", "opencode", "codex"; else "unsupported Agent selection".
ParamCheck<agent::Agent> parse_agent_name(std::string_view text);

// One to three distinct Agents in the order named: "at least one Agent must be selected",
// "unsupported Agent selection", "duplicate Agent selection" (the first bad name decides).
ParamCheck<std::vector<agent::Agent>> parse_agent_selection(const std::vector<std::string>& names);

// Distinct Agents in the order named, possibly none: "invalid rebuild approval".
ParamCheck<std::vector<agent::Agent>> parse_rebuild_approvals(const std::vector<std::string>& names);

// Agent name to "merge" or "rebuild": "unsupported Agent mode".
ParamCheck<std::map<agent::Agent, agent::WriteMode>> parse_agent_modes(const std::map<std::string, std::string>& modes);

// The common check of agent.render, agent.preview and agent.write; gives the selection.
// "catalog_token is required" for a token of white space only; "model_config must be a
// bounded JSON object" for anything but an object of 1 to 2 MiB of compact text.
ParamCheck<std::vector<agent::Agent>> check_agent_config_params(const std::vector<std::string>& agents,
                                                                std::string_view catalog_token,
                                                                const contract::Json& model_config);

// The compact text of the model configuration with its members in byte order, as the
// service decodes it.
ParamCheck<std::string> model_config_text(const contract::Json& model_config);

}  // namespace lorq::manager
