#pragma once
// The router the desktop owns: created once at initialisation, shared by every manager
// session, and alive as long as the process. Its router core runs on the thread
// "lorq-router-core" (router library); the manager reaches it only through the core handle.
//
// This holds the ownership, the listen address, the paths and the router's own identity;
// the start and stop operations, the session logs and the discovery platform build on it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <lorq/contract/params.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/manager/protocol_errors.hpp>
#include <lorq/manager/router_state.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/platform/process_identity.hpp>

#include <lorq/contract/listen_addr.hpp>
#include <lorq/router/config.hpp>
#include <lorq/router/core.hpp>

#include "discovery/router_discovery.hpp"

namespace lorq::manager {

// The values written into and compared with a router state record.
struct OwnershipRecord {
  std::string desktop_session_id;
  std::string installation_id;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string process_started_at;
  std::string executable;
  std::uint32_t pid = 0;
  std::int32_t package_generation = 0;

  bool operator==(const OwnershipRecord&) const = default;
};

// The manager's settings for the embedded router.
struct EmbeddedRouterSettings {
  OwnershipRecord ownership;
  contract::ListenEndpoint listen;
  // desktop-state.json in the data folder: this router's state record.
  std::filesystem::path state_record_path;
  // router-state.json in the state folder: the command-line router's record, only read.
  std::filesystem::path router_state_path;
  // lorq-router.log in the data folder; session logs are placed beside it.
  std::filesystem::path router_log_path;
  std::string manager_version;
};

struct LogTarget;

// What a look at the router port found when the router core is not ready.
struct ProbeAnswer {
  RouterClassification classification = RouterClassification::kAbsent;
  // The address that was probed ("127.0.0.1:19099").
  std::string probed_addr;
  std::optional<RouterState> recorded;
  std::optional<contract::RouterVersion> version;
  // "ok" or empty.
  std::string health;
  // The router's own "/version" pid; 0 when it was not read.
  std::int32_t reported_pid = 0;
};

// Looks at the router port (a health check when `check_health`; a changed command-line
// record tolerated when `tolerate_stale_cli`). Blocking.
using RouterProbe = std::function<ProbeAnswer(bool check_health, bool tolerate_stale_cli)>;

// The process functions the lifecycle uses; tests hand in their own.
struct ProcessFunctions {
  std::function<std::expected<platform::ProcessIdentity, platform::ProcessControlError>(std::uint32_t pid)>
      inspect_process;
  std::function<std::expected<platform::ProcessMatch, platform::ProcessControlError>(
      const platform::ProcessIdentity& record, std::string_view expected_executable)>
      process_matches_record;
};

struct EmbeddedRouter {
  EmbeddedRouterSettings settings;
  // What the router reports about itself.
  std::string router_version;
  std::string router_deployment_id;
  std::string router_protocol_version;
  router::RouterCoreHandle core;
  // The current session log; the router observer holds the same cell.
  std::shared_ptr<LogTarget> log_target;
  // The detail of the last refused start ("recent lock"); emptied by a successful start.
  std::mutex recent_lock;
  std::string recent;
  // Held by a start from its first step to its last: a start whose caller stopped waiting
  // may still run.
  std::mutex start_lock;
  // Held by a stop throughout, and by a start while it sends `Start` and while it looks for
  // a stop before and after writing its record: a stop is final, so a start begun before
  // it either sends no `Start` or leaves no record of the router the stop ended.
  std::mutex stop_lock;
  // Guarded by `stop_lock`: how many stops have begun.
  std::uint64_t stops = 0;
  RouterProbe probe;
  ProcessFunctions process;
  // What a start's deadline is compared with; tests hand in their own clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now = &std::chrono::steady_clock::now;
  // What a start reads and writes its files with (the recorded state, the session log, its
  // record); tests hand in failing or slow ones.
  platform::FileOps* files = &platform::system_file_ops();
};

// Makes the embedded router; its router core thread starts at once, with the router
// stopped. A thread that cannot be created stops the program (router library).
using EmbeddedRouterFactory =
    std::function<std::shared_ptr<EmbeddedRouter>(EmbeddedRouterSettings settings, router::RouterCoreConfig config)>;

std::shared_ptr<EmbeddedRouter> new_embedded_router(EmbeddedRouterSettings settings, router::RouterCoreConfig config);

}  // namespace lorq::manager

namespace lorq::manager {

// What runs on the router port.
struct RouterObservation {
  std::optional<std::string> owner;
  std::optional<std::string> listen_addr;
  std::optional<contract::RouterVersion> reported_version;
  std::optional<contract::RouterVersion> recorded_version;
  std::optional<std::string> health;
  std::optional<std::filesystem::path> log_path;
  std::optional<std::uint32_t> pid;
  RouterClassification classification = RouterClassification::kAbsent;
};

struct RouterStartOutcome {
  std::optional<std::string> listen_addr;
  std::optional<std::uint32_t> pid;
  bool external = false;
};

// desktop_owned, external_compatible and degraded.
bool is_running_class(RouterClassification classification);

// The built-in probe: router discovery over the two state records, the port and the
// router's "/version" and "/health" answers.
RouterProbe builtin_router_probe(const EmbeddedRouterSettings& settings);

RouterProbeTarget router_probe_target(const EmbeddedRouterSettings& settings);
ProbeAnswer probe_answer(const RemoteRouterProbe& probe, const std::string& probed_addr);

RouterObservation observation_from_probe(const ProbeAnswer& answer);
RouterObservation embedded_observation(EmbeddedRouter& router, std::uint8_t core_state,
                                       std::optional<std::string> health);

// Blocking: the router core status, then the embedded router or a probe of the port.
RouterObservation observe_router(EmbeddedRouter& router);
// Never blocks: the embedded router while its core is ready, else nothing (the port must be
// probed).
std::optional<RouterObservation> observe_ready_router(EmbeddedRouter& router);
// As observe_router, with the health of whatever answers.
RouterObservation observe_router_health(EmbeddedRouter& router);

bool is_own_router_state(const EmbeddedRouter& router, const RouterState& state);
RouterState build_router_state(const EmbeddedRouter& router, const std::filesystem::path& session_log);

// Blocking start for `owner` (only the desktop may start the embedded router). One start
// at a time. Once `deadline` has passed nothing more is begun, `Start` included:
// OPERATION_TIMEOUT, no stage. A stop that begins while the start runs wins: before
// `Start` the start fails with ROUTER_START_FAILED, no stage; after it the start writes no
// record of the stopped router.
std::expected<RouterStartOutcome, RouterLifecycleError> start_embedded_router(
    EmbeddedRouter& router, contract::RouterOwner owner,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Begins a stop: every start begun before it is undone (see start_embedded_router). The
// stop holds the lock until it has finished; it waits for a start's `Start` command only.
[[nodiscard]] std::unique_lock<std::mutex> begin_embedded_stop(EmbeddedRouter& router);

// After a confirmed stop: deletes desktop-state.json when it is this router's own record.
std::expected<void, platform::IoError> finish_embedded_stop(EmbeddedRouter& router);

// A copy of the recent-failure text.
std::string recent_router_output(EmbeddedRouter& router);

}  // namespace lorq::manager
