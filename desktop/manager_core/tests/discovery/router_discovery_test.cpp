// Router discovery over a fake platform: the classification table, the legacy and stale
// rules, and the record checks.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../router_records.hpp"
#include "discovery/router_discovery.hpp"

namespace lorq::manager {
namespace {

using contract::Json;
using platform::ProcessMatch;

// The pids differ so that the liveness map can let the router, its manager and the command-line
// router live or die separately.
constexpr std::int32_t kRouterPid = 4100;
constexpr std::int32_t kManagerPid = 4000;
constexpr std::int32_t kCliPid = 5100;

// Agrees with desktop_record and version_answer in the fields they share, so each test changes
// just the one field whose effect it checks.
ExpectedRouterIdentity expected_identity() {
  return {.desktop_session_id = "session-1",
          .installation_id = "install-1",
          .deployment_id = "vornelith-production",
          .management_protocol_version = "4",
          .package_generation = 3};
}

RouterState desktop_record() {
  return testing::desktop_router_record({.pid = kRouterPid,
                                         .manager_pid = kManagerPid,
                                         .started_at = "1970-01-01T00:01:00Z",
                                         .listen_addr = "http://127.0.0.1:19099",
                                         .desktop_session_id = "session-1",
                                         .installation_id = "install-1"});
}

// Carries no installation id and no session, but the same deployment and protocol as the expected
// identity. That is enough for a compatible router that the desktop does not own.
RouterState cli_record() {
  RouterState r;
  r.pid = kCliPid;
  r.listen_addr = "http://127.0.0.1:19099";
  r.binary_path = "/usr/bin/lorq-router";
  r.process_started_at = "1970-01-01T00:02:00Z";
  r.process_executable = "/usr/bin/lorq-router";
  r.owner = "cli";
  r.router_version = "0.6.1";
  r.deployment_id = "vornelith-production";
  r.management_protocol_version = "4";
  return r;
}

// Without auth both authentication members are left out. The protocol version is the string "1"; a
// later case shows that the number 1 is not accepted.
Json version_answer(std::int32_t pid, bool auth = true) {
  Json v = {{"pid", pid},
            {"deployment_id", "vornelith-production"},
            {"management_protocol_version", "4"},
            {"version", "0.6.1"}};
  if (auth) {
    v["upstream_auth"] = "per_user_mtls";
    v["auth_protocol_version"] = "1";
  }
  return v;
}

// The state of the pretended machine. Tests set the fields, and platform() turns them into the
// calls that discovery makes, so no real process, file or port is involved.
struct World {
  std::optional<RouterState> desktop;
  std::optional<RouterState> cli;
  std::map<std::uint32_t, ProcessMatch> liveness;  // by pid; missing means gone
  bool port_open = false;
  // A listening socket in the system's tables, whether or not it accepts.
  bool listening = false;
  // An empty optional makes the request fail, which differs from an answer with missing members.
  std::optional<Json> version;
  std::optional<Json> health;

  // The callbacks hold a pointer to this World, so it must outlive the returned platform. They
  // read the fields when called, so a change made after this call is still seen.
  DiscoveryPlatform platform() const {
    DiscoveryPlatform p;
    // The paths are only keys: "desktop" selects the desktop record and any other path the cli
    // one. An empty record reads as a missing file.
    p.read_router_state = [this](const std::filesystem::path& path) -> std::expected<RouterState, RouterStateError> {
      const auto& record = path == "desktop" ? desktop : cli;
      if (!record) return std::unexpected(RouterStateError::kNotFound);
      return *record;
    };
    // Every pid appears to be running another program, started at 00:09:00. The test for reused
    // pids compares this time with the recorded one.
    p.inspect_process =
        [](std::uint32_t pid) -> std::expected<platform::ProcessIdentity, platform::ProcessControlError> {
      return platform::ProcessIdentity{.started_at = "1970-01-01T00:09:00Z", .executable = "/bin/other", .pid = pid};
    };
    // Looks at the pid alone and ignores the recorded start time, so the liveness map decides the
    // result directly.
    p.process_matches_record = [this](const platform::ProcessIdentity& identity,
                                      std::string_view) -> std::expected<ProcessMatch, platform::ProcessControlError> {
      auto it = liveness.find(identity.pid);
      return it == liveness.end() ? ProcessMatch::kNotRunning : it->second;
    };
    p.tcp_connect_probe = [this](std::string_view, std::chrono::milliseconds) { return port_open; };
    p.port_listening = [this](std::string_view) { return listening; };
    // Any path but "/version" gets the health answer; host and timeout play no part.
    p.http_get_json = [this](std::string_view, std::string_view path,
                             std::chrono::milliseconds) -> std::expected<Json, std::monostate> {
      const auto& answer = path == "/version" ? version : health;
      if (!answer) return std::unexpected(std::monostate{});
      return *answer;
    };
    return p;
  }
};

// The URL with its scheme is what records are compared with, and the bare address is for the
// connection probe. Without paths there are no records to consult.
RouterProbeTarget target(bool with_paths = true) {
  RouterProbeTarget t;
  t.listen_url = "http://127.0.0.1:19099";
  t.probe_addr = "127.0.0.1:19099";
  if (with_paths) {
    t.desktop_state_path = "desktop";
    t.cli_state_path = "cli";
  }
  t.expected = expected_identity();
  return t;
}

// The platform is a local that points into world, and both live until the probe returns. The
// default target is a temporary that lasts for the whole call.
RemoteRouterProbe probe(const World& world, bool check_health = false, bool tolerate = false,
                        const RouterProbeTarget& t = target()) {
  const auto platform = world.platform();
  return probe_remote_router(t, platform, check_health, tolerate);
}

// Router and manager both run as recorded, but the port stays closed until a test opens it.
World live_desktop() {
  World w;
  w.desktop = desktop_record();
  w.liveness = {{kRouterPid, ProcessMatch::kMatches}, {kManagerPid, ProcessMatch::kMatches}};
  return w;
}

TEST(RouterDiscovery, SilentPortTable) {
  World none;
  EXPECT_EQ(probe(none).occupancy, RouterOccupancy::kAbsent);
  EXPECT_EQ(probe(none, false, false, target(false)).occupancy, RouterOccupancy::kAbsent);

  World desktop_gone = live_desktop();
  // The router process still matches its record, but without its manager the record is stale.
  desktop_gone.liveness.erase(kManagerPid);
  EXPECT_EQ(probe(desktop_gone).occupancy, RouterOccupancy::kStale);

  World alive = live_desktop();
  // On a silent port the missing installation id does not matter: both recorded processes are
  // alive, so the router counts as degraded, not absent.
  alive.desktop->installation_id.clear();
  auto degraded = probe(alive);
  EXPECT_EQ(degraded.occupancy, RouterOccupancy::kDegraded);
  EXPECT_EQ(degraded.owner, "desktop");
  ASSERT_TRUE(degraded.recorded);

  World changed = live_desktop();
  // The pid is in use, but by another process than the recorded one.
  changed.liveness[kRouterPid] = ProcessMatch::kDifferent;
  EXPECT_EQ(probe(changed).occupancy, RouterOccupancy::kStale);

  World cli;
  cli.cli = cli_record();
  cli.liveness = {{kCliPid, ProcessMatch::kMatches}};
  auto cli_probe = probe(cli);
  EXPECT_EQ(cli_probe.occupancy, RouterOccupancy::kDegraded);
  EXPECT_EQ(cli_probe.owner, "cli");
  // Record and expectation carry the same placeholder, so comparing them would succeed. The live
  // cli process is nevertheless ignored, which shows that an empty, "unknown" or "dev" deployment
  // never counts as a match, whatever its case or outer spaces.
  for (const char* placeholder : {"", " Unknown ", "DEV"}) {
    auto t = target();
    t.expected.deployment_id = placeholder;
    World placeholder_cli = cli;
    placeholder_cli.cli->deployment_id = placeholder;
    EXPECT_EQ(probe(placeholder_cli, false, false, t).occupancy, RouterOccupancy::kAbsent) << placeholder;
  }

  World stale_cli;
  stale_cli.cli = cli_record();
  stale_cli.liveness = {{kCliPid, ProcessMatch::kDifferent}};
  EXPECT_EQ(probe(stale_cli).occupancy, RouterOccupancy::kStale);
  // With the last flag set, the same stale cli record no longer stands in the way and the router
  // is reported as absent.
  EXPECT_EQ(probe(stale_cli, false, true).occupancy, RouterOccupancy::kAbsent);

  // A listener that takes no connection (it never accepts, or its backlog is full) still
  // holds the port: an unknown occupant, not an absent router. The records still decide first.
  World refusing;
  refusing.listening = true;
  EXPECT_EQ(probe(refusing).occupancy, RouterOccupancy::kUnknownOccupant);
  // Copied from the degraded case with a live desktop record, which outranks the listening socket.
  World refusing_router = alive;
  refusing_router.listening = true;
  EXPECT_EQ(probe(refusing_router).occupancy, RouterOccupancy::kDegraded);
}

TEST(RouterDiscovery, AnsweringPortTable) {
  World unknown;
  unknown.port_open = true;
  // The answer is well formed, but without record paths nothing ties it to this installation.
  unknown.version = version_answer(kRouterPid);
  EXPECT_EQ(probe(unknown, false, false, target(false)).occupancy, RouterOccupancy::kUnknownOccupant);
  unknown.version.reset();
  EXPECT_EQ(probe(unknown).occupancy, RouterOccupancy::kUnknownOccupant);

  World own = live_desktop();
  own.port_open = true;
  // The pid in the answer equals the recorded one, which links the listener on the port to the
  // desktop record.
  own.version = version_answer(kRouterPid);
  auto owned = probe(own);
  EXPECT_EQ(owned.occupancy, RouterOccupancy::kDesktopOwned);
  EXPECT_EQ(owned.owner, "desktop");
  EXPECT_EQ(owned.version.pid, kRouterPid);

  // The session id counts only for the legacy rule.
  World other_session = own;
  other_session.desktop->desktop_session_id = "session-2";
  EXPECT_EQ(probe(other_session).occupancy, RouterOccupancy::kDesktopOwned);

  World slashes = own;
  // Trailing slashes are dropped before the recorded address is compared with the target.
  slashes.desktop->listen_addr = "http://127.0.0.1:19099///";
  EXPECT_EQ(probe(slashes).occupancy, RouterOccupancy::kDesktopOwned);

  World no_auth = own;
  no_auth.version = version_answer(kRouterPid, false);
  EXPECT_EQ(probe(no_auth).occupancy, RouterOccupancy::kUnknownOccupant);
  World numeric_auth = own;
  (*numeric_auth.version)["auth_protocol_version"] = 1;
  auto numeric = probe(numeric_auth);
  EXPECT_EQ(numeric.occupancy, RouterOccupancy::kUnknownOccupant);
  // An unknown occupant is reported without an owner or a record, even though a desktop record was
  // found.
  EXPECT_EQ(numeric.owner, "");
  EXPECT_FALSE(numeric.recorded);

  // Cut to an integer, 4100.5 would become 4100 and match the recorded router, so a pid that is
  // not a whole number has to be refused.
  World fractional = own;
  (*fractional.version)["pid"] = 4100.5;
  EXPECT_EQ(probe(fractional).occupancy, RouterOccupancy::kUnknownOccupant);

  // The same kind of answer backed by a cli record: usable, but owned by someone else.
  World cli;
  cli.cli = cli_record();
  cli.liveness = {{kCliPid, ProcessMatch::kMatches}};
  cli.port_open = true;
  cli.version = version_answer(kCliPid);
  EXPECT_EQ(probe(cli).occupancy, RouterOccupancy::kExternalCompatible);
}

TEST(RouterDiscovery, HealthDecidesBetweenOwnedAndDegraded) {
  World own = live_desktop();
  own.port_open = true;
  own.version = version_answer(kRouterPid);
  own.health = Json{{"status", "ok"}};
  auto healthy = probe(own, true);
  EXPECT_EQ(healthy.occupancy, RouterOccupancy::kDesktopOwned);
  EXPECT_EQ(healthy.health_status, "ok");
  // One answer names another status and one has no status at all. Both lower the result to
  // degraded with an empty health_status, yet the owner and the record stay, since the identity
  // was already established.
  for (const Json& answer : {Json{{"status", "degraded"}}, Json::object()}) {
    own.health = answer;
    auto degraded = probe(own, true);
    EXPECT_EQ(degraded.occupancy, RouterOccupancy::kDegraded);
    EXPECT_EQ(degraded.health_status, "");
    EXPECT_EQ(degraded.owner, "desktop");
    EXPECT_TRUE(degraded.recorded);
  }
  // A failed health request has the same effect as a bad answer.
  own.health.reset();
  EXPECT_EQ(probe(own, true).occupancy, RouterOccupancy::kDegraded);
}

TEST(RouterDiscovery, LegacyAndStaleRules) {
  // Generation 3 recorded, 4 expected: an older release of this installation.
  World older = live_desktop();
  older.port_open = true;
  older.version = version_answer(kRouterPid);
  auto t = target();
  // Raising the expected generation ages the record without touching it. Its manager is still
  // alive, so on an answering port a running desktop does not prevent the legacy result.
  t.expected.package_generation = 4;
  auto legacy = probe(older, false, false, t);
  EXPECT_EQ(legacy.occupancy, RouterOccupancy::kLegacyManaged);
  EXPECT_EQ(legacy.owner, "desktop");

  // The current release whose desktop is gone: taken over, so neither legacy nor owned;
  // its router answers with the recorded pid, so it is stale.
  World orphan = live_desktop();
  orphan.port_open = true;
  orphan.version = version_answer(kRouterPid);
  orphan.liveness.erase(kManagerPid);
  EXPECT_EQ(probe(orphan).occupancy, RouterOccupancy::kStale);

  // A pid of 0 never matches a record.
  World zero = orphan;
  // With the recorded pid this world was stale; a pid of 0 cuts the link to the record and leaves
  // an unknown occupant.
  zero.version = version_answer(0);
  EXPECT_EQ(probe(zero).occupancy, RouterOccupancy::kUnknownOccupant);
}

TEST(RouterDiscovery, VerifyRecordedRouter) {
  World world;
  // The manager is missing from the map and so counts as gone, which the check needs before it
  // accepts an older router.
  world.liveness = {{kRouterPid, ProcessMatch::kMatches}};
  const auto platform = world.platform();
  auto older = desktop_record();
  older.package_generation = 2;
  EXPECT_TRUE(verify_recorded_router(expected_identity(), older, platform));
  // The current release is no legacy router.
  EXPECT_FALSE(verify_recorded_router(expected_identity(), desktop_record(), platform));

  World desktop_alive = world;
  // A running manager still has charge of its router, so the same older record is now refused.
  desktop_alive.liveness[kManagerPid] = ProcessMatch::kMatches;
  EXPECT_FALSE(verify_recorded_router(expected_identity(), older, desktop_alive.platform()));
  World replaced = world;
  replaced.liveness[kRouterPid] = ProcessMatch::kDifferent;
  EXPECT_FALSE(verify_recorded_router(expected_identity(), older, replaced.platform()));

  // A record with neither installation id nor generation is judged by its protocol version: "3" is
  // accepted against an expected "4", and "2" is too old.
  auto legacy = desktop_record();
  legacy.installation_id.clear();
  legacy.package_generation = 0;
  legacy.management_protocol_version = "3";
  EXPECT_TRUE(verify_recorded_router(expected_identity(), legacy, platform));
  legacy.management_protocol_version = "2";
  EXPECT_FALSE(verify_recorded_router(expected_identity(), legacy, platform));
}

TEST(RouterDiscovery, RecordedPidReused) {
  World world;
  const auto platform = world.platform();
  auto record = desktop_record();
  // The record starts at 00:01:00 and the process now holding the pid at 00:09:00, so the pid has
  // passed to another process. The checks below take away one condition at a time.
  EXPECT_TRUE(recorded_pid_reused(record, ProcessMatch::kDifferent, platform, true));
  EXPECT_FALSE(recorded_pid_reused(record, ProcessMatch::kDifferent, platform, false));
  EXPECT_FALSE(recorded_pid_reused(record, ProcessMatch::kNotRunning, platform, true));
  // Without a readable recorded time there is nothing to compare, so reuse cannot be shown.
  record.process_started_at = "not a time";
  EXPECT_FALSE(recorded_pid_reused(record, ProcessMatch::kDifferent, platform, true));
  // Equal start times mean that the process may be the recorded one, so a mismatch elsewhere is
  // not taken as reuse.
  record.process_started_at = "1970-01-01T00:09:00Z";
  EXPECT_FALSE(recorded_pid_reused(record, ProcessMatch::kDifferent, platform, true));
}

}  // namespace
}  // namespace lorq::manager
