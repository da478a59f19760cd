#pragma once
// Where the three Agents keep their configuration, and what detection finds there. Only
// reads: nothing is created, repaired or locked.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/detection_records.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include "base/file_reading.hpp"
#include "base/toml_document.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kResolveHomeError = "resolve user home directory";

// The home the Agents' files are found from: `environment.home`, else the account's home
// from the password database; nullopt when neither names an absolute folder.
std::optional<std::filesystem::path> agent_home_folder(const DetectionEnvironment& environment);

// Says agent_files_home_notice of `agents` where set_agent_files_notice_sink points, if anywhere.
void say_agent_files_notice(const DetectionEnvironment& environment, const std::vector<lorq::agent::Agent>& agents);
// The same line for the files at `paths` (those inside the account's home are named).
std::optional<std::string> files_home_notice(const DetectionEnvironment& environment,
                                             const std::vector<std::string>& paths);
void say_files_notice(const DetectionEnvironment& environment, const std::vector<std::string>& paths);
// Whether a sink is set and HOME names another folder than the account's home.
bool agent_files_notice_wanted(const DetectionEnvironment& environment);

// The three locations: `agent`, `path`, `auth_path` (Codex), `format`, `explicit_path`.
// CLAUDE_CONFIG_DIR, OPENCODE_CONFIG and CODEX_HOME count only when absolute. Without
// OPENCODE_CONFIG the opencode file is the one opencode itself reads: `opencode.jsonc`
// when it is a regular file, else `opencode.json`.
std::expected<std::map<lorq::agent::Agent, lorq::agent::AgentState>, std::string> resolve_agent_config_paths(
    const DetectionEnvironment& environment);

// Three records, claude, opencode, codex, or kResolveHomeError. `codex_config`, when given,
// keeps Codex's config.toml as read and parsed, for the planning that follows; a reading it
// already holds (an earlier step's) is taken for the same bytes instead of parsing them.
// With `only`, the records of those Agents alone, in the same order: their files are
// looked at and read as they would be with the others'. `agent_json`, when given, does
// for Claude Code's and opencode's JSON files what `codex_config` does for config.toml,
// with the whole object read (the records are the same: they look at a few members only).
std::expected<std::vector<lorq::agent::AgentState>, std::string> detect_agents(
    const DetectionEnvironment& environment, TomlHandoff* codex_config = nullptr,
    const std::vector<lorq::agent::Agent>* only = nullptr, JsonHandoff* agent_json = nullptr);

// The Claude Code and opencode inspectors: {configured, invalid}.
struct InspectorVerdict {
  bool configured = false;
  bool invalid = false;
};
InspectorVerdict inspect_claude_env(const contract::Json& settings);
InspectorVerdict inspect_opencode_provider(const contract::Json& config);

// The older hand-made Codex router setup that a write converts.
bool inspect_codex_provider(const TomlTable& config, const contract::Json* auth);
// Whether the model settings of `config.toml` form a valid Codex model configuration.
bool read_codex_model_settings(const TomlTable& config);

}  // namespace lorq::agent_engine
