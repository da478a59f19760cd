/*
 * Stops a router left running by an older desktop installation, then starts the embedded one. The
 * handler runs the migration first and starts the router only if it succeeds. The migration reads
 * the router state file, compares the recorded process with the live one, and saves a pending
 * record before any signal, so an interrupted attempt is still known on the next run. It then
 * interrupts the process, kills it if it stays, checks that its port is free and saves the
 * outcome. Process checks, signals and waits go through the injected platform functions, so they
 * can be replaced.
 */
#include "legacy/legacy_migration.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <lorq/contract/listen_addr.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/private_file.hpp>

#include "discovery/loopback_http.hpp"
#include "discovery/record_file.hpp"

namespace lorq::contract {
// Outcome and signals are plain strings to the decoder, so read_migration_record checks their
// values itself after decoding.
template <>
struct Record<manager::MigrationRecord> {
  using R = manager::MigrationRecord;
  static constexpr std::string_view kName = "MigrationRecord";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(
      field("installation_id", &R::installation_id, FieldMode::kDefaulted),
      field("package_generation", &R::package_generation, FieldMode::kDefaulted),
      field("source_generation", &R::source_generation, FieldMode::kDefaulted),
      field("source_protocol", &R::source_protocol, FieldMode::kDefaulted),
      field("target_pid", &R::target_pid, FieldMode::kDefaulted),
      field("target_started_at", &R::target_started_at, FieldMode::kDefaulted),
      field("attempted_at", &R::attempted_at, FieldMode::kDefaulted),
      field("signals", &R::signals, FieldMode::kDefaulted), field("outcome", &R::outcome, FieldMode::kDefaulted));
};
}  // namespace lorq::contract

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using platform::ProcessMatch;

// Must list each outcome the migration can write. One missing here would make its own record read
// back as invalid, and the next attempt on a live router would end with the corrupt-record error.
bool known_outcome(const std::string& outcome) {
  for (const char* name :
       {"pending", "stopped", "stop_timeout", "identity_changed", "signal_refused", "port_reoccupied"}) {
    if (outcome == name) return true;
  }
  return false;
}

// Errors built here carry the reconcile stage, and handle_router_migrate_legacy records an error
// that has a stage.
std::unexpected<RouterLifecycleError> lifecycle(ErrorCode code, std::string detail = {}) {
  RouterLifecycleError error;
  error.code = code;
  error.stage = RouterStartStage::kStateReconcile;
  error.detail = std::move(detail);
  return std::unexpected(std::move(error));
}

// A pid of zero or less becomes 0, since a plain cast would turn -1 into 4294967295.
// stop_legacy_router refuses an identity whose pid is below 1.
platform::ProcessIdentity router_identity(const RouterState& state) {
  return {.started_at = state.process_started_at,
          .executable = state.process_executable,
          .pid = state.pid > 0 ? static_cast<std::uint32_t>(state.pid) : 0};
}

// Removes the old state file; a file that is already gone counts as removed.
bool await_process_exit(const platform::ProcessIdentity& identity, std::chrono::milliseconds within) {
  // Once opened, a pidfd stays with one process, so the wait cannot move to a later process that
  // gets the same number. ESRCH means there is no such process, which counts as ended.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(identity.pid), 0U));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    // Without a pidfd only the process table can tell.
    std::this_thread::sleep_for(within);
    // Only a definite not-found counts as ended; any other inspection error leaves the process
    // treated as running.
    auto live = platform::inspect_process(identity.pid);
    return !live && live.error() == platform::ProcessControlError::kNotFound;
  }
  const platform::UniqueFd owned(fd);
  auto exited = platform::wait_for_pidfd_exit(owned.get(), within);
  return exited && *exited;
}

bool remove_state(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  return !error;
}

}  // namespace

LegacyStopPlatform system_legacy_stop_platform() {
  LegacyStopPlatform platform;
  platform.inspect_process = &platform::inspect_process;
  platform.process_matches_record = &platform::process_matches_record;
  platform.signal_verified_process = [](const platform::ProcessIdentity& identity, std::string_view expected,
                                        bool force) {
    // Checked first so that a failed inspection and a process that does not match give different
    // outcomes. The errors of the signal call are still mapped below, because the process can exit
    // or change between the two calls.
    auto match = platform::process_matches_record(identity, expected);
    if (!match) return SignalOutcome::kFailed;
    if (*match != ProcessMatch::kMatches) return SignalOutcome::kNotRecorded;
    auto signalled = platform::signal_verified_process(identity, expected, force);
    if (signalled) return SignalOutcome::kSignalled;
    switch (signalled.error()) {
      case platform::ProcessControlError::kNotFound:
        return SignalOutcome::kGone;
      case platform::ProcessControlError::kIdentityMismatch:
        return SignalOutcome::kNotRecorded;
      case platform::ProcessControlError::kAccessDenied:
        return SignalOutcome::kAccessDenied;
      default:
        return SignalOutcome::kFailed;
    }
  };
  platform.probe_listen_port = [](std::string_view addr) {
    // Counting an unreadable address as in use makes the migration report an occupied port rather
    // than claim that the port is free.
    if (!parse_socket_address(addr)) return true;
    return connect_with_deadline(addr, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).has_value();
  };
  platform.await_exit = &await_process_exit;
  platform.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  return platform;
}

std::expected<void, RecordFailure> write_migration_record(const std::filesystem::path& path,
                                                          const MigrationRecord& record, platform::FileOps& ops) {
  if (auto made = platform::create_private_dir(path.parent_path(), ops); !made) {
    return std::unexpected(made.error().io.is_os(EACCES) ? RecordFailure::kPermissionDenied : RecordFailure::kOther);
  }
  if (!write_record_file(path, path.filename().string(), contract::encode_json(record), ops)) {
    return std::unexpected(RecordFailure::kOther);
  }
  return {};
}

std::expected<MigrationRecord, RecordFailure> read_migration_record(const std::filesystem::path& path,
                                                                    platform::FileOps& ops) {
  auto bytes = read_record_file(path, ops);
  if (!bytes) {
    // The kind of failure matters to the migration: kNotFound is the only one that lets it go on
    // to signal a router. An oversized or unreadable file blocks it.
    return std::unexpected(bytes.error() == RecordReadFailure::kTooLarge ? RecordFailure::kInvalid
                                                                         : RecordFailure::kOther);
  }
  if (!*bytes) return std::unexpected(RecordFailure::kNotFound);
  std::string_view text = **bytes;
  // A UTF-8 byte order mark is not part of JSON text, so it is dropped before decoding.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto record = contract::decode_json_text<MigrationRecord>(text, 128);
  if (!record || !known_outcome(record->outcome)) return std::unexpected(RecordFailure::kInvalid);
  // An empty list is valid and means that no signal was delivered. The retry check depends on this
  // list, so an unknown entry makes the whole record invalid.
  for (const auto& signal : record->signals) {
    if (signal != "interrupt" && signal != "kill") return std::unexpected(RecordFailure::kInvalid);
  }
  return std::move(*record);
}

std::string migration_line(const MigrationRecord& r) {
  std::string signals;
  // With the signals interrupt and kill this gives "interrupt,kill"; an empty list is printed as
  // "none" below.
  for (const auto& signal : r.signals) signals += (signals.empty() ? "" : ",") + signal;
  return "legacy_migration generation=" + std::to_string(r.package_generation) +
         " source_generation=" + std::to_string(r.source_generation) + " source_protocol=" + r.source_protocol +
         " pid=" + std::to_string(r.target_pid) + " signals=" + (signals.empty() ? "none" : signals) +
         " outcome=" + r.outcome + " attempted_at=" + r.attempted_at;
}

LegacyMigration::LegacyMigration(LegacyMigrationConfig config, LegacyStopPlatform platform,
                                 const contract::Clock& clock)
    : config_(std::move(config)), platform_(std::move(platform)), clock_(clock) {}

DiscoveryPlatform LegacyMigration::discovery_platform() const {
  DiscoveryPlatform platform;
  // Discovery gets the same process functions as the stop code, so both judge the router from one
  // view of the process table.
  platform.inspect_process = platform_.inspect_process;
  platform.process_matches_record = platform_.process_matches_record;
  return platform;
}

std::optional<std::string> LegacyMigration::describe_legacy_migration() const {
  auto record = read_migration_record(config_.record_path);
  if (!record) {
    if (record.error() == RecordFailure::kNotFound) return std::nullopt;
    // Any failure other than a missing file is shown as corrupt, including a file that could not
    // be read.
    return std::string("legacy_migration record=corrupt");
  }
  return migration_line(*record);
}

// Polls until the process ends or the duration is used up, and fails as stale when the process no
// longer fits its record or cannot be checked. With 250 ms and a 100 ms interval the waits are at
// most 100, 100 and 50 ms, then one of zero before kRunning. A duration of zero still makes one
// full round.
std::expected<LegacyMigration::Exit, RouterLifecycleError> LegacyMigration::wait_for_exit(
    const platform::ProcessIdentity& router, const std::string& binary_path, std::chrono::milliseconds duration) const {
  const auto deadline = platform_.monotonic_now() + duration;
  for (;;) {
    auto match = platform_.process_matches_record(router, binary_path);
    if (!match || *match == ProcessMatch::kDifferent) return lifecycle(ErrorCode::kRouterStateStale);
    // A process "not running" by its record may still be dying with the port open: only its
    // end counts, and the port is looked at after it.
    const auto now = platform_.monotonic_now();
    // Rounded up, so that 0.4 ms left becomes 1 ms. Zero must stand only for a reached deadline,
    // because it ends the loop below.
    const auto left =
        now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now) : std::chrono::milliseconds(0);
    if (platform_.await_exit(router, std::min(config_.stop_poll_interval, left))) return Exit::kExited;
    if (left == std::chrono::milliseconds(0)) return Exit::kRunning;
  }
}

// Interrupts the router, waits, and kills it if it is still running. Each way out sets the outcome
// in the caller's record but does not save it; migrate_legacy_router writes it to disk afterwards.
std::expected<void, RouterLifecycleError> LegacyMigration::stop_legacy_router(const RouterState& state,
                                                                              MigrationRecord& record) const {
  const auto router = router_identity(state);
  auto same = [&] {
    auto match = platform_.process_matches_record(router, state.binary_path);
    return match && *match == ProcessMatch::kMatches;
  };
  auto stale_with = [&](const char* outcome) {
    record.outcome = outcome;
    return lifecycle(ErrorCode::kRouterStateStale);
  };
  // Called only once the process has been seen to end. Until then the state file still describes a
  // live router and has to stay.
  auto finish_stopped = [&]() -> std::expected<void, RouterLifecycleError> {
    record.outcome = "stopped";
    if (!remove_state(config_.state_path)) return lifecycle(ErrorCode::kRouterStateStale);
    return {};
  };
  // An empty field leaves nothing to compare the live process with, so an incomplete state is
  // refused before any signal goes out.
  if (router.pid < 1 || router.started_at.empty() || router.executable.empty() || state.binary_path.empty() ||
      !same()) {
    return stale_with("identity_changed");
  }
  std::chrono::milliseconds wait = config_.interrupt_wait;
  switch (platform_.signal_verified_process(router, state.binary_path, false)) {
    case SignalOutcome::kSignalled:
      // Listed only when delivered: a record with any signal in it bars another attempt on the
      // same process.
      record.signals.push_back("interrupt");
      break;
    // Nothing was sent, so nothing is listed; the wait below confirms the end and finishes as
    // stopped.
    case SignalOutcome::kGone:
      break;
    case SignalOutcome::kNotRecorded:
      return stale_with("signal_refused");
    case SignalOutcome::kAccessDenied:
    case SignalOutcome::kFailed:
      // Only looked at, not waited for: the forced stop follows at once.
      wait = std::chrono::milliseconds::zero();
      break;
  }
  auto exited = wait_for_exit(router, state.binary_path, wait);
  if (!exited) {
    record.outcome = "identity_changed";
    return std::unexpected(exited.error());
  }
  if (*exited == Exit::kExited) return finish_stopped();
  // The interrupt wait, 5 seconds by default, has passed, so the identity is confirmed again
  // before the forced stop.
  if (!same()) return stale_with("identity_changed");
  switch (platform_.signal_verified_process(router, state.binary_path, true)) {
    case SignalOutcome::kSignalled:
      record.signals.push_back("kill");
      break;
    case SignalOutcome::kGone:
      break;
    // There is no stronger step left, so denied access or a failed call ends the attempt here,
    // unlike at the first signal.
    default:
      return stale_with("signal_refused");
  }
  exited = wait_for_exit(router, state.binary_path, config_.kill_wait);
  if (!exited) {
    record.outcome = "identity_changed";
    return std::unexpected(exited.error());
  }
  if (*exited == Exit::kExited) return finish_stopped();
  // The process outlived both waits. The state file is kept, since the router may still be
  // running.
  record.outcome = "stop_timeout";
  return lifecycle(ErrorCode::kOperationTimeout);
}

std::expected<void, RouterLifecycleError> LegacyMigration::migrate_legacy_router() const {
  // Held for the whole migration, so that two calls cannot both pass the retry check and signal
  // the same router.
  std::lock_guard gate(gate_);
  auto state = read_router_state(config_.state_path);
  if (!state) {
    // No state file means there is no router to stop, which is a success; the same holds below for
    // a router the desktop does not own.
    if (state.error() == RouterStateError::kNotFound) return {};
    return lifecycle(ErrorCode::kRouterStateStale);
  }
  if (state->owner != "desktop") return {};
  const auto router = router_identity(*state);
  auto match = platform_.process_matches_record(router, state->binary_path);
  bool gone = match && *match == ProcessMatch::kNotRunning;
  if (!match || *match == ProcessMatch::kDifferent) {
    if (state->pid <= 0) return lifecycle(ErrorCode::kRouterStateStale);
    // The recorded identity could not be confirmed, so only the pid is left to go by. If no
    // process has it, the router is gone. If one does, it may be an unrelated program, and the
    // migration stops without touching it.
    auto live = platform_.inspect_process(static_cast<std::uint32_t>(state->pid));
    if (live || live.error() != platform::ProcessControlError::kNotFound)
      return lifecycle(ErrorCode::kRouterStateStale);
    gone = true;
  }
  const auto& expected = config_.expected;
  // A record names this very router only when its target matches too.
  auto same_target = [&](const MigrationRecord& r) {
    // The start time is compared with the pid because the system can give the same pid to a later
    // process.
    return r.installation_id == expected.installation_id && r.package_generation == expected.package_generation &&
           r.target_pid == state->pid && r.target_started_at == state->process_started_at;
  };
  if (gone) {
    if (!remove_state(config_.state_path)) return lifecycle(ErrorCode::kRouterStateStale);
    auto record = read_migration_record(config_.record_path);
    // An earlier attempt that sent a signal but ended, say, as stop_timeout is closed as stopped
    // now that its target is gone. Without a signal the record stays as it is, since that attempt
    // did not reach the process.
    if (record && same_target(*record) && !record->signals.empty() && record->outcome != "stopped") {
      record->outcome = "stopped";
      (void)write_migration_record(config_.record_path, *record);
    }
    return {};
  }

  if (!verify_recorded_router(expected, *state, discovery_platform()))
    return lifecycle(ErrorCode::kRouterAlreadyRunning);
  auto existing = read_migration_record(config_.record_path);
  // A record that exists but cannot be read might tell of signals already sent, so the migration
  // does not go on without it.
  if (!existing && existing.error() != RecordFailure::kNotFound) {
    return lifecycle(ErrorCode::kRouterStateStale, "legacy_migration record=corrupt");
  }
  // A pending record means an earlier run broke off and may have sent a signal, so it bars a retry
  // even with an empty list. An attempt that ended as signal_refused with no signals may be tried
  // again.
  if (existing && same_target(*existing) && (existing->outcome == "pending" || !existing->signals.empty())) {
    return lifecycle(ErrorCode::kRouterAlreadyRunning, migration_line(*existing) + " retry=refused");
  }

  MigrationRecord record{.installation_id = expected.installation_id,
                         .package_generation = expected.package_generation,
                         .source_generation = state->package_generation,
                         .source_protocol = state->management_protocol_version,
                         .target_pid = state->pid,
                         .target_started_at = state->process_started_at,
                         .attempted_at = contract::format_rfc3339(clock_.now(), 0),
                         .signals = {},
                         .outcome = "pending"};
  // Must succeed before the first signal; otherwise a crash during the stop would leave no trace,
  // and the next run would signal the same router again.
  if (!write_migration_record(config_.record_path, record)) return lifecycle(ErrorCode::kRouterStateStale);

  auto stopped = stop_legacy_router(*state, record);
  if (stopped) {
    std::string addr = state->listen_addr;
    for (const char* scheme : {"http://", "https://", "HTTP://", "HTTPS://"}) {
      if (addr.starts_with(scheme)) {
        addr.erase(0, std::string_view(scheme).size());
        break;
      }
    }
    // The old router has ended by now, so an accepted connection comes from some other listener.
    // The state file is already removed at this point, so a later call finds nothing to migrate
    // and succeeds.
    if (!contract::validate_listen_addr(addr) || platform_.probe_listen_port(addr)) {
      record.outcome = "port_reoccupied";
      stopped = lifecycle(ErrorCode::kPortOccupied);
    }
  }
  (void)write_migration_record(config_.record_path, record);
  // The final record was saved on a best-effort basis. If that write failed, the pending record
  // can remain and still bars a retry. The error detail carries the outcome in any case.
  if (!stopped) {
    auto error = stopped.error();
    error.detail = migration_line(record);
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace lorq::manager

#include "lifecycle.hpp"

namespace lorq::manager {

std::expected<contract::RouterStatus, contract::ProtocolError> handle_router_migrate_legacy(
    const LifecycleContext& context, const LegacyMigration& migration) {
  auto record_if_recordable = [&](const RouterLifecycleError& error) {
    if (error.stage || error.recordable) record_router_failure(*context.failures, error);
  };
  // The start must wait for a successful migration; after a failure the old router may still be
  // running or its port taken.
  if (auto migrated = migration.migrate_legacy_router(); !migrated) {
    record_if_recordable(migrated.error());
    return std::unexpected(router_lifecycle_error_to_protocol(migrated.error()));
  }
  auto started = start_embedded_router(*context.router, contract::RouterOwner::kDesktop);
  if (!started) {
    record_if_recordable(started.error());
    return std::unexpected(router_lifecycle_error_to_protocol(started.error()));
  }
  // A successful start also drops a failure left by an earlier migration or start, so that status
  // stops reporting it.
  clear_router_failure(*context.failures);
  return router_status_after_start(*started);
}

}  // namespace lorq::manager
