/*
 * Maps agents and formats to their names and back through the contract's enum helpers, and sorts
 * agent lists by kAllAgents.
 */
#include <lorq/agent/agent.hpp>

#include <algorithm>

namespace lorq::agent {

std::string_view agent_name(Agent agent) { return contract::enum_name(agent); }

std::string_view agent_display_name(Agent agent) {
  switch (agent) {
    case Agent::kClaude:
      return "Claude Code";
    case Agent::kOpencode:
      return "opencode";
    case Agent::kCodex:
      return "Codex";
  }
  return {};
}

std::optional<Agent> agent_from_name(std::string_view text) { return contract::enum_from_name<Agent>(text); }

// Walks kAllAgents rather than the input, so the input's order has no effect and an agent listed
// twice adds nothing; an empty list gives an empty result.
std::vector<Agent> agents_in_canonical_order(const std::vector<Agent>& agents) {
  std::vector<Agent> ordered;
  for (Agent agent : kAllAgents) {
    if (std::find(agents.begin(), agents.end(), agent) != agents.end()) ordered.push_back(agent);
  }
  return ordered;
}

std::string_view format_name(Format format) { return contract::enum_name(format); }

}  // namespace lorq::agent
