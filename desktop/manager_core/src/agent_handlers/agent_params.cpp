/*
 * Turns the texts of Agent requests into Agent values, write modes and a compact model
 * configuration, stopping at the first fault with a fixed message. The small parsers each handle
 * one kind of field and keep no state. check_agent_config_params joins them for the shared fields,
 * testing the selection, then the token, then the configuration.
 */
#include "agent_handlers/agent_params.hpp"

#include <algorithm>
#include <exception>

#include <lorq/contract/unicode_text.hpp>

namespace lorq::manager {
namespace {

using agent::Agent;
using contract::ErrorCode;

std::unexpected<contract::ProtocolError> refuse(std::string_view message) {
  return std::unexpected(contract::protocol_error(ErrorCode::kInvalidParams, message));
}

// Shared by a value that is not an object, a failed conversion and a text of the wrong size.
constexpr std::string_view kModelConfigUnbounded = "model_config must be a bounded JSON object";

}  // namespace

ParamCheck<Agent> parse_agent_name(std::string_view text) {
  auto agent = agent::agent_from_name(text);
  if (!agent) return refuse("unsupported Agent selection");
  return *agent;
}

ParamCheck<std::vector<Agent>> parse_agent_selection(const std::vector<std::string>& names) {
  if (names.empty()) return refuse("at least one Agent must be selected");
  std::vector<Agent> selection;
  for (const auto& name : names) {
    auto agent = agent::agent_from_name(name);
    if (!agent) return refuse("unsupported Agent selection");
    // Since repeats are refused, the selection can never grow beyond the number of known Agents,
    // and a linear search is enough.
    if (std::find(selection.begin(), selection.end(), *agent) != selection.end()) {
      return refuse("duplicate Agent selection");
    }
    selection.push_back(*agent);
  }
  return selection;
}

ParamCheck<std::vector<Agent>> parse_rebuild_approvals(const std::vector<std::string>& names) {
  std::vector<Agent> approvals;
  for (const auto& name : names) {
    auto agent = agent::agent_from_name(name);
    // An unknown name and a repeated one get the same message here, unlike in
    // parse_agent_selection. An empty list is valid and means no approvals.
    if (!agent || std::find(approvals.begin(), approvals.end(), *agent) != approvals.end()) {
      return refuse("invalid rebuild approval");
    }
    approvals.push_back(*agent);
  }
  return approvals;
}

ParamCheck<std::map<Agent, agent::WriteMode>> parse_agent_modes(const std::map<std::string, std::string>& modes) {
  // The keys of the incoming map are already unique, so no test for repeated names is needed.
  std::map<Agent, agent::WriteMode> parsed;
  for (const auto& [name, mode] : modes) {
    auto agent = agent::agent_from_name(name);
    if (!agent) return refuse("unsupported Agent mode");
    if (mode == "merge") {
      parsed[*agent] = agent::WriteMode::kMerge;
    } else if (mode == "rebuild") {
      parsed[*agent] = agent::WriteMode::kRebuild;
    } else {
      return refuse("unsupported Agent mode");
    }
  }
  return parsed;
}

ParamCheck<std::string> model_config_text(const contract::Json& model_config) {
  try {
    // A failed conversion becomes a refusal here, so standard exceptions do not reach the callers.
    return contract::to_sorted(model_config);
  } catch (const std::exception&) {
    return refuse(kModelConfigUnbounded);
  }
}

ParamCheck<std::vector<Agent>> check_agent_config_params(const std::vector<std::string>& agents,
                                                         std::string_view catalog_token,
                                                         const contract::Json& model_config) {
  auto selection = parse_agent_selection(agents);
  if (!selection) return selection;
  // The token is trimmed only for this test; callers keep it as it was sent.
  if (contract::trim_unicode_white_space(catalog_token).empty()) return refuse("catalog_token is required");
  if (!model_config.is_object()) return refuse(kModelConfigUnbounded);
  auto text = model_config_text(model_config);
  // The limit is inclusive: 2,097,152 bytes pass and one more is refused. An empty object passes
  // too, as its text "{}" has two bytes. The text serves only for this check, so callers convert
  // again when they need it.
  if (!text || text->empty() || text->size() > kMaxModelConfigTextBytes) return refuse(kModelConfigUnbounded);
  return selection;
}

}  // namespace lorq::manager
