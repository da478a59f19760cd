#pragma once
// Model flows: the native side's record of one Agent configuration in the window, from
// model discovery to write, and the rules every flow command applies. Internal to the
// desktop library.
//
// The map's mutex is held only for a lookup, an insert, a fill, a removal or a check,
// never across a manager call or the credential store's lock, so a plain mutex serves.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/request_records.hpp>

namespace lorq::desktop {

using AgentModes = std::map<std::string, std::string>;

struct ModelFlow {
  std::vector<std::string> agents;
  std::vector<std::string> models;
  std::string catalog_token;
  std::optional<AgentModes> preview_modes;
  bool write_in_progress = false;
  bool operator==(const ModelFlow&) const = default;
};

struct ModelFlowMap {
  std::mutex mutex;
  std::unordered_map<std::string, ModelFlow> flows;  // guarded by `mutex`
};

using FlowCheck = std::expected<void, contract::CommandError>;

// MODEL_FLOW_EXPIRED "enter the API key and discover models again"
contract::CommandError model_flow_expired_error();

// The flow of `flow_id` when it is not being written and has these agents and this catalog
// token, else null. The caller holds the map's mutex.
ModelFlow* find_usable_flow(ModelFlowMap& flows, const std::string& flow_id, const std::vector<std::string>& agents,
                            const std::string& catalog_token);

// One to three distinct names among claude, opencode and codex, in any order.
FlowCheck check_command_agents(const std::vector<std::string>& agents);
// A version 4 UUID in one of its four text forms, digits of either case.
bool is_model_flow_id_form(std::string_view text);
// The selection, the id form, the token length, then the flow itself (present, not being
// written, same agents and token) and the document against its catalog.
FlowCheck check_model_flow(ModelFlowMap& flows, const AgentConfigRequest& request);
// Once a write is answered: frees the flow for a new preview (`keep`) or removes it, but
// only while it still equals `marked`, the copy taken when the write mark was set.
void check_write_flow(ModelFlowMap& flows, const std::string& flow_id, const ModelFlow& marked, bool keep);

// The modes of a preview: exactly one "merge" or "rebuild" per selected Agent.
std::expected<AgentModes, contract::CommandError> check_command_modes(const std::vector<std::string>& agents,
                                                                      const std::optional<AgentModes>& modes);
// The write's rebuild approvals name exactly the Agents previewed in rebuild mode.
FlowCheck check_command_rebuild_approval(const std::vector<std::string>& agents, const AgentModes& preview_modes,
                                         const std::vector<std::string>& approve_rebuild);
// True when some string value at any depth equals `key` (member names are not compared).
bool contains_credential_value(const contract::Json& value, std::string_view key);

// Removes a placeholder flow unless committed.
class ModelFlowGuard {
 public:
  ModelFlowGuard(std::shared_ptr<ModelFlowMap> flows, std::string flow_id)
      : flows_(std::move(flows)), flow_id_(std::move(flow_id)) {}
  ModelFlowGuard(const ModelFlowGuard&) = delete;
  ModelFlowGuard& operator=(const ModelFlowGuard&) = delete;
  ~ModelFlowGuard();
  void commit() { committed_ = true; }

 private:
  std::shared_ptr<ModelFlowMap> flows_;
  std::string flow_id_;
  bool committed_ = false;
};

}  // namespace lorq::desktop
