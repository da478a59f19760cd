/*
 * Opens the Agent service, guards each operation with its locks, and reports what detection finds
 * together with the state of the transaction journal. Opening takes the state folder's lock,
 * sweeps leftover temporaries and recovers a pending journal; if the lock is out of reach, that
 * work can wait for the first operation that gets it. Operations go through the frame, where enter
 * takes the locks before a body touches the shared state. A recovery that fails sets
 * writes_disabled, which detection reports and which keeping the current files clears again.
 */
#include "service/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include <lorq/contract/error_code.hpp>
#include <lorq/platform/private_file.hpp>
#include "apply/atomic_file.hpp"
#include "apply/journal.hpp"
#include "apply/temporaries.hpp"
#include "base/file_reading.hpp"
#include "models/model_state.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::AgentCleanupReason;
using lorq::agent::AgentRecoveryReason;
using lorq::agent::AgentState;

// The message for a private folder that mkdtemp could not make.
constexpr std::string_view kPrepareFailed = "could not prepare Agent transaction state";
// How long the start-up sweep waits for the user's shared lock before it leaves the sweep.
constexpr std::chrono::milliseconds kSweepLockWait{200};

OperationError error(ErrorCode code, std::string_view message) { return operation_error(code, std::string(message)); }

// Encodes the preset to its canonical text and decodes it again, so the service keeps the decoded
// form and not the caller's object. A preset that fails in either direction is refused with the
// same error.
std::expected<std::optional<lorq::agent::ModelConfig>, OperationError> revalidated_preset(
    const std::optional<lorq::agent::ModelConfig>& preset) {
  // No preset is a success holding an empty optional, distinct from the error case.
  if (!preset) return std::optional<lorq::agent::ModelConfig>{};
  auto text = lorq::agent::canonical_model_config_text(*preset);
  if (!text) return std::unexpected(error(ErrorCode::kModelConfigInvalid, kPresetInvalid));
  auto decoded = lorq::agent::decode_model_config(*text);
  if (!decoded) return std::unexpected(error(ErrorCode::kModelConfigInvalid, kPresetInvalid));
  return std::optional<lorq::agent::ModelConfig>(std::move(*decoded));
}

// A journal is acted on only when it is a regular file of this user.
bool journal_is_ours(const std::filesystem::path& path, platform::FileOps& ops) {
  // lstat does not follow links, so a symbolic link at the journal's path is not a regular file
  // and is refused even when it points at one.
  auto st = ops.lstat(path);
  return st && st->type == platform::FileType::kRegular && st->uid == ::geteuid();
}

// Brings the files back to a provable state after a crash, or disables writes when that cannot be
// done. The caller must hold the state folder's operation lock, since another process could
// otherwise be writing this journal.
void recover_pending_journal(AgentServiceState& state) {
  platform::FileOps& ops = *state.lock_env.ops;
  // A write killed while it wrote its first journal left only the journal's temporary.
  remove_journal_temporaries(state.state_dir, ops);
  if (!agent_journal_exists(state.state_dir, ops)) return;
  const auto journal = state.state_dir / kJournalFileName;
  // The order matters: the folder is prepared first, and ensure_owner_only runs on the journal
  // once it is known to be this user's regular file.
  if (!prepare_transaction_dir(state.state_dir, ops) || !journal_is_ours(journal, ops) ||
      !ensure_owner_only(journal, false, ops)) {
    disable_writes(state);
    return;
  }
  // Without a key only a version-1 journal can be proven; recovery says so itself.
  (void)load_model_trust_state(state.state_dir, state.trust, ops);
  // Stays empty when no signing key was loaded, and recovery is still called.
  std::optional<RevisionKeys> keys;
  if (state.trust.key) keys = revision_keys_for(*state.trust.key);
  TransactionEnv env;
  env.ops = &ops;
  env.clock = state.lock_env.clock;
  // The target list bounds what the journal may name, so a path outside it is not something
  // recovery will act on.
  if (!recover_agent_journal(keys, state.trust.key_generation, state.state_dir, recovery_targets(state), env)) {
    disable_writes(state);
  }
}

// What a killed write of an earlier run left: the state folder's own temporaries and
// those beside each Agent file (which may hold the API key). The Agents' folders are
// shared with every other installation of this user, whose write may be running now: the
// sweep runs only while it holds the user's shared lock, and waits for it only briefly; a
// busy lock leaves the sweep to a later start.
void sweep_leftover_temporaries(const AgentServiceState& state) {
  // Declared outside the block below so that the lock, once taken, is held until the sweep
  // returns.
  std::optional<OperationLockGuard> user_files;
  const std::string runtime = state.environment.get_env ? state.environment.get_env("XDG_RUNTIME_DIR") : "";
  if (!runtime.empty() && runtime.front() == '/') {
    // The limit is a point on the monotonic clock, not a duration: at 5000 ms the wait ends at
    // 5200 ms. Failing to get the lock is not an error for the open.
    auto locked =
        acquire_user_files_lock(runtime, state.lock_env.clock->monotonic_now() + kSweepLockWait, state.lock_env);
    if (!locked) return;
    user_files = std::move(*locked);
  }
  // Groups the base names by folder, so a folder holding several targets is swept once with all of
  // its names.
  std::map<std::filesystem::path, std::vector<std::string>> bases;
  bases[state.state_dir] = {std::string(kJournalFileName), std::string(kSigningKeyTemporaryBase)};
  for (const auto& target : recovery_targets(state)) {
    auto& names = bases[target.parent_path()];
    // One target can be listed twice by recovery_targets, and the find keeps its names from being
    // added again.
    for (const auto& name : {name_for_derived_file(target, "tmp"), name_for_derived_file(target, "backup")}) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const auto& [folder, names] : bases) {
    (void)sweep_temporaries(folder, names, process_start_ns(), *state.lock_env.ops);
  }
}

// The entries of the journal on disk, for the window to show; none when it is not this
// user's regular file or cannot be read.
std::vector<StuckJournalEntry> stuck_journal_entries(const AgentServiceState& state) {
  platform::FileOps& ops = *state.lock_env.ops;
  const auto path = state.state_dir / kJournalFileName;
  if (!journal_is_ours(path, ops)) return {};
  auto bytes = read_file_capped(path, ops);
  if (!bytes) return {};
  auto journal = decode_journal(bytes->view());
  // Cleared before the decode result is tested, so the raw bytes are dropped on the failing path
  // too.
  bytes->clear();
  if (!journal) return {};
  std::vector<StuckJournalEntry> entries;
  for (const auto& entry : journal->entries) {
    // A restored entry needs nothing more from the user. A journal of three entries with one
    // restored yields two here.
    if (entry.progress == JournalProgress::kRestored) continue;
    StuckJournalEntry one;
    one.agent = entry.agent;
    one.path = entry.target_path;
    // An entry that records no operation is shown as a replace.
    one.operation = std::string(contract::enum_name(entry.operation.value_or(JournalOperation::kReplace)));
    one.backup_path = entry.backup_path;
    entries.push_back(std::move(one));
  }
  return entries;
}

// The open's work under the operation lock.
void finish_open(AgentServiceState& state) {
  // Both steps need the state folder's lock, which open and enter hold when they call this. The
  // sweep has no result to pass on; a failed recovery shows up as writes_disabled in the state.
  sweep_leftover_temporaries(state);
  recover_pending_journal(state);
}

// Takes XDG_RUNTIME_DIR when it is an absolute path: "/run/user/1000" is used, while "run" or an
// unset variable falls through to the system's temporary folder, and to /tmp if that lookup fails.
std::filesystem::path default_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

// Absent and failed are kept apart because they lead to different answers: an Agent that is not
// managed, or a record that cannot be trusted to say so.
enum class StatOutcome : std::uint8_t { kPresent, kAbsent, kFailed };

// Metadata of the last-applied record, links followed.
StatOutcome stat_record(const std::filesystem::path& state_dir) {
  // Because links are followed, a link whose target is gone gives ENOENT and counts as absent.
  struct stat st {};
  if (::stat((state_dir / kModelStateFileName).c_str(), &st) == 0) return StatOutcome::kPresent;
  // ENOTDIR means that a part of the path is not a folder, so the record cannot exist there
  // either. Other errors, such as a denied permission, say nothing about whether it exists.
  return errno == ENOENT || errno == ENOTDIR ? StatOutcome::kAbsent : StatOutcome::kFailed;
}

// Makes recovery ineligible even when the reason was already listed; the list itself holds a given
// reason once.
void add_reason(AgentState& state, AgentRecoveryReason reason) {
  state.recovery.eligible = false;
  auto& reasons = state.recovery.reasons;
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

// Gives all Agents the same cleanup state, for the cases where no record can tell them apart.
void set_cleanup(std::vector<AgentState>& states, bool managed, bool available,
                 std::optional<AgentCleanupReason> reason) {
  for (auto& state : states) state.cleanup = {managed, available, reason};
}

}  // namespace

// ---- the service ------------------------------------------------------------------------

std::expected<std::shared_ptr<AgentService>, OperationError> AgentService::open(AgentServiceOptions options) {
  // The folder and the preset are checked before the lock is tried, so bad options fail without
  // waiting and are not put off by open_at_first_lock.
  if (options.state_dir.empty()) return std::unexpected(error(ErrorCode::kInvalidParams, kStateDirRequired));
  auto preset = revalidated_preset(options.preset);
  if (!preset) return std::unexpected(std::move(preset.error()));
  AgentServiceState state;
  state.preset = std::move(*preset);
  state.state_dir = std::move(options.state_dir);
  state.environment = std::move(options.environment);
  state.simplify = options.simplify;
  state.lock_env = std::move(options.lock_env);
  // The constructor is private, which make_shared could not reach, so the object is created with
  // new.
  std::shared_ptr<AgentService> service(new AgentService(std::move(state)));

  // Declared after the service pointer, so it unlocks first when a failing return destroys both.
  // In the other order it would unlock a mutex that no longer exists.
  std::lock_guard mutex(service->mutex_);
  auto guard = acquire_operation_lock(service->state_.state_dir, options.open_deadline, service->state_.lock_env);
  // Whatever kept the lock away, the open then succeeds and enter does the remaining work once it
  // holds the lock.
  if (!guard && options.open_at_first_lock) {
    service->open_pending_ = true;
    return service;
  }
  if (!guard) return std::unexpected(std::move(guard.error()));
  finish_open(service->state_);
  guard->release();
  return service;
}

std::shared_ptr<AgentService> AgentService::open_isolated(OperationError open_failure, IsolatedServiceOptions options) {
  AgentServiceState state;
  // Reads each variable as empty, so detection does not pick up paths from the user's environment
  // and enter finds no runtime folder for the shared lock.
  state.environment.get_env = [](std::string_view) { return std::string(); };
  // Set from the start and without a journal on disk, so check_writes_allowed refuses before
  // looking at the state folder.
  state.writes_disabled = true;
  state.open_failure = std::move(open_failure);
  state.lock_env = std::move(options.lock_env);
  std::shared_ptr<AgentService> service(new AgentService(std::move(state)));
  // Having a parent is what marks the service as isolated for enter. state_dir stays empty until
  // the first operation.
  service->isolated_parent_ = options.runtime_dir.empty() ? default_runtime_dir() : std::move(options.runtime_dir);
  return service;
}

AgentService::~AgentService() {
  // Unset for a normal service and for an isolated one never used, so what gets removed is a
  // folder mkdtemp made. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  if (!isolated_root_) return;
  std::error_code ec;
  std::filesystem::remove_all(*isolated_root_, ec);
}

// Runs under the service mutex, taken by run. The order is folder, state lock, postponed open
// work, deadline, shared lock; an early return drops the guards taken so far.
std::expected<FrameLocks, OperationError> AgentService::enter(const OperationFrame& frame) {
  // An empty state_dir means the folder is not made yet. It is set last, so after a failed mkdtemp
  // the next operation tries again, and after a success this block is skipped.
  if (isolated_parent_ && state_.state_dir.empty()) {
    std::string pattern = (*isolated_parent_ / (std::string(kIsolatedDirPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the X characters inside the buffer, so the string must be writable and the
    // root is read from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(error(ErrorCode::kWriteFailed, kPrepareFailed));
    const std::filesystem::path root(pattern);
    isolated_root_ = root;
    // The home moves into the private folder together with the state, so detection through this
    // environment looks there and not in the user's home.
    state_.environment.home = root;
    state_.state_dir = root / "state";
  }
  auto guard = frame.checked_lock ? acquire_checked_operation_lock(state_.state_dir, frame.deadline, state_.lock_env)
                                  : acquire_operation_lock(state_.state_dir, frame.deadline, state_.lock_env);
  if (!guard) {
    return std::unexpected(frame.map_lock_error ? frame.map_lock_error(std::move(guard.error()))
                                                : std::move(guard.error()));
  }
  // Opened while the lock was out of reach: the open's own work comes first.
  if (open_pending_) {
    // The flag is cleared after the work, so if an exception cuts it short, the next operation
    // runs it again.
    finish_open(state_);
    open_pending_ = false;
  }
  // Checked after the postponed work, so time spent waiting for the lock or recovering counts
  // against the deadline.
  if (frame.check_deadline && deadline_passed(state_, frame.deadline)) {
    return std::unexpected(deadline_exceeded_error());
  }
  // The second guard starts empty and stays so when the frame does not ask for the shared lock.
  FrameLocks locks{std::move(*guard), {}};
  if (frame.user_files_lock) {
    // Without a runtime folder there is nothing every installation agrees on; the state
    // folder's lock still orders this installation's own operations.
    const std::string runtime = state_.environment.get_env ? state_.environment.get_env("XDG_RUNTIME_DIR") : "";
    if (!runtime.empty() && runtime.front() == '/') {
      // Taken after the state folder's lock, the same nesting the sweep uses. The sweep's own hold
      // on this lock ended when it returned, so postponed open work does not block this request.
      auto user = acquire_user_files_lock(runtime, frame.deadline, state_.lock_env);
      if (!user) {
        return std::unexpected(frame.map_lock_error ? frame.map_lock_error(std::move(user.error()))
                                                    : std::move(user.error()));
      }
      locks.user_files = std::move(*user);
    }
  }
  return locks;
}

std::filesystem::path AgentService::state_dir() const {
  // Like the two getters below, this takes the mutex that run holds and that cannot be taken twice
  // by one thread, so a body must read the state it was given instead.
  std::lock_guard mutex(mutex_);
  return state_.state_dir;
}

std::optional<OperationError> AgentService::open_failure() const {
  std::lock_guard mutex(mutex_);
  return state_.open_failure;
}

bool AgentService::writes_disabled() const {
  std::lock_guard mutex(mutex_);
  return state_.writes_disabled;
}

// ---- shared errors and checks -----------------------------------------------------------

OperationError deadline_exceeded_error() { return error(ErrorCode::kOperationTimeout, kDeadlineExceeded); }
OperationError writes_disabled_error() { return error(ErrorCode::kRollbackFailed, kWritesDisabled); }
void disable_writes(AgentServiceState& state) { state.writes_disabled = true; }

std::expected<void, OperationError> check_writes_allowed(const AgentServiceState& state) {
  // The flag covers what this service knows, and the journal on disk covers a transaction it has
  // not seen. Either alone is enough to refuse.
  if (state.writes_disabled || agent_journal_exists(state.state_dir, *state.lock_env.ops)) {
    return std::unexpected(writes_disabled_error());
  }
  return {};
}

// Without a deadline this is false. The limit itself counts as passed: with a deadline at 500, a
// clock at 499 is in time and one at 500 is not.
bool deadline_passed(const AgentServiceState& state, const Deadline& deadline) {
  return deadline && state.lock_env.clock->monotonic_now() >= *deadline;
}

// Built afresh from the environment on each call. If the Agents' paths cannot be resolved, the
// list shrinks to the last-applied record, so recovery may touch less, not more.
std::vector<std::filesystem::path> recovery_targets(const AgentServiceState& state) {
  std::vector<std::filesystem::path> targets;
  if (auto located = resolve_agent_config_paths(state.environment)) {
    for (const auto& [agent, located_state] : *located) {
      if (!located_state.path.empty()) targets.emplace_back(located_state.path);
      if (!located_state.auth_path.empty()) targets.emplace_back(located_state.auth_path);
      // opencode reads either of its two default files; a write may have used the other.
      if (agent == Agent::kOpencode && !located_state.explicit_path) {
        // Both names are added beside the located file, which may itself be one of them, so the
        // list can hold duplicates and its users must allow for that.
        const std::filesystem::path folder = std::filesystem::path(located_state.path).parent_path();
        targets.push_back(folder / "opencode.json");
        targets.push_back(folder / "opencode.jsonc");
      }
    }
  }
  targets.push_back(state.state_dir / kModelStateFileName);
  return targets;
}

namespace {

// Detection (of `only`, when given) with the transaction state on every record's recovery.
std::expected<std::vector<AgentState>, OperationError> detect_with_transaction_state(AgentServiceState& state,
                                                                                     TomlHandoff* codex_config,
                                                                                     const std::vector<Agent>* only,
                                                                                     JsonHandoff* agent_json,
                                                                                     bool& journal) {
  auto detected = detect_agents(state.environment, codex_config, only, agent_json);
  if (!detected) return std::unexpected(error(ErrorCode::kConfigInvalid, kDetectionFailed));
  std::vector<AgentState> states = std::move(*detected);

  // Handed back to the caller, so the cleanup state rests on the same look at the disk as the
  // recovery reasons.
  journal = agent_journal_exists(state.state_dir, *state.lock_env.ops);
  std::optional<AgentRecoveryReason> blocking;
  // A single reason is reported. Disabled writes win over a pending journal, since a failed
  // recovery normally leaves the journal in place as well.
  if (state.writes_disabled) {
    blocking = AgentRecoveryReason::kWritesDisabled;
  } else if (journal) {
    blocking = AgentRecoveryReason::kTransactionRecoveryPending;
  }
  if (blocking) {
    for (auto& one : states) add_reason(one, *blocking);
  }
  return states;
}

}  // namespace

std::expected<std::vector<AgentState>, OperationError> agent_planning_snapshot(AgentServiceState& state,
                                                                               const std::vector<Agent>& planned,
                                                                               TomlHandoff& codex_config,
                                                                               JsonHandoff& agent_json) {
  bool journal = false;
  // The journal flag is needed for the call and then dropped, as its effect is already in each
  // record's recovery.
  return detect_with_transaction_state(state, &codex_config, &planned, &agent_json, journal);
}

// Detects all Agents first, then fills in cleanup from the record. A missing or unreadable record
// changes the cleanup state and does not fail the detection.
std::expected<std::vector<AgentState>, OperationError> agent_detection_snapshot(AgentServiceState& state,
                                                                                TomlHandoff* codex_config) {
  bool journal = false;
  auto detected = detect_with_transaction_state(state, codex_config, nullptr, nullptr, journal);
  if (!detected) return std::unexpected(std::move(detected.error()));
  std::vector<AgentState> states = std::move(*detected);

  // The file is looked for before the key is read, so a user with no record gets "not managed"
  // rather than a complaint about a missing key.
  switch (stat_record(state.state_dir)) {
    case StatOutcome::kAbsent:
      set_cleanup(states, false, false, AgentCleanupReason::kNotManaged);
      return states;
    case StatOutcome::kFailed:
      set_cleanup(states, false, false, AgentCleanupReason::kModelStateInvalid);
      return states;
    case StatOutcome::kPresent:
      break;
  }
  // The record is authenticated with a key derived from the signing key, so without that key its
  // contents cannot be believed. Both tests are needed, as a successful read may still leave no
  // key.
  if (!read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops) || !state.trust.key) {
    set_cleanup(states, false, false, AgentCleanupReason::kModelStateInvalid);
    return states;
  }
  auto record = read_model_state(revision_mac_for(*state.trust.key, kRevisionKindModelState), state.state_dir,
                                 state.trust.key_generation, *state.lock_env.ops);
  if (!record) {
    set_cleanup(states, false, false, AgentCleanupReason::kModelStateInvalid);
    return states;
  }
  const bool blocked = state.writes_disabled || journal;
  for (auto& one : states) {
    if (record->state.agents.contains(one.agent)) {
      // A listed Agent stays managed while writes are blocked, but its cleanup is unavailable:
      // with a pending journal this gives true, false and kWritesDisabled. Unblocked, it gives
      // true, true and no reason.
      one.cleanup = {true, !blocked,
                     blocked ? std::optional<AgentCleanupReason>(AgentCleanupReason::kWritesDisabled) : std::nullopt};
    } else {
      one.cleanup = {false, false, AgentCleanupReason::kNotManaged};
    }
  }
  return states;
}

std::expected<void, OperationError> stat_model_state_file(const std::filesystem::path& state_dir, Agent agent) {
  switch (stat_record(state_dir)) {
    case StatOutcome::kPresent:
      return {};
    case StatOutcome::kAbsent:
      return std::unexpected(error(ErrorCode::kAgentNotManaged, std::string(lorq::agent::agent_display_name(agent)) +
                                                                    " is not managed by VornelithRouter"));
    case StatOutcome::kFailed:
      // Leaves the switch for the error below, which stands for a record that may exist but could
      // not be examined.
      break;
  }
  return std::unexpected(error(ErrorCode::kModelStateInvalid, kModelStateUnreadable));
}

// ---- agent.detect -----------------------------------------------------------------------

std::expected<AgentDetectResult, OperationError> agent_service_detect(AgentService& service, Deadline deadline) {
  // Takes the state folder's lock but not the shared one, as detection does not write the Agents'
  // files. The deadline is checked once on entry and not again while the body runs.
  return service.run(OperationFrame{.deadline = deadline, .check_deadline = true},
                     [](AgentServiceState& state) -> std::expected<AgentDetectResult, OperationError> {
                       auto agents = agent_detection_snapshot(state);
                       if (!agents) return std::unexpected(std::move(agents.error()));
                       AgentDetectResult result{std::move(*agents), std::nullopt, {}};
                       // Tested first because an isolated service has writes disabled too. It
                       // reports why the open failed, and the journal entries are read just for a
                       // normal service whose recovery failed.
                       if (state.open_failure) {
                         result.manager_code = state.open_failure->code;
                       } else if (state.writes_disabled) {
                         result.stuck_journal = stuck_journal_entries(state);
                       }
                       return result;
                     });
}

// Adds the optional parts to the shared detection value. A key is left out when it has nothing to
// say, so readers must test for its presence and not expect null or an empty list.
contract::Json agent_detect_result_value(const AgentDetectResult& result) {
  contract::Json value = lorq::agent::agent_detect_value(result.agents);
  if (result.manager_code) value["manager_code"] = std::string(contract::error_code_text(*result.manager_code));
  if (!result.stuck_journal.empty()) {
    contract::Json entries = contract::Json::array();
    for (const auto& entry : result.stuck_journal) {
      contract::Json one = contract::Json::object();
      if (entry.agent) one["agent"] = std::string(lorq::agent::agent_name(*entry.agent));
      one["path"] = entry.path;
      one["operation"] = entry.operation;
      if (!entry.backup_path.empty()) one["backup_path"] = entry.backup_path;
      entries.push_back(std::move(one));
    }
    value["stuck_journal"] = std::move(entries);
  }
  return value;
}

// ---- agent.recovery.keep ----------------------------------------------------------------

std::expected<void, OperationError> agent_engine_keep_current_files(AgentService& service, Deadline deadline) {
  // Accepts the files as they are now by dropping the journal, then allows writes again. It takes
  // the shared lock too, so no other installation is writing the Agents' files meanwhile.
  return service.run(OperationFrame{.deadline = deadline, .user_files_lock = true},
                     [](AgentServiceState& state) -> std::expected<void, OperationError> {
                       // An isolated service must keep its writes disabled; going on would clear
                       // the flag that open_isolated set.
                       if (state.open_failure) return std::unexpected(writes_disabled_error());
                       platform::FileOps& ops = *state.lock_env.ops;
                       const std::filesystem::path journal = state.state_dir / kJournalFileName;
                       auto seen = ops.lstat(journal);
                       // A missing journal is fine and leaves just the flag to clear. Any other
                       // lstat error leaves open whether one exists, so writes stay disabled.
                       if (!seen && !seen.error().is_not_found()) return std::unexpected(writes_disabled_error());
                       if (seen) {
                         if (!journal_is_ours(journal, ops)) return std::unexpected(writes_disabled_error());
                         // The backups it names stay where they are; only the record of the write goes.
                         if (!remove_journal_file(journal, ops) || !platform::sync_directory(state.state_dir, ops)) {
                           return std::unexpected(writes_disabled_error());
                         }
                       }
                       // Reached once no journal is left, so check_writes_allowed passes again
                       // without a restart.
                       state.writes_disabled = false;
                       return {};
                     });
}

// Falls back to the isolated service on any error from open and passes that error on for detection
// to report. A lock failure with open_at_first_lock does not come this way, since open then
// succeeds.
std::shared_ptr<AgentService> open_session_agent_service(AgentServiceOptions options, IsolatedServiceOptions isolated) {
  auto opened = AgentService::open(std::move(options));
  if (opened) return std::move(*opened);
  return AgentService::open_isolated(std::move(opened.error()), std::move(isolated));
}

}  // namespace lorq::agent_engine
