// The Agent commands that work inside a model flow: agent_models and
// agent_model_flow_destroy, agent_render, agent_preview and agent_write, and the model
// configuration export and import; and the save of an exported text to a file.
#include <lorq/agent/desktop_model_check.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent/models_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/contract/codec.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/request_records.hpp>

#include "agent_command_support.hpp"
#include "command_modules.hpp"
#include "model_config_files.hpp"
#include "model_flows.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::CommandError;
using contract::Json;
using contract::new_command_error;

// The name the export's save dialog suggests.
constexpr std::string_view kModelConfigFileName = "VornelithRouter-model-config.json";

Json string_array(const std::vector<std::string>& names) {
  Json array = Json::array();
  for (const auto& name : names) array.push_back(name);
  return array;
}

Json modes_json(const AgentModes& modes) {
  Json object = Json::object();
  for (const auto& [agent, mode] : modes) object[agent] = mode;
  return object;
}

// The members render and preview share, in name order.
Json config_params(const AgentConfigRequest& request) {
  Json params = Json::object();
  params["agents"] = string_array(request.agents);
  params["catalog_token"] = request.catalog_token;
  params["model_config"] = agent::desktop::serialize_model_config_value(request.model_config);
  return params;
}

std::vector<std::string> decode_agents(const Json& value) {
  std::vector<std::string> agents;
  for (const auto& name : value) agents.push_back(name.get<std::string>());
  return agents;
}

asio::awaitable<CommandAnswer> agent_models(CommandInputs& in) {
  AppState& state = *in.state;
  const auto request = contract::decode_json<AgentModelsRequest>(in.args.at(0));
  if (auto checked = check_command_agents(request->agents); !checked) co_return command_failed(checked.error());
  const std::string flow_id = contract::new_uuid_text();
  {
    std::lock_guard lock(state.model_flows->mutex);
    state.model_flows->flows.insert_or_assign(flow_id, ModelFlow{.agents = request->agents});
  }
  // Every failure from here on leaves no flow behind.
  ModelFlowGuard guard(state.model_flows, flow_id);
  Json params = Json::object();
  params["agents"] = string_array(request->agents);
  params["owner"] = "desktop";
  auto key = state.credentials->load_api_key();
  if (!key) co_return command_failed(credential_error_to_command_error(key.error()));
  auto reply =
      co_await await_manager_keyed(state.manager, contract::Method::kAgentModels, std::move(params), std::move(*key));
  auto result = decode_agent_result(std::move(reply), agent::desktop::deserialize_manager_models_result_value);
  if (!result) co_return command_failed(std::move(result.error()));
  if (auto presets =
          agent::desktop::check_model_presets(*result, request->agents, agent::desktop::preset_document_passes);
      !presets) {
    co_return command_failed(std::move(presets.error()));
  }
  {
    std::lock_guard lock(state.model_flows->mutex);
    auto found = state.model_flows->flows.find(flow_id);
    if (found == state.model_flows->flows.end()) co_return command_failed(model_flow_expired_error());
    found->second.models = result->models;
    found->second.catalog_token = result->catalog_token;
  }
  guard.commit();
  co_return agent::desktop::models_window_json(flow_id, *result);
}

CommandAnswer agent_model_flow_destroy(CommandInputs& in) {
  const std::string& flow_id = in.args.at(0).get_ref<const std::string&>();
  if (!is_model_flow_id_form(flow_id)) return command_failed(invalid_params("model flow is invalid"));
  std::lock_guard lock(in.state->model_flows->mutex);
  in.state->model_flows->flows.erase(flow_id);
  return Json(nullptr);
}

asio::awaitable<CommandAnswer> agent_render(CommandInputs& in) {
  AppState& state = *in.state;
  const auto request = contract::decode_json<AgentConfigRequest>(in.args.at(0));
  if (request->modes && !request->modes->empty()) {
    co_return command_failed(invalid_params("modes are supported only by Agent preview and write"));
  }
  if (auto checked = check_model_flow(*state.model_flows, *request); !checked) {
    co_return command_failed(std::move(checked.error()));
  }
  auto reply = co_await await_manager_value(state.manager, contract::Method::kAgentRender, config_params(*request));
  auto rendered = decode_agent_result(std::move(reply), agent::desktop::deserialize_agent_render_result_value);
  if (!rendered) co_return command_failed(std::move(rendered.error()));
  rendered->model_config = contract::sorted_copy(rendered->model_config);
  co_return contract::encode_json(*rendered);
}

asio::awaitable<CommandAnswer> agent_preview(CommandInputs& in) {
  AppState& state = *in.state;
  const auto request = contract::decode_json<AgentConfigRequest>(in.args.at(0));
  auto modes = check_command_modes(request->agents, request->modes);
  if (!modes) co_return command_failed(std::move(modes.error()));
  if (auto checked = check_model_flow(*state.model_flows, *request); !checked) {
    co_return command_failed(std::move(checked.error()));
  }
  Json params = config_params(*request);
  params["modes"] = modes_json(*modes);
  auto reply = co_await await_manager_value(state.manager, contract::Method::kAgentPreview, std::move(params));
  auto preview = decode_agent_result(std::move(reply), agent::desktop::deserialize_agent_preview_value);
  if (!preview) co_return command_failed(std::move(preview.error()));
  {
    // The flow may have changed while the manager worked: bind only to the same flow.
    std::lock_guard lock(state.model_flows->mutex);
    ModelFlow* flow = find_usable_flow(*state.model_flows, request->flow_id, request->agents, request->catalog_token);
    if (flow == nullptr) co_return command_failed(model_flow_expired_error());
    flow->preview_modes = std::move(*modes);
  }
  log_agent_finished("preview", request->agents.size());
  co_return contract::encode_json(*preview);
}

// The write's first look at its flow: the copy to compare with after the key is read.
Typed<ModelFlow> first_write_look(ModelFlowMap& flows, const AgentWriteRequest& request) {
  std::lock_guard lock(flows.mutex);
  const ModelFlow* found = find_usable_flow(flows, request.flow_id, request.agents, request.catalog_token);
  if (found == nullptr) return std::unexpected(model_flow_expired_error());
  const ModelFlow& flow = *found;
  if (!flow.preview_modes)
    return std::unexpected(invalid_params("a successful Agent preview is required before write"));
  if (auto approval = check_command_rebuild_approval(request.agents, *flow.preview_modes, request.approve_rebuild);
      !approval) {
    return std::unexpected(std::move(approval.error()));
  }
  if (auto document = agent::desktop::validate_model_config_document(request.model_config, request.agents, flow.models);
      !document) {
    return std::unexpected(std::move(document.error()));
  }
  return flow;
}

// The second look: the flow is still the one of the first look; it gets the write mark.
Typed<ModelFlow> mark_flow_for_write(ModelFlowMap& flows, const std::string& flow_id, const ModelFlow& first) {
  std::lock_guard lock(flows.mutex);
  auto found = flows.flows.find(flow_id);
  if (found == flows.flows.end() || !(found->second == first)) return std::unexpected(model_flow_expired_error());
  found->second.write_in_progress = true;
  return found->second;
}

asio::awaitable<CommandAnswer> agent_write(CommandInputs& in) {
  AppState& state = *in.state;
  const auto request = contract::decode_json<AgentWriteRequest>(in.args.at(0));
  if (auto checked = check_command_agents(request->agents); !checked) co_return command_failed(checked.error());
  if (!revision_token_valid(request->revision_token)) {
    co_return command_failed(invalid_params("revision token is invalid"));
  }
  const Json model_config = agent::desktop::serialize_model_config_value(request->model_config);
  auto first = first_write_look(*state.model_flows, *request);
  if (!first) co_return command_failed(std::move(first.error()));
  auto key = state.credentials->load_api_key();
  if (!key) co_return command_failed(credential_error_to_command_error(key.error()));
  if (contains_credential_value(model_config, key->view())) {
    co_return command_failed(invalid_params("model config contains a credential value"));
  }
  auto marked = mark_flow_for_write(*state.model_flows, request->flow_id, *first);
  if (!marked) co_return command_failed(std::move(marked.error()));

  Json params = Json::object();
  params["agents"] = string_array(request->agents);
  params["approve_codex_auth_change"] = request->approve_codex_auth_change;
  params["approve_managed_overwrite"] = request->approve_managed_overwrite;
  params["approve_rebuild"] = string_array(request->approve_rebuild);
  params["catalog_token"] = request->catalog_token;
  params["model_config"] = agent::desktop::serialize_model_config_value(request->model_config);
  params["modes"] = modes_json(*marked->preview_modes);
  params["revision_token"] = request->revision_token;
  auto reply =
      co_await await_manager_keyed(state.manager, contract::Method::kAgentWrite, std::move(params), std::move(*key));
  auto written = decode_agent_result(std::move(reply), agent::desktop::deserialize_agent_write_result_value);
  // A stale preview frees the flow for a new one; any other answer ends it.
  check_write_flow(*state.model_flows, request->flow_id, *marked, !written && written.error().code == "PREVIEW_STALE");
  if (!written) co_return command_failed(std::move(written.error()));
  log_agent_finished("write", request->agents.size());
  co_return contract::encode_json(*written);
}

// The flow of an export or import, looked up by the text as sent; the caller holds the lock.
Typed<const ModelFlow*> document_flow(ModelFlowMap& flows, const std::string& flow_id,
                                      const std::vector<std::string>& agents) {
  auto found = flows.flows.find(flow_id);
  if (found == flows.flows.end() || found->second.write_in_progress || found->second.agents != agents) {
    return std::unexpected(model_flow_expired_error());
  }
  return &found->second;
}

CommandAnswer agent_model_config_export(CommandInputs& in) {
  auto document = agent::desktop::visit_model_config_ref(in.args.at(0));
  const auto agents = decode_agents(in.args.at(1));
  const std::string& flow_id = in.args.at(2).get_ref<const std::string&>();
  if (auto checked = check_command_agents(agents); !checked) return command_failed(checked.error());
  ModelFlowMap& flows = *in.state->model_flows;
  std::lock_guard lock(flows.mutex);
  auto flow = document_flow(flows, flow_id, agents);
  if (!flow) return command_failed(std::move(flow.error()));
  auto text = agent::desktop::export_model_config(*document, agents, (*flow)->models);
  if (!text) return command_failed(std::move(text.error()));
  return Json(std::move(*text));
}

CommandAnswer agent_model_config_import(CommandInputs& in) {
  const std::string& content = in.args.at(0).get_ref<const std::string&>();
  const auto agents = decode_agents(in.args.at(1));
  const std::string& flow_id = in.args.at(2).get_ref<const std::string&>();
  if (auto checked = check_command_agents(agents); !checked) return command_failed(checked.error());
  ModelFlowMap& flows = *in.state->model_flows;
  std::lock_guard lock(flows.mutex);
  auto flow = document_flow(flows, flow_id, agents);
  if (!flow) return command_failed(std::move(flow.error()));
  auto document = agent::desktop::import_model_config(content, agents, (*flow)->models);
  if (!document) return command_failed(std::move(document.error()));
  return contract::read_json(agent::desktop::serialize_model_config_json(*document)).value();
}

// What a file dialog chose: the path, or the transfer's failure when no dialog could be
// shown (`failed`, `unshown`), or a recoverable DIALOG_CANCELLED (`cancelled`) when the user
// dismissed it.
std::expected<std::filesystem::path, CommandError> dialog_choice(
    std::expected<std::optional<std::filesystem::path>, std::string> chosen, contract::CommandErrorCode failed,
    std::string_view unshown, std::string_view cancelled) {
  if (!chosen) return std::unexpected(new_command_error(failed, unshown));
  if (!*chosen) {
    CommandError error = new_command_error(contract::CommandErrorCode::kDialogCancelled, cancelled);
    error.recoverable = true;
    return std::unexpected(std::move(error));
  }
  return std::move(**chosen);
}

// The exported text, written whole where the user's save dialog points; the page gives the
// text only, never a path, and is answered the path written so that it can say where the
// file went. The file is the user's own document, readable like the other files the window
// saves.
CommandAnswer agent_model_config_save(CommandInputs& in) {
  const std::string& content = in.args.at(0).get_ref<const std::string&>();
  if (content.empty() || content.size() > agent::kMaxModelConfigBytes) {
    return command_failed(invalid_params("model config text must hold 1 to 2097152 bytes"));
  }
  auto chosen = dialog_choice(
      in.app->pick_save_file(SaveDialogPurpose::kModelConfig, std::string(kModelConfigFileName), "JSON", "json"),
      contract::CommandErrorCode::kExportFailed, "cannot open the save dialog", "export cancelled");
  if (!chosen) return command_failed(std::move(chosen.error()));
  const std::filesystem::path& destination = *chosen;
  if (destination.empty()) {
    return command_failed(new_command_error(contract::CommandErrorCode::kInvalidPath, "export destination is empty"));
  }
  if (auto written = write_model_config_file(destination, content); !written) {
    return command_failed(std::move(written.error()));
  }
  return Json(destination.string());
}

CommandAnswer save_thrown() {
  return command_failed(new_command_error(contract::CommandErrorCode::kExportFailed, "export task failed"));
}

// The file the user picks to import, read for the page, which then imports its text as it
// imports any: its name (the page takes only JSON files) and its text
// (read_model_config_file says which files are read and how a refusal names why).
CommandAnswer agent_model_config_open(CommandInputs& in) {
  auto chosen =
      dialog_choice(in.app->pick_open_file(OpenDialogPurpose::kModelConfig, "JSON", "json"),
                    contract::CommandErrorCode::kOpenFailed, "cannot open the file dialog", "import cancelled");
  if (!chosen) return command_failed(std::move(chosen.error()));
  const std::filesystem::path& source = *chosen;
  auto content = read_model_config_file(source);
  if (!content) return command_failed(std::move(content.error()));
  Json answer = Json::object();
  answer["name"] = source.filename().string();
  answer["content"] = std::move(*content);
  return answer;
}

CommandAnswer open_thrown() {
  return command_failed(new_command_error(contract::CommandErrorCode::kOpenFailed, "import task failed"));
}

}  // namespace

void register_agent_flow_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_deferred("agent_models", command_task(agent_models));
  dispatcher.register_deferred("agent_render", command_task(agent_render));
  dispatcher.register_deferred("agent_preview", command_task(agent_preview));
  dispatcher.register_deferred("agent_write", command_task(agent_write));
  // Short work under the flow map's lock, no manager call.
  dispatcher.register_body("agent_model_flow_destroy", agent_model_flow_destroy);
  dispatcher.register_body("agent_model_config_export", agent_model_config_export);
  dispatcher.register_body("agent_model_config_import", agent_model_config_import);
  // The dialog waits for the user: a blocking worker, never a runtime thread.
  dispatcher.register_deferred("agent_model_config_save", on_blocking_pool(agent_model_config_save, save_thrown));
  dispatcher.register_deferred("agent_model_config_open", on_blocking_pool(agent_model_config_open, open_thrown));
}

}  // namespace lorq::desktop
