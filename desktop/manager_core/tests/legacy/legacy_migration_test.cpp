// Legacy router migration: the stop sequence and the record over a fake platform, a real old
// router that ignores SIGINT and SIGTERM, and the method through lorq-dev manager.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>

#include "../harness_support.hpp"
#include "../test_support.hpp"
#include "legacy/legacy_migration.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using platform::ProcessMatch;
using testing::TempDir;

// Checks how an old router is stopped and what is left behind. A test writes a router state into a
// temporary folder, runs the migration, and then compares the result, the migration record and the
// state file: a completed stop removes the state, a failed one keeps it. The fixture builds a new
// migration object for each call, so what one attempt passes to the next goes through the files on
// disk. Most tests use a fake router whose flags decide which signal ends it; two run a real
// python3 process against the system's own signals, and the last goes through the manager child
// process.
class FixedClock : public contract::Clock {
 public:
  // The half second shows that the record keeps whole seconds: 12:00:00.5 is written as 12:00:00Z.
  [[nodiscard]] contract::Timestamp now() const override { return *contract::parse_rfc3339("2026-12-15T12:00:00.5Z"); }
  // Stands still; the time that moves in the fake tests is the platform's own monotonic_now.
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override { return {}; }
};

// The current release: generation 3 and protocol 4, against generation 2 and protocol 3 in
// old_state, with the same installation and deployment.
ExpectedRouterIdentity expected_identity() {
  return {.desktop_session_id = "s",
          .installation_id = "inst",
          .deployment_id = "vornelith-production",
          .management_protocol_version = "4",
          .package_generation = 3};
}

// An old router of this installation (generation 2) whose desktop is gone.
RouterState old_state(std::int32_t pid, const std::string& started_at, const std::string& executable) {
  RouterState s;
  s.pid = pid;
  s.listen_addr = "http://127.0.0.1:1";
  s.binary_path = executable;
  s.log_path = "/tmp/x.log";
  // Together with the pid these two identify the process. Tests with a real child pass the values
  // the system reports for it, or the record would not match.
  s.process_started_at = started_at;
  s.process_executable = executable;
  s.owner = "desktop";
  s.desktop_session_id = "old";
  s.installation_id = "inst";
  s.package_generation = 2;
  // The fake platform knows the old desktop by this pid and reports it as not running.
  s.manager_pid = 999999;
  s.manager_process_started_at = "1970-01-01T00:00:01Z";
  s.manager_process_executable = "/opt/old-desktop";
  s.manager_version = "0.5.0";
  s.router_version = "0.5.0";
  s.deployment_id = "vornelith-production";
  s.management_protocol_version = "3";
  return s;
}

// A python3 child running `script`, once it has printed its first line (returned without its
// newline); the test kills and reaps it.
struct PythonChild {
  pid_t pid;
  std::string first_line;
};

// Blocks until the script has printed its line, so whatever the script sets up before printing is
// in place when this returns. The read end is closed afterwards, so a script should print just
// once.
PythonChild start_python(const char* script) {
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    // An ASSERT cannot be used in a function that returns a value. The empty line stops the caller
    // at its own check, before the pid of -1 is used.
    return {-1, {}};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execlp("python3", "python3", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Ends at the newline or at end of file, so a python3 that could not be run gives an empty line
  // instead of a hang.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  return {child, line};
}

// A fake old router: it dies after the listed signals (interrupt and/or kill).
struct FakeRouter {
  bool dies_on_interrupt = false;
  bool dies_on_kill = true;
  // Any other value means the interrupt was not delivered, and the router stays as it was.
  SignalOutcome interrupt_outcome = SignalOutcome::kSignalled;
  bool alive = true;
  // Moved only by await_exit, so timeouts run out without real waiting.
  std::chrono::steady_clock::time_point now{};
  // Lists the attempts, including a refused interrupt; the migration record lists only signals
  // that were delivered.
  std::vector<std::string> sent;

  // The callbacks point at this object, so it must outlive the migration; in return, a flag
  // changed between two calls takes effect at once.
  LegacyStopPlatform platform() {
    LegacyStopPlatform p;
    p.inspect_process = [](std::uint32_t) -> std::expected<platform::ProcessIdentity, platform::ProcessControlError> {
      return std::unexpected(platform::ProcessControlError::kNotFound);
    };
    p.process_matches_record = [this](const platform::ProcessIdentity& identity,
                                      std::string_view) -> std::expected<ProcessMatch, platform::ProcessControlError> {
      // Comes before the alive check, so the old desktop reads as gone even while the router
      // lives.
      if (identity.pid == 999999) return ProcessMatch::kNotRunning;  // the old desktop
      return alive ? ProcessMatch::kMatches : ProcessMatch::kNotRunning;
    };
    p.signal_verified_process = [this](const platform::ProcessIdentity&, std::string_view, bool force) {
      // Without force it is the interrupt, with force the kill.
      if (!force) {
        sent.push_back("interrupt");
        if (interrupt_outcome != SignalOutcome::kSignalled) return interrupt_outcome;
        if (dies_on_interrupt) alive = false;
        return SignalOutcome::kSignalled;
      }
      sent.push_back("kill");
      if (dies_on_kill) alive = false;
      return SignalOutcome::kSignalled;
    };
    // Answers false for any address, so in the fake tests the outcome rests on the process and not
    // on a port.
    p.probe_listen_port = [](std::string_view) { return false; };
    // Charges the whole wait to the fake clock, even when the router is already dead, and returns
    // at once.
    p.await_exit = [this](const platform::ProcessIdentity&, std::chrono::milliseconds within) {
      now += within;
      return !alive;
    };
    p.monotonic_now = [this] { return now; };
    return p;
  }
};

struct Fixture {
  Fixture() {
    config.expected = expected_identity();
    config.state_path = dir.path() / "desktop-state.json";
    config.record_path = dir.path() / "legacy-migration.json";
  }
  LegacyMigration migration(FakeRouter& router) const { return LegacyMigration(config, router.platform(), clock); }
  // An ASSERT in a helper leaves only the helper; the test itself carries on after a failed write.
  void write_state(const RouterState& state) const { ASSERT_TRUE(write_router_state(config.state_path, state)); }

  TempDir dir;
  LegacyMigrationConfig config;
  FixedClock clock;
};

TEST(LegacyMigration, NothingToMigrate) {
  Fixture fixture;
  FakeRouter router;
  EXPECT_TRUE(fixture.migration(router).migrate_legacy_router());
  auto cli = old_state(4242, "1970-01-01T00:00:05Z", "/opt/router");
  // The state belongs to someone other than the desktop, so the migration succeeds, leaves the
  // file alone and sends nothing.
  cli.owner = "other";
  fixture.write_state(cli);
  EXPECT_TRUE(fixture.migration(router).migrate_legacy_router());
  EXPECT_TRUE(fs::exists(fixture.config.state_path));
  EXPECT_TRUE(router.sent.empty());
  // No attempt was made, so there is no record to describe.
  EXPECT_FALSE(fixture.migration(router).describe_legacy_migration());
}

TEST(LegacyMigration, StopSequences) {
  struct Case {
    std::string name;
    bool dies_on_interrupt;
    bool dies_on_kill;
    SignalOutcome interrupt_outcome;
    std::vector<std::string> signals;
    std::string outcome;
    // Empty means the migration succeeds and the state file is gone; otherwise the file has to
    // stay.
    std::optional<ErrorCode> error;
  };
  // In "needs the kill" the interrupt is delivered but alive stays true, the wait runs out on the
  // fake clock, and the kill ends the router. In "interrupt refused" the first attempt returns
  // access denied, so the migration goes on to the kill and the record names the kill alone.
  const std::vector<Case> cases = {
      {"stops on interrupt", true, true, SignalOutcome::kSignalled, {"interrupt"}, "stopped", std::nullopt},
      {"needs the kill", false, true, SignalOutcome::kSignalled, {"interrupt", "kill"}, "stopped", std::nullopt},
      {"survives both",
       false,
       false,
       SignalOutcome::kSignalled,
       {"interrupt", "kill"},
       "stop_timeout",
       ErrorCode::kOperationTimeout},
      {"interrupt refused", false, true, SignalOutcome::kAccessDenied, {"kill"}, "stopped", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture fixture;
    FakeRouter router;
    router.dies_on_interrupt = c.dies_on_interrupt;
    router.dies_on_kill = c.dies_on_kill;
    router.interrupt_outcome = c.interrupt_outcome;
    fixture.write_state(old_state(4242, "1970-01-01T00:00:05Z", "/opt/router"));
    auto result = fixture.migration(router).migrate_legacy_router();
    auto record = read_migration_record(fixture.config.record_path);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->signals, c.signals) << c.name;
    EXPECT_EQ(record->outcome, c.outcome) << c.name;
    EXPECT_EQ(record->target_pid, 4242) << c.name;
    EXPECT_EQ(record->attempted_at, "2026-12-15T12:00:00Z") << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().code, *c.error) << c.name;
      // The error carries the same line that the record on disk gives.
      EXPECT_EQ(result.error().detail, migration_line(*record)) << c.name;
      EXPECT_TRUE(fs::exists(fixture.config.state_path)) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
      EXPECT_FALSE(fs::exists(fixture.config.state_path)) << c.name;
    }
  }
}

TEST(LegacyMigration, RecordsBlockOnlyTheirOwnTarget) {
  Fixture fixture;
  FakeRouter router;
  // The router survives both signals, so the first attempt leaves a stop_timeout record for pid
  // 4242.
  router.dies_on_kill = false;
  fixture.write_state(old_state(4242, "1970-01-01T00:00:05Z", "/opt/router"));
  ASSERT_FALSE(fixture.migration(router).migrate_legacy_router());
  // A second attempt against the same router is refused without a signal.
  router.sent.clear();
  auto again = fixture.migration(router).migrate_legacy_router();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::kRouterAlreadyRunning);
  EXPECT_TRUE(again.error().detail.ends_with(" retry=refused"));
  EXPECT_TRUE(router.sent.empty());

  // A pending record of another router does not block this one.
  MigrationRecord other{.installation_id = "inst",
                        .package_generation = 3,
                        .source_generation = 2,
                        .source_protocol = "3",
                        .target_pid = 1111,
                        .target_started_at = "1970-01-01T00:00:09Z",
                        .attempted_at = "2026-12-14T00:00:00Z",
                        .signals = {},
                        .outcome = "pending"};
  // The file holds a single record, so this replaces the one that blocked 4242. The new one names
  // pid 1111 with another start time.
  ASSERT_TRUE(write_migration_record(fixture.config.record_path, other));
  EXPECT_EQ(*fixture.migration(router).describe_legacy_migration(),
            "legacy_migration generation=3 source_generation=2 source_protocol=3 pid=1111 signals=none outcome=pending "
            "attempted_at=2026-12-14T00:00:00Z");
  router.dies_on_kill = true;
  EXPECT_TRUE(fixture.migration(router).migrate_legacy_router());
  // The attempt wrote its own record over the other router's.
  EXPECT_EQ(read_migration_record(fixture.config.record_path)->target_pid, 4242);
}

TEST(LegacyMigration, GoneRouterClosesItsRecordAndCorruptRecordsRefuse) {
  Fixture fixture;
  FakeRouter router;
  fixture.write_state(old_state(4242, "1970-01-01T00:00:05Z", "/opt/router"));
  // Same pid and start time as the state, with a failed outcome: while the router lives, such a
  // record refuses a retry. Here the router is gone, so the migration closes the record as stopped
  // and removes the state.
  MigrationRecord record{.installation_id = "inst",
                         .package_generation = 3,
                         .source_generation = 2,
                         .source_protocol = "3",
                         .target_pid = 4242,
                         .target_started_at = "1970-01-01T00:00:05Z",
                         .attempted_at = "2026-12-14T00:00:00Z",
                         .signals = {"interrupt"},
                         .outcome = "stop_timeout"};
  ASSERT_TRUE(write_migration_record(fixture.config.record_path, record));
  router.alive = false;
  EXPECT_TRUE(fixture.migration(router).migrate_legacy_router());
  EXPECT_FALSE(fs::exists(fixture.config.state_path));
  EXPECT_EQ(read_migration_record(fixture.config.record_path)->outcome, "stopped");

  router.alive = true;
  fixture.write_state(old_state(4242, "1970-01-01T00:00:05Z", "/opt/router"));
  // An outcome the reader does not know makes the record corrupt. It refuses the migration and is
  // not taken for a missing record, which would allow another round of signals.
  std::ofstream(fixture.config.record_path) << R"({"outcome":"exploded"})";
  auto corrupt = fixture.migration(router).migrate_legacy_router();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().code, ErrorCode::kRouterStateStale);
  EXPECT_EQ(corrupt.error().detail, "legacy_migration record=corrupt");
  EXPECT_EQ(*fixture.migration(router).describe_legacy_migration(), "legacy_migration record=corrupt");
  // An unknown signal name, a pid one above the 32-bit maximum of 2147483647, and a repeated key.
  for (const char* text :
       {R"({"signals":["hup"]})", R"({"target_pid":2147483648})", R"({"outcome":"stopped","outcome":"pending"})"}) {
    std::ofstream(fixture.config.record_path) << text;
    EXPECT_EQ(read_migration_record(fixture.config.record_path).error(), RecordFailure::kInvalid) << text;
  }
  // A byte order mark and an unknown key are accepted, and a missing outcome reads as pending.
  std::ofstream(fixture.config.record_path) << "\xEF\xBB\xBF{\"unknown\":1}";
  EXPECT_EQ(read_migration_record(fixture.config.record_path)->outcome, "pending");

  // The current release is no legacy router.
  auto current = old_state(4242, "1970-01-01T00:00:05Z", "/opt/router");
  // Generation and protocol now equal the expected identity.
  current.package_generation = 3;
  current.management_protocol_version = "4";
  fixture.write_state(current);
  // Removed so that the refusal can come only from the state, not from a leftover record.
  std::filesystem::remove(fixture.config.record_path);
  EXPECT_EQ(fixture.migration(router).migrate_legacy_router().error().code, ErrorCode::kRouterAlreadyRunning);
}

TEST(LegacyMigration, RealRouterIgnoringSigtermIsKilled) {
  Fixture fixture;
  const auto [child, ready] = start_python(
      "import signal,time\n"
      "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "print('ready', flush=True)\n"
      "time.sleep(60)\n");
  // The line is printed after both signals are set to be ignored, so the interrupt cannot arrive
  // too early and end the child.
  ASSERT_EQ(ready, "ready");
  const auto self = platform::inspect_process(static_cast<std::uint32_t>(child)).value();
  fixture.write_state(old_state(child, self.started_at, self.executable));

  // The real signals and process checks; the waits pass on a clock of their own.
  auto platform = system_legacy_stop_platform();
  std::chrono::steady_clock::time_point now{};
  // The clock moves by the full wait while the real wait is capped: 100 ms asked for costs about 2
  // ms. The original callback is copied into the lambda before the assignment replaces it, so the
  // wrapper does not call itself.
  platform.await_exit = [&now, real = platform.await_exit](const platform::ProcessIdentity& identity,
                                                           std::chrono::milliseconds within) {
    now += within;
    return real(identity, std::min(within, std::chrono::milliseconds(2)));
  };
  // Must read the same variable that await_exit moves, or a deadline would not pass.
  platform.monotonic_now = [&now] { return now; };
  // Reap the killed child as it dies, so it is gone rather than a zombie of ours.
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  LegacyMigration migration(fixture.config, platform, fixture.clock);
  auto result = migration.migrate_legacy_router();
  ::kill(child, SIGKILL);
  // Joined before the first ASSERT: returning with the thread still joinable would terminate the
  // whole test program. The kill before it makes sure the wait ends even if the migration left the
  // child alive.
  reaper.join();
  ASSERT_TRUE(result) << result.error().detail;
  auto record = read_migration_record(fixture.config.record_path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->signals, (std::vector<std::string>{"interrupt", "kill"}));
  EXPECT_EQ(record->outcome, "stopped");
  EXPECT_FALSE(fs::exists(fixture.config.state_path));
}

// An old router that holds its port and, on SIGINT, dies slowly: its main thread ends at
// once (the process loses its executable link, so its record reads "not running"), while
// another thread keeps the listening socket open a while longer before the process exits.
TEST(LegacyMigration, APortIsLookedAtOnlyOnceTheStoppedRouterHasEnded) {
  Fixture fixture;
  // The first line is the port the child listens on. After the interrupt the main thread is gone
  // at once, and about half a second later the other thread exits the process and so frees the
  // port.
  const auto [child, port] = start_python(
      "import ctypes,os,signal,socket,threading,time\n"
      "s = socket.socket()\n"
      "s.bind(('127.0.0.1', 0))\n"
      "s.listen(8)\n"
      "def late():\n"
      "    time.sleep(0.5)\n"
      "    os._exit(0)\n"
      "def on_interrupt(*_):\n"
      "    threading.Thread(target=late).start()\n"
      "    ctypes.CDLL(None).pthread_exit(None)\n"
      "signal.signal(signal.SIGINT, on_interrupt)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "time.sleep(60)\n");
  ASSERT_FALSE(port.empty());
  const auto self = platform::inspect_process(static_cast<std::uint32_t>(child)).value();
  auto state = old_state(child, self.started_at, self.executable);
  state.listen_addr = "http://127.0.0.1:" + std::to_string(std::stoi(port));
  fixture.write_state(state);

  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  // The system platform is used unwrapped, because the child needs real time to die.
  LegacyMigration migration(fixture.config, system_legacy_stop_platform(), fixture.clock);
  auto result = migration.migrate_legacy_router();
  ::kill(child, SIGKILL);
  reaper.join();
  auto record = read_migration_record(fixture.config.record_path);
  ASSERT_TRUE(record);
  EXPECT_TRUE(result) << result.error().detail;
  // The slow exit has to be waited for: no kill is sent, and the port still open in that half
  // second does not fail the migration.
  EXPECT_EQ(record->signals, (std::vector<std::string>{"interrupt"}));
  EXPECT_EQ(record->outcome, "stopped");
  EXPECT_FALSE(fs::exists(fixture.config.state_path));
}

TEST(LegacyMigration, ThroughTheHarnessTheRouterStartsAfterwards) {
  TempDir dir;
  testing::Listener probe;
  const std::string listen = "127.0.0.1:" + std::to_string(probe.port);
  // The probe shares its scope with the harness, so it has to be closed by hand or it would hold
  // the port the router needs.
  probe.close();
  testing::Harness harness(dir.path(), listen);
  EXPECT_EQ(testing::error_code(harness.call("router.migrate_legacy", "[1]")), "INVALID_PARAMS");
  // The folder has no router state, so there is nothing to stop and the answer is that of a
  // started router.
  auto migrated = harness.call("router.migrate_legacy");
  ASSERT_TRUE(migrated.contains("result")) << migrated.dump();
  EXPECT_EQ(migrated["result"]["state"], "desktop_owned");
  EXPECT_EQ(migrated["result"]["owner"], "desktop");
  // Empty text means the answer has no error member.
  EXPECT_EQ(testing::error_code(harness.call("router.stop")), "");
}

}  // namespace
}  // namespace lorq::manager
