/*
 * Runs the life of the router embedded in the desktop process: it looks at what serves the router
 * port, starts the router core and keeps the state record that tells later looks who owns it. A
 * start reconciles an old record, probes the port, opens a session log, asks the core to start and
 * then writes its own record; a ready core or a compatible external router ends it early.
 * Observations come from the core while it is ready and from the probe otherwise. Starts run one
 * at a time under `start_lock`, while `stop_lock` and the count `stops` let a stop overrule a
 * start that is already under way. Where locks nest, the order is `start_lock`, `stop_lock`,
 * `recent_lock`.
 */
#include "embedded_router.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/platform/private_file.hpp>

#include "discovery/loopback_http.hpp"
#include "session_logs.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using contract::ErrorCode;

// Bounds the connect in `port_accepts` only; `fetch_health` passes a limit of its own, 1000 ms.
constexpr std::chrono::milliseconds kRouterConnectLimit{250};
constexpr std::chrono::seconds kHealthLimit{5};

// An error without a stage belongs to no particular step of the start, such as a passed deadline
// or an occupied port.
RouterLifecycleError lifecycle_error(ErrorCode code, std::optional<RouterStartStage> stage = std::nullopt) {
  RouterLifecycleError error;
  error.code = code;
  error.stage = stage;
  return error;
}

// A connected blocking socket, or -1 when nothing accepts within `limit`.
int connect_within(std::string_view addr, std::chrono::milliseconds limit) {
  auto address = parse_socket_address(addr);
  if (!address) return -1;
  // Non-blocking from the start, so that connect returns at once and the poll below can bound the
  // wait; close-on-exec keeps the descriptor out of programs this process launches.
  const int fd = ::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->storage), address->length);
  // EINPROGRESS means that the connection is still being made. Any other failure keeps rc at -1
  // and goes straight to the close below.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
    rc = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connection makes the socket writable too, so a poll result of 1 proves nothing
    // alone: SO_ERROR must also read 0. A time-out gives rc 0 from poll, which would look like
    // success below, hence the explicit -1 in the other branch.
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      rc = 0;
    } else {
      rc = -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The caller owns the descriptor and must close it. It is blocking again by now, as the plain
  // reads and writes in `fetch_health` expect.
  return fd;
}

// Connects and hangs up without sending a byte, so it tells only that something listens, not what
// it is. An address that does not parse counts as not accepting.
bool port_accepts(std::string_view addr) {
  const int fd = connect_within(addr, kRouterConnectLimit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// GET "/health" on the router: the "status" text of its answer body, whatever the status
// code; nothing on any failure.
std::optional<std::string> fetch_health(std::string_view addr) {
  const int fd = connect_within(addr, std::chrono::milliseconds(1000));
  if (fd < 0) return std::nullopt;
  timeval limit{.tv_sec = kHealthLimit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // The parse cannot be empty here: `connect_within` parsed the same text and would have given -1
  // otherwise.
  const auto family = parse_socket_address(addr)->storage.ss_family;
  socket.assign(family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  // A failed assign leaves the descriptor with this function, so it is closed by hand. After a
  // successful one the socket owns it and closes it on every later return.
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  http::request<http::empty_body> request(http::verb::get, "/health", 11);
  request.set(http::field::host, std::string(addr));
  request.set(http::field::connection, "close");
  http::write(socket, request, ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) return std::nullopt;
  // The body is checked step by step (JSON, an object, a "status" member, a string), so an
  // unexpected answer gives nothing instead of an exception from the final get.
  auto body = contract::read_json(response.body());
  if (!body || !body->is_object()) return std::nullopt;
  auto status = body->find("status");
  if (status == body->end() || !status->is_string()) return std::nullopt;
  return status->get<std::string>();
}

// Both values come from one snapshot, so the state handed out belongs to the same moment as the
// readiness. The state is filled in even when the core is not ready.
bool core_ready(const EmbeddedRouter& router, std::uint8_t* state = nullptr) {
  const auto snapshot = router::router_core_status(router.core);
  if (state) *state = snapshot.state;
  return snapshot.ready;
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

// The result is dropped: the callers have nothing to change when the record is already gone or
// cannot be removed.
void delete_record(const EmbeddedRouter& router) { (void)router.files->unlink(router.settings.state_record_path); }

// Moves an unreadable record aside (kept for a look, owner-only) and logs it.
bool set_aside_record(const fs::path& path, platform::FileOps& ops) {
  // Logged only once the file has really been moved; on failure the caller refuses the start with
  // kRouterStateStale.
  if (!platform::set_aside_file(path, contract::now_utc(), ops)) return false;
  diagnostics::AppLogEvent event;
  event.level = "warn";
  event.event = "router.start_requested";
  event.component = "router";
  event.outcome = "success";
  event.stage = "state_set_aside";
  event.code = "ROUTER_STATE_STALE";
  diagnostics::log_app_event(event);
  return true;
}

// The process checks of the record rules over this router's own process functions.
DiscoveryPlatform record_checks(const EmbeddedRouter& router) {
  DiscoveryPlatform checks;
  checks.inspect_process = router.process.inspect_process;
  checks.process_matches_record = router.process.process_matches_record;
  return checks;
}

// Taken from the probe target, so that the record checks and the port probe expect the same
// identity.
ExpectedRouterIdentity expected_identity(const EmbeddedRouter& router) {
  return router_probe_target(router.settings).expected;
}

// Clears the way for a start by judging the record an earlier run left. Success means that the
// start may go on to the probe, not that the record is gone: one that belongs to another owner, or
// cannot be shown to be stale, stays. The caller has already seen that this router's core is not
// ready.
std::expected<void, RouterLifecycleError> reconcile_recorded_state(EmbeddedRouter& router) {
  const auto& path = router.settings.state_record_path;
  platform::FileOps& files = *router.files;
  auto record = read_router_state(path, files);
  if (!record) {
    if (record.error() == RouterStateError::kNotFound) return {};
    // A record nobody can read describes no router; kept, it would refuse every start.
    if (record.error() == RouterStateError::kInvalid && set_aside_record(path, files)) return {};
    return std::unexpected(lifecycle_error(ErrorCode::kRouterStateStale, RouterStartStage::kStateReconcile));
  }
  // The command-line router's records and other owners' are left alone; the probe that follows
  // judges them.
  if (record->owner != "desktop") return {};
  const platform::ProcessIdentity recorded{.started_at = record->process_started_at,
                                           .executable = record->process_executable,
                                           .pid = static_cast<std::uint32_t>(record->pid)};
  // The match has three useful results: the recorded process runs, it does not, or the question
  // failed. A failed question must not count as "not running", which is why `match` is tested
  // before each use.
  auto match = router.process.process_matches_record(recorded, record->binary_path);
  const DiscoveryPlatform checks = record_checks(router);
  if (match && *match == platform::ProcessMatch::kMatches) {
    // The record names this very process, yet its core is not ready, so it is left over from a
    // router that has ended here.
    if (is_own_router_state(router, *record)) {
      delete_record(router);
      return {};
    }
    // A live router that another desktop recorded: one left by an older release of this
    // installation is migrated, not started over.
    const bool legacy = verify_recorded_router(expected_identity(router), *record, checks);
    return std::unexpected(lifecycle_error(legacy ? ErrorCode::kRouterLegacyManaged : ErrorCode::kRouterAlreadyRunning,
                                           RouterStartStage::kStateReconcile));
  }
  bool stale = match && *match == platform::ProcessMatch::kNotRunning;
  // A second look by pid alone, for when the match failed or found a different process. Only a
  // definite "not found" makes the record stale. The check for a pid above 0 keeps a negative
  // number from turning into a huge unsigned pid.
  if (!stale && record->pid > 0) {
    auto live = router.process.inspect_process(static_cast<std::uint32_t>(record->pid));
    stale = !live && live.error() == platform::ProcessControlError::kNotFound;
  }
  if (!stale) {
    // Another process under that pid: the record is stale only when nothing serves this
    // router's address and that process started at another instant than the recorded one.
    const bool silent = !port_accepts(router.settings.listen.listen_addr);
    stale = match && recorded_pid_reused(*record, *match, checks, silent);
  }
  // Without proof that the record is stale it is kept, and the probe decides whether the start can
  // proceed.
  if (!stale) return {};
  // A stale record that stays would describe a router that is gone to every later look.
  if (auto removed = files.unlink(path); !removed && !removed.error().is_not_found()) {
    // A file that has vanished in the meantime counts as removed; any other failure to delete it
    // refuses the start.
    return std::unexpected(lifecycle_error(ErrorCode::kRouterStateStale, RouterStartStage::kStateReconcile));
  }
  return {};
}

// Proceed (nothing), an outcome (a compatible router already serves) or an error.
std::expected<std::optional<RouterStartOutcome>, RouterLifecycleError> probe_before_start(EmbeddedRouter& router) {
  // No health check is needed to decide on a start, and a changed command-line record is
  // tolerated.
  const ProbeAnswer answer = router.probe(false, true);
  switch (answer.classification) {
    case RouterClassification::kAbsent:
      return std::optional<RouterStartOutcome>{};
    case RouterClassification::kExternalCompatible: {
      RouterStartOutcome outcome;
      outcome.external = true;
      // The probed address is the fallback; a recorded address replaces it when there is one.
      outcome.listen_addr = answer.probed_addr;
      if (answer.recorded) {
        if (!answer.recorded->listen_addr.empty()) outcome.listen_addr = answer.recorded->listen_addr;
        // A negative recorded pid leaves the outcome without a pid, whereas no record at all gives
        // pid 0.
        if (answer.recorded->pid >= 0) outcome.pid = static_cast<std::uint32_t>(answer.recorded->pid);
      } else {
        outcome.pid = 0;
      }
      return std::optional<RouterStartOutcome>{outcome};
    }
    // The start asks only while its own core is not ready, so a desktop-owned router is reported
    // as already running and not adopted.
    case RouterClassification::kDesktopOwned:
      return std::unexpected(lifecycle_error(ErrorCode::kRouterAlreadyRunning, RouterStartStage::kStateReconcile));
    case RouterClassification::kDegraded:
      // A degraded router of the command line gets its own error, without a stage; any other
      // degraded one counts as already running.
      if (answer.recorded && answer.recorded->owner == "cli") {
        return std::unexpected(lifecycle_error(ErrorCode::kRouterDegraded));
      }
      return std::unexpected(lifecycle_error(ErrorCode::kRouterAlreadyRunning, RouterStartStage::kStateReconcile));
    case RouterClassification::kStale:
      return std::unexpected(lifecycle_error(ErrorCode::kRouterStateStale, RouterStartStage::kStateReconcile));
    case RouterClassification::kLegacyManaged: {
      // The classification alone is not enough for the migration error: the record must also pass
      // `verify_recorded_router`, or the router is merely already running.
      const bool legacy =
          answer.recorded && verify_recorded_router(expected_identity(router), *answer.recorded, record_checks(router));
      return std::unexpected(
          lifecycle_error(legacy ? ErrorCode::kRouterLegacyManaged : ErrorCode::kRouterAlreadyRunning,
                          RouterStartStage::kStateReconcile));
    }
    case RouterClassification::kUnknownOccupant:
      return std::unexpected(lifecycle_error(ErrorCode::kPortOccupied));
  }
  return std::optional<RouterStartOutcome>{};
}

contract::RouterVersion own_version(const EmbeddedRouter& router) {
  return {router.router_version, router.router_deployment_id, router.router_protocol_version};
}

RouterStartOutcome own_outcome(const EmbeddedRouter& router) {
  return {.listen_addr = router.settings.listen.listen_addr, .pid = router.settings.ownership.pid, .external = false};
}

// Takes the lock because a stop raises the count under it. A start keeps the value and compares
// later: having noted 4, it finds 5 once a stop has begun.
std::uint64_t stops_begun(EmbeddedRouter& router) {
  std::lock_guard stopping(router.stop_lock);
  return router.stops;
}

// True when a stop that began after `stops` has ended the router (one that failed to end it
// leaves the router owned, as it leaves its record).
bool stopped_since(EmbeddedRouter& router, std::uint64_t stops) { return router.stops != stops && !core_ready(router); }

// Writes the record of the router this start brought up, unless a stop has ended it since:
// the stop found no record to remove, and one written now would describe a router that no
// longer runs. False only when the record could not be written.
bool record_started_router(EmbeddedRouter& router, std::uint64_t stops, const fs::path& log) {
  {
    // Held for the check only and released before the files are written, so a slow disk does not
    // hold up a stop. That gap is why the check is repeated after the write.
    std::lock_guard stopping(router.stop_lock);
    // True although nothing was written: the stop has won, which is no failure to persist.
    if (stopped_since(router, stops)) return true;
  }
  (void)write_latest_session(router.settings.router_log_path, log, *router.files);
  if (!write_router_state(router.settings.state_record_path, build_router_state(router, log), *router.files)) {
    return false;
  }
  // A stop that came while the record was being written may have looked before it was there.
  std::lock_guard stopping(router.stop_lock);
  // The lock is held for both the check and the delete, so no stop can begin between them.
  if (stopped_since(router, stops)) delete_record(router);
  return true;
}

}  // namespace

bool is_running_class(RouterClassification classification) {
  return classification == RouterClassification::kDesktopOwned ||
         classification == RouterClassification::kExternalCompatible ||
         classification == RouterClassification::kDegraded;
}

RouterProbe builtin_router_probe(const EmbeddedRouterSettings& settings) {
  RouterProbeTarget target = router_probe_target(settings);
  // The probe keeps its own copies of the target and the platform functions, so it does not depend
  // on the settings it was made from.
  return
      [target = std::move(target), platform = system_discovery_platform()](bool check_health, bool tolerate_stale_cli) {
        return probe_answer(probe_remote_router(target, platform, check_health, tolerate_stale_cli), target.probe_addr);
      };
}

RouterProbeTarget router_probe_target(const EmbeddedRouterSettings& settings) {
  const auto& own = settings.ownership;
  RouterProbeTarget target{
      .listen_url = settings.listen.base_url,
      .probe_addr = settings.listen.listen_addr,
      .desktop_state_path = settings.state_record_path,
      .cli_state_path = settings.router_state_path,
      .expected = ExpectedRouterIdentity{.desktop_session_id = own.desktop_session_id,
                                         .installation_id = own.installation_id,
                                         .deployment_id = own.deployment_id,
                                         .management_protocol_version = own.management_protocol_version,
                                         .package_generation = own.package_generation}};
  // The knock and "/version" together stay within the 1 s that router.status has, so a
  // listener that accepts and never answers is an unknown occupant rather than a time-out.
  target.version_timeout = std::chrono::milliseconds(650);
  return target;
}

ProbeAnswer probe_answer(const RemoteRouterProbe& probe, const std::string& probed_addr) {
  ProbeAnswer answer;
  answer.classification = probe.occupancy;
  answer.probed_addr = probed_addr;
  answer.recorded = probe.recorded;
  // Any one of the three values shows that "/version" was read. An answer with only pid 4321 thus
  // gives a version with an empty text, which `observation_from_probe` then leaves out.
  if (!probe.version.version.empty() || !probe.version.deployment_id.empty() || probe.version.pid != 0) {
    answer.version = contract::RouterVersion{probe.version.version, probe.version.deployment_id,
                                             probe.version.management_protocol_version};
  }
  answer.health = probe.health_status;
  answer.reported_pid = probe.version.pid;
  return answer;
}

std::shared_ptr<EmbeddedRouter> new_embedded_router(EmbeddedRouterSettings settings, router::RouterCoreConfig config) {
  auto target = std::make_shared<LogTarget>();
  // Installed before the core thread is spawned, since the configuration is moved into it. The
  // observer shares the log cell, so a later `set_log_target` redirects its events without
  // touching the core.
  config.observer = std::make_shared<const router::RouterObserver>(
      [target](router::RouterEvent event) { log_router_event(*target, std::move(event)); });
  auto router = std::make_shared<EmbeddedRouter>();
  router->router_version = config.build_identity.version;
  router->router_deployment_id = config.build_identity.deployment_id;
  router->router_protocol_version = std::string(contract::kManagementProtocolVersion);
  // Must come before `settings` is moved into the router below; in the same way the identity texts
  // above are read before `config` is moved.
  router->probe = builtin_router_probe(settings);
  router->process = ProcessFunctions{.inspect_process = &platform::inspect_process,
                                     .process_matches_record = &platform::process_matches_record};
  router->settings = std::move(settings);
  router->log_target = std::move(target);
  // The handle cannot be assigned; the empty one holds no thread.
  std::destroy_at(&router->core);
  std::construct_at(&router->core, router::spawn_router_thread(std::move(config)));
  return router;
}

RouterObservation observation_from_probe(const ProbeAnswer& answer) {
  RouterObservation observation;
  observation.classification = answer.classification;
  observation.listen_addr = answer.probed_addr;
  // The owner is passed on for every classification, unlike the recorded details below, and an
  // empty text becomes no owner.
  if (answer.recorded && !answer.recorded->owner.empty()) observation.owner = answer.recorded->owner;
  if (answer.version && !answer.version->version.empty()) observation.reported_version = answer.version;
  if (!answer.health.empty()) observation.health = answer.health;
  // Version, log path and pid are taken from the record only when the classification says that a
  // router runs. A stale record may hold pid 4321, but the observation then has no pid.
  if (answer.recorded && is_running_class(answer.classification)) {
    const auto& recorded = *answer.recorded;
    observation.recorded_version =
        contract::RouterVersion{recorded.router_version, recorded.deployment_id, recorded.management_protocol_version};
    if (!recorded.log_path.empty()) observation.log_path = fs::path(recorded.log_path);
    if (recorded.pid >= 0) observation.pid = static_cast<std::uint32_t>(recorded.pid);
  }
  return observation;
}

RouterObservation embedded_observation(EmbeddedRouter& router, std::uint8_t core_state,
                                       std::optional<std::string> health) {
  RouterObservation observation;
  observation.owner = "desktop";
  observation.listen_addr = router.settings.listen.listen_addr;
  observation.reported_version = own_version(router);
  observation.recorded_version = own_version(router);
  observation.log_path = get_log_target(*router.log_target);
  observation.pid = router.settings.ownership.pid;
  // Decided before `health` is moved away on the next line. Core state 3 degrades by itself, and
  // so does any health text other than "ok"; an absent text does not.
  const bool degraded = core_state == 3 || (health && *health != "ok");
  observation.health = std::move(health);
  observation.classification = degraded ? RouterClassification::kDegraded : RouterClassification::kDesktopOwned;
  return observation;
}

std::optional<RouterObservation> observe_ready_router(EmbeddedRouter& router) {
  std::uint8_t state = 0;
  // The health stays empty because asking for it would mean a blocking request; the core state
  // alone decides the class.
  if (core_ready(router, &state)) return embedded_observation(router, state, std::nullopt);
  return std::nullopt;
}

RouterObservation observe_router(EmbeddedRouter& router) {
  // The quick look comes first, so the port is probed only when the core is not ready.
  if (auto ready = observe_ready_router(router)) return std::move(*ready);
  return observation_from_probe(router.probe(false, false));
}

RouterObservation observe_router_health(EmbeddedRouter& router) {
  if (core_ready(router)) {
    auto health = fetch_health(router.settings.listen.listen_addr);
    // Only the health text decides here; an embedded router that answers is not degraded
    // by the core's state alone.
    return embedded_observation(router, 0, std::move(health));
  }
  return observation_from_probe(router.probe(true, false));
}

// The pid alone could be reused by another process, so the start time and the executable must
// agree as well. The router runs inside the manager's process, which is why both sets of process
// fields are compared with the same three values.
bool is_own_router_state(const EmbeddedRouter& router, const RouterState& state) {
  const auto& own = router.settings.ownership;
  return state.owner == "desktop" && state.pid == static_cast<std::int32_t>(own.pid) &&
         state.process_started_at == own.process_started_at && state.process_executable == own.executable &&
         state.manager_pid == static_cast<std::int32_t>(own.pid) &&
         state.manager_process_started_at == own.process_started_at &&
         state.manager_process_executable == own.executable;
}

RouterState build_router_state(const EmbeddedRouter& router, const fs::path& session_log) {
  const auto& own = router.settings.ownership;
  RouterState state;
  // The record holds the base URL, while `own_outcome` and the observations give the plain listen
  // address.
  state.listen_addr = router.settings.listen.base_url;
  state.binary_path = own.executable;
  state.log_path = session_log.string();
  state.started_at = contract::format_rfc3339(contract::now_utc(), 0);
  // The router's process fields and the manager's are filled from the same values, and
  // `is_own_router_state` relies on that: a change to one set here must be made there too.
  state.process_started_at = own.process_started_at;
  state.process_executable = own.executable;
  state.owner = "desktop";
  state.desktop_session_id = own.desktop_session_id;
  state.installation_id = own.installation_id;
  state.manager_process_started_at = own.process_started_at;
  state.manager_process_executable = own.executable;
  state.manager_version = router.settings.manager_version;
  state.router_version = router.settings.manager_version;
  state.deployment_id = own.deployment_id;
  state.management_protocol_version = own.management_protocol_version;
  state.pid = static_cast<std::int32_t>(own.pid);
  state.package_generation = own.package_generation;
  state.manager_pid = static_cast<std::int32_t>(own.pid);
  return state;
}

std::expected<RouterStartOutcome, RouterLifecycleError> start_embedded_router(
    EmbeddedRouter& router, contract::RouterOwner owner,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Refused before any lock is taken or any file is touched.
  if (owner == contract::RouterOwner::kCli) return std::unexpected(lifecycle_error(ErrorCode::kInvalidParams));
  // Counted before the wait for an earlier start: a stop asked while this one waits undoes it too.
  const std::uint64_t stops = stops_begun(router);
  std::lock_guard start(router.start_lock);
  // Without a deadline a start is never late; a clock reading equal to the deadline already is.
  const auto late = [&] { return deadline && router.steady_now() >= *deadline; };

  // A repeated start succeeds without starting anything, even past its deadline. The wait for
  // `start_lock` may have ended with an earlier start bringing the router up.
  if (core_ready(router)) {
    // A start that timed out after the core had started left no record: write it now, so
    // the running router is owned and can be stopped as this desktop's.
    auto record = read_router_state(router.settings.state_record_path, *router.files);
    // A record that is missing, unreadable or someone else's is replaced. A failed write is
    // ignored here, as the router runs either way.
    if (!record || !is_own_router_state(router, *record)) {
      if (auto log = get_log_target(*router.log_target)) (void)record_started_router(router, stops, *log);
    }
    return own_outcome(router);
  }

  if (late()) return std::unexpected(lifecycle_error(ErrorCode::kOperationTimeout));
  if (auto reconciled = reconcile_recorded_state(router); !reconciled) return std::unexpected(reconciled.error());
  auto probed = probe_before_start(router);
  if (!probed) return std::unexpected(probed.error());
  // The outer value says that the probe did not refuse; the inner one is set only when an external
  // router already serves, and its outcome is then the answer.
  if (*probed) return **probed;
  // Looked at again because reconciling and probing both block and may have used up the time.
  if (late()) return std::unexpected(lifecycle_error(ErrorCode::kOperationTimeout));

  auto log = create_session_log(router.settings.router_log_path, local_now(), *router.files);
  if (!log) return std::unexpected(lifecycle_error(ErrorCode::kRouterStartFailed, RouterStartStage::kLogDirectory));
  // Set before the core is asked to start, so that the events of this start go to the new session
  // log.
  set_log_target(*router.log_target, *log);

  {
    // The steps above may have outlasted the caller's wait, or a stop may have come: either
    // way nobody expects a router to come up now.
    std::lock_guard stopping(router.stop_lock);
    // Stricter than `stopped_since`: nothing has been started yet, so a stop begun since entry
    // refuses the start whatever the core's state. The lock stays held until the request has been
    // made, so no stop can slip in between.
    if (router.stops != stops) return std::unexpected(lifecycle_error(ErrorCode::kRouterStartFailed));
    // Tested after the lock is taken, because waiting for a running stop may itself outlast the
    // deadline.
    if (late()) return std::unexpected(lifecycle_error(ErrorCode::kOperationTimeout));
    auto started = router::request_router_start(router.core);
    if (!started) {
      auto error = lifecycle_error_from_router_core(started.error());
      std::lock_guard lock(router.recent_lock);
      // Copied before the error is moved out, so `recent_router_output` can still give the detail
      // later.
      router.recent = error.detail;
      return std::unexpected(std::move(error));
    }
  }
  {
    std::lock_guard lock(router.recent_lock);
    router.recent.clear();
  }
  // False means only that the record could not be written. When a stop has ended the router in the
  // meantime the result is true, and the start still gives its own outcome.
  if (!record_started_router(router, stops, *log)) {
    (void)router::request_router_command(router.core);
    return std::unexpected(lifecycle_error(ErrorCode::kRouterStartFailed, RouterStartStage::kStatePersist));
  }
  return own_outcome(router);
}

// The count goes up under the lock, and the lock is handed to the caller. While the caller keeps
// it, a start can neither send its request nor pass its checks around the record.
std::unique_lock<std::mutex> begin_embedded_stop(EmbeddedRouter& router) {
  std::unique_lock stopping(router.stop_lock);
  ++router.stops;
  return stopping;
}

// Meant to run while the lock from `begin_embedded_stop` is still held, so that a start cannot
// make its closing check on the record at the same time.
std::expected<void, platform::IoError> finish_embedded_stop(EmbeddedRouter& router) {
  auto record = read_router_state(router.settings.state_record_path);
  // A missing or unreadable record, or one that another process wrote, is left as it is and counts
  // as success.
  if (!record || !is_own_router_state(router, *record)) return {};
  if (::unlink(router.settings.state_record_path.c_str()) != 0) {
    return std::unexpected(platform::IoError::from_errno(errno));
  }
  return {};
}

// Needs `recent_lock` only, so a reader does not wait for a start or a stop that is still running.
std::string recent_router_output(EmbeddedRouter& router) {
  std::lock_guard lock(router.recent_lock);
  return router.recent;
}

}  // namespace lorq::manager
