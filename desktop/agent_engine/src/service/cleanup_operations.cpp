/*
 * Plans the cleanup of one Agent and carries it out in a second call, tied to the first by a
 * signed token. Both calls take the signing key from the service's trust state and build the plan
 * with the same planner. The preview returns that plan signed; the write checks the token,
 * compares the revisions of the state file and the listed files, plans again and demands an
 * identical token. Only then does the plan become a write set for the transaction, whose result
 * agent_write_outcome turns into the public record.
 */
#include "service/cleanup_operations.hpp"

#include "base/state_folder.hpp"
#include "cleanup/cleanup.hpp"
#include "models/model_state.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;

// Before the frame the service's clock is out of reach; the monotonic clock stands in.
std::expected<void, OperationError> check_deadline(const AgentServiceState* state, Deadline deadline) {
  // Without a state, an unset deadline never passes, and reaching the exact instant already counts
  // as passed.
  if (state != nullptr ? deadline_passed(*state, deadline)
                       : deadline && std::chrono::steady_clock::now() >= *deadline) {
    return std::unexpected(deadline_exceeded_error());
  }
  return {};
}

// The key slots filled from the key file; an empty slot afterwards is the trust-state error.
std::expected<const TokenSigningKey*, OperationError> signing_key(AgentServiceState& state) {
  if (auto read = read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops); !read) {
    return std::unexpected(read.error());
  }
  // The read can succeed and still leave no key, so the slot is tested separately. The pointer
  // returned refers into `state.trust` and is good only while that slot is left alone, which is
  // why it is used inside the frame and not kept.
  if (!state.trust.key) return std::unexpected(model_trust_state_invalid());
  return &*state.trust.key;
}

// Before the lock, a missing record is answered at once. Something else at the state
// folder's place hides the record without saying the Agent is not managed: the lock
// names it.
std::expected<void, OperationError> record_before_lock(const std::filesystem::path& state_dir, Agent agent) {
  if (state_folder_fault(state_dir)) return {};
  return stat_model_state_file(state_dir, agent);
}

OperationError stale(std::string message) { return operation_error(ErrorCode::kPreviewStale, std::move(message)); }

}  // namespace

lorq::agent::AgentWriteOutcome agent_write_outcome(const ApplyOutcome& outcome) {
  lorq::agent::AgentWriteOutcome out;
  out.transaction_id = outcome.transaction_id;
  for (const auto& status : outcome.agents) {
    lorq::agent::AgentWriteStatus item;
    // The cast carries the number over unchanged, so both enums have to give each Agent the same
    // value. The file operation below depends on the same rule.
    item.agent = static_cast<Agent>(status.agent);
    item.success = status.success;
    item.changed = status.changed;
    item.backups = status.backups;
    // A cleanup has one Agent: what its transaction deleted is that Agent's.
    if (outcome.agents.size() == 1) item.deleted_backups = outcome.removed_backups;
    out.statuses.push_back(std::move(item));
  }
  // The change is reported only when both the path and the operation are present; one alone leaves
  // it unset.
  if (outcome.state_change_path && outcome.state_change_operation) {
    out.state_change = lorq::agent::StateFileChange{
        *outcome.state_change_path, static_cast<lorq::agent::FileOperation>(*outcome.state_change_operation)};
  }
  out.state_backup_path = outcome.state_backup_path;
  return out;
}

std::expected<lorq::agent::AgentCleanupPreview, OperationError> agent_service_cleanup_preview(
    AgentService& service, Agent agent, Deadline deadline, std::string_view api_key) {
  // No state exists before the frame, hence the null; the frame gets the same deadline for its own
  // check.
  if (auto checked = check_deadline(nullptr, deadline); !checked) return std::unexpected(checked.error());
  if (auto found = record_before_lock(service.state_dir(), agent); !found) return std::unexpected(found.error());
  OperationFrame frame{.deadline = deadline, .checked_lock = true, .check_deadline = true};
  // Busy passes through with its own code, so a caller can tell waiting from repair. Any other
  // lock error becomes kModelStateInvalid but keeps its path and rule.
  frame.map_lock_error = [](OperationError error) {
    if (error.code == ErrorCode::kAgentOperationBusy) return error;
    // A state folder or lock file to mend stays named.
    return OperationError{ErrorCode::kModelStateInvalid, "Agent cleanup coordination state is invalid", error.path,
                          error.rule};
  };
  return service.run(
      frame, [&](AgentServiceState& state) -> std::expected<lorq::agent::AgentCleanupPreview, OperationError> {
        // Tested again because the record can disappear between the first look and the moment the
        // lock is held.
        if (auto found = stat_model_state_file(state.state_dir, agent); !found) return std::unexpected(found.error());
        if (state.writes_disabled) return std::unexpected(writes_disabled_error());
        auto key = signing_key(state);
        if (!key) return std::unexpected(key.error());
        // The API key is an input of the plan, so the later write has to be given the same one or
        // its token will not match.
        auto plan =
            plan_agent_cleanup(**key, state.state_dir, state.trust.key_generation, agent, api_key, *state.lock_env.ops);
        if (!plan) return std::unexpected(plan.error());
        return build_cleanup_preview(**key, state.state_dir, *plan);
      });
}

std::expected<ApplyOutcome, OperationError> agent_service_cleanup_write(AgentService& service, Agent agent,
                                                                        std::string_view revision_token,
                                                                        bool approve_managed_overwrite,
                                                                        Deadline deadline, std::string_view api_key) {
  if (auto checked = check_deadline(nullptr, deadline); !checked) return std::unexpected(checked.error());
  if (auto found = record_before_lock(service.state_dir(), agent); !found) return std::unexpected(found.error());
  const OperationFrame frame{.deadline = deadline, .check_deadline = true, .user_files_lock = true};
  return service.run(frame, [&](AgentServiceState& state) -> std::expected<ApplyOutcome, OperationError> {
    if (auto found = stat_model_state_file(state.state_dir, agent); !found) return std::unexpected(found.error());
    // Refused too while another write's journal is on disk: it is not ours to overwrite.
    if (auto allowed = check_writes_allowed(state); !allowed) return std::unexpected(allowed.error());
    // A missing token is a parameter error and not a stale preview, since no preview was ever
    // referred to.
    if (revision_token.empty()) {
      return std::unexpected(operation_error(ErrorCode::kInvalidParams, "cleanup revision token is required"));
    }
    auto key = signing_key(state);
    if (!key) return std::unexpected(key.error());
    const TokenSigningKey& signing = **key;
    platform::FileOps& ops = *state.lock_env.ops;

    auto claims = check_cleanup_token(signing, revision_token);
    // A token signed for another Agent is refused just like an unreadable one, so it cannot be
    // spent on this Agent.
    if (!claims || claims->agent != agent) return std::unexpected(stale("Agent cleanup preview is stale"));
    const RevisionKeys keys = revision_keys_for(signing);
    // The state file and the Agent files are checked with different derived keys, so a revision of
    // one kind does not stand for the other.
    if (!check_file_revision(keys.sidecar, state.state_dir / kModelStateFileName, claims->state_revision, ops)) {
      return std::unexpected(stale("Agent cleanup state changed after preview"));
    }
    // Comparing the files named in the token before planning gives a changed file its own message,
    // instead of the general one for a differing plan.
    for (const auto& file : claims->files) {
      if (!check_file_revision(keys.agent_file, file.source_path, file.source_revision, ops)) {
        return std::unexpected(stale("Agent configuration changed after cleanup preview"));
      }
    }
    // Planned with the preview's key, or the token it signed is not the one planned now.
    auto plan = plan_agent_cleanup(signing, state.state_dir, state.trust.key_generation, agent, api_key, ops);
    if (!plan) return std::unexpected(plan.error());
    auto fresh = cleanup_revision_token(signing, *plan);
    if (!fresh) return std::unexpected(fresh.error());
    // This catches differences in the plan that the file revisions do not show. It needs
    // cleanup_revision_token to give the same text for the same plan: a timestamp or random part
    // in it would make every write stale.
    if (!token_text_equal(*fresh, revision_token)) return std::unexpected(stale("Agent cleanup preview is stale"));
    // The answer has to match both ways: drift without approval is refused, and so is approval
    // when nothing has drifted.
    if (plan->drifted != approve_managed_overwrite) {
      return std::unexpected(operation_error(ErrorCode::kManagedConfigDrift,
                                             "managed Agent configuration drift approval does not match preview"));
    }
    // The last point in this function where running out of time changes nothing on disk; from here
    // the transaction gets the deadline through `env`.
    if (auto checked = check_deadline(&state, deadline); !checked) return std::unexpected(checked.error());
    // The directory list is moved out first and kept for after the commit, so the write set is
    // built from a plan that no longer has it.
    std::vector<std::filesystem::path> created_dirs = std::move(plan->created_dirs);
    WriteSet write_set = cleanup_write_set(*plan);
    TransactionEnv env;
    env.ops = &ops;
    env.clock = state.lock_env.clock;
    env.deadline = deadline;
    // Cleanup content holds no key: every file is written as it was planned.
    auto applied = apply_agent_transaction(keys, state.state_dir, state.trust.key_generation, write_set, "", env);
    // Directories are removed only after a successful apply, when the planned deletions are done;
    // a failed one leaves them in place.
    if (applied) {
      remove_created_dirs(std::move(created_dirs), ops);
    }
    return applied;
  });
}

}  // namespace lorq::agent_engine
