#pragma once
// The manager's shared setup and the session each launch builds from it.
//
// `ManagerSetup` is made once by `init_embedded_manager` and only read afterwards; it holds
// the embedded router and hence the router core thread for the life of the process.
// `ManagerSession` is made by `bootstrap_manager_session` at every launch and owned by that
// launch's manager thread; only what the embedded router holds survives a relaunch.
//
// The services of a session (port occupant, Agent operations, legacy migration, trusted
// router coordinator), the listen override, the embedded model preset and the identity
// store come through `ManagerServices`, whose defaults are the least stand-ins that let a
// session start: no listen override file, no preset, and no services.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <lorq/agent/model_config_validation.hpp>
#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/listen_addr.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/platform/paths.hpp>
#include <lorq/platform/process_identity.hpp>

#include "embedded_router.hpp"
#include "serve.hpp"

namespace lorq::agent_engine {
class AgentService;
}

namespace lorq::manager {

// Services that other parts of the manager provide.
class OccupantService;
using agent_engine::AgentService;
class LegacyMigration;
class TrustedRouterCoordinator;

struct ManagerSession;

struct OccupantSettings {
  contract::ListenEndpoint listen;
  platform::ProcessIdentity manager_identity;
  // desktop-state.json, then router-state.json.
  std::vector<std::filesystem::path> state_files;
  std::chrono::milliseconds wait_limit{2000};
  std::chrono::milliseconds poll_interval{50};
};

struct AgentServiceSettings {
  // agent-transactions in the data folder.
  std::filesystem::path state_dir;
  std::optional<agent::ModelConfig> model_preset;
  bool simplify = true;
  // How long the open may wait for the operation lock; none: the lock's own bound.
  std::optional<std::chrono::steady_clock::time_point> open_deadline;
};

// The session's Agent service. The isolated stand-in is not kept for good: an Agent
// operation that finds it first tries the normal service again, once, and keeps that one
// when it opens, since the cause may have passed. (A lock out of reach at start makes no
// stand-in: the normal service opens at its first lock.) Shared by the manager thread and
// the jobs it hands to the blocking pool.
class AgentServiceHolder {
 public:
  using Reopen = std::function<std::expected<std::shared_ptr<AgentService>, contract::OperationError>(
      std::optional<std::chrono::steady_clock::time_point> deadline)>;

  // `reopen` empty: the stand-in is never replaced.
  AgentServiceHolder(std::shared_ptr<AgentService> service, bool stand_in, Reopen reopen = {});

  // The service to run one operation on, after the retry when the stand-in is held. A
  // failed retry keeps the stand-in and its first failure.
  std::shared_ptr<AgentService> for_operation(std::optional<std::chrono::steady_clock::time_point> deadline);
  [[nodiscard]] std::shared_ptr<AgentService> current() const;
  [[nodiscard]] bool stand_in() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AgentService> service_;
  bool stand_in_ = false;
  Reopen reopen_;
};

struct LegacyMigrationSettings {
  std::filesystem::path record_path;         // legacy-migration.json in the data folder
  std::filesystem::path desktop_state_path;  // desktop-state.json
  // This installation and session, as a router of the current release records them.
  std::string installation_id;
  std::int32_t package_generation = 0;
  std::string desktop_session_id;
  const contract::Clock* clock = nullptr;
};

struct CoordinatorSettings {
  contract::ListenEndpoint listen;
  std::string deployment_id;
  std::string protocol_version;
  bool simplify = true;
};

struct ManagerServices {
  // The listen address to use: the override's, or the default when there is no override.
  std::function<std::expected<std::string, contract::CommandError>(const std::filesystem::path& data_dir)>
      read_listen_override;
  // The decoded preset of the built-in preset text (nothing for an empty text); the failure
  // carries nothing.
  std::function<std::expected<std::optional<agent::ModelConfig>, std::monostate>(std::string_view preset_text)>
      decode_embedded_model_preset;
  // Opens the device identity store of the data folder; its error is returned unchanged.
  std::function<std::expected<void, contract::CommandError>(const std::filesystem::path& data_dir)> open_identity_store;
  EmbeddedRouterFactory new_embedded_router;

  std::function<std::shared_ptr<OccupantService>(const OccupantSettings&)> new_occupant_service;
  std::function<std::expected<std::shared_ptr<AgentService>, contract::OperationError>(const AgentServiceSettings&)>
      agent_service_open;
  // The fallback when the normal open failed with the given error.
  std::function<std::shared_ptr<AgentService>(const AgentServiceSettings&,
                                              const contract::OperationError& open_failure)>
      open_isolated_agent_service;
  // Nothing when the session has no legacy migration service.
  std::function<std::shared_ptr<LegacyMigration>(const LegacyMigrationSettings&)> new_legacy_migration;
  // Made only when the recorded desktop process is live; may give nothing.
  std::function<std::shared_ptr<TrustedRouterCoordinator>(const CoordinatorSettings&, const ManagerSession&)>
      new_trusted_router_coordinator;

  std::function<std::expected<platform::ProcessIdentity, platform::ProcessControlError>(std::uint32_t pid)>
      inspect_process;
  std::function<std::expected<platform::ProcessMatch, platform::ProcessControlError>(
      const platform::ProcessIdentity& record, std::string_view expected_executable)>
      process_matches_record;
  std::function<std::uint32_t()> current_pid;

  const contract::Clock* clock = nullptr;
  // How each session serves its requests (tests shorten deadlines or replace the dispatch).
  ServeOptions serve_options;
};

// The real process functions, the real clock and the least stand-ins for the rest.
ManagerServices default_manager_services();

struct ManagerSetup {
  std::optional<agent::ModelConfig> model_preset;
  std::string listen_addr;
  platform::ProcessIdentity manager_identity;
  // This process again, as the recorded identity of the desktop process.
  platform::ProcessIdentity desktop_identity;
  platform::StatePaths paths;
  OwnershipRecord ownership;
  std::string desktop_session_id;
  std::shared_ptr<EmbeddedRouter> router;
  // Handed to the Agent operations service and the coordinator; set in this build.
  bool simplify = true;
  ManagerServices services;
};

// The last failed desktop start of the router; only in memory.
struct RouterStartFailure {
  std::string message;
  // At most 200 lines, oldest first.
  std::vector<std::string> recent_logs;
  bool restart_allowed = false;
};

// The session's failure record behind the "failure lock". Shared, so that the coordinator's
// callbacks can hold it too.
struct FailureRecord {
  std::mutex failure_lock;
  std::optional<RouterStartFailure> failure;
};

// Threads that work on for the session after the request that began them stopped waiting
// (a router start past its deadline). The session joins them when it ends, while what they
// use (its clock, say) still exists; from then on none starts.
class SessionWorkers {
 public:
  SessionWorkers() = default;
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;
  ~SessionWorkers();

  // Runs `work` on a thread of its own; false, and nothing runs, once the session has ended.
  bool start(std::function<void()> work);
  // Waits for every thread; later starts are refused.
  void join_all();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<Worker> workers_;
};

struct ManagerSession {
  ManagerSession() = default;
  ManagerSession(const ManagerSession&) = delete;
  ManagerSession& operator=(const ManagerSession&) = delete;
  // Joins the session's workers first.
  ~ManagerSession();

  contract::ListenEndpoint listen;
  platform::ProcessIdentity manager_identity;
  std::shared_ptr<OccupantService> occupant_service;
  // Never null; its service may be (no Agent service in this session).
  std::shared_ptr<AgentServiceHolder> agent_service = std::make_shared<AgentServiceHolder>(nullptr, false);
  contract::ManagerInfo info;
  std::shared_ptr<EmbeddedRouter> router;
  // lorq-router.log in the data folder.
  std::filesystem::path router_log_path;
  platform::StatePaths paths;
  std::shared_ptr<LegacyMigration> legacy_migration;
  // Held around every use of the legacy migration service.
  std::mutex legacy_gate;
  std::string desktop_session_id;
  std::string installation_id;
  std::string deployment_id;
  std::string management_protocol_version;
  std::int32_t package_generation = 0;
  std::shared_ptr<FailureRecord> failures = std::make_shared<FailureRecord>();
  const contract::Clock* clock = nullptr;
  std::shared_ptr<TrustedRouterCoordinator> coordinator;
  ServeOptions serve_options;
  // The deadline of the request being dispatched, set by the serve step on the manager
  // thread before each dispatch; handlers that wait on locks end their wait before it, so
  // their own answer (busy, say) reaches the caller rather than the deadline's.
  std::optional<std::chrono::steady_clock::time_point> request_deadline;
  // Set when the dispatched handler took `own_answer_deadline`; cleared before each dispatch.
  bool own_answer_promised = false;
  // Shared with the coordinator's start, which may be called after the session has ended
  // (by a job it abandoned) and then starts nothing.
  std::shared_ptr<SessionWorkers> workers = std::make_shared<SessionWorkers>();
};

// A handler that can tell what it waited for (a busy lock, a router start) answers this much
// before the request's deadline, so that its own answer reaches the caller rather than the
// deadline's.
inline constexpr std::chrono::milliseconds kOwnAnswerMargin{250};

// The request's deadline less `kOwnAnswerMargin`; nullopt when the request has none. The
// handler that takes it promises its answer by then, so a manager held up past both
// deadlines (stopped, or starved) waits up to `kOwnAnswerMargin` after it wakes for that
// answer, which was due first, before it gives the deadline's.
inline std::optional<std::chrono::steady_clock::time_point> own_answer_deadline(ManagerSession& session) {
  if (!session.request_deadline) return std::nullopt;
  session.own_answer_promised = true;
  return *session.request_deadline - kOwnAnswerMargin;
}

// Initialisation with the given services (the public form uses the defaults).
std::expected<std::shared_ptr<const ManagerSetup>, contract::CommandError> init_embedded_manager(
    std::string_view desktop_session_id, const InstallationOwnership& installation,
    const std::filesystem::path& data_dir, const RelaySettings& relay, ManagerServices services);

// Builds a launch's session from the setup. It has no failure: a failing Agent service is
// replaced by an isolated one, a missing identity by an empty one, and a failing
// coordinator condition leaves the coordinator out.
std::unique_ptr<ManagerSession> bootstrap_manager_session(const ManagerSetup& setup);

}  // namespace lorq::manager
