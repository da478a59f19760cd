#pragma once
// The supported Agents and the syntaxes of their configuration files. The wire text is the
// only form that crosses a process or window boundary.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/record.hpp>

namespace lorq::agent {

enum class Agent : std::uint8_t { kClaude, kOpencode, kCodex };

// Every Agent, in the order detection reports them.
inline constexpr std::array kAllAgents = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};

enum class Format : std::uint8_t { kJson, kJsonc, kToml };

// "claude", "opencode", "codex"
std::string_view agent_name(Agent agent);
// "Claude Code", "opencode", "Codex"
std::string_view agent_display_name(Agent agent);
std::optional<Agent> agent_from_name(std::string_view text);

// The Agents of `agents` in the order of `kAllAgents`, each once.
std::vector<Agent> agents_in_canonical_order(const std::vector<Agent>& agents);

// "json", "jsonc", "toml"
std::string_view format_name(Format format);

}  // namespace lorq::agent

template <>
struct lorq::contract::EnumNames<lorq::agent::Agent> {
  static constexpr std::string_view kName = "Agent";
  static constexpr std::array kValues = {
      std::pair{lorq::agent::Agent::kClaude, std::string_view{"claude"}},
      std::pair{lorq::agent::Agent::kOpencode, std::string_view{"opencode"}},
      std::pair{lorq::agent::Agent::kCodex, std::string_view{"codex"}},
  };
};

template <>
struct lorq::contract::EnumNames<lorq::agent::Format> {
  static constexpr std::string_view kName = "Format";
  static constexpr std::array kValues = {
      std::pair{lorq::agent::Format::kJson, std::string_view{"json"}},
      std::pair{lorq::agent::Format::kJsonc, std::string_view{"jsonc"}},
      std::pair{lorq::agent::Format::kToml, std::string_view{"toml"}},
  };
};
