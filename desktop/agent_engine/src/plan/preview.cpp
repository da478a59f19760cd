/*
 * Turns a finished write plan into the record the window shows before anything is written. The
 * revision token is taken from the untouched plan, then the fragments are rendered and each file's
 * size checked with the API key redacted. After that the plan's summary fields are copied over and
 * its files become effects, grouped by the plan's list of modes. The last-applied record is shown
 * apart from the Agent files, as the state change. The first step that fails ends the build with
 * its error, so no partial preview is returned.
 */
#include "plan/preview.hpp"

#include <lorq/agent/change_records.hpp>
#include <lorq/contract/json.hpp>
#include "plan/planning.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using contract::Json;
using lorq::agent::AgentFileEffect;
using lorq::agent::FileOperation;
using lorq::agent::Format;

// The mode and Agent come from the caller because one planned file can yield two effects, its
// write and a removal. Without a backup the pattern stays empty.
AgentFileEffect file_effect(const FilePlan& file, lorq::agent::WriteMode mode, lorq::agent::Agent agent) {
  AgentFileEffect effect;
  effect.agent = agent;
  effect.mode = mode;
  effect.path = file.target_path.string();
  effect.role = file.role;
  effect.format = file.format;
  effect.operation = file.operation;
  effect.backup_required = file.backup_required;
  // Every backup may hold an earlier API key or sign-in: all are announced as sensitive.
  effect.backup_sensitive = file.backup_required;
  // The pattern follows the file the backup copies, which need not be the target: a migrated
  // configuration is read from one path and written to another.
  if (file.backup_required) effect.backup_pattern = lorq::agent::backup_pattern_for(file.backup_source.string());
  for (const auto& scope : file.preserves) effect.preserves.push_back(lorq::agent::warning_english(scope));
  effect.preserve_scopes = file.preserves;
  lorq::agent::set_warnings(effect, file.warnings);
  return effect;
}

// An existing record is replaced and backed up, with the sensitive-backup warning; a first one is
// created, so it has no backup, pattern or warning. Agent and mode stay at their defaults, since
// the record belongs to no single Agent.
AgentFileEffect state_change_effect(std::string_view sidecar_path_text, bool sidecar_exists) {
  AgentFileEffect effect;
  effect.path = std::string(sidecar_path_text);
  effect.format = Format::kJson;
  effect.operation = sidecar_exists ? FileOperation::kReplace : FileOperation::kCreate;
  effect.backup_required = sidecar_exists;
  effect.backup_sensitive = sidecar_exists;
  if (sidecar_exists) {
    effect.backup_pattern = lorq::agent::backup_pattern_for(sidecar_path_text);
    lorq::agent::set_warnings(effect, {lorq::agent::make_warning(lorq::agent::warning_spec("backup_sensitive"))});
  }
  return effect;
}

}  // namespace

std::expected<lorq::agent::AgentPreview, OperationError> build_agent_preview(const TokenSigningKey& key,
                                                                             const DetectionEnvironment& environment,
                                                                             std::string_view sidecar_path_text,
                                                                             WritePlan& plan,
                                                                             const RevisionTokenFn& revision_token) {
  auto token = revision_token(key, plan);
  if (!token) return std::unexpected(token.error());
  auto locations = resolve_agent_config_paths(environment);
  if (!locations) {
    return std::unexpected(operation_error(ErrorCode::kConfigInvalid, "Agent target paths are unavailable"));
  }
  // What is shown never carries the key, whatever the plan was made with.
  AgentRenderInputs shown = clone_render_inputs(plan.render_inputs);
  // Set before both rendering and the size check, since both take these inputs.
  shown.api_key = std::string(kRedactedApiKey);
  std::vector<std::pair<lorq::agent::Agent, AgentTargetPaths>> paths;
  for (const auto& [agent, state] : *locations) paths.push_back({agent, AgentTargetPaths{state.path, state.auth_path}});
  auto fragments = render_agent_fragments(plan.agents, paths, shown);
  if (!fragments) return std::unexpected(fragments.error());
  // A file the write could not write is refused now, not after the user approved it.
  for (auto& file : plan.files) {
    if (auto fits = check_planned_file_size(file, shown); !fits) return std::unexpected(fits.error());
  }

  lorq::agent::AgentPreview preview;
  preview.fragments = std::move(*fragments);
  preview.state_change = state_change_effect(sidecar_path_text, plan.model_state_revision.exists);
  auto config = contract::read_json(plan.canonical_config);
  // Text that does not parse gives an empty object here instead of failing the preview.
  preview.model_config = config ? std::move(*config) : Json::object();
  preview.drifted_agents = plan.drifted_agents;
  preview.drifted_files = plan.drifted_files;
  preview.managed_collisions = plan.managed_collisions;
  preview.managed_config_drift = !plan.drifted_agents.empty();
  preview.requires_codex_auth_approval = plan.requires_codex_auth_approval;
  for (const auto& [mode, agent] : plan.modes) {
    for (const auto& file : plan.files) {
      // A file without an Agent, such as the last-applied record's own entry, matches no mode and
      // is left out; `state_change` covers it.
      if (file.agent != agent) continue;
      preview.files.push_back(file_effect(file, mode, agent));
      // A migrated opencode.jsonc is removed in the same transaction (opencode reads it
      // whenever it exists), and its backup is made by that removal: both are shown.
      if (agent == lorq::agent::Agent::kOpencode && file.source_revision.exists &&
          file.source_path.native() != file.target_path.native()) {
        // This reference is used up before the next push_back, which may move the vector's
        // elements and leave it dangling.
        AgentFileEffect& written = preview.files.back();
        written.backup_required = written.backup_sensitive = false;
        written.backup_pattern.clear();
        FilePlan removal;
        removal.role = file.role;
        removal.format = Format::kJsonc;
        // The path goes in as backup source too, because `file_effect` builds the pattern from
        // that field. The result is two effects: the new file without a backup, then the old one
        // deleted with it.
        removal.target_path = removal.backup_source = file.source_path;
        removal.operation = FileOperation::kDelete;
        removal.backup_required = true;
        preview.files.push_back(file_effect(removal, mode, agent));
      }
    }
  }
  preview.revision_token = std::move(*token);
  return preview;
}

}  // namespace lorq::agent_engine
