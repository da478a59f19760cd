#pragma once
// The rules change planning applies before it makes a file plan: which Agents' records
// count, whether a broken configuration may be rebuilt, which managed keys of the last
// apply have gone stale, where opencode's file is read and written, and whether the
// managed entries met someone else's changes (drift) or entries we never owned
// (collisions). Everything here reads files at most; nothing writes.
//
// Every failure is CONFIG_INVALID or CONFIG_NOT_WRITABLE with a fixed message that begins
// with the Agent's display name where it names one, and never a path.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/model_config.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/platform/file_ops.hpp>
#include "base/file_revision.hpp"
#include "models/model_state.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kRebuildWarning = lorq::agent::warning_spec("rebuild_replaces_all").english;
inline constexpr std::string_view kOpencodeMigrationWarning = lorq::agent::warning_spec("jsonc_migrated").english;
inline constexpr std::string_view kOpencodeInPlaceWarning = lorq::agent::warning_spec("jsonc_normalized").english;
inline constexpr std::string_view kNotWritableMessage = "Agent configuration path is not writable";

// Each Agent's record, a later one replacing an earlier one of the same Agent.
std::map<lorq::agent::Agent, lorq::agent::AgentState> index_agent_states(
    const std::vector<lorq::agent::AgentState>& states);

// Whether detection's record allows replacing the Agent's files whole: only when every
// reason it found is a syntax error and at least one file has one.
std::expected<void, OperationError> check_rebuild_eligibility(const lorq::agent::AgentState& state);

// The env keys the last apply owned in settings.json that the new Claude Code section no
// longer writes, in owned order. Empty without a last apply of Claude Code or a section.
std::vector<std::string> stale_claude_env_keys(const ManagedModelState& model_state,
                                               const lorq::agent::desktop::ClaudeConfig* section);

// The `model_*` root keys of config.toml the last apply owned that the new Codex section
// no longer sets, in owned order. Empty without a last apply of Codex or a section.
std::vector<std::string> stale_codex_model_keys(const ManagedModelState& model_state,
                                                const lorq::agent::desktop::CodexConfig* section,
                                                std::string_view api_base_url);

// Where opencode's configuration is read (`source`) and written (`target`), and in which
// format. A `.jsonc` file found in opencode's own folder moves to `opencode.json` beside
// it; one named by OPENCODE_CONFIG is rewritten in place as strict JSON.
struct OpencodeLocation {
  std::filesystem::path source;
  std::filesystem::path target;
  lorq::agent::Format format = lorq::agent::Format::kJson;
  bool jsonc_source = false;  // the detected path ends in ".jsonc": its text is stripped
};

// Whether the last extension of `path` is exactly "jsonc".
bool has_jsonc_extension(const std::filesystem::path& path);

std::expected<OpencodeLocation, OperationError> choose_opencode_location(
    const lorq::agent::AgentState& state, platform::FileOps& ops = platform::system_file_ops());

// opencode adds a top-level "$schema" to its file on its first start, rewriting it in its
// own layout: whether `content` of `path` is, without that member holding opencode's own
// value, exactly what was written (our encoder's text of it has the `recorded` digest).
bool only_schema_added(const RevisionMac& mac, const std::filesystem::path& path, std::string_view content,
                       std::string_view recorded);

// Drift: the files the last apply recorded for the Agent that now have another mark than
// then (their digest, or "absent"), in the record's order; a file that cannot be read
// counts as changed. A top-level "$schema" that opencode added to its file is not ours and
// no drift.
std::vector<std::filesystem::path> drifted_managed_files(const RevisionMac& agent_file_mac, lorq::agent::Agent agent,
                                                         const ManagedAgentState& entry,
                                                         platform::FileOps& ops = platform::system_file_ops());

// Collisions: the managed entries already present in a file we do not own there.
//   Claude Code: every key the section manages that "env" holds and `owned_paths` lacks
//   ("env." + key), as "/env/" + key.
std::vector<lorq::agent::ManagedCollision> claude_env_collisions(std::string_view source_content,
                                                                 const lorq::agent::desktop::ClaudeConfig& section,
                                                                 const std::vector<std::string>& owned_paths);
//   opencode: a root "model" ("/model") and a "provider.lorq-router" entry
//   ("/provider/lorq-router"), each that is there. Text read from a `.jsonc` path is
//   stripped of comments first, whatever format it is written back in.
std::vector<lorq::agent::ManagedCollision> opencode_entry_collisions(std::string_view source_content,
                                                                     const std::filesystem::path& source_path);
// The same over the file's object as the planner parsed it.
std::vector<lorq::agent::ManagedCollision> claude_env_document_collisions(
    const contract::Json& document, const lorq::agent::desktop::ClaudeConfig& section,
    const std::vector<std::string>& owned_paths);
std::vector<lorq::agent::ManagedCollision> opencode_document_collisions(const contract::Json& document);

}  // namespace lorq::agent_engine
