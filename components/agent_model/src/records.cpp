// Manager builders and desktop decoders of the agent records.
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/models_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/record_road.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/contract/command_error_code.hpp>

namespace lorq::agent {
namespace {

using contract::Json;

// Each value is written as its contract enum name. The result starts as an explicit array, so an
// empty vector gives [] and not null; text_values does the same.
template <class E>
Json name_values(const std::vector<E>& values) {
  Json out = Json::array();
  for (E value : values) out.push_back(std::string(contract::enum_name(value)));
  return out;
}

Json text_values(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// reasons and link_target are left out when empty, so a reader must take a missing key as an empty
// value. The other four keys are written for every file.
Json recovery_file_value(const AgentRecoveryFileState& file) {
  Json out = Json::object();
  out["role"] = file.role;
  out["path"] = file.path;
  out["format"] = std::string(format_name(file.format));
  out["exists"] = file.exists;
  if (!file.reasons.empty()) out["reasons"] = name_values(file.reasons);
  if (!file.link_target.empty()) out["link_target"] = file.link_target;
  return out;
}

// The short form of a state file record, used by write_result_value: role and format are fixed,
// and there are no backup or warning keys, unlike in file_effect_value.
Json state_record_value(std::string_view path, FileOperation operation) {
  Json out = Json::object();
  out["path"] = std::string(path);
  out["role"] = "state";
  out["format"] = "json";
  out["operation"] = std::string(file_operation_name(operation));
  return out;
}

Json unavailable_map(const std::map<std::string, std::vector<std::string>>& map) {
  Json out = Json::object();
  for (const auto& [agent, models] : map) out[agent] = text_values(models);
  return out;
}

}  // namespace

contract::CommandError invalid_result_error() {
  return contract::new_command_error(contract::CommandErrorCode::kInvalidResponse,
                                     "manager returned an invalid result");
}

// Four reasons count as blocking; a value not listed here, including one added to the enum later,
// gives false.
bool is_blocking_reason(AgentRecoveryReason reason) {
  return reason == AgentRecoveryReason::kSyntaxInvalid || reason == AgentRecoveryReason::kUnreadable ||
         reason == AgentRecoveryReason::kOversized || reason == AgentRecoveryReason::kNonRegular;
}

// ---- detection ----------------------------------------------------------------------

Json agent_state_value(const AgentState& state) {
  // recovery and cleanup are built first as separate objects and moved into the result at the end.
  // Empty values of auth_path, ignored_path and the recovery reasons are omitted rather than
  // written as "" or [], while the recovery files are written even when there are none.
  Json recovery = Json::object();
  recovery["eligible"] = state.recovery.eligible;
  if (!state.recovery.reasons.empty()) recovery["reasons"] = name_values(state.recovery.reasons);
  Json files = Json::array();
  for (const auto& file : state.recovery.files) files.push_back(recovery_file_value(file));
  recovery["files"] = std::move(files);

  Json cleanup = Json::object();
  cleanup["managed"] = state.cleanup.managed;
  cleanup["available"] = state.cleanup.available;
  if (state.cleanup.reason) cleanup["reason"] = std::string(contract::enum_name(*state.cleanup.reason));

  Json out = Json::object();
  out["agent"] = std::string(agent_name(state.agent));
  out["name"] = state.name;
  out["detected"] = state.detected;
  out["command"] = state.command;
  out["path"] = state.path;
  if (!state.auth_path.empty()) out["auth_path"] = state.auth_path;
  if (!state.ignored_path.empty()) out["ignored_path"] = state.ignored_path;
  out["format"] = std::string(format_name(state.format));
  out["exists"] = state.exists;
  out["writable"] = state.writable;
  out["configured"] = state.configured;
  out["invalid"] = state.invalid;
  // Written only when true, so a missing key means false, while the flags above are written with
  // either value.
  if (state.migratable) out["migratable"] = true;
  out["recovery"] = std::move(recovery);
  out["cleanup"] = std::move(cleanup);
  return out;
}

Json agent_detect_value(const std::vector<AgentState>& states) {
  Json agents = Json::array();
  for (const auto& state : states) agents.push_back(agent_state_value(state));
  Json out = Json::object();
  out["agents"] = std::move(agents);
  return out;
}

// ---- fragments, file effects, collisions --------------------------------------------

std::string_view write_mode_name(WriteMode mode) { return mode == WriteMode::kMerge ? "merge" : "rebuild"; }

// A value matching none of the cases reaches the final return and gives an empty view, which the
// record builders would write out as "".
std::string_view file_operation_name(FileOperation operation) {
  switch (operation) {
    case FileOperation::kCreate:
      return "create";
    case FileOperation::kReplace:
      return "replace";
    case FileOperation::kDelete:
      return "delete";
    case FileOperation::kPreserve:
      return "preserve";
    case FileOperation::kBackup:
      return "backup";
  }
  return {};
}

std::string backup_pattern_for(std::string_view path) {
  std::string out(path);
  out.append(kBackupPatternSuffix);
  return out;
}

Json fragment_value(const AgentFragment& fragment) {
  Json out = Json::object();
  out["agent"] = std::string(agent_name(fragment.agent));
  out["role"] = fragment.role;
  out["path"] = fragment.path;
  out["format"] = std::string(format_name(fragment.format));
  out["content"] = fragment.content;
  return out;
}

Json fragment_values(const std::vector<AgentFragment>& fragments) {
  Json out = Json::array();
  for (const auto& fragment : fragments) out.push_back(fragment_value(fragment));
  return out;
}

// Keeps an effect's English text and its structured list in step by deriving both from one vector.
// The text is built before the list is moved away; the other order would compose it from a
// moved-from vector.
void set_warnings(AgentFileEffect& effect, std::vector<AgentWarning> warnings) {
  effect.warning = warning_english(warnings);
  effect.warnings = std::move(warnings);
}

// Both forms share the path, operation, backup and warning keys. kPreviewFile adds four more:
// agent and mode at the front, preserves and preserve_scopes before the warnings. kStateRecord
// leaves them out, and cleanup previews use that form for their files too.
Json file_effect_value(const AgentFileEffect& effect, FileEffectForm form) {
  const bool preview_file = form == FileEffectForm::kPreviewFile;
  Json out = Json::object();
  if (preview_file) {
    out["agent"] = std::string(agent_name(effect.agent));
    out["mode"] = std::string(write_mode_name(effect.mode));
  }
  out["path"] = effect.path;
  out["role"] = effect.role;
  out["format"] = std::string(format_name(effect.format));
  out["operation"] = std::string(file_operation_name(effect.operation));
  out["backup_required"] = effect.backup_required;
  out["backup_pattern"] = effect.backup_pattern;
  out["backup_sensitive"] = effect.backup_sensitive;
  if (preview_file) {
    out["preserves"] = text_values(effect.preserves);
    out["preserve_scopes"] = warning_values(effect.preserve_scopes);
  }
  out["warning"] = effect.warning;
  out["warnings"] = warning_values(effect.warnings);
  return out;
}

Json file_effect_values(const std::vector<AgentFileEffect>& effects, FileEffectForm form) {
  Json out = Json::array();
  for (const auto& effect : effects) out.push_back(file_effect_value(effect, form));
  return out;
}

Json collision_values(const std::vector<ManagedCollision>& collisions) {
  Json out = Json::array();
  for (const auto& collision : collisions) {
    Json item = Json::object();
    item["agent"] = std::string(agent_name(collision.agent));
    item["path"] = collision.path;
    item["type"] = "fixed_managed_path";
    item["action"] = "replace";
    out.push_back(std::move(item));
  }
  return out;
}

// ---- previews -----------------------------------------------------------------------

Json agent_preview_value(const AgentPreview& preview) {
  // Lists here differ in how they show emptiness: drifted_agents and managed_collisions are
  // written as [], while drifted_files is left out. files uses the preview form, and state_change
  // the shorter state form.
  Json out = Json::object();
  out["revision_token"] = preview.revision_token;
  out["model_config"] = preview.model_config;
  out["fragments"] = fragment_values(preview.fragments);
  out["files"] = file_effect_values(preview.files, FileEffectForm::kPreviewFile);
  out["managed_config_drift"] = preview.managed_config_drift;
  out["drifted_agents"] = name_values(preview.drifted_agents);
  if (!preview.drifted_files.empty()) out["drifted_files"] = text_values(preview.drifted_files);
  out["managed_collisions"] = collision_values(preview.managed_collisions);
  out["requires_codex_auth_approval"] = preview.requires_codex_auth_approval;
  out["state_change"] = file_effect_value(preview.state_change, FileEffectForm::kStateRecord);
  // The key is written with a fixed null, so it is present but holds no record.
  // cleanup_preview_value puts a full file effect under the same key.
  out["state_backup"] = nullptr;
  return out;
}

Json cleanup_preview_value(const AgentCleanupPreview& preview) {
  // The agent is named once at the top instead of in each file, since kStateRecord omits it there.
  // removed_paths is written even when empty; restored_paths, kept_paths and drifted_files appear
  // only when they hold something.
  Json out = Json::object();
  out["revision_token"] = preview.revision_token;
  out["agent"] = std::string(agent_name(preview.agent));
  out["files"] = file_effect_values(preview.files, FileEffectForm::kStateRecord);
  out["removed_paths"] = text_values(preview.removed_paths);
  if (!preview.restored_paths.empty()) out["restored_paths"] = text_values(preview.restored_paths);
  if (!preview.kept_paths.empty()) out["kept_paths"] = text_values(preview.kept_paths);
  out["managed_config_drift"] = preview.managed_config_drift;
  if (!preview.drifted_files.empty()) out["drifted_files"] = text_values(preview.drifted_files);
  out["state_change"] = file_effect_value(preview.state_change, FileEffectForm::kStateRecord);
  out["state_backup"] = file_effect_value(preview.state_backup, FileEffectForm::kStateRecord);
  return out;
}

// ---- write results ------------------------------------------------------------------

Json write_status_values(const std::vector<AgentWriteStatus>& statuses) {
  Json out = Json::array();
  for (const auto& status : statuses) {
    Json item = Json::object();
    item["agent"] = std::string(agent_name(status.agent));
    item["success"] = status.success;
    item["changed"] = text_values(status.changed);
    item["backups"] = text_values(status.backups);
    if (!status.deleted_backups.empty()) item["deleted_backups"] = text_values(status.deleted_backups);
    // error_code is present in each status, null when there is no error, whereas deleted_backups
    // is dropped when empty. The optional is dereferenced only inside this branch.
    if (status.error_code) {
      item["error_code"] = contract::error_code_text(*status.error_code);
    } else {
      item["error_code"] = nullptr;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Json write_result_value(const AgentWriteOutcome& outcome) {
  Json out = Json::object();
  out["transaction_id"] = outcome.transaction_id;
  out["agents"] = write_status_values(outcome.statuses);
  // An absent state change or backup is written as null, not dropped. The change brings its own
  // operation; the backup brings just a path, so kBackup is supplied here.
  out["state_change"] =
      outcome.state_change ? state_record_value(outcome.state_change->path, outcome.state_change->operation) : nullptr;
  out["state_backup"] =
      outcome.state_backup_path ? state_record_value(*outcome.state_backup_path, FileOperation::kBackup) : nullptr;
  return out;
}

// ---- models and render --------------------------------------------------------------

Json model_config_json(std::string_view text) {
  // Text that does not parse becomes {} instead of an error, so the callers need no failure path.
  // Text that parses is passed on whatever its type: "[1]" gives an array. The explicit move
  // avoids copying the document, because return does not move out of *parsed by itself.
  auto parsed = contract::read_json(text);
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

Json models_result_value(const std::vector<std::string>& models, std::string_view router_base_url,
                         std::string_view api_base_url, const AgentModelsServiceResult& service) {
  Json unavailable_agents = Json::object();
  // Each agent with missing models becomes a key: agent x lacking model m gives "x": {"code":
  // "MODEL_NOT_AVAILABLE", "models": ["m"]}. The models keep the order they arrive in, and the
  // desktop's valid_preset refuses a list that is empty or not strictly ascending.
  for (const auto& [agent, missing] : service.preset_unavailable) {
    Json entry = Json::object();
    entry["code"] = "MODEL_NOT_AVAILABLE";
    entry["models"] = text_values(missing);
    unavailable_agents[agent] = std::move(entry);
  }
  Json existing = Json::object();
  existing["model_config"] = model_config_json(service.existing_model_config);
  existing["unavailable_models"] = unavailable_map(service.existing_unavailable);
  existing["drifted_agents"] = name_values(service.drifted_agents);
  Json preset = Json::object();
  preset["model_config"] = model_config_json(service.preset_model_config);
  preset["unavailable_agents"] = std::move(unavailable_agents);

  Json out = Json::object();
  out["models"] = text_values(models);
  out["catalog_token"] = service.catalog_token;
  out["router_base_url"] = std::string(router_base_url);
  out["api_base_url"] = std::string(api_base_url);
  out["existing"] = std::move(existing);
  out["preset"] = std::move(preset);
  return out;
}

Json render_result_value(std::string_view canonical_model_config, const std::vector<AgentFragment>& fragments) {
  // The canonical text is sent as a JSON value and not as a string. It goes through
  // model_config_json, so text that fails to parse shows up as {}.
  Json out = Json::object();
  out["model_config"] = model_config_json(canonical_model_config);
  out["fragments"] = fragment_values(fragments);
  return out;
}

// ---- desktop decoders ---------------------------------------------------------------

namespace desktop {

// This decoder and the next three leave the whole check to decode_json; the models and render
// decoders after them add a null test of their own.
contract::Decoded<AgentDetect> deserialize_agent_detect_value(const Json& value) {
  return contract::decode_json<AgentDetect>(value);
}

contract::Decoded<AgentPreview> deserialize_agent_preview_value(const Json& value) {
  return contract::decode_json<AgentPreview>(value);
}

contract::Decoded<AgentCleanupPreview> deserialize_agent_cleanup_preview_value(const Json& value) {
  return contract::decode_json<AgentCleanupPreview>(value);
}

contract::Decoded<AgentWriteResult> deserialize_agent_write_result_value(const Json& value) {
  return contract::decode_json<AgentWriteResult>(value);
}

contract::Decoded<ManagerModelsResult> deserialize_manager_models_result_value(const Json& value) {
  auto decoded = contract::decode_json<ManagerModelsResult>(value);
  if (!decoded) return decoded;
  // None of the models answer's fields accepts null, its documents included.
  if (decoded->existing.model_config.is_null() || decoded->preset.model_config.is_null()) {
    // A Json member can itself hold null, so a successful decode does not rule it out. One null
    // document is enough to fail the entire answer.
    return std::unexpected(contract::DecodeError{"invalid type: null, expected any value", false, 0, 0});
  }
  return decoded;
}

contract::Decoded<AgentRenderResult> deserialize_agent_render_result_value(const Json& value) {
  auto decoded = contract::decode_json<AgentRenderResult>(value);
  if (!decoded) return decoded;
  // The same null rule as for the models answer: {"model_config": null} is refused, while {} as
  // the document passes this test.
  if (decoded->model_config.is_null()) {
    return std::unexpected(contract::DecodeError{"invalid type: null, expected any value", false, 0, 0});
  }
  return decoded;
}

Json models_window_json(std::string_view flow_id, const ManagerModelsResult& result) {
  // flow_id joins the answer's own keys at the top level instead of wrapping them: {"flow_id":
  // "f", "models": [...], ...}. It is set first, so an answer key of the same name would replace
  // it.
  Json out = Json::object();
  out["flow_id"] = std::string(flow_id);
  Json answer = contract::encode_json(result);
  for (auto& [key, member] : answer.items()) out[key] = std::move(member);
  return out;
}

}  // namespace desktop
}  // namespace lorq::agent
