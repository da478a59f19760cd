#pragma once
// The requests of the seven Agent methods as the manager checks them before any service
// call: the parameter record decoded, then the checks each method makes, in the order it
// makes them. Pure; the first refusal is the answer.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/params.hpp>
#include <lorq/contract/secure_buffer.hpp>

#include "agent_handlers/agent_params.hpp"

namespace lorq::manager {

// The bounds of an API key in a request, in bytes as received.
inline constexpr std::size_t kMaxApiKeyBytes = 16384;

struct ModelsRequest {
  contract::RouterOwner owner = contract::RouterOwner::kDesktop;
  std::vector<agent::Agent> agents;
  contract::SecureBuffer api_key;
};

// The service's own request records.
using ConfigRequest = agent_engine::AgentConfigRequest;
using WriteRequest = agent_engine::AgentWriteRequest;

// The cleanup's `api_key` is the stored key; empty when the caller has none saved.
struct CleanupPreviewRequest {
  agent::Agent agent = agent::Agent::kClaude;
  contract::SecureBuffer api_key;
};

struct CleanupWriteRequest {
  agent::Agent agent = agent::Agent::kClaude;
  std::string revision_token;  // as received, untrimmed
  bool approve_managed_overwrite = false;
  contract::SecureBuffer api_key;
};

ParamCheck<std::monostate> check_detect_params(const contract::Json& params);
// MODEL_DISCOVERY_FAILED "model discovery is unavailable" without a coordinator.
ParamCheck<ModelsRequest> check_models_params(const contract::Json& params, bool has_coordinator);
ParamCheck<ConfigRequest> check_render_params(const contract::Json& params);
ParamCheck<ConfigRequest> check_preview_params(const contract::Json& params);
// MODEL_CATALOG_STALE "model catalog validation is unavailable" without a coordinator.
ParamCheck<WriteRequest> check_write_params(const contract::Json& params, bool has_coordinator);
ParamCheck<CleanupPreviewRequest> check_cleanup_preview_params(const contract::Json& params);
ParamCheck<CleanupWriteRequest> check_cleanup_write_params(const contract::Json& params);

}  // namespace lorq::manager
