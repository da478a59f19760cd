#include <cstdio>
#include <cstdlib>
#include <utility>

#include <unistd.h>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/manager/listen_override.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/router/config.hpp>

#include <lorq/identity/store.hpp>

#include "discovery/session_coordinator.hpp"
#include "legacy/legacy_migration.hpp"
#include "occupant/occupant_service.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

using contract::CommandError;

// The Agent model preset built into the program; empty in this build, which means none.
constexpr std::string_view kEmbeddedModelPreset = "";

// Errors that a service already returns as a `CommandError` are passed on unchanged instead of
// going through here.
CommandError init_failed(std::string_view message) {
  return contract::new_command_error(contract::CommandErrorCode::kManagerInitFailed, message);
}

// Empty text counts as blank too, because the search then finds nothing and gives npos.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// For a broken invariant that has no error path. `abort` unwinds nothing, so no destructor runs
// and no worker is joined.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lorq-manager: fatal: %s\n", what);
  std::abort();
}

// Only the desktop process recorded in the setup may use the trusted router: it must be
// fully described and still be the same live process.
bool desktop_session_is_live(const ManagerSetup& setup) {
  const auto& desktop = setup.desktop_identity;
  // A pid of 0 or an empty field means the record is incomplete, so the process is not looked up
  // at all.
  if (setup.desktop_session_id.empty() || desktop.pid == 0 || desktop.started_at.empty() ||
      desktop.executable.empty()) {
    return false;
  }
  // A lookup that gives no answer counts as not live, just like a mismatch.
  auto match = setup.services.process_matches_record(desktop, desktop.executable);
  return match && *match == platform::ProcessMatch::kMatches;
}

}  // namespace

// A `std::thread` destroyed while still joinable ends the program, so the list must be empty
// before it goes.
SessionWorkers::~SessionWorkers() { join_all(); }

// Returns false, without running the work, once `join_all` has begun. The work runs on its own
// thread without the lock, and it must not let an exception escape, since that would terminate the
// process.
bool SessionWorkers::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  // Threads that have finished are joined here, so a long session does not collect them.
  std::erase_if(workers_, [](Worker& worker) {
    // The flag is the last thing a worker sets, so the join below waits only for the thread to
    // exit, although the lock is held meanwhile.
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  // The thread and its list entry share the flag, so it stays valid for both while the vector
  // moves or erases entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    work();
    done->store(true);
  });
  workers_.push_back(Worker{std::move(thread), std::move(done)});
  return true;
}

// Can be called again: the list is then empty and nothing is joined. It must not be called from a
// worker, which cannot join itself.
void SessionWorkers::join_all() {
  std::vector<Worker> joining;
  {
    // Only the swap happens under the lock. A worker that calls `start` while it is being joined
    // can then take the lock and get false, where joining under the lock would deadlock.
    std::lock_guard lock(mutex_);
    ended_ = true;
    joining.swap(workers_);
  }
  for (auto& worker : joining) worker.thread.join();
}

// The body runs before any field is destroyed, so work still in progress can use the session until
// it ends.
ManagerSession::~ManagerSession() { workers->join_all(); }

ManagerServices default_manager_services() {
  ManagerServices services;
  // The call inside the lambda is to the free function of the same name, not to this field. It
  // hands on the address as text, and `init_embedded_manager` validates it.
  services.read_listen_override =
      [](const std::filesystem::path& data_dir) -> std::expected<std::string, CommandError> {
    auto config = read_listen_override(data_dir);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::move(config->listen_addr);
  };
  services.decode_embedded_model_preset = &agent_engine::decode_embedded_model_preset;
  // Opens nothing and succeeds. `init_embedded_manager` opens the identity store itself, and only
  // when a private client root is given.
  services.open_identity_store = [](const std::filesystem::path&) -> std::expected<void, CommandError> { return {}; };
  services.new_embedded_router = &new_embedded_router;
  services.new_occupant_service = [](const OccupantSettings& settings) {
    return std::make_shared<OccupantService>(
        OccupantServiceConfig{.listen_addr = settings.listen.listen_addr,
                              .manager_identity = settings.manager_identity,
                              .state_paths = settings.state_files,
                              .release_timeout = settings.wait_limit,
                              .poll_interval = settings.poll_interval,
                              // The desktop and the manager are this one process.
                              .desktop_pid = static_cast<std::int32_t>(settings.manager_identity.pid)},
        OccupantPlatform{});
  };
  services.agent_service_open = [](const AgentServiceSettings& settings)
      -> std::expected<std::shared_ptr<AgentService>, contract::OperationError> {
    agent_engine::AgentServiceOptions options;
    options.preset = settings.model_preset;
    options.state_dir = settings.state_dir;
    options.environment.get_env = agent_engine::process_environment();
    options.simplify = settings.simplify;
    // Left at its default when the session is bootstrapped; a later reopen puts the operation's
    // own deadline here.
    options.open_deadline = settings.open_deadline;
    // Another manager holding the lock at start (or a state folder or lock file to mend) is
    // answered by each operation as such, never by a stand-in home; the open ends at the
    // first free lock.
    options.open_at_first_lock = true;
    auto opened = agent_engine::open_agent_service(std::move(options));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(*opened);
  };
  services.open_isolated_agent_service = [](const AgentServiceSettings&, const contract::OperationError& failure) {
    return agent_engine::open_isolated_agent_service(failure);
  };
  services.new_legacy_migration = [](const LegacyMigrationSettings& settings) {
    LegacyMigrationConfig config;
    // The session, installation and package generation come from the settings, while the
    // deployment and protocol version are this program's own constants.
    config.expected =
        ExpectedRouterIdentity{.desktop_session_id = settings.desktop_session_id,
                               .installation_id = settings.installation_id,
                               .deployment_id = std::string(contract::kDeploymentId),
                               .management_protocol_version = std::string(contract::kManagementProtocolVersion),
                               .package_generation = settings.package_generation};
    config.state_path = settings.desktop_state_path;
    config.record_path = settings.record_path;
    return std::make_shared<LegacyMigration>(std::move(config), system_legacy_stop_platform(),
                                             settings.clock ? *settings.clock : contract::system_clock());
  };
  services.new_trusted_router_coordinator = &new_session_coordinator;
  services.inspect_process = &platform::inspect_process;
  services.process_matches_record = &platform::process_matches_record;
  services.current_pid = [] { return static_cast<std::uint32_t>(::getpid()); };
  // The setup and the session copy this pointer, so the clock must outlive both.
  services.clock = &contract::system_clock();
  return services;
}

std::expected<std::shared_ptr<const ManagerSetup>, CommandError> init_embedded_manager(
    std::string_view desktop_session_id, const InstallationOwnership& installation,
    const std::filesystem::path& data_dir, const RelaySettings& relay) {
  return init_embedded_manager(desktop_session_id, installation, data_dir, relay, default_manager_services());
}

// Replaces just the override lookup, so the address comes from the caller instead of the data
// folder. It still passes through the same validation, and the lambda returns a copy so that it
// can be called more than once.
std::expected<std::shared_ptr<const ManagerSetup>, CommandError> init_embedded_manager_listening(
    std::string_view desktop_session_id, const InstallationOwnership& installation,
    const std::filesystem::path& data_dir, const RelaySettings& relay, std::string listen_addr) {
  auto services = default_manager_services();
  services.read_listen_override =
      [listen = std::move(listen_addr)](const std::filesystem::path&) -> std::expected<std::string, CommandError> {
    return listen;
  };
  return init_embedded_manager(desktop_session_id, installation, data_dir, relay, std::move(services));
}

// The caller gets either a complete setup or an error. Each step that can fail returns before the
// router is created, so a failed start leaves no router thread behind.
std::expected<std::shared_ptr<const ManagerSetup>, CommandError> init_embedded_manager(
    std::string_view desktop_session_id, const InstallationOwnership& installation,
    const std::filesystem::path& data_dir, const RelaySettings& relay, ManagerServices services) {
  auto setup = std::make_shared<ManagerSetup>();

  auto paths = platform::resolve_state_paths(data_dir);
  if (!paths) return std::unexpected(init_failed("desktop paths are unavailable"));
  setup->paths = std::move(*paths);

  // This one record serves as the ownership record's process fields, the manager identity and the
  // desktop identity.
  auto identity = services.inspect_process(services.current_pid());
  if (!identity) return std::unexpected(init_failed("desktop process identity is unavailable"));

  auto listen_text = services.read_listen_override(setup->paths.app_data_dir);
  if (!listen_text) return std::unexpected(std::move(listen_text.error()));
  auto listen = contract::validate_listen_addr(*listen_text);
  if (!listen) return std::unexpected(init_failed("router listen address is invalid"));

  // Zero is accepted; only negative generations are refused.
  if (installation.package_generation < 0) return std::unexpected(init_failed("installation generation is invalid"));

  const auto info = contract::manager_build_info();
  // The pid alone could be reused by a later process, so the start time and executable are
  // recorded with it.
  setup->ownership = OwnershipRecord{.desktop_session_id = std::string(desktop_session_id),
                                     .installation_id = installation.installation_id,
                                     .deployment_id = std::string(contract::kDeploymentId),
                                     .management_protocol_version = std::string(contract::kManagementProtocolVersion),
                                     .process_started_at = identity->started_at,
                                     .executable = identity->executable,
                                     .pid = identity->pid,
                                     .package_generation = installation.package_generation};

  auto preset = services.decode_embedded_model_preset(kEmbeddedModelPreset);
  if (!preset) return std::unexpected(init_failed("embedded Agent model preset is invalid"));

  // The ownership is copied, not moved, because `bootstrap_manager_session` still reads it from
  // the setup.
  EmbeddedRouterSettings router_settings{.ownership = setup->ownership,
                                         .listen = *listen,
                                         .state_record_path = setup->paths.desktop_state_path,
                                         .router_state_path = setup->paths.router_state_path,
                                         .router_log_path = setup->paths.app_router_log_path,
                                         .manager_version = info.version};

  router::RouterCoreConfig config;
  config.settings.listen_addr = listen->listen_addr;
  config.settings.upstream_url = relay.relay_base_url;
  config.settings.min_tls_version = "tls1.2";
  config.settings.reserved_text.clear();
  config.settings.probe_timeout = std::chrono::seconds(10);
  config.settings.reserved_flag = false;
  config.settings.unsupported_backend = false;
  config.timings.control_timeout = std::chrono::seconds(15);
  config.timings.request_timeout = std::chrono::seconds(120);
  config.timings.drain_timeout = std::chrono::seconds(5);
  config.timings.header_read_timeout = std::chrono::seconds(10);
  config.timings.command_capacity = 8;
  config.timings.max_concurrent_requests = 32;

  // Only success or failure matters here: the result holds no value, and an error ends the setup
  // unchanged.
  auto store = services.open_identity_store(setup->paths.app_data_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  config.tls_material.trust_anchor_pem = relay.trust_anchor_pem;
  // Without a private client root the identity store stays unset and the TLS material carries the
  // trust anchor alone.
  if (!relay.private_client_root_pem.empty()) {
    auto identity_store = identity::open_identity_store(setup->paths.app_data_dir, relay.private_client_root_pem,
                                                        relay.enrollment_base_url);
    if (!identity_store) return std::unexpected(std::move(identity_store.error()));
    config.tls_material.identity_store = std::move(*identity_store);
  }

  config.build_identity = router::new_router_build_identity(info.version, info.commit, info.build_date,
                                                            std::string(contract::kDeploymentId));
  config.build_identity.per_user_identity = true;

  setup->model_preset = std::move(*preset);
  setup->listen_addr = listen->listen_addr;
  setup->manager_identity = *identity;
  // The desktop and the manager are one process here, and `desktop_session_is_live` later checks
  // this record against the running process.
  setup->desktop_identity = *identity;
  setup->desktop_session_id = std::string(desktop_session_id);
  setup->simplify = true;
  // From here on nothing fails: the router core thread starts now, stopped.
  setup->router = services.new_embedded_router(std::move(router_settings), std::move(config));
  // Moved last, because creating the router above still calls through the table.
  setup->services = std::move(services);
  return std::shared_ptr<const ManagerSetup>(std::move(setup));
}

AgentServiceHolder::AgentServiceHolder(std::shared_ptr<AgentService> service, bool stand_in, Reopen reopen)
    : service_(std::move(service)), stand_in_(stand_in), reopen_(std::move(reopen)) {}

std::shared_ptr<AgentService> AgentServiceHolder::for_operation(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Held during the reopen, so only one open runs at a time. Other callers, including `current`
  // and `stand_in`, wait until it returns.
  std::lock_guard lock(mutex_);
  if (stand_in_ && reopen_) {
    if (auto opened = reopen_(deadline); opened && *opened) {
      service_ = std::move(*opened);
      stand_in_ = false;
      reopen_ = nullptr;
    }
  }
  return service_;
}

// Gives whatever is held now and never tries a reopen, though it may wait for one in progress.
std::shared_ptr<AgentService> AgentServiceHolder::current() const {
  std::lock_guard lock(mutex_);
  return service_;
}

bool AgentServiceHolder::stand_in() const {
  std::lock_guard lock(mutex_);
  return stand_in_;
}

std::unique_ptr<ManagerSession> bootstrap_manager_session(const ManagerSetup& setup) {
  const auto& services = setup.services;
  auto session = std::make_unique<ManagerSession>();

  // An address of spaces only, such as "  ", falls back to the default just as an empty one does.
  const std::string listen_text =
      is_blank(setup.listen_addr) ? std::string(contract::kDefaultListenAddr) : setup.listen_addr;
  auto listen = contract::validate_listen_addr(listen_text);
  if (!listen) fatal("production listen");
  session->listen = std::move(*listen);

  // A pid of 0 means the setup recorded no identity. If the second lookup fails as well, the
  // session's identity keeps its default value.
  if (setup.manager_identity.pid != 0) {
    session->manager_identity = setup.manager_identity;
  } else if (auto again = services.inspect_process(services.current_pid())) {
    session->manager_identity = std::move(*again);
  }

  // Two seconds at 50 ms intervals leaves room for about 40 polls.
  session->occupant_service = services.new_occupant_service(
      OccupantSettings{.listen = session->listen,
                       .manager_identity = session->manager_identity,
                       .state_files = {setup.paths.desktop_state_path, setup.paths.router_state_path},
                       .wait_limit = std::chrono::seconds(2),
                       .poll_interval = std::chrono::milliseconds(50)});

  const AgentServiceSettings agent_settings{.state_dir = setup.paths.app_data_dir / "agent-transactions",
                                            .model_preset = setup.model_preset,
                                            .simplify = setup.simplify};
  if (auto agents = services.agent_service_open(agent_settings)) {
    session->agent_service = std::make_shared<AgentServiceHolder>(std::move(*agents), false);
  } else {
    // The isolated service reports this failure in its detection instead of answering as
    // if the Agents had no files.
    auto reopen = [open = services.agent_service_open,
                   agent_settings](std::optional<std::chrono::steady_clock::time_point> deadline) {
      // Each attempt works on a copy, so one operation's deadline does not carry over to the next.
      // The lambda owns the open function and settings, so it does not depend on the setup staying
      // alive.
      AgentServiceSettings settings = agent_settings;
      settings.open_deadline = deadline;
      return open(settings);
    };
    session->agent_service = std::make_shared<AgentServiceHolder>(
        services.open_isolated_agent_service(agent_settings, agents.error()), true, std::move(reopen));
  }

  session->info = contract::manager_build_info();
  session->router = setup.router;
  session->router_log_path = setup.paths.app_router_log_path;
  session->paths = setup.paths;
  session->legacy_migration = services.new_legacy_migration(
      LegacyMigrationSettings{.record_path = setup.paths.app_data_dir / "legacy-migration.json",
                              .desktop_state_path = setup.paths.desktop_state_path,
                              .installation_id = setup.ownership.installation_id,
                              .package_generation = setup.ownership.package_generation,
                              .desktop_session_id = setup.ownership.desktop_session_id,
                              .clock = services.clock});

  session->desktop_session_id = setup.ownership.desktop_session_id;
  session->installation_id = setup.ownership.installation_id;
  session->deployment_id = setup.ownership.deployment_id;
  session->management_protocol_version = setup.ownership.management_protocol_version;
  session->package_generation = setup.ownership.package_generation;
  session->clock = services.clock;
  session->serve_options = services.serve_options;

  // Comes last because the coordinator is given the session itself, which must have its fields
  // filled by then. The session lives on the heap, so that reference stays valid after the pointer
  // is returned.
  if (contract::validate_listen_addr(session->listen.listen_addr) && desktop_session_is_live(setup)) {
    session->coordinator = services.new_trusted_router_coordinator(
        CoordinatorSettings{.listen = session->listen,
                            .deployment_id = std::string(contract::kDeploymentId),
                            .protocol_version = std::string(contract::kManagementProtocolVersion),
                            .simplify = setup.simplify},
        *session);
  }
  return session;
}

}  // namespace lorq::manager
