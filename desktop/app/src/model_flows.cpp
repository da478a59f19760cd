/*
 * Validates what a flow command sends before it may use or change a stored flow. The checks on
 * lists, ids and modes look only at their arguments and answer INVALID_PARAMS, while those that
 * read the shared map take its mutex or rely on the caller holding it. A write first has its flow
 * found and marked; check_write_flow later clears that mark or drops the entry, and ModelFlowGuard
 * drops an entry whose setup was never committed.
 */
#include "model_flows.hpp"

#include <set>

#include <lorq/agent/desktop_model_check.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/uuid.hpp>

namespace lorq::desktop {
namespace {

using contract::CommandError;
using contract::new_command_error;

constexpr std::size_t kMaxAgents = 3;
// Counted in bytes, 512 KiB; a token of exactly this size still passes.
constexpr std::size_t kMaxCatalogToken = 524'288;

std::unexpected<CommandError> rejected_params(std::string_view message) {
  return std::unexpected(new_command_error("INVALID_PARAMS", message));
}

bool is_agent(std::string_view name) { return name == "claude" || name == "opencode" || name == "codex"; }

}  // namespace

CommandError model_flow_expired_error() {
  return new_command_error(contract::CommandErrorCode::kModelFlowExpired,
                           "enter the API key and discover models again");
}

FlowCheck check_command_agents(const std::vector<std::string>& agents) {
  if (agents.empty() || agents.size() > kMaxAgents) return rejected_params("one to three Agents must be selected");
  for (auto it = agents.begin(); it != agents.end(); ++it) {
    // The search covers only the names before this one, so a hit is a duplicate: in codex, claude,
    // codex the third entry finds the first and the selection is refused.
    if (!is_agent(*it) || std::find(agents.begin(), it, *it) != it)
      return rejected_params("Agent selection is invalid");
  }
  return {};
}

bool is_model_flow_id_form(std::string_view text) {
  auto uuid = contract::parse_uuid(text);
  // The high four bits of byte 6 hold the UUID version: 0x4a gives 4 and passes, 0x7b gives 7 and
  // is refused.
  return uuid && (uuid->bytes[6] >> 4) == 4;
}

// The pointer leads into the map, so it may be used only while the mutex stays held and the entry
// is not erased.
ModelFlow* find_usable_flow(ModelFlowMap& flows, const std::string& flow_id, const std::vector<std::string>& agents,
                            const std::string& catalog_token) {
  auto found = flows.flows.find(flow_id);
  if (found == flows.flows.end()) return nullptr;
  ModelFlow& flow = found->second;
  // Vector comparison is ordered: a flow made for claude, codex is not found for codex, claude,
  // though check_command_agents accepts both.
  if (flow.write_in_progress || flow.agents != agents || flow.catalog_token != catalog_token) return nullptr;
  return &flow;
}

FlowCheck check_model_flow(ModelFlowMap& flows, const AgentConfigRequest& request) {
  if (auto agents = check_command_agents(request.agents); !agents) return agents;
  if (!is_model_flow_id_form(request.flow_id)) return rejected_params("model flow is invalid");
  if (request.catalog_token.empty() || request.catalog_token.size() > kMaxCatalogToken) {
    return rejected_params("catalog token is invalid");
  }
  // Held until the return below has finished, because validation reads the models inside the map
  // entry.
  std::lock_guard lock(flows.mutex);
  const ModelFlow* flow = find_usable_flow(flows, request.flow_id, request.agents, request.catalog_token);
  if (flow == nullptr) return std::unexpected(model_flow_expired_error());
  return agent::desktop::validate_model_config_document(request.model_config, request.agents, flow->models);
}

void check_write_flow(ModelFlowMap& flows, const std::string& flow_id, const ModelFlow& marked, bool keep) {
  std::lock_guard lock(flows.mutex);
  auto found = flows.flows.find(flow_id);
  // `marked` has its write mark set, so a flow that was replaced or altered under the same id
  // differs from it and is left alone.
  if (found == flows.flows.end() || !(found->second == marked)) return;
  if (keep) {
    found->second.write_in_progress = false;
  } else {
    flows.flows.erase(found);
  }
}

std::expected<AgentModes, CommandError> check_command_modes(const std::vector<std::string>& agents,
                                                            const std::optional<AgentModes>& modes) {
  if (auto checked = check_command_agents(agents); !checked) return std::unexpected(std::move(checked.error()));
  if (!modes) return rejected_params("Agent modes are required");
  if (modes->size() != agents.size()) return rejected_params("Agent modes must exactly match selected Agents");
  AgentModes validated;
  for (const auto& name : agents) {
    auto found = modes->find(name);
    // Equal sizes and distinct Agents make this lookup enough to prove an exact match: for claude,
    // codex against modes for claude, opencode, the sizes agree but codex is missing.
    if (found == modes->end()) return rejected_params("Agent modes must exactly match selected Agents");
    if (found->second != "merge" && found->second != "rebuild") {
      return rejected_params("Agent mode must be merge or rebuild");
    }
    validated.emplace(name, found->second);
  }
  return validated;
}

FlowCheck check_command_rebuild_approval(const std::vector<std::string>& agents, const AgentModes& preview_modes,
                                         const std::vector<std::string>& approve_rebuild) {
  std::set<std::string> approved;
  for (const auto& name : approve_rebuild) {
    // Duplicates are refused here because the set comparison below could no longer see them.
    if (!approved.insert(name).second) return rejected_params("rebuild approval contains duplicate Agents");
  }
  std::set<std::string> rebuilt;
  for (const auto& name : agents) {
    auto found = preview_modes.find(name);
    if (found != preview_modes.end() && found->second == "rebuild") rebuilt.insert(name);
  }
  // With claude in merge and codex in rebuild, only an approval of codex alone passes; with no
  // rebuild at all, the approval list must be empty.
  if (approved != rebuilt) return rejected_params("rebuild approval must exactly match previewed rebuild Agents");
  return {};
}

bool contains_credential_value(const contract::Json& value, std::string_view key) {
  // Whole strings are compared, so a longer string with the key inside it does not match.
  if (value.is_string()) return value.get_ref<const std::string&>() == key;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (contains_credential_value(element, key)) return true;
    }
  }
  return false;
}

ModelFlowGuard::~ModelFlowGuard() {
  if (committed_) return;
  // The mutex is not recursive, so an uncommitted guard must not be destroyed by code that already
  // holds it.
  std::lock_guard lock(flows_->mutex);
  flows_->flows.erase(flow_id_);
}

}  // namespace lorq::desktop
