/*
 * Previews and carries out the cleanup of one Agent's managed configuration, with a revision token
 * tying the write to what was previewed. Both operations open alike: deadline and state record are
 * checked, the operation lock is taken, and the same two checks run again under it. Both then fill
 * the key slots of the shared trust state and plan the cleanup from disk. The write also checks
 * the token and the files it lists, compares the new plan's token with the given one, and only
 * then hands a write set to the transaction. Failures travel back as OperationError values.
 */
#include <lorq/manager/agent/cleanup_operations.hpp>

#include <sys/stat.h>

#include <cerrno>

#include <lorq/manager/agent/cleanup.hpp>
#include <lorq/manager/agent/journal.hpp>
#include <lorq/manager/agent/model_state.hpp>

namespace lorq::manager::agent {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;

// The deadline is compared with the monotonic clock, so setting the wall clock does not move it.
// Reaching the exact instant already counts as exceeded, and an unset deadline passes at any time.
std::expected<void, OperationError> check_deadline(const CleanupServiceState& state, Deadline deadline) {
  if (deadline && state.lock_env.clock->monotonic_now() >= *deadline) {
    return std::unexpected(OperationError::of(ErrorCode::kOperationTimeout, "Agent operation deadline exceeded"));
  }
  return {};
}

OperationError writes_disabled_error() {
  return OperationError::of(ErrorCode::kRollbackFailed,
                            "Agent writes are disabled because transaction recovery failed");
}

// The key slots filled from the key file; an empty slot afterwards is the trust-state error.
std::expected<const TokenSigningKey*, OperationError> signing_key(CleanupServiceState& state) {
  if (auto read = read_token_signing_key(state.state_dir, *state.trust, *state.lock_env.ops); !read) {
    return std::unexpected(read.error());
  }
  if (!state.trust->key) return std::unexpected(model_trust_state_invalid());
  // The pointer leads into state.trust, so it holds only as long as that slot keeps its key.
  // Callers use it within the same operation.
  return &*state.trust->key;
}

bool same_text(std::string_view a, std::string_view b) {
  // Every byte is looked at whatever the first difference, so the time says nothing.
  unsigned difference = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  // XOR gives 0 only for equal bytes, and OR keeps a bit once it is set, so a later match cannot
  // hide an earlier difference.
  for (std::size_t i = 0; i < n; ++i) difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return difference == 0;
}

OperationError stale(std::string message) { return OperationError::of(ErrorCode::kPreviewStale, std::move(message)); }

}  // namespace

// Copies the transaction's result into the record types of lorq::agent. The Agent and the file
// operation are cast by value, so both sides must number them alike.
lorq::agent::AgentWriteOutcome agent_write_outcome(const ApplyOutcome& outcome) {
  lorq::agent::AgentWriteOutcome out;
  out.transaction_id = outcome.transaction_id;
  for (const auto& status : outcome.agents) {
    lorq::agent::AgentWriteStatus item;
    item.agent = static_cast<Agent>(status.agent);
    item.success = status.success;
    item.changed = status.changed;
    item.backups = status.backups;
    out.statuses.push_back(std::move(item));
  }
  // A state change needs both its path and its operation; with either one missing, none is
  // reported.
  if (outcome.state_change_path && outcome.state_change_operation) {
    out.state_change = lorq::agent::StateFileChange{
        *outcome.state_change_path, static_cast<lorq::agent::FileOperation>(*outcome.state_change_operation)};
  }
  out.state_backup_path = outcome.state_backup_path;
  return out;
}

// Looks only for the model state file, not for an entry of this Agent in it; the Agent serves just
// for the message. Since stat follows links, a link with no target also counts as not managed.
std::expected<void, OperationError> stat_cleanup_state_record(const std::filesystem::path& state_dir, Agent agent) {
  struct stat info {};
  const auto path = state_dir / kModelStateFileName;
  if (::stat(path.c_str(), &info) == 0) return {};
  // Only a missing path means "not managed". Other failures, such as a directory without search
  // permission, must not look like that, so they get the invalid-state error below.
  if (errno == ENOENT) {
    return std::unexpected(
        OperationError::of(ErrorCode::kAgentNotManaged,
                           std::string(lorq::agent::agent_display_name(agent)) + " is not managed by VornelithRouter"));
  }
  return std::unexpected(OperationError::of(ErrorCode::kModelStateInvalid, "Agent model state cannot be read"));
}

std::expected<lorq::agent::AgentCleanupPreview, OperationError> cleanup_preview_operation(CleanupServiceState& state,
                                                                                          Agent agent,
                                                                                          Deadline deadline) {
  // These two checks come before the lock so that an expired call or a missing state file is
  // answered without waiting for another operation.
  if (auto checked = check_deadline(state, deadline); !checked) return std::unexpected(checked.error());
  if (auto found = stat_cleanup_state_record(state.state_dir, agent); !found) return std::unexpected(found.error());
  auto guard = acquire_checked_operation_lock(state.state_dir, deadline, state.lock_env);
  if (!guard) {
    // A busy lock keeps its own code, which tells the caller that another operation is running.
    // The other lock failures are folded into one fixed invalid-state error.
    if (guard.error().code == ErrorCode::kAgentOperationBusy) return std::unexpected(guard.error());
    return std::unexpected(
        OperationError::of(ErrorCode::kModelStateInvalid, "Agent cleanup coordination state is invalid"));
  }
  // Time may have run out while waiting for the lock, and its last holder may have removed the
  // state file, so both answers from before the lock are out of date.
  if (auto checked = check_deadline(state, deadline); !checked) return std::unexpected(checked.error());
  if (auto found = stat_cleanup_state_record(state.state_dir, agent); !found) return std::unexpected(found.error());
  if (state.writes_disabled) return std::unexpected(writes_disabled_error());
  auto key = signing_key(state);
  if (!key) return std::unexpected(key.error());
  // The key generation is read from state.trust here, so signing_key must have run before this
  // line.
  auto plan = plan_agent_cleanup(**key, state.state_dir, state.trust->key_generation, agent, *state.lock_env.ops);
  if (!plan) return std::unexpected(plan.error());
  return build_cleanup_preview(**key, state.state_dir, *plan);
}

// Refusals are ordered: general state first, then the token, the files, the fresh plan and the
// approval. Each of them returns before apply_agent_transaction is called.
std::expected<ApplyOutcome, OperationError> cleanup_write_operation(CleanupServiceState& state, Agent agent,
                                                                    std::string_view revision_token,
                                                                    bool approve_managed_overwrite, Deadline deadline) {
  if (auto checked = check_deadline(state, deadline); !checked) return std::unexpected(checked.error());
  if (auto found = stat_cleanup_state_record(state.state_dir, agent); !found) return std::unexpected(found.error());
  auto guard = acquire_operation_lock(state.state_dir, deadline, state.lock_env);
  // Lock errors pass through unchanged here, while the preview rewrites those other than busy.
  if (!guard) return std::unexpected(guard.error());
  if (auto checked = check_deadline(state, deadline); !checked) return std::unexpected(checked.error());
  if (auto found = stat_cleanup_state_record(state.state_dir, agent); !found) return std::unexpected(found.error());
  // A journal of another write still on disk is not ours to overwrite: writes wait for its
  // recovery.
  if (state.writes_disabled || state.lock_env.ops->lstat(state.state_dir / kJournalFileName)) {
    return std::unexpected(writes_disabled_error());
  }
  // Checked after the state, so an unmanaged Agent or disabled writes are reported ahead of a
  // missing token.
  if (revision_token.empty()) {
    return std::unexpected(OperationError::of(ErrorCode::kInvalidParams, "cleanup revision token is required"));
  }
  auto key = signing_key(state);
  if (!key) return std::unexpected(key.error());
  const TokenSigningKey& signing = **key;

  auto claims = check_cleanup_token(signing, revision_token);
  // The claims name the Agent they were made for, so a token for one Agent cannot clean up
  // another. A token that fails its check gets the same answer.
  if (!claims || claims->agent != agent) return std::unexpected(stale("Agent cleanup preview is stale"));
  const RevisionKeys keys = cleanup_revision_keys(signing);
  // The state file and the Agent files are compared with the token's revisions before planning,
  // which lets the error say which of the two changed.
  if (!check_file_revision(keys.sidecar, state.state_dir / kModelStateFileName, claims->state_revision,
                           *state.lock_env.ops)) {
    return std::unexpected(stale("Agent cleanup state changed after preview"));
  }
  // An empty file list passes this loop; the comparison of tokens below still has to succeed.
  for (const auto& file : claims->files) {
    if (!check_file_revision(keys.agent_file, file.source_path, file.source_revision, *state.lock_env.ops)) {
      return std::unexpected(stale("Agent configuration changed after cleanup preview"));
    }
  }
  // The plan is built again from disk rather than taken from the token. The comparison relies on
  // cleanup_revision_token giving the same text for the same plan; any varying part would make
  // each write stale.
  auto plan = plan_agent_cleanup(signing, state.state_dir, state.trust->key_generation, agent, *state.lock_env.ops);
  if (!plan) return std::unexpected(plan.error());
  auto fresh = cleanup_revision_token(signing, *plan);
  if (!fresh) return std::unexpected(fresh.error());
  if (!same_text(*fresh, revision_token)) return std::unexpected(stale("Agent cleanup preview is stale"));
  // The approval must match the drift in both directions: drift without approval is refused, and
  // so is approval when nothing has drifted.
  if (plan->drifted != approve_managed_overwrite) {
    return std::unexpected(OperationError::of(ErrorCode::kManagedConfigDrift,
                                              "managed Agent configuration drift approval does not match preview"));
  }
  // Planning and hashing take time, so the deadline is looked at once more before the transaction
  // starts.
  if (auto checked = check_deadline(state, deadline); !checked) return std::unexpected(checked.error());
  WriteSet write_set = cleanup_write_set(*plan);
  // The environment is copied so that this call's deadline does not stay behind in the shared
  // service state.
  TransactionEnv env = state.transaction_env;
  env.deadline = deadline;
  return apply_agent_transaction(keys, state.state_dir, state.trust->key_generation, write_set, env);
}

}  // namespace lorq::manager::agent
