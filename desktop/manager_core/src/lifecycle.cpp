/*
 * Answers the router requests of a manager session: status, start, stop, health, version, logs and
 * diagnostics. Most handlers first observe the router, then turn its classification into a status
 * or a protocol error. The last desktop start failure is kept in a FailureRecord behind its own
 * lock; starts write or clear it, and status and logs fall back to it only when no live router is
 * found. Log text, failure details and diagnostics are redacted before they are stored or
 * returned.
 */
#include "lifecycle.hpp"

#include "agent_handlers/agent_rows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <lorq/contract/redaction.hpp>
#include <lorq/manager/log_lines.hpp>
#include <lorq/platform/access_list.hpp>

#include "legacy/legacy_migration.hpp"
#include "session_logs.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::ProtocolError;
using contract::RouterStatus;

// Used when a log request asks for 0 lines. A request above kMaxLines is refused, not cut down.
constexpr std::size_t kDefaultLines = 200;
constexpr std::size_t kMaxLines = 1000;
// Log files are read only over their last 256 KiB, however large they have grown.
constexpr std::size_t kTailWindow = 262144;
constexpr std::size_t kSummaryLimit = 16384;

ProtocolError lifecycle_protocol_error(ErrorCode code) {
  RouterLifecycleError error;
  error.code = code;
  return router_lifecycle_error_to_protocol(error);
}

bool stale_or_absent(RouterClassification classification) {
  return classification == RouterClassification::kStale || classification == RouterClassification::kAbsent;
}

// The known version text: the reported one, else the recorded one.
std::optional<std::string> known_version(const RouterObservation& observation) {
  if (observation.reported_version && !observation.reported_version->version.empty()) {
    return observation.reported_version->version;
  }
  if (observation.recorded_version) return observation.recorded_version->version;
  return std::nullopt;
}

// Decides ROUTER_ALREADY_RUNNING and ROUTER_STATE_STALE again from the recorded state.
ErrorCode recheck_recorded_state(const LifecycleContext& context) {
  auto record = read_router_state(context.router->settings.state_record_path);
  if (!record) return ErrorCode::kRouterStateStale;
  // Any missing field, another owner or another installation makes the record stale. The pids are
  // tested for being positive before the cast to unsigned below.
  const bool complete =
      record->owner == "desktop" && record->pid > 0 && record->manager_pid > 0 && !record->listen_addr.empty() &&
      !record->binary_path.empty() && !record->log_path.empty() && !record->process_started_at.empty() &&
      !record->process_executable.empty() && !record->desktop_session_id.empty() && !record->installation_id.empty() &&
      !record->manager_process_started_at.empty() && !record->manager_process_executable.empty() &&
      !record->manager_version.empty() && !record->router_version.empty() && !record->deployment_id.empty() &&
      !record->management_protocol_version.empty() && record->installation_id == context.installation_id;
  if (!complete) return ErrorCode::kRouterStateStale;
  const platform::ProcessIdentity manager{.started_at = record->manager_process_started_at,
                                          .executable = record->manager_process_executable,
                                          .pid = static_cast<std::uint32_t>(record->manager_pid)};
  auto match = context.router->process.process_matches_record(manager, record->manager_process_executable);
  // Only a manager known to have ended makes the state stale. A failed check or a different
  // process still answers that a router is already running, the more cautious reply.
  if (match && *match == platform::ProcessMatch::kNotRunning) return ErrorCode::kRouterStateStale;
  return ErrorCode::kRouterAlreadyRunning;
}

void record_if_recordable(const LifecycleContext& context, const RouterLifecycleError& error) {
  // Errors with neither a stage nor the recordable mark go back to the caller only and leave the
  // stored failure unchanged.
  if (error.stage || error.recordable) record_router_failure(*context.failures, error);
}

// The folders a log path recorded by another program may point into.
std::vector<fs::path> system_log_dirs(const LifecycleContext& context) {
  std::vector<fs::path> dirs;
  for (const auto& log : {context.paths.app_router_log_path, context.paths.router_log_path, context.router_log_path}) {
    // An unset path has no folder to offer and is skipped.
    if (log.empty()) continue;
    dirs.push_back(log.parent_path());
  }
  return dirs;
}

// Tells whether the file's folder is `dir` or lies below it, with links and dots resolved. Whole
// components are compared, so /a/logs-old is not inside /a/logs even though the text begins alike.
// Only the parent is resolved; a link as the last component is refused by the open in
// read_router_log_tail. An error on the way counts as outside.
bool inside(const fs::path& file, const fs::path& dir) {
  std::error_code error;
  const fs::path real_dir = fs::weakly_canonical(dir, error);
  if (error) return false;
  const fs::path real_parent = fs::weakly_canonical(file.parent_path(), error);
  if (error) return false;
  auto d = real_dir.begin();
  auto p = real_parent.begin();
  for (; d != real_dir.end(); ++d, ++p) {
    if (p == real_parent.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

LifecycleContext lifecycle_context(const ManagerSession& session) {
  // The session may have no clock; the system clock then stands in, so handlers can use the
  // pointer without a check.
  return LifecycleContext{.router = session.router,
                          .failures = session.failures,
                          .installation_id = session.installation_id,
                          .router_log_path = session.router_log_path,
                          .paths = session.paths,
                          .clock = session.clock ? session.clock : &contract::system_clock(),
                          .info = session.info,
                          .legacy_migration = session.legacy_migration,
                          .agent_summaries = agent_summaries_of(session)};
}

RouterStatus router_status_from_observation(const RouterObservation& observation) {
  RouterStatus status;
  status.state = std::string(router_classification_name(observation.classification));
  status.owner = observation.owner;
  status.listen_addr = observation.listen_addr;
  // A pid is reported only for a running class, since a stale record can still hold the number of
  // an ended process.
  if (is_running_class(observation.classification)) status.pid = observation.pid;
  if (observation.classification == RouterClassification::kDegraded) status.last_error = "router health is degraded";
  return status;
}

RouterStatus router_status_after_start(const RouterStartOutcome& outcome) {
  RouterStatus status;
  // A router that was found rather than started is reported as owned by the CLI.
  status.state = outcome.external ? "external_compatible" : "desktop_owned";
  status.owner = outcome.external ? "cli" : "desktop";
  if (outcome.listen_addr && !outcome.listen_addr->empty()) status.listen_addr = outcome.listen_addr;
  status.pid = outcome.pid;
  return status;
}

void record_router_failure(FailureRecord& record, const RouterLifecycleError& error) {
  RouterStartFailure failure;
  // Redacted before it is stored, because the lines are later handed out through both status and
  // logs.
  const std::string detail = contract::redact_text(error.detail);
  if (!error.stage) {
    failure.message = "desktop-owned router failed during startup";
    // Both branches keep at most 200 lines: here 200 of detail, below 199 and the message placed
    // in front.
    failure.recent_logs = tail_log_lines(detail, 200);
  } else {
    failure.message = describe_router_start_failure(error);
    failure.recent_logs = tail_log_lines(detail, 199);
    failure.recent_logs.insert(failure.recent_logs.begin(), failure.message);
  }
  // Only a failure to reconcile the recorded state that is not marked recordable permits a
  // restart. An error without a stage compares unequal, so it does not.
  failure.restart_allowed = error.stage == RouterStartStage::kStateReconcile && !error.recordable;
  // The failure is built before the lock is taken, so redaction and line splitting do not hold up
  // readers.
  std::lock_guard lock(record.failure_lock);
  record.failure = std::move(failure);
}

void clear_router_failure(FailureRecord& record) {
  std::lock_guard lock(record.failure_lock);
  record.failure.reset();
}

// Returns a copy made under the lock, so the caller can use it after the record has changed.
std::optional<RouterStatus> router_failure_status(FailureRecord& record) {
  std::lock_guard lock(record.failure_lock);
  if (!record.failure) return std::nullopt;
  RouterStatus status;
  status.state = "start_failed";
  status.owner = "desktop";
  status.last_error = record.failure->message;
  status.recent_logs = record.failure->recent_logs;
  return status;
}

std::optional<std::vector<std::string>> router_failure_log_lines(FailureRecord& record, std::size_t limit) {
  std::lock_guard lock(record.failure_lock);
  if (!record.failure) return std::nullopt;
  return tail_failure_lines(record.failure->recent_logs, record.failure->message, limit);
}

// True when a restart may be made: either no failure is stored or the stored one permits it. It
// does not mean that a failure exists.
bool last_router_failure(FailureRecord& record) {
  std::lock_guard lock(record.failure_lock);
  return !record.failure || record.failure->restart_allowed;
}

RouterStatus handle_router_status(const LifecycleContext& context) {
  const auto observation = observe_router(*context.router);
  // A live router outranks a remembered failure; start_failed is shown only when the observation
  // finds none.
  if (stale_or_absent(observation.classification)) {
    if (auto failed = router_failure_status(*context.failures)) return std::move(*failed);
  }
  return router_status_from_observation(observation);
}

std::expected<RouterStatus, ProtocolError> handle_router_start(
    const LifecycleContext& context, contract::RouterOwner owner,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto started = start_embedded_router(*context.router, owner, deadline);
  // The time-out is the caller's only if its deadline has really passed; it is then returned
  // without being recorded as a router failure. A time-out from inside the start goes on to the
  // normal handling below.
  if (!started && started.error().code == ErrorCode::kOperationTimeout && deadline &&
      context.router->steady_now() >= *deadline) {
    return std::unexpected(contract::protocol_error(ErrorCode::kOperationTimeout, "router start timed out"));
  }
  if (started) {
    // A start for the CLI leaves the stored desktop failure alone, just as a failed CLI start
    // below does not record one.
    if (owner == contract::RouterOwner::kDesktop) clear_router_failure(*context.failures);
    return router_status_after_start(*started);
  }
  const RouterLifecycleError& error = started.error();
  if (owner == contract::RouterOwner::kCli) return std::unexpected(router_lifecycle_error_to_protocol(error));
  if (error.code == ErrorCode::kRouterAlreadyRunning || error.code == ErrorCode::kRouterStateStale) {
    // The caller gets the code decided from the state file as it is now, while the stored failure
    // keeps the original error.
    const ErrorCode decided = recheck_recorded_state(context);
    record_if_recordable(context, error);
    return std::unexpected(lifecycle_protocol_error(decided));
  }
  record_if_recordable(context, error);
  return std::unexpected(router_lifecycle_error_to_protocol(error));
}

std::expected<RouterStatus, ProtocolError> handle_router_stop(const LifecycleContext& context) {
  auto& router = *context.router;
  // Held to the end: a start still running sends no Start after this, or finds the router
  // stopped when it comes to write its record.
  const auto stopping = begin_embedded_stop(router);
  // A ready core is stopped by command. Otherwise there is nothing to command, and only a leftover
  // state record can be cleared.
  if (router::router_core_status(router.core).ready) {
    if (auto stopped = router::request_router_command(router.core); !stopped) {
      // A drain that ran out still stops the router: its record goes, so the next start
      // finds nothing stale, and the caller hears of the time-out.
      if (!router::router_core_status(router.core).ready) (void)finish_embedded_stop(router);
      // If the core is still ready after the failed command, the record is kept, because the
      // router is still running.
      return std::unexpected(router_lifecycle_error_to_protocol(lifecycle_error_from_router_core(stopped.error())));
    }
    (void)finish_embedded_stop(router);
  } else {
    auto record = read_router_state(router.settings.state_record_path);
    if (!record) {
      return std::unexpected(lifecycle_protocol_error(
          record.error() == RouterStateError::kNotFound ? ErrorCode::kRouterNotFound : ErrorCode::kRouterStateStale));
    }
    // Removing a record that belongs to another owner would hide its router from later
    // observations.
    if (!is_own_router_state(router, *record))
      return std::unexpected(lifecycle_protocol_error(ErrorCode::kRouterNotOwned));
    std::error_code ignored;
    // Best effort: a failed removal is not reported, and the answer is still absent.
    fs::remove(router.settings.state_record_path, ignored);
  }
  RouterStatus status;
  status.state = "absent";
  return status;
}

std::expected<contract::RouterHealth, ProtocolError> handle_router_health(const LifecycleContext& context) {
  const auto observation = observe_router_health(*context.router);
  // A classification that refuses the request ends here; only an accepted router gets a health
  // result with the time of the check.
  if (auto refused =
          router_error_to_protocol(observation.classification, true, observation.health, known_version(observation))) {
    return std::unexpected(std::move(*refused));
  }
  return contract::RouterHealth{.status = observation.health.value_or(""),
                                .checked_at = contract::format_rfc3339(context.clock->now(), 0)};
}

std::expected<contract::RouterVersion, ProtocolError> handle_router_version(const LifecycleContext& context) {
  const auto observation = observe_router(*context.router);
  if (auto refused =
          router_error_to_protocol(observation.classification, false, observation.health, known_version(observation))) {
    return std::unexpected(std::move(*refused));
  }
  // The version the router reports itself goes before the one in its record, which goes before an
  // empty one.
  if (observation.reported_version && !observation.reported_version->version.empty()) {
    return *observation.reported_version;
  }
  if (observation.recorded_version) return *observation.recorded_version;
  return contract::RouterVersion{};
}

std::expected<contract::RouterLogs, ProtocolError> handle_router_logs(const LifecycleContext& context,
                                                                      std::uint64_t requested) {
  // Checked before the cast to size_t below, so the cast cannot lose bits.
  if (requested > kMaxLines) {
    return std::unexpected(contract::protocol_error(ErrorCode::kInvalidParams, "limit must be between 1 and 1000"));
  }
  const std::size_t limit = requested == 0 ? kDefaultLines : static_cast<std::size_t>(requested);
  auto& router = *context.router;
  const auto observation = observe_router(router);
  const bool own = observation.owner == "desktop";
  // A router core that is ready is observed as the embedded router, whose log path is ours.
  const bool embedded = router::router_core_status(router.core).ready;

  std::optional<fs::path> file;
  bool use_memory = true;
  bool checked = false;
  if (is_running_class(observation.classification) && observation.log_path) {
    // The running router names its own log. Our memory buffer is mixed in only when the router is
    // ours, and the path is checked against the log folders unless the embedded core gave it.
    file = observation.log_path;
    use_memory = own;
    checked = !embedded;
  } else if (is_running_class(observation.classification) && !own) {
    // Another owner's router without a log path: our own file and memory would show the wrong
    // router, so the answer is empty.
    return contract::RouterLogs{};
  }
  if (!file) {
    // With no path from a running router, the current log target is used, and the context's path
    // if there is none.
    if (auto target = get_log_target(*router.log_target)) {
      file = std::move(target);
    } else if (!context.router_log_path.empty()) {
      file = context.router_log_path;
    }
  }

  std::vector<std::string> memory;
  if (use_memory) {
    std::optional<std::vector<std::string>> failure_lines;
    // After a failed start the stored failure explains more than the output buffer, so its lines
    // replace the buffer while no router is running.
    if (stale_or_absent(observation.classification)) {
      failure_lines = router_failure_log_lines(*context.failures, limit);
    }
    memory = failure_lines ? std::move(*failure_lines)
                           : tail_log_lines(contract::redact_text(recent_router_output(router)), limit);
  }
  if (!file) return contract::RouterLogs{std::move(memory)};

  // A log path that another program recorded is read only inside the system's log folders.
  const auto allowed = system_log_dirs(context);
  auto lines = read_router_log_tail(*file, checked ? &allowed : nullptr);
  if (lines) return contract::RouterLogs{merge_log_lines(*lines, memory, limit)};
  // Memory lines are returned even if the file is unreadable. The error is left for a file that
  // exists but cannot be read while there is nothing else to show; a missing file simply gives
  // what memory holds.
  if (lines.error() == LogTailFailure::kMissing || !memory.empty()) return contract::RouterLogs{std::move(memory)};
  return std::unexpected(contract::protocol_error(ErrorCode::kRouterStateStale, "router log is unavailable"));
}

// Reads the end of a log file and returns its redacted lines. A null `allowed_dirs` means the path
// is our own and is opened as it stands; otherwise it must be a regular file of the current user
// inside one of the folders.
std::expected<std::vector<std::string>, LogTailFailure> read_router_log_tail(
    const fs::path& path, const std::vector<fs::path>* allowed_dirs) {
  struct stat meta {};
  // lstat does not follow a link, so under the checks below a link fails as not being a regular
  // file.
  if (::lstat(path.c_str(), &meta) != 0) {
    return std::unexpected(errno == ENOENT ? LogTailFailure::kMissing : LogTailFailure::kUnreadable);
  }
  if (allowed_dirs) {
    if (!S_ISREG(meta.st_mode) || meta.st_uid != platform::current_uid()) {
      return std::unexpected(LogTailFailure::kUnreadable);
    }
    bool found = false;
    for (const auto& dir : *allowed_dirs) found = found || inside(path, dir);
    if (!found) return std::unexpected(LogTailFailure::kUnreadable);
  }
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. For a checked path,
  // O_NOFOLLOW refuses a link put there after the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (allowed_dirs ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected(errno == ENOENT ? LogTailFailure::kMissing : LogTailFailure::kUnreadable);
  struct stat opened {};
  // The type and owner are tested again on the open descriptor, because the path may name another
  // file by now than it did at the lstat.
  if (::fstat(fd, &opened) != 0 ||
      (allowed_dirs && (!S_ISREG(opened.st_mode) || opened.st_uid != platform::current_uid()))) {
    ::close(fd);
    return std::unexpected(LogTailFailure::kUnreadable);
  }
  const auto size = static_cast<std::size_t>(opened.st_size);
  const bool windowed = size > kTailWindow;
  // A file of 300000 bytes is read from offset 37856, which leaves exactly the window of 262144.
  if (windowed && ::lseek(fd, static_cast<off_t>(size - kTailWindow), SEEK_SET) < 0) {
    ::close(fd);
    return std::unexpected(LogTailFailure::kUnreadable);
  }
  std::string text;
  char buffer[65536];
  // The bound also holds for a file that grows while it is read, so a busy log cannot keep the
  // loop going.
  while (text.size() < kTailWindow) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal has taken no data and is simply repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(LogTailFailure::kUnreadable);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The window most likely begins in the middle of a line, so text up to the first newline is
  // dropped. Without a newline the piece is kept, as there is nothing else to show.
  if (windowed) {
    const auto newline = text.find('\n');
    if (newline != std::string::npos) text.erase(0, newline + 1);
  }
  // Invalid UTF-8 becomes U+FFFD on the way through the JSON writer.
  return tail_log_lines(contract::redact_text(text), static_cast<std::size_t>(-1));
}

contract::Diagnostics handle_diagnostics_collect(const LifecycleContext& context) {
  const auto observation = observe_router(*context.router);
  const auto& info = context.info;
  std::string text = "manager version=" + info.version + " commit=" + info.commit + " build_date=" + info.build_date +
                     " target=" + info.target + " deployment_id=" + info.deployment_id +
                     " protocol=" + info.management_protocol_version + "\n";
  const bool running = is_running_class(observation.classification);
  const std::string state(router_classification_name(observation.classification));
  // A field with no value is left out, not written as "name=".
  const auto field = [](std::string_view name, const std::optional<std::string>& value) {
    return value && !value->empty() ? " " + std::string(name) + "=" + *value : std::string();
  };
  // Owner and address are shown even for a router that is not running, but its pid is then written
  // as 0, and version and health are left out.
  text += "router state=" + state + field("owner", observation.owner) + field("listen", observation.listen_addr) +
          " pid=" + std::to_string(running ? observation.pid.value_or(0) : 0) +
          field("version", running ? known_version(observation) : std::nullopt) +
          field("health", running ? observation.health : std::nullopt) + "\n";
  // A context without the callback and a callback without a result both end in the "agents
  // unavailable" line. An empty list writes no agent line at all.
  auto agents = context.agent_summaries ? context.agent_summaries() : std::nullopt;
  if (agents) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    for (const auto& agent : *agents) {
      text += "agent name=" + agent.agent + " detected=" + flag(agent.detected) + " exists=" + flag(agent.exists) +
              " writable=" + flag(agent.writable) + " configured=" + flag(agent.configured) +
              " invalid=" + flag(agent.invalid) + "\n";
    }
  } else {
    text += "agents unavailable\n";
  }
  if (context.legacy_migration) {
    if (auto line = context.legacy_migration->describe_legacy_migration()) text += *line + "\n";
  }
  contract::Diagnostics diagnostics;
  // Redaction comes before the cut, so it sees whole values and not one split at the limit.
  diagnostics.summary = contract::truncate_for_log(contract::redact_text(text), kSummaryLimit);
  diagnostics.router_state = state;
  return diagnostics;
}

}  // namespace lorq::manager
