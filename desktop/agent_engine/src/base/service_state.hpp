#pragma once
// The state the Agent operations service holds and hands to every operation inside its
// frame. Kept below the stages so that the checks and plans that read it need not include
// the service.

#include <filesystem>
#include <optional>
#include <string>

#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include "base/signing_key.hpp"

namespace lorq::agent_engine {

// The service's slots: empty until a load succeeds; a failed load leaves them as they were.
struct ModelTrustState {
  std::optional<TokenSigningKey> key;
  std::string key_generation;
};

struct AgentServiceState {
  std::optional<lorq::agent::ModelConfig> preset;
  std::filesystem::path state_dir;
  DetectionEnvironment environment;
  ModelTrustState trust;
  bool writes_disabled = false;
  bool simplify = false;
  // Set on the isolated service: why the normal one could not be opened.
  std::optional<OperationError> open_failure;
  OperationLockEnv lock_env;
};

}  // namespace lorq::agent_engine
