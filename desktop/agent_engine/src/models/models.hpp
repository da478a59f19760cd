#pragma once
// The two sections of the `agent.models` answer beside the catalog: the built-in preset's
// sections for the selected Agents whose models the catalog offers, and the settings the
// Agents use now, taken from the last-applied record when their files are as the manager
// left them and read back from the files otherwise (the Agent then counts as drifted).
// Everything here only reads; the read-back never fails, it gives nothing.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include "tokens/token.hpp"

namespace lorq::agent_engine {

inline constexpr std::size_t kMaxPresetTextBytes = 2'796'204;

// ---- preset -----------------------------------------------------------------------------

struct PresetSection {
  std::string model_config = "{}";  // canonical text
  // Agent name to the missing model ids, ascending, without repeats.
  std::map<std::string, std::vector<std::string>> unavailable_agents;
};

// The ids a Claude section selects (primary and every role that does not inherit), in
// ascending byte order without repeats.
std::vector<std::string> claude_selected_model_ids(const lorq::agent::ClaudeConfig& config);
// The ids not in `catalog`, ascending, without repeats.
std::vector<std::string> missing_model_ids(const std::vector<std::string>& ids,
                                           const std::unordered_set<std::string>& catalog);

// MODEL_STATE_INVALID "Agent model preset state is invalid" when the result cannot be
// written canonically.
std::expected<PresetSection, OperationError> build_models_preset(const std::optional<lorq::agent::ModelConfig>& preset,
                                                                 const std::vector<lorq::agent::Agent>& agents,
                                                                 const std::vector<std::string>& catalog);

// ---- read-back --------------------------------------------------------------------------

// One Agent's section, held in a configuration that has only that section.
struct AgentSection {
  lorq::agent::Agent agent = lorq::agent::Agent::kClaude;
  lorq::agent::ModelConfig config;
  // opencode's: a model's `limit` the file holds with `context` or `output` missing, by
  // model id. The typed section holds none (opencode takes a limit only whole); the
  // prefill carries it as it stands, for the page to name the member that is missing.
  std::map<std::string, lorq::agent::StrictJsonValue> half_limits;
};

// A Claude Code model setting: "x[1m]" or "x[1M]" is x with the 1m context.
std::optional<lorq::agent::ModelSelection> parse_claude_model_label(std::string_view text);

// The section an Agent's file holds now and the ids it names (Claude Code in the order
// primary, haiku, sonnet, opus, fable; opencode ascending; Codex its one model), or nothing
// when the file is missing, unreadable or not of the shape the manager writes.
std::optional<std::pair<AgentSection, std::vector<std::string>>> read_existing_model_settings(
    lorq::agent::Agent agent, const lorq::agent::AgentState& state);

// ---- existing settings ------------------------------------------------------------------

struct ExistingSection {
  std::string model_config = "{}";
  std::map<std::string, std::vector<std::string>> unavailable_models;
  std::vector<lorq::agent::Agent> drifted_agents;  // in selection order
};

std::vector<std::string> agent_section_model_ids(const AgentSection& section);
// `config` with `agent`'s section replaced by the section's, when it is that Agent's.
void place_agent_section(lorq::agent::ModelConfig& config, lorq::agent::Agent agent, const AgentSection& section);

// Errors of the last-applied record pass through; CONFIG_INVALID "Agent model prefill is
// invalid" when the result cannot be written canonically.
std::expected<ExistingSection, OperationError> build_models_existing(
    const TokenSigningKey& key, const std::filesystem::path& state_dir, std::string_view key_generation,
    const std::vector<lorq::agent::Agent>& agents, const std::vector<std::string>& catalog,
    const std::vector<lorq::agent::AgentState>& detected);

}  // namespace lorq::agent_engine
