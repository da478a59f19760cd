#pragma once
// The answers of `agent.preview` and `agent.cleanup.preview`: every planned effect and the
// revision token the following write must hand back.

#include <optional>
#include <string>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::agent {

struct AgentPreview {
  std::string revision_token;
  contract::Json model_config = contract::Json::object();
  std::vector<AgentFragment> fragments;
  std::vector<AgentFileEffect> files;
  bool managed_config_drift = false;
  std::vector<Agent> drifted_agents;
  // The Agent files changed since our last write; the member is there only when some are.
  std::vector<std::string> drifted_files;
  std::vector<ManagedCollision> managed_collisions;
  bool requires_codex_auth_approval = false;
  // The change to the last-applied state file; role "".
  AgentFileEffect state_change;
};

struct AgentCleanupPreview {
  std::string revision_token;
  Agent agent = Agent::kClaude;
  std::vector<AgentFileEffect> files;
  std::vector<std::string> removed_paths;
  // Owned paths given back the user's value from before the first write; the member is
  // there only when some are.
  std::vector<std::string> restored_paths;
  // Owned paths the user changed since our last write, which the cleanup leaves as theirs;
  // the member is there only when some are.
  std::vector<std::string> kept_paths;
  bool managed_config_drift = false;
  // The Agent files changed since our last write; the member is there only when some are.
  std::vector<std::string> drifted_files;
  AgentFileEffect state_change;
  AgentFileEffect state_backup;
};

// All ten keys, and `drifted_files` when some are; `state_backup` is always null in a preview.
contract::Json agent_preview_value(const AgentPreview& preview);
// All seven keys, and `restored_paths`, `kept_paths` and `drifted_files` when some are; the
// file effects and both state records with the eight state keys.
contract::Json cleanup_preview_value(const AgentCleanupPreview& preview);

namespace desktop {

struct AgentPreview {
  std::string revision_token;
  contract::Json model_config;  // any JSON value, passed on unchanged
  std::vector<AgentFragment> fragments;
  std::vector<AgentFileEffect> files;
  bool managed_config_drift = false;
  std::vector<std::string> drifted_agents;
  std::optional<std::vector<std::string>> drifted_files;
  std::vector<ManagedCollision> managed_collisions;
  bool requires_codex_auth_approval = false;
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
};

struct AgentCleanupPreview {
  std::string revision_token;
  std::string agent;
  std::vector<AgentFileEffect> files;
  std::vector<std::string> removed_paths;
  std::optional<std::vector<std::string>> restored_paths;
  std::optional<std::vector<std::string>> kept_paths;
  bool managed_config_drift = false;
  std::optional<std::vector<std::string>> drifted_files;
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
};

contract::Decoded<AgentPreview> deserialize_agent_preview_value(const contract::Json& value);
contract::Decoded<AgentCleanupPreview> deserialize_agent_cleanup_preview_value(const contract::Json& value);

}  // namespace desktop
}  // namespace lorq::agent

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentPreview> {
  using T = lorq::agent::desktop::AgentPreview;
  static constexpr std::string_view kName = "AgentPreview";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("revision_token", &T::revision_token), field("model_config", &T::model_config),
                      field("fragments", &T::fragments), field("files", &T::files, FieldMode::kDefaulted),
                      field("managed_config_drift", &T::managed_config_drift),
                      field("drifted_agents", &T::drifted_agents, FieldMode::kDefaulted),
                      field("drifted_files", &T::drifted_files, FieldMode::kOmitUnset),
                      field("managed_collisions", &T::managed_collisions, FieldMode::kDefaulted),
                      field("requires_codex_auth_approval", &T::requires_codex_auth_approval),
                      field("state_change", &T::state_change, FieldMode::kOptional),
                      field("state_backup", &T::state_backup, FieldMode::kOptional));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentCleanupPreview> {
  using T = lorq::agent::desktop::AgentCleanupPreview;
  static constexpr std::string_view kName = "AgentCleanupPreview";
  static constexpr auto kFields = std::make_tuple(
      field("revision_token", &T::revision_token), field("agent", &T::agent), field("files", &T::files),
      field("removed_paths", &T::removed_paths), field("restored_paths", &T::restored_paths, FieldMode::kOptional),
      field("kept_paths", &T::kept_paths, FieldMode::kOptional),
      field("managed_config_drift", &T::managed_config_drift),
      field("drifted_files", &T::drifted_files, FieldMode::kOmitUnset),
      field("state_change", &T::state_change, FieldMode::kOptional),
      field("state_backup", &T::state_backup, FieldMode::kOptional));
};
