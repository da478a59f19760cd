#pragma once
// The Agent operations service: the state the Agent management methods share (the
// transaction state folder, the model preset, the loaded token-signing key, whether writes
// are disabled) and the one frame every operation runs in: the service mutex, then the
// cross-process operation lock, then the body, then both released in reverse order.
//
// Opening recovers a journal a crash left behind; when that cannot be proven, the service
// still opens but refuses writes until the next start. A session's open that cannot take
// the lock opens unfinished and does that at its first lock. When the normal open fails
// otherwise, the session uses the isolated service instead: its state lives in a folder
// made by mkdtemp under the runtime folder, only once a request needs it, its detection
// reports why (the failed open's code beside `writes_disabled` on every Agent) and it
// never writes Agent files, since a write into a throwaway home would be reported as done
// without reaching the user's Agents.
//
// One service per manager session, used from the manager thread. An operation that ends
// by an exception while it holds the mutex leaves the service broken: every later
// operation fails at once.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json.hpp>
#include "apply/operation_lock.hpp"
#include "apply/transaction.hpp"
#include "base/service_state.hpp"
#include "base/state_files.hpp"
#include "detect/detection.hpp"
#include "tokens/trust.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kIsolatedDirPrefix = "lorq-manager-agent-";

inline constexpr std::string_view kStateDirRequired = "Agent transaction state directory is required";
inline constexpr std::string_view kPresetInvalid = "Agent model preset is invalid";
inline constexpr std::string_view kDeadlineExceeded = "Agent operation deadline exceeded";
inline constexpr std::string_view kDetectionFailed = "Agent detection failed";
inline constexpr std::string_view kWritesDisabled = "Agent writes are disabled because transaction recovery failed";
inline constexpr std::string_view kModelStateUnreadable = "Agent model state cannot be read";
inline constexpr std::string_view kServiceBroken = "Agent service stopped after a failed operation";

// How one operation enters the frame.
struct OperationFrame {
  Deadline deadline;
  // acquire_checked_operation_lock instead of acquire_operation_lock.
  bool checked_lock = false;
  // Fail with OPERATION_TIMEOUT right after the lock when the deadline has passed.
  bool check_deadline = false;
  // Gives a lock failure the operation's own words; unchanged when empty.
  std::function<OperationError(OperationError)> map_lock_error;
  // Also take the lock every installation of this user shares (a write or cleanup of the
  // Agents' files), after the state folder's.
  bool user_files_lock = false;
};

// The locks one operation holds, released in reverse order.
struct FrameLocks {
  OperationLockGuard state;
  OperationLockGuard user_files;
  void release() {
    user_files.release();
    state.release();
  }
};

class AgentService {
 public:
  // Opens the service of `options.state_dir`, recovering a pending journal (at the first
  // operation that gets the lock, with `open_at_first_lock`).
  static std::expected<std::shared_ptr<AgentService>, OperationError> open(AgentServiceOptions options);
  // The fallback when `open` failed with `open_failure`; creates nothing yet.
  static std::shared_ptr<AgentService> open_isolated(OperationError open_failure, IsolatedServiceOptions options = {});

  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;
  // The isolated service removes the folder it made; the normal one leaves its state.
  ~AgentService();

  // Runs `body(state)` inside the frame. `body` returns std::expected<T, OperationError>.
  template <class Body>
  auto run(const OperationFrame& frame, Body&& body) -> decltype(body(std::declval<AgentServiceState&>())) {
    std::lock_guard mutex(mutex_);
    if (broken_)
      return std::unexpected(operation_error(contract::ErrorCode::kWriteFailed, std::string(kServiceBroken)));
    auto guard = enter(frame);
    if (!guard) return std::unexpected(std::move(guard.error()));
    broken_ = true;
    auto result = body(state_);
    broken_ = false;
    guard->release();
    return result;
  }

  // The isolated service's state folder once made; the normal service's from the start.
  [[nodiscard]] std::filesystem::path state_dir() const;
  [[nodiscard]] std::optional<OperationError> open_failure() const;
  [[nodiscard]] bool writes_disabled() const;
  // Where the Agents' files are found.
  [[nodiscard]] DetectionEnvironment environment() const {
    std::lock_guard lock(mutex_);
    return state_.environment;
  }

 private:
  explicit AgentService(AgentServiceState state) : state_(std::move(state)) {}
  std::expected<FrameLocks, OperationError> enter(const OperationFrame& frame);

  mutable std::mutex mutex_;
  AgentServiceState state_;
  bool broken_ = false;
  // Opened at its first lock: the sweep and the recovery still have to run.
  bool open_pending_ = false;
  // The isolated service makes its folder on first use, under this folder.
  std::optional<std::filesystem::path> isolated_parent_;
  // The folder it made, removed with the service.
  std::optional<std::filesystem::path> isolated_root_;
};

// ---- shared errors and checks -----------------------------------------------------------

OperationError deadline_exceeded_error();
OperationError writes_disabled_error();
void disable_writes(AgentServiceState& state);
// ROLLBACK_FAILED "Agent writes are disabled because transaction recovery failed" while
// writes are disabled or a journal (of a crash, or of another process) is still on disk:
// a write then would stack a second transaction on one nobody has recovered.
std::expected<void, OperationError> check_writes_allowed(const AgentServiceState& state);
// Whether `deadline` has passed by the state's clock.
bool deadline_passed(const AgentServiceState& state, const Deadline& deadline);

// The Agents' target paths detection knows and the last-applied record: the only paths a
// recovered journal may name.
std::vector<std::filesystem::path> recovery_targets(const AgentServiceState& state);

// Detection with the transaction and cleanup state: `writes_disabled` or
// `transaction_recovery_pending` on every Agent's recovery, and each Agent's cleanup state
// from the last-applied record.
std::expected<std::vector<lorq::agent::AgentState>, OperationError> agent_detection_snapshot(
    AgentServiceState& state, TomlHandoff* codex_config = nullptr);
// The same for a plan of `planned` alone: their records, with the transaction state on
// their recovery; the cleanup state (which no plan looks at) is left at its default, and
// neither the last-applied record nor the signing key is read for it. The Agents' files
// as read go on to the plan through `codex_config` and `agent_json`.
std::expected<std::vector<lorq::agent::AgentState>, OperationError> agent_planning_snapshot(
    AgentServiceState& state, const std::vector<lorq::agent::Agent>& planned, TomlHandoff& codex_config,
    JsonHandoff& agent_json);

// AGENT_NOT_MANAGED "{agent} is not managed by VornelithRouter" when the last-applied record
// is absent; MODEL_STATE_INVALID "Agent model state cannot be read" for other failures.
std::expected<void, OperationError> stat_model_state_file(const std::filesystem::path& state_dir,
                                                          lorq::agent::Agent agent);

// ---- agent.detect -----------------------------------------------------------------------

}  // namespace lorq::agent_engine
