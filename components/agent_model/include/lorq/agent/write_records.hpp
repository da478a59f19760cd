#pragma once
// The answer of `agent.write` and `agent.cleanup.write`: the committed transaction, what it
// changed for each Agent and what it did to the last-applied state file.

#include <optional>
#include <string>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/record_road.hpp>
#include <lorq/contract/error_code.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::agent {

struct AgentWriteStatus {
  Agent agent = Agent::kClaude;
  bool success = false;
  std::vector<std::string> changed;  // target paths of the applied journal entries, in order
  std::vector<std::string> backups;
  std::optional<contract::ErrorCode> error_code;
  // Backups that held nothing of the user's, deleted with the transaction (a cleanup's);
  // in the answer only when there are any.
  std::vector<std::string> deleted_backups;
};

// The state file's entry of a transaction.
struct StateFileChange {
  std::string path;
  FileOperation operation = FileOperation::kReplace;
};

// What a committed transaction reports.
struct AgentWriteOutcome {
  std::string transaction_id;  // 32 lower-case hexadecimal digits
  std::vector<AgentWriteStatus> statuses;
  std::optional<StateFileChange> state_change;
  std::optional<std::string> state_backup_path;
};

contract::Json write_status_values(const std::vector<AgentWriteStatus>& statuses);
// transaction_id, agents, and the state records (four keys) or null.
contract::Json write_result_value(const AgentWriteOutcome& outcome);

namespace desktop {

struct AgentWriteStatus {
  std::string agent;
  bool success = false;
  std::vector<std::string> changed;
  std::vector<std::string> backups;
  NullableText error_code;
  std::vector<std::string> deleted_backups;
};

struct AgentWriteResult {
  std::string transaction_id;
  std::vector<AgentWriteStatus> agents;
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
};

contract::Decoded<AgentWriteResult> deserialize_agent_write_result_value(const contract::Json& value);

}  // namespace desktop
}  // namespace lorq::agent

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentWriteStatus> {
  using T = lorq::agent::desktop::AgentWriteStatus;
  static constexpr std::string_view kName = "AgentWriteStatus";
  static constexpr auto kFields = std::make_tuple(field("agent", &T::agent), field("success", &T::success),
                                                  field("changed", &T::changed, FieldMode::kDefaulted),
                                                  field("backups", &T::backups, FieldMode::kDefaulted),
                                                  field("deleted_backups", &T::deleted_backups, FieldMode::kDefaulted),
                                                  field("error_code", &T::error_code, FieldMode::kDefaulted));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentWriteResult> {
  using T = lorq::agent::desktop::AgentWriteResult;
  static constexpr std::string_view kName = "AgentWriteResult";
  static constexpr auto kFields =
      std::make_tuple(field("transaction_id", &T::transaction_id), field("agents", &T::agents),
                      field("state_change", &T::state_change, FieldMode::kOptional),
                      field("state_backup", &T::state_backup, FieldMode::kOptional));
};
