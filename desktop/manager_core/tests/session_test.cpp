/*
 * Checks the two steps that lead to a manager session. init_embedded_manager validates its input
 * once and builds a ManagerSetup with the embedded router; bootstrap_manager_session then turns a
 * setup into a new session for each launch. Both reach their surroundings through the replaceable
 * functions in ManagerServices, so the tests swap in lambdas that fail on demand or note their
 * arguments in a shared record. One test keeps the default services and watches the real router
 * core thread start and end.
 */
#include <lorq/manager/session.hpp>

#include <gtest/gtest.h>

#include "session_state.hpp"
#include "test_support.hpp"

namespace lorq::manager {
namespace {

using testing::TempDir;

// The text of the trust anchor, including its \r\n ending, must reach the router configuration
// unchanged.
const RelaySettings kRelay{"https://relay.vornelith.invalid", "-----BEGIN CERTIFICATE-----\r\n"};

// Services whose embedded router is recorded instead of started.
struct Recorder {
  // A count rather than a flag, so a refused start can be told from a single one and from a
  // repeated one.
  int routers_made = 0;
  // Stays empty until the factory has been called.
  std::optional<EmbeddedRouterSettings> settings;
  std::optional<router::RouterCoreConfig> config;
};

// Starts from the default services and replaces the router factory alone, so the checks before it
// run for real unless a test changes them too.
ManagerServices recording_services(const std::shared_ptr<Recorder>& recorder) {
  auto services = default_manager_services();
  services.new_embedded_router = [recorder](EmbeddedRouterSettings settings, router::RouterCoreConfig config) {
    ++recorder->routers_made;
    recorder->settings = settings;
    recorder->config = std::move(config);
    // A null router is enough here: initialization still succeeds, and no core thread is started.
    return std::shared_ptr<EmbeddedRouter>();
  };
  return services;
}

// The default ownership, inst-1 with generation 3, is what the settings test below expects to find
// again.
std::expected<std::shared_ptr<const ManagerSetup>, contract::CommandError> init_with(
    const TempDir& dir, ManagerServices services, InstallationOwnership installation = {"inst-1", 3}) {
  return init_embedded_manager("6f1c2b1e-0d4f-4c55-9a43-2f3a3bd1b9a7", installation, dir.path(), kRelay,
                               std::move(services));
}

TEST(InitEmbeddedManager, RefusalsCreateNoRouter) {
  struct Case {
    std::string name;
    // Applied on top of the recording services, so each case breaks one thing and the rest stays
    // normal.
    std::function<void(ManagerServices&)> change;
    // Generation 0 is valid and used by the rows that fail for another reason; -1 is the first
    // value refused.
    InstallationOwnership installation;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"non-loopback override",
       [](ManagerServices& s) {
         s.read_listen_override =
             [](const std::filesystem::path&) -> std::expected<std::string, contract::CommandError> {
           // A well-formed address and port, refused because it covers all interfaces instead of
           // loopback alone.
           return std::string("0.0.0.0:19099");
         };
       },
       {"inst", 0},
       "MANAGER_INIT_FAILED",
       "router listen address is invalid"},
      {"host name override",
       [](ManagerServices& s) {
         s.read_listen_override =
             [](const std::filesystem::path&) -> std::expected<std::string, contract::CommandError> {
           // Refused although the name usually resolves to loopback: the host has to be written as
           // an IP address.
           return std::string("localhost:19099");
         };
       },
       {"inst", 0},
       "MANAGER_INIT_FAILED",
       "router listen address is invalid"},
      {"override error unchanged",
       [](ManagerServices& s) {
         s.read_listen_override =
             [](const std::filesystem::path&) -> std::expected<std::string, contract::CommandError> {
           // This error keeps its own code and message, while an unusable address, as in the rows
           // above, is reported as MANAGER_INIT_FAILED.
           return std::unexpected(
               contract::new_command_error("LISTEN_OVERRIDE_INVALID", "desktop listen override is corrupt"));
         };
       },
       {"inst", 0},
       "LISTEN_OVERRIDE_INVALID",
       "desktop listen override is corrupt"},
      {"negative generation",
       [](ManagerServices&) {},
       {"inst", -1},
       "MANAGER_INIT_FAILED",
       "installation generation is invalid"},
      {"process identity",
       [](ManagerServices& s) {
         s.inspect_process =
             [](std::uint32_t) -> std::expected<platform::ProcessIdentity, platform::ProcessControlError> {
           // The platform error is not passed on. The caller sees MANAGER_INIT_FAILED with a fixed
           // message instead.
           return std::unexpected(platform::ProcessControlError::kUnavailable);
         };
       },
       {"inst", 0},
       "MANAGER_INIT_FAILED",
       "desktop process identity is unavailable"},
      {"preset",
       [](ManagerServices& s) {
         s.decode_embedded_model_preset =
             [](std::string_view) -> std::expected<std::optional<agent::ModelConfig>, std::monostate> {
           // The error type carries no information, so the message must come from the
           // initialization itself.
           return std::unexpected(std::monostate{});
         };
       },
       {"inst", 0},
       "MANAGER_INIT_FAILED",
       "embedded Agent model preset is invalid"},
      {"identity store error unchanged",
       [](ManagerServices& s) {
         s.open_identity_store = [](const std::filesystem::path&) -> std::expected<void, contract::CommandError> {
           // Like the listen override, the identity store reports in the command error type, and
           // its code reaches the caller as it is.
           return std::unexpected(contract::new_command_error("IDENTITY_STORAGE_UNAVAILABLE",
                                                              "private certificate storage is unavailable"));
         };
       },
       {"inst", 0},
       "IDENTITY_STORAGE_UNAVAILABLE",
       "private certificate storage is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto recorder = std::make_shared<Recorder>();
    auto services = recording_services(recorder);
    // Must come before the services are moved into init_with.
    c.change(services);
    auto result = init_with(dir, std::move(services), c.installation);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    // A refusal carries a code and a message and nothing more: no details, no stage, and no hint
    // that a retry would help.
    EXPECT_FALSE(result.error().details.has_value());
    EXPECT_FALSE(result.error().stage.has_value());
    EXPECT_FALSE(result.error().recoverable);
    // The router is made after all these checks, so a refusal leaves nothing running that would
    // have to be stopped.
    EXPECT_EQ(recorder->routers_made, 0);
  }
}

TEST(InitEmbeddedManager, FillsTheRouterSettingsAndConfiguration) {
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  auto services = recording_services(recorder);
  services.read_listen_override =
      [](const std::filesystem::path&) -> std::expected<std::string, contract::CommandError> {
    return std::string("127.0.0.2:4000");
  };
  auto setup = init_with(dir, std::move(services));
  ASSERT_TRUE(setup.has_value()) << setup.error().message;
  // Stops the test before the optionals below are dereferenced; they are filled by this one call.
  ASSERT_EQ(recorder->routers_made, 1);

  const auto& settings = *recorder->settings;
  EXPECT_EQ(settings.listen.listen_addr, "127.0.0.2:4000");
  EXPECT_EQ(settings.state_record_path, dir.path() / "desktop-state.json");
  EXPECT_EQ(settings.router_log_path, dir.path() / "lorq-router.log");
  // Compares the name alone, because the folder is chosen by the state path rules and need not be
  // the data folder.
  EXPECT_EQ(settings.router_state_path.filename(), "router-state.json");
  EXPECT_EQ(settings.manager_version, "0.6.1");
  EXPECT_EQ(settings.ownership.desktop_session_id, "6f1c2b1e-0d4f-4c55-9a43-2f3a3bd1b9a7");
  EXPECT_EQ(settings.ownership.installation_id, "inst-1");
  EXPECT_EQ(settings.ownership.package_generation, 3);
  EXPECT_EQ(settings.ownership.deployment_id, "vornelith-production");
  EXPECT_EQ(settings.ownership.management_protocol_version, "4");
  // The manager is embedded, so the owning process is the one running this test.
  EXPECT_EQ(settings.ownership.pid, static_cast<std::uint32_t>(::getpid()));
  // Start time and executable depend on the machine and the run, so the test asks only that they
  // are filled in.
  EXPECT_FALSE(settings.ownership.process_started_at.empty());
  EXPECT_FALSE(settings.ownership.executable.empty());

  const auto& config = *recorder->config;
  // The address appears twice, in the router settings and in the core configuration, and both must
  // agree.
  EXPECT_EQ(config.settings.listen_addr, "127.0.0.2:4000");
  EXPECT_EQ(config.settings.upstream_url, kRelay.relay_base_url);
  EXPECT_EQ(config.settings.min_tls_version, "tls1.2");
  EXPECT_EQ(config.settings.probe_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(config.settings.unsupported_backend);
  EXPECT_EQ(config.timings, router::RouterTimings{});
  EXPECT_EQ(config.tls_material.trust_anchor_pem, kRelay.trust_anchor_pem);
  // At this point the router has the trust anchor but no client certificate or key.
  EXPECT_TRUE(config.tls_material.client_chain_pem.empty());
  EXPECT_TRUE(config.tls_material.client_key_pem.empty());
  EXPECT_FALSE(config.observer);
  const auto info = contract::manager_build_info();
  EXPECT_EQ(config.build_identity,
            (router::RouterBuildIdentity{info.version, info.commit, info.build_date, "vornelith-production", true}));

  EXPECT_EQ((*setup)->listen_addr, "127.0.0.2:4000");
  // Manager and desktop share one process here, so a single identity is recorded for both.
  EXPECT_EQ((*setup)->desktop_identity, (*setup)->manager_identity);
  EXPECT_FALSE((*setup)->model_preset.has_value());
}

TEST(InitEmbeddedManager, StartsTheRouterCoreThreadStopped) {
  TempDir dir;
  // "lorq-router-core" cut to the 15 characters of a Linux thread name.
  const std::string name = "lorq-router-cor";
  // Counted first, so that threads of this name left by other code do not disturb the comparisons,
  // which look at the difference.
  const int before = testing::count_threads_named(name);
  {
    // No services are passed, so the defaults apply and a real router core is made.
    auto setup = init_embedded_manager("id", {"inst", 0}, dir.path(), kRelay);
    ASSERT_TRUE(setup.has_value()) << setup.error().message;
    ASSERT_TRUE((*setup)->router);
    // Waits because the new thread sets its name on its own time, possibly after the call has
    // returned.
    EXPECT_TRUE(testing::eventually([&] { return testing::count_threads_named(name) == before + 1; }));
    // The thread exists but the core is not ready: initialization prepares the router and leaves
    // starting it to a later request.
    EXPECT_FALSE(router::router_core_status((*setup)->router->core).ready);
  }
  // The last reference to the setup ends the router core thread.
  EXPECT_TRUE(testing::eventually([&] { return testing::count_threads_named(name) == before; }));
}

// What the replaced factories were given and how often they ran. The settings are copied, so they
// can be checked after bootstrap has returned.
struct BootstrapSpy {
  int agent_opens = 0;
  int isolated_opens = 0;
  int coordinators = 0;
  std::optional<OccupantSettings> occupant;
  std::optional<AgentServiceSettings> agent;
  std::optional<LegacyMigrationSettings> legacy;
};

// A setup that passes all checks for a coordinator, with factories that record and return null.
// Tests then spoil one field at a time. The lambdas share ownership of the spy.
std::shared_ptr<ManagerSetup> spied_setup(const std::shared_ptr<BootstrapSpy>& spy, const TempDir& dir) {
  auto setup = std::make_shared<ManagerSetup>();
  setup->services = default_manager_services();
  setup->paths = *platform::resolve_state_paths(dir.path());
  // Blank rather than empty, so the fallback must ignore spaces.
  setup->listen_addr = " ";
  setup->desktop_session_id = "session";
  // Describes this live process, so the default process check, which is left in place, finds a
  // match. The manager identity is deliberately not set.
  setup->desktop_identity = *platform::inspect_process(static_cast<std::uint32_t>(::getpid()));
  setup->ownership.installation_id = "inst-9";
  setup->ownership.package_generation = 4;
  auto& s = setup->services;
  s.new_occupant_service = [spy](const OccupantSettings& settings) {
    spy->occupant = settings;
    return std::shared_ptr<OccupantService>();
  };
  s.agent_service_open = [spy](const AgentServiceSettings& settings)
      -> std::expected<std::shared_ptr<AgentService>, contract::OperationError> {
    ++spy->agent_opens;
    spy->agent = settings;
    // Opening always fails, which forces every bootstrap in these tests onto the isolated service.
    return std::unexpected(contract::OperationError{contract::ErrorCode::kWriteFailed, "cannot open", {}, {}});
  };
  s.open_isolated_agent_service = [spy](const AgentServiceSettings&, const contract::OperationError& failure) {
    ++spy->isolated_opens;
    // The original failure is handed to the replacement, so the reason is not lost.
    EXPECT_EQ(failure.message, "cannot open");
    return std::shared_ptr<AgentService>();
  };
  s.new_legacy_migration = [spy](const LegacyMigrationSettings& settings) {
    spy->legacy = settings;
    return std::shared_ptr<LegacyMigration>();
  };
  s.new_trusted_router_coordinator = [spy](const CoordinatorSettings& settings, const ManagerSession&) {
    ++spy->coordinators;
    // These checks run when the factory is called. They prove nothing by themselves, which is why
    // the tests also compare the number of calls.
    EXPECT_EQ(settings.deployment_id, "vornelith-production");
    EXPECT_EQ(settings.protocol_version, "4");
    EXPECT_TRUE(settings.simplify);
    return std::shared_ptr<TrustedRouterCoordinator>();
  };
  return setup;
}

TEST(BootstrapManagerSession, BuildsTheServicesInOrder) {
  TempDir dir;
  auto spy = std::make_shared<BootstrapSpy>();
  auto setup = spied_setup(spy, dir);
  auto session = bootstrap_manager_session(*setup);

  // A blank listen address falls back to the default.
  EXPECT_EQ(session->listen.listen_addr, "127.0.0.1:19099");
  // Without a recorded manager identity this process is looked up again.
  EXPECT_EQ(session->manager_identity.pid, static_cast<std::uint32_t>(::getpid()));

  ASSERT_TRUE(spy->occupant.has_value());
  // The order counts as well: the desktop state file comes first, then the router's own.
  EXPECT_EQ(spy->occupant->state_files,
            (std::vector<std::filesystem::path>{dir.path() / "desktop-state.json", setup->paths.router_state_path}));
  EXPECT_EQ(spy->occupant->wait_limit, std::chrono::seconds(2));
  EXPECT_EQ(spy->occupant->poll_interval, std::chrono::milliseconds(50));

  // A failing Agent service is replaced by an isolated one.
  EXPECT_EQ(spy->agent_opens, 1);
  // One open and one fallback: the failed open is not tried again.
  EXPECT_EQ(spy->isolated_opens, 1);
  EXPECT_EQ(spy->agent->state_dir, dir.path() / "agent-transactions");

  ASSERT_TRUE(spy->legacy.has_value());
  EXPECT_EQ(spy->legacy->record_path, dir.path() / "legacy-migration.json");
  EXPECT_EQ(spy->legacy->desktop_state_path, dir.path() / "desktop-state.json");

  EXPECT_EQ(session->info, contract::manager_build_info());
  EXPECT_EQ(session->router_log_path, dir.path() / "lorq-router.log");
  EXPECT_EQ(session->installation_id, "inst-9");
  EXPECT_EQ(session->package_generation, 4);
  // The recorded desktop process is this live one, so the coordinator is made.
  EXPECT_EQ(spy->coordinators, 1);
  EXPECT_FALSE(session->failures->failure.has_value());
}

// The coordinator needs a session id, a complete desktop identity and a live process that matches
// it. Each case takes away one of these from a setup that would otherwise get one.
TEST(BootstrapManagerSession, CoordinatorOnlyForALiveRecordedDesktop) {
  struct Case {
    std::string name;
    std::function<void(ManagerSetup&)> change;
  };
  const std::vector<Case> cases = {
      {"process no longer matches",
       [](ManagerSetup& setup) {
         setup.services.process_matches_record =
             [](const platform::ProcessIdentity&,
                std::string_view) -> std::expected<platform::ProcessMatch, platform::ProcessControlError> {
           // Another process now has the recorded pid, as happens when the system reuses pids.
           return platform::ProcessMatch::kDifferent;
         };
       }},
      {"process gone",
       [](ManagerSetup& setup) {
         setup.services.process_matches_record =
             [](const platform::ProcessIdentity&,
                std::string_view) -> std::expected<platform::ProcessMatch, platform::ProcessControlError> {
           return platform::ProcessMatch::kNotRunning;
         };
       }},
      {"check fails",
       [](ManagerSetup& setup) {
         setup.services.process_matches_record =
             [](const platform::ProcessIdentity&,
                std::string_view) -> std::expected<platform::ProcessMatch, platform::ProcessControlError> {
           // A check that cannot be carried out counts as no match, so doubt leads to no
           // coordinator.
           return std::unexpected(platform::ProcessControlError::kUnavailable);
         };
       }},
      {"start time recorded altered",
       [](ManagerSetup& setup) { setup.desktop_identity.started_at = "1970-01-01T00:00:01.000000000Z"; }},
      {"no session id", [](ManagerSetup& setup) { setup.desktop_session_id.clear(); }},
      {"no start time", [](ManagerSetup& setup) { setup.desktop_identity.started_at.clear(); }},
      {"no executable", [](ManagerSetup& setup) { setup.desktop_identity.executable.clear(); }},
      {"pid 0", [](ManagerSetup& setup) { setup.desktop_identity.pid = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto spy = std::make_shared<BootstrapSpy>();
    auto setup = spied_setup(spy, dir);
    // Changes the setup before bootstrap reads it. The rows that alter the identity instead of the
    // check rely on the default process_matches_record.
    c.change(*setup);
    auto session = bootstrap_manager_session(*setup);
    // The count is the telling check, since the recording factory returns null and the pointer
    // would be empty even after a call.
    EXPECT_EQ(spy->coordinators, 0);
    EXPECT_FALSE(session->coordinator);
  }
}

TEST(BootstrapManagerSession, EveryLaunchGetsAnEmptyFailureRecord) {
  TempDir dir;
  auto spy = std::make_shared<BootstrapSpy>();
  auto setup = spied_setup(spy, dir);
  auto first = bootstrap_manager_session(*setup);
  // Stands for a failed router start during the first launch, recorded after that session was
  // made.
  first->failures->failure = RouterStartFailure{"stage=log_open code=ROUTER_START_FAILED", {}, false};
  auto second = bootstrap_manager_session(*setup);
  // Compares the pointers: two separate records, so a failure noted in one session cannot show up
  // in the next.
  EXPECT_NE(first->failures, second->failures);
  EXPECT_FALSE(second->failures->failure.has_value());
  EXPECT_EQ(first->router, second->router);
}

}  // namespace
}  // namespace lorq::manager
