#pragma once
// The two cleanup operations of the Agent operations service: the preview plans one
// Agent's cleanup and signs it; the write takes that token back, proves that the record,
// the files and the plan are what the preview saw, requires the drift answer to match,
// and applies the plan through the journal.
//
// The caller holds the service mutex for the whole call; these take the operation lock
// themselves (the preview the checked variant, which creates nothing) and release it on
// every path. Every check before the apply leaves the disk untouched.

#include <expected>
#include <filesystem>
#include <string_view>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/manager/agent/operation_error.hpp>
#include <lorq/manager/agent/operation_lock.hpp>
#include <lorq/manager/agent/transaction.hpp>
#include <lorq/manager/agent/trust.hpp>

namespace lorq::manager::agent {

// What the cleanup operations use of the service's state.
struct CleanupServiceState {
  std::filesystem::path state_dir;
  ModelTrustState* trust = nullptr;  // the service's key slots, filled by the key read
  bool writes_disabled = false;
  OperationLockEnv lock_env;
  TransactionEnv transaction_env;
};

// The model state record exists and its metadata (links followed) can be read:
// AGENT_NOT_MANAGED "<Agent> is not managed by VornelithRouter" when it is missing,
// MODEL_STATE_INVALID "Agent model state cannot be read" otherwise.
std::expected<void, OperationError> stat_cleanup_state_record(const std::filesystem::path& state_dir,
                                                              lorq::agent::Agent agent);

std::expected<lorq::agent::AgentCleanupPreview, OperationError> cleanup_preview_operation(CleanupServiceState& state,
                                                                                          lorq::agent::Agent agent,
                                                                                          Deadline deadline);

std::expected<ApplyOutcome, OperationError> cleanup_write_operation(CleanupServiceState& state,
                                                                    lorq::agent::Agent agent,
                                                                    std::string_view revision_token,
                                                                    bool approve_managed_overwrite, Deadline deadline);

// The answer record of a committed transaction: each Agent's status, the record's change.
lorq::agent::AgentWriteOutcome agent_write_outcome(const ApplyOutcome& outcome);

}  // namespace lorq::manager::agent
