#pragma once
// Planned changes of Agent files: how one file is to be changed (`FilePlan`), the plan of
// one write (`WritePlan`), and the inputs every renderer gets (`AgentRenderInputs`).
//
// A plan is made by change planning or cleanup planning, turned into a preview and a
// revision token, and finally into a write set (`build_write_set`) that the journaled
// apply carries out. The new content of a planned file is never stored in the plan: it is
// rendered from the plan's render kind when it is needed (it may hold the API key). Only
// the write set keeps what it rendered, in a wiping buffer, until the apply writes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/model_config.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include "base/file_revision.hpp"
#include "base/state_files.hpp"
#include "base/toml_document.hpp"
#include "models/model_state.hpp"
#include "render/render.hpp"
#include "tokens/revision_keys.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {

using AgentMode = lorq::agent::WriteMode;
using lorq::agent::FileOperation;

// What every renderer is given: the model configuration's sections, the router's base
// URL (Claude Code) and API base URL ending in "/v1" (opencode, Codex), the key to show
// (the placeholder for render and preview; a write passes the real key apart), and the
// opencode model flag that merge plans copy as `replace_model`.
struct AgentRenderInputs {
  std::optional<lorq::agent::desktop::ClaudeConfig> claude;
  std::optional<lorq::agent::desktop::OpenCodeConfig> opencode;
  std::optional<lorq::agent::desktop::CodexConfig> codex;
  // The opencode section as the request gave it, for the numbers of its free objects.
  std::optional<lorq::agent::OpenCodeConfig> opencode_as_given;
  // The Codex section as the request gave it, for the numbers of its extra settings.
  std::optional<lorq::agent::CodexConfig> codex_as_given;
  std::string router_base_url;
  std::string api_base_url;
  std::string api_key = std::string(lorq::agent::kRedactedApiKey);
  bool replace_opencode_model = false;

  bool has_section(lorq::agent::Agent agent) const;
};

// Render inputs from the manager's form of a validated model configuration.
// MODEL_CONFIG_INVALID "canonical model configuration is invalid" when it cannot be taken
// over, and MODEL_CONFIG_INVALID "Codex extra setting \"<place>\" is an integer outside
// TOML's 64-bit range" for an integer of Codex's extra that config.toml could not hold
// with its value (past 64 bits and not exactly a float).
std::expected<AgentRenderInputs, OperationError> make_render_inputs(const lorq::agent::ModelConfig& config,
                                                                    std::string router_base_url,
                                                                    std::string api_base_url, std::string api_key,
                                                                    bool replace_opencode_model);

// The model configuration of the inputs as the last-applied state records it (the
// manager's strict value with `version` and the sections present).
std::expected<lorq::agent::StrictJsonValue, OperationError> render_inputs_config_value(const AgentRenderInputs& inputs);

// How the new content of a planned file is made.
struct ClaudeMergeRender {
  std::vector<std::string> stale_env_keys;
  contract::Json existing = contract::Json::object();  // settings.json; empty when absent
};
struct ClaudeNewRender {};
struct OpencodeMergeRender {
  contract::Json existing = contract::Json::object();
  bool replace_model = false;
  bool stripped = false;  // `existing` was read from JSONC text with its comments stripped
};
struct OpencodeNewRender {};
struct CodexConfigMergeRender {
  std::string existing;  // config.toml bytes; empty when absent
  // The same file parsed, when the planner already read it; `existing` is then not needed.
  std::optional<TomlTable> parsed;
  std::vector<std::string> stale_root_keys;
  bool legacy_configuration = false;
};
struct CodexConfigNewRender {};
struct CodexAuthMergeRender {
  std::optional<contract::Json> existing;  // auth.json object; none when absent
};
struct CodexAuthNewRender {};
// Bytes written as they are (cleanup results, the model-state record).
struct CopyStoredRender {
  contract::SecureBuffer bytes;
};

using RenderKind =
    std::variant<ClaudeMergeRender, ClaudeNewRender, OpencodeMergeRender, OpencodeNewRender, CodexConfigMergeRender,
                 CodexConfigNewRender, CodexAuthMergeRender, CodexAuthNewRender, CopyStoredRender>;

// The planned change of one file.
struct FilePlan {
  std::filesystem::path source_path;                 // the file read now
  std::filesystem::path target_path;                 // the file written; differs only in the opencode JSONC migration
  std::vector<lorq::agent::AgentWarning> preserves;  // what the change keeps of the file
  std::vector<lorq::agent::AgentWarning> warnings;
  FileRevision source_revision;
  FileRevision target_revision;
  contract::SecureBuffer source_content;  // exactly as read; what the backup receives
  std::filesystem::path backup_source;
  std::string backup_path;  // "" in a plan; the apply stores the backup it made here
  std::filesystem::path restore_from;
  std::string role = "config";  // "config", "auth" or "state"
  std::optional<RenderKind> render_kind;
  // The new content as build_write_set rendered it (with the real key), for the apply to
  // write without rendering it again; empty in a plan.
  std::optional<contract::SecureBuffer> rendered;
  std::uint32_t source_mode = 0600;
  std::uint32_t target_mode = 0600;
  // The write gives the file exactly `target_mode` rather than keeping the old file's access
  // or making a new file owner-only (cleanup giving back the mode the file had before our
  // first write). Never for content that holds the API key.
  bool exact_mode = false;
  AgentMode mode = AgentMode::kMerge;
  bool backup_required = false;
  // The backup this apply takes holds nothing of the user's: it goes once the apply is
  // committed, as the journal says (a cleanup of a file of ours alone).
  bool backup_goes = false;
  bool companion_exists = false;  // Codex: the other Codex file exists now
  JournalScope scope = JournalScope::kAgent;
  lorq::agent::Format format = lorq::agent::Format::kJson;
  std::optional<lorq::agent::Agent> agent;  // none for the model-state entry
  FileOperation operation = FileOperation::kCreate;
};

// A file that must keep its revision through the whole transaction.
struct RevisionGuard {
  std::filesystem::path path;
  FileRevision revision;  // the absent revision for a file that must stay absent
  JournalScope scope = JournalScope::kAgent;
};

// A backup beside an Agent file that holds nothing of the user's: the apply removes it once
// committed, while it still has `revision` (the backup-verification kind at `path`, taken
// with the mode it had when planned).
struct BackupRemoval {
  std::filesystem::path path;
  FileRevision revision;
};

// The plan of one write. A write set is a write plan whose files end with the
// model-state entry (build_write_set); a cleanup plan is built in that shape directly.
struct WritePlan {
  AgentRenderInputs render_inputs;
  std::vector<std::pair<AgentMode, lorq::agent::Agent>> modes;
  std::vector<lorq::agent::Agent> agents;
  std::vector<FilePlan> files;
  std::vector<RevisionGuard> revision_guards;
  // Earlier backups that go with the transaction (a cleanup's).
  std::vector<BackupRemoval> backup_removals;
  // The verified catalog the configuration was checked against; the revision token names it.
  CatalogClaims catalog_claims;
  std::string canonical_config;
  ManagedModelState model_state;
  FileRevision model_state_revision;
  contract::SecureBuffer model_state_content;
  std::uint32_t model_state_mode = 0600;
  std::vector<lorq::agent::Agent> drifted_agents;
  // The Agent files among them changed since the last apply, so the approval can name them.
  std::vector<std::string> drifted_files;
  std::vector<lorq::agent::ManagedCollision> managed_collisions;
  bool requires_codex_auth_approval = false;
  // The record of the write (`model_state`, the last file) learns the identity of each
  // Agent file of `agents` once the apply has renamed it into place, and is written with it.
  bool stamp_written_files = false;
};

using WriteSet = WritePlan;

// The first plan of `agent` whose role is `role`, byte for byte.
const FilePlan* find_file_plan(const std::vector<FilePlan>& plans, lorq::agent::Agent agent, std::string_view role);

// A plan of `path` as it is now: its revision, content and mode read with `agent_file_mac`,
// `backup_required` and `operation` from whether it exists, the backup and restore paths
// the file itself, and the mode to write what the file has (0600 for a new one).
std::expected<FilePlan, OperationError> plan_file_as_read(const RevisionMac& agent_file_mac,
                                                          const std::filesystem::path& path,
                                                          platform::FileOps& ops = platform::system_file_ops());

// The mode the written target gets: what the target has now, 0600 for a new file (unless
// the plan gives an exact mode), and always 0600 for content that holds the API key
// (Claude Code, opencode and Codex auth.json), whatever the old file allowed.
std::uint32_t planned_write_mode(const FilePlan& plan);
// Whether the rendered content of the plan holds the API key.
bool plan_holds_api_key(const FilePlan& plan);

// ---- rendering ------------------------------------------------------------------------

// The paths of one Agent's files: its configuration file and, for Codex, auth.json.
struct AgentTargetPaths {
  std::string config_path;
  std::string auth_path;
};

// The managed fragments of the selected Agents, in order; Codex gives "config" then
// "auth", each with "<redacted-api-key>" in place of the key. The paths must be absolute
// and free of control characters; the canonical model configuration and every fragment's
// path and content count against a 2 MiB total.
std::expected<std::vector<lorq::agent::AgentFragment>, OperationError> render_agent_fragments(
    const std::vector<lorq::agent::Agent>& agents,
    const std::vector<std::pair<lorq::agent::Agent, AgentTargetPaths>>& target_paths, const AgentRenderInputs& inputs);

inline constexpr std::size_t kMaxRenderOutputBytes = 2'097'152;

// The whole new content of one planned file, rendered with `api_key` (a delete renders
// nothing). The caller wipes it once used. `read_back` kSkip: for a text that is only
// measured, never written.
std::expected<contract::SecureBuffer, OperationError> render_planned_file(const FilePlan& plan,
                                                                          const AgentRenderInputs& inputs,
                                                                          std::string_view api_key,
                                                                          ReadBack read_back = ReadBack::kVerify);
// The same render, verified, for the last time: the user's parsed file moves out of the
// plan into the new document (a merge copies nothing), so the plan cannot render again.
std::expected<contract::SecureBuffer, OperationError> render_planned_file_once(FilePlan& plan,
                                                                               const AgentRenderInputs& inputs,
                                                                               std::string_view api_key);

// Whether the new content of a planned Agent file stays within what may be written: a
// Codex config.toml within kMaxTomlOutputBytes (CONFIG_INVALID kCodexConfigTooLarge), any
// file within kMaxAgentFileBytes, the most the engine reads back (CONFIG_INVALID "<Agent>
// <file name> would exceed the 16 MiB limit of an Agent file"). Rendered with `inputs`'
// key; a render that fails for another reason is left to the write to report. The plan's
// parsed user file moves into that render, so the plan cannot render again: this is a
// preview's last look at it.
std::expected<void, OperationError> check_planned_file_size(FilePlan& plan, const AgentRenderInputs& inputs);

// ---- the write set --------------------------------------------------------------------

// MODEL_STATE_INVALID "Agent model state could not be created".
OperationError model_state_creation_error();

// Whether the previous opencode record shows the manager already owned `model` in the
// file the plan reads.
bool manages_opencode_model(const ManagedAgentState& previous, const FilePlan& plan);

// Turns a write plan into a write set: records what the new model state says of each
// written Agent (its model section, its files with the fingerprints they will have, the
// key paths owned there) and appends the planned rewrite of the model-state record in
// `state_dir` as the last file. `api_key` renders the files whose fingerprints are taken;
// `keys` give those fingerprints and the digests of the values under the owned paths.
// `ops` looks at the files as the write finds them (whether the user made one anew or gave
// it a mode since our last write).
std::expected<WriteSet, OperationError> build_write_set(const RevisionKeys& keys,
                                                        const std::filesystem::path& state_dir,
                                                        std::string_view key_generation, WritePlan plan,
                                                        std::string_view api_key,
                                                        platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::agent_engine
