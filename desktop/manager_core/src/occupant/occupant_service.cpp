/*
 * Decides whether the process holding the manager's port may be ended, and ends it, in two
 * separate calls. The inspection classifies the occupant and, if it can be forced, returns a token
 * and keeps the observation behind it as the single pending confirmation. The termination takes
 * that token, looks at the port again, signals only if the findings still agree, then waits for
 * the port to be released. Both calls hold the same lock from start to end, waits included, so
 * they never overlap.
 */
#include "occupant/occupant_service.hpp"

#include <openssl/crypto.h>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/secure_buffer.hpp>

#include "occupant/linux_probes.hpp"

namespace lorq::manager {
namespace {

using E = OccupantError;
using platform::ProcessMatch;

// The expiry instant itself is already too late: a token issued at 12:00:00 is refused from
// 12:00:30 on.
constexpr std::chrono::seconds kTokenLifetime{30};

std::unexpected<E> fail(E error) { return std::unexpected(error); }

// "/opt/app/server" gives "server"; a path without a slash is returned whole.
std::string final_component(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The step deadline: the caller's instant moved back by the release time-out.
CancellableDeadline step_deadline(const CancellableDeadline& caller, std::chrono::milliseconds release) {
  // With 10 s left and a release time-out of 2 s, the steps before the signal get 8 s and the wait
  // keeps the rest. With 1 s left the step instant is already past, so the termination stops
  // before any signal. A caller without an instant gives steps without one; the cancel flag is
  // shared.
  CancellableDeadline steps;
  steps.flag = caller.flag;
  if (caller.instant) steps.instant = *caller.instant - release;
  return steps;
}

// Ends at the earlier of now plus the release time-out and the caller's instant: with a time-out
// of 2 s, a caller with 5 s left waits 2 s, one with 1 s left waits 1 s. It counts from the call,
// so it must be made after the signal.
CancellableDeadline wait_deadline(const CancellableDeadline& caller, std::chrono::milliseconds release) {
  CancellableDeadline wait;
  wait.flag = caller.flag;
  wait.instant = std::chrono::steady_clock::now() + release;
  if (caller.instant && *caller.instant < *wait.instant) wait.instant = caller.instant;
  return wait;
}

// Leaves out the process identity, which callers compare through same_process_identity because
// that comparison can itself fail.
bool same_binding_fields(const OccupantObservation& a, const OccupantObservation& b) {
  return a.local_address == b.local_address && a.protocol == b.protocol && a.socket_key == b.socket_key &&
         a.owner_sid == b.owner_sid;
}

}  // namespace

// Adds the error's numeric value to the first occupant code, so both enums must list these errors
// in the same order without gaps.
contract::ErrorCode occupant_error_code(OccupantError error) {
  return static_cast<contract::ErrorCode>(static_cast<int>(contract::ErrorCode::kOccupantNotFound) +
                                          static_cast<int>(error));
}

OccupantService::OccupantService(OccupantServiceConfig config, OccupantPlatform platform)
    : config_(std::move(config)), platform_(std::move(platform)) {
  // Zero stands for the default here and for the poll interval, so neither can be switched off by
  // setting it to zero.
  if (config_.release_timeout == std::chrono::milliseconds::zero()) config_.release_timeout = std::chrono::seconds(2);
  if (config_.poll_interval == std::chrono::milliseconds::zero()) config_.poll_interval = std::chrono::milliseconds(50);
  fill_linux_occupant_platform(platform_);
}

bool OccupantService::protected_pid(std::int32_t pid) const {
  // A pid of 0 or less names no known process; without this test it could equal a configured pid
  // of 0.
  if (pid <= 0) return false;
  return pid == config_.desktop_pid || pid == static_cast<std::int32_t>(config_.manager_identity.pid) ||
         router_state_records_pid(config_.state_paths, pid);
}

// Compares start time, executable and pid together, so a process that merely reuses a recorded
// router's pid does not match. A record that cannot be read, or a comparison that fails, moves on
// to the next path.
bool OccupantService::recorded_router_is(const platform::ProcessIdentity& identity) const {
  for (const auto& path : config_.state_paths) {
    auto record = platform_.read_router_state(path);
    if (!record) continue;
    // A recorded pid that is not positive becomes 0; a plain cast would turn -1 into 4294967295.
    const platform::ProcessIdentity router{.started_at = record->process_started_at,
                                           .executable = record->process_executable,
                                           .pid = record->pid > 0 ? static_cast<std::uint32_t>(record->pid) : 0};
    auto same = platform_.same_process_identity(router, identity);
    if (same && *same) return true;
  }
  return false;
}

// Demands that the observation is complete and agrees with itself: both pids equal, both addresses
// equal to the configured one, and no empty socket key, start time, executable or owner.
bool OccupantService::binding_verified(const OccupantObservation& o) const {
  return o.local_address == config_.listen_addr && o.protocol == "tcp4" && !o.socket_key.empty() &&
         o.identity.pid > 0 && !o.identity.started_at.empty() && !o.identity.executable.empty() &&
         !o.owner_sid.empty() && o.pid == static_cast<std::int32_t>(o.identity.pid) && o.listen_addr == o.local_address;
}

OccupantResult<WireInspection> OccupantService::inspect_occupant(const CancellableDeadline& deadline,
                                                                 RouterOccupancy occupancy) {
  std::lock_guard guard(lock_);
  // Comes before every early return, so even an inspection that fails voids the token given out
  // earlier.
  pending_.reset();
  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  if (occupancy == RouterOccupancy::kAbsent) return fail(E::kNotFound);
  if (occupancy != RouterOccupancy::kUnknownOccupant) return fail(E::kProtected);

  auto observed = platform_.inspect_occupant(config_.listen_addr, deadline);
  if (!observed) return fail(observed.error());
  OccupantObservation observation = std::move(*observed);
  bool supervisor_invalid = false;
  // An invalid supervisor is dropped from the answer but remembered. Without the flag the process
  // would look unsupervised further down and could be offered for termination.
  if (observation.supervisor && !is_valid_supervisor(*observation.supervisor)) {
    observation.supervisor.reset();
    supervisor_invalid = true;
  }

  WireInspection answer;
  answer.pid = observation.pid > 0 ? static_cast<std::uint32_t>(observation.pid) : 0;
  answer.verification_mode = observation.verification_mode;
  answer.listen_addr = observation.listen_addr;
  answer.supervisor = observation.supervisor;
  const bool verified = observation.verification_mode == OccupantVerificationMode::kVerifiedIdentity;
  const bool bound = verified && binding_verified(observation);
  if (bound) {
    answer.process_name = final_component(observation.identity.executable);
    answer.executable = observation.identity.executable;
  }
  // Ends a blocked inspection: no token is set and pending_ stays empty. The supervisor is kept
  // only for kServiceManaged, because the wire validator refuses it beside another reason.
  auto conclude = [&answer](RecoveryAction action, std::optional<RecoveryReason> reason) {
    answer.recovery = OccupantRecovery{action, reason};
    if (reason != RecoveryReason::kServiceManaged) answer.supervisor.reset();
    return answer;
  };

  // Tested before ownership and supervision, so a protected process is reported as such whatever
  // else holds. Without a verified identity only the blocker and the observed pid can be used.
  const bool is_protected = observation.blocker == RecoveryReason::kProtectedProcess ||
                            protected_pid(observation.pid) ||
                            (verified && (protected_pid(static_cast<std::int32_t>(observation.identity.pid)) ||
                                          recorded_router_is(observation.identity)));
  if (is_protected) return conclude(RecoveryAction::kUnavailable, RecoveryReason::kProtectedProcess);

  if (verified) {
    if (!bound) return conclude(RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable);
    auto current = platform_.current_user_sid();
    if (!current || current->empty())
      return conclude(RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable);
    // Decided before the supervisor is looked at, so another user's service is reported as a
    // different user's process. Name and path are removed first, which gives the redacted form the
    // validator accepts.
    if (*current != observation.owner_sid) {
      answer.process_name.reset();
      answer.executable.reset();
      return conclude(RecoveryAction::kManualStopRequired, RecoveryReason::kDifferentUser);
    }
  }

  if (supervisor_invalid) return conclude(RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable);
  if (observation.supervisor) return conclude(RecoveryAction::kManualStopRequired, RecoveryReason::kServiceManaged);
  if (observation.blocker) {
    switch (*observation.blocker) {
      case RecoveryReason::kServiceManaged:
      case RecoveryReason::kInsufficientPrivilege:
        return conclude(RecoveryAction::kManualStopRequired, observation.blocker);
      case RecoveryReason::kDifferentUser:
        answer.process_name.reset();
        answer.executable.reset();
        return conclude(RecoveryAction::kManualStopRequired, observation.blocker);
      default:
        return conclude(RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable);
    }
  }
  // A verified observation reaching this point is bound, belongs to the current user and has no
  // blocker. One known only by pid also needs the platform's consent, the configured address and a
  // positive pid.
  const bool forceable = verified || (platform_.allows_pid_only_termination() &&
                                      observation.listen_addr == config_.listen_addr && observation.pid > 0);
  if (!forceable) return conclude(RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable);

  std::vector<std::uint8_t> random(32);
  if (auto filled = platform_.fill_random(random); !filled) return fail(filled.error());
  const contract::Timestamp now = platform_.now();
  Pending pending{contract::base64url_encode(random), observation, now + kTokenLifetime};
  // Wipes the raw bytes once they are encoded; the token itself lives on in the pending record and
  // the answer.
  contract::secure_zero(random.data(), random.size());
  answer.recovery = OccupantRecovery{RecoveryAction::kForceTerminate, std::nullopt};
  answer.supervisor.reset();
  answer.confirmation_token = pending.token;
  answer.expires_at = contract::format_rfc3339(pending.expires_at, 0);
  // Stored last, since the move would leave nothing to copy the token and expiry from.
  pending_ = std::move(pending);
  return answer;
}

OccupantResult<void> OccupantService::force_terminate_occupant(const CancellableDeadline& deadline,
                                                               std::string_view token,
                                                               std::optional<RouterOccupancy> occupancy) {
  std::lock_guard guard(lock_);
  // Taken before the token is compared, so each attempt, even with a wrong token, uses up the
  // confirmation. The reset is needed because a moved-from optional still counts as holding a
  // value.
  std::optional<Pending> pending = std::move(pending_);
  pending_.reset();
  // Constant time over the token's bytes; the length is not secret.
  if (!pending || token.empty() || token.size() != pending->token.size() ||
      CRYPTO_memcmp(token.data(), pending->token.data(), token.size()) != 0) {
    return fail(E::kConfirmationExpired);
  }
  if (platform_.now() >= pending->expires_at) return fail(E::kConfirmationExpired);
  const CancellableDeadline steps = step_deadline(deadline, config_.release_timeout);
  // This service is always given the occupancy; without one nothing can be classified here.
  if (!occupancy) return fail(E::kIdentityUnavailable);
  if (steps.passed()) return fail(E::kIdentityUnavailable);
  const bool verified = pending->observation.verification_mode == OccupantVerificationMode::kVerifiedIdentity;
  if (*occupancy == RouterOccupancy::kUnknownOccupant) {
    return verified ? verified_termination(pending->observation, steps, deadline)
                    : pid_only_termination(pending->observation, steps, deadline);
  }
  // The port was emptied since the inspection: a verified occupant is reported as not found, a
  // pid-only one as changed.
  if (*occupancy == RouterOccupancy::kAbsent) return fail(verified ? E::kNotFound : E::kChanged);
  return fail(E::kProtected);
}

// Here p is the observation that was confirmed and f a fresh one. The signal goes to f's identity,
// and only after f has passed the checks on its own and then agreed with p.
OccupantResult<void> OccupantService::verified_termination(const OccupantObservation& p,
                                                           const CancellableDeadline& steps,
                                                           const CancellableDeadline& caller) {
  auto again = platform_.inspect_occupant(config_.listen_addr, steps);
  // There was an occupant at confirmation, so finding none now is a change.
  if (!again) return fail(again.error() == E::kNotFound ? E::kChanged : again.error());
  const OccupantObservation& f = *again;
  if (f.verification_mode != OccupantVerificationMode::kVerifiedIdentity || f.supervisor) return fail(E::kChanged);
  if (f.blocker == RecoveryReason::kProtectedProcess) return fail(E::kProtected);
  // Missing privilege is let through for now. It is reported as permission denied only once f is
  // known to be the confirmed process; until then a change takes precedence.
  if (f.blocker && f.blocker != RecoveryReason::kInsufficientPrivilege) return fail(E::kChanged);
  if (!binding_verified(f)) return fail(E::kIdentityUnavailable);
  auto current = platform_.current_user_sid();
  if (!current) return fail(current.error() == E::kNotFound ? E::kChanged : current.error());
  if (current->empty()) return fail(E::kIdentityUnavailable);
  if (*current != f.owner_sid) return fail(E::kNotOwned);
  const auto pid = static_cast<std::int32_t>(f.identity.pid);
  if ((pid > 0 && (pid == config_.desktop_pid || pid == static_cast<std::int32_t>(config_.manager_identity.pid))) ||
      recorded_router_is(f.identity)) {
    return fail(E::kProtected);
  }
  if (!same_binding_fields(p, f)) return fail(E::kChanged);
  auto same = platform_.same_process_identity(p.identity, f.identity);
  if (!same) return fail(same.error());
  if (!*same) return fail(E::kChanged);
  if (f.blocker == RecoveryReason::kInsufficientPrivilege) return fail(E::kPermissionDenied);
  // A last look at the process just before the signal; a lookup that fails counts as a change.
  auto match = platform_.process_matches_record(f.identity, f.identity.executable);
  if (!match || *match != ProcessMatch::kMatches) return fail(E::kChanged);
  auto ended = platform_.terminate_verified_process(f.identity);
  if (!ended) {
    switch (ended.error()) {
      case E::kNotFound:
      case E::kChanged:
        return fail(E::kChanged);
      case E::kPermissionDenied:
        return fail(E::kPermissionDenied);
      default:
        return fail(E::kTerminationFailed);
    }
  }

  // Built from the caller's deadline, not from steps, so the time that step_deadline held back is
  // available here.
  const CancellableDeadline wait = wait_deadline(caller, config_.release_timeout);
  // A process being torn down has lost its executable link but still holds its sockets: until
  // it has exited, the checks below would take it for another process on the port.
  if (*ended && !(*ended)(wait)) return fail(E::kTerminationFailed);
  // Success needs both the process gone and no listener answering. With the defaults of 2 s and 50
  // ms this polls about 40 times at most.
  for (;;) {
    auto state = platform_.process_matches_record(f.identity, f.identity.executable);
    if (!state || *state == ProcessMatch::kDifferent) return fail(E::kChanged);
    if (*state == ProcessMatch::kNotRunning) {
      if (!platform_.probe_tcp_listener(wait, "tcp4", f.local_address)) return {};
      auto holder = platform_.inspect_occupant(f.local_address, wait);
      // If the port still answers, a different holder or binding ends the wait as a change. The
      // same holder, or an inspection that fails, settles nothing and leads to another round.
      if (holder) {
        if (!same_binding_fields(f, *holder)) return fail(E::kChanged);
        auto still = platform_.same_process_identity(f.identity, holder->identity);
        if (!still || !*still) return fail(E::kChanged);
      }
    }
    // When time runs out, one more look chooses the error: still running means the termination
    // failed, gone means only the port was not released in time.
    if (!platform_.wait_until(wait, config_.poll_interval)) {
      auto last = platform_.process_matches_record(f.identity, f.identity.executable);
      if (!last || *last == ProcessMatch::kDifferent) return fail(E::kChanged);
      return fail(*last == ProcessMatch::kMatches ? E::kTerminationFailed : E::kPortReleaseTimeout);
    }
  }
}

OccupantResult<void> OccupantService::pid_only_termination(const OccupantObservation& p,
                                                           const CancellableDeadline& steps,
                                                           const CancellableDeadline& caller) {
  const std::int32_t pid = p.pid;
  auto owner = platform_.find_port_owner_pid(steps, p.listen_addr);
  // With no identity to compare, the port must still belong to the confirmed pid; a failed lookup
  // counts as a change.
  if (!owner || *owner != pid) return fail(E::kChanged);
  if (protected_pid(pid)) return fail(E::kProtected);
  if (steps.passed()) return fail(E::kChanged);
  if (auto ended = platform_.terminate_process_by_pid(pid); !ended) {
    if (ended.error() == E::kNotFound) return fail(E::kChanged);
    return fail(ended.error() == E::kPermissionDenied ? E::kPermissionDenied : E::kTerminationFailed);
  }
  const CancellableDeadline wait = wait_deadline(caller, config_.release_timeout);
  for (;;) {
    auto holder = platform_.find_port_owner_pid(wait, p.listen_addr);
    // Only a definite "not found" means release. Another lookup error or another pid ends the wait
    // as a change, and the same pid keeps it polling.
    if (!holder && holder.error() == E::kNotFound) return {};
    if (!holder || *holder != pid) return fail(E::kChanged);
    if (!platform_.wait_until(wait, config_.poll_interval)) {
      // The wait deadline is used up by now, so this last lookup gets one poll interval of its
      // own. It can still find the port released and report success.
      auto last = platform_.find_port_owner_pid(CancellableDeadline::in(config_.poll_interval), p.listen_addr);
      if (!last && last.error() == E::kNotFound) return {};
      if (last && *last == pid) return fail(E::kPortReleaseTimeout);
      return fail(E::kChanged);
    }
  }
}

}  // namespace lorq::manager
