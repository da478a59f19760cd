// The embedded router's start before it reaches the router core: what a recorded router of
// another process means for it, and a start cut at its deadline. The process checks and the
// look at the port are the test's, so nothing here starts a router.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <lorq/manager/framing.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include "discovery/session_coordinator.hpp"
#include "embedded_router.hpp"
#include "harness_support.hpp"
#include "lifecycle.hpp"
#include "router_records.hpp"
#include "serve.hpp"
#include "session_state.hpp"
#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using platform::ProcessControlError;
using platform::ProcessMatch;
using testing::TempDir;

constexpr std::uint32_t kRouterPid = 4100;
constexpr std::uint32_t kManagerPid = 4000;
constexpr const char* kRouterStart = "1970-01-01T00:01:00Z";

std::string code_and_message(const contract::ProtocolError& error) {
  return contract::error_code_text(error.code()) + " " + error.message();
}

const RelaySettings kRelay{"https://relay.vornelith.invalid", "-----BEGIN CERTIFICATE-----\r\n"};

// A router recorded by another desktop of this installation (a release of generation 3,
// like this one) whose desktop still runs.
RouterState other_desktop_record() {
  return testing::desktop_router_record({.pid = static_cast<std::int32_t>(kRouterPid),
                                         .manager_pid = static_cast<std::int32_t>(kManagerPid),
                                         .started_at = kRouterStart,
                                         .listen_addr = "http://127.0.0.1:1",
                                         .desktop_session_id = "another-session",
                                         .installation_id = "inst-1"});
}

// The same router left by an older release (generation 2) whose desktop is gone.
RouterState legacy_record() {
  RouterState r = other_desktop_record();
  r.package_generation = 2;
  r.management_protocol_version = "3";
  r.router_version = "0.5.0";
  r.manager_version = "0.5.0";
  return r;
}

// The processes the checks see: by pid, how the recorded one compares and, when a process
// runs under that pid, its start time.
struct Processes {
  std::map<std::uint32_t, ProcessMatch> matches;  // missing: not running
  std::map<std::uint32_t, std::string> started;   // missing: no such process
  bool check_fails = false;

  ProcessFunctions functions() const {
    return ProcessFunctions{
        .inspect_process = [this](std::uint32_t pid) -> std::expected<platform::ProcessIdentity, ProcessControlError> {
          auto it = started.find(pid);
          if (it == started.end()) return std::unexpected(ProcessControlError::kNotFound);
          return platform::ProcessIdentity{.started_at = it->second, .executable = "/usr/bin/other", .pid = pid};
        },
        .process_matches_record = [this](const platform::ProcessIdentity& identity,
                                         std::string_view) -> std::expected<ProcessMatch, ProcessControlError> {
          if (check_fails) return std::unexpected(ProcessControlError::kUnavailable);
          auto it = matches.find(identity.pid);
          return it == matches.end() ? ProcessMatch::kNotRunning : it->second;
        }};
  }
};

class EmbeddedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto setup = init_embedded_manager_listening("6f1c2b1e-0d4f-4c55-9a43-2f3a3bd1b9a7", {"inst-1", 3}, dir_.path(),
                                                 kRelay, "127.0.0.1:" + std::to_string(port_.port));
    ASSERT_TRUE(setup.has_value()) << setup.error().message;
    setup_ = *setup;
    session_ = bootstrap_manager_session(*setup_);
    router_ = session_->router;
    router_->process = processes_.functions();
    // The port holds something else: a start that gets past the records stops there.
    router_->probe = [this](bool, bool) {
      ++probes_;
      ProbeAnswer answer;
      answer.classification = RouterClassification::kUnknownOccupant;
      return answer;
    };
  }
  fs::path record_path() const { return router_->settings.state_record_path; }
  void write_record(const RouterState& state) const { ASSERT_TRUE(write_router_state(record_path(), state)); }
  std::expected<RouterStartOutcome, RouterLifecycleError> start() const {
    return start_embedded_router(*router_, contract::RouterOwner::kDesktop);
  }
  bool any_session_log() const {
    std::error_code ignored;
    return fs::exists(router_->settings.router_log_path.parent_path() / "lorq-router-logs", ignored) &&
           !fs::is_empty(router_->settings.router_log_path.parent_path() / "lorq-router-logs", ignored);
  }

  TempDir dir_;
  // This router's own port, held by a listener that takes connections (it answers nothing).
  testing::Listener port_;
  Processes processes_;
  std::atomic<int> probes_ = 0;
  std::shared_ptr<const ManagerSetup> setup_;
  std::unique_ptr<ManagerSession> session_;
  std::shared_ptr<EmbeddedRouter> router_;
};

TEST_F(EmbeddedStart, RecordsOfOtherRouters) {
  struct Case {
    std::string name;
    RouterState record;
    std::map<std::uint32_t, ProcessMatch> matches;
    std::map<std::uint32_t, std::string> started;
    bool check_fails;
    bool port_silent;
    // The start's refusal, or nothing when it goes on to look at the port.
    std::optional<ErrorCode> refused;
    bool record_kept;
  };
  // The cases that need a silent port come last: the listener is closed for them.
  const std::vector<Case> cases = {
      {"a router that has ended", other_desktop_record(), {}, {}, false, false, std::nullopt, false},
      {"a pid no process holds, the check failing", other_desktop_record(), {}, {}, true, false, std::nullopt, false},
      {"a reused pid while the port answers",
       other_desktop_record(),
       {{kRouterPid, ProcessMatch::kDifferent}},
       {{kRouterPid, "1970-01-01T00:09:00Z"}},
       false,
       false,
       std::nullopt,
       true},
      {"a live router of another desktop",
       other_desktop_record(),
       {{kRouterPid, ProcessMatch::kMatches}, {kManagerPid, ProcessMatch::kMatches}},
       {{kRouterPid, kRouterStart}},
       false,
       false,
       ErrorCode::kRouterAlreadyRunning,
       true},
      {"a live router of this installation's older release, its desktop gone",
       legacy_record(),
       {{kRouterPid, ProcessMatch::kMatches}},
       {{kRouterPid, kRouterStart}},
       false,
       false,
       ErrorCode::kRouterLegacyManaged,
       true},
      {"an older release whose desktop still runs",
       legacy_record(),
       {{kRouterPid, ProcessMatch::kMatches}, {kManagerPid, ProcessMatch::kMatches}},
       {{kRouterPid, kRouterStart}},
       false,
       false,
       ErrorCode::kRouterAlreadyRunning,
       true},
      {"a reused pid on a silent port",
       other_desktop_record(),
       {{kRouterPid, ProcessMatch::kDifferent}},
       {{kRouterPid, "1970-01-01T00:09:00Z"}},
       false,
       true,
       std::nullopt,
       false},
      {"the pid under the recorded start time, another executable",
       other_desktop_record(),
       {{kRouterPid, ProcessMatch::kDifferent}},
       {{kRouterPid, kRouterStart}},
       false,
       true,
       std::nullopt,
       true},
      {"a live pid the check cannot judge",
       other_desktop_record(),
       {},
       {{kRouterPid, "1970-01-01T00:09:00Z"}},
       true,
       true,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    processes_.matches = c.matches;
    processes_.started = c.started;
    processes_.check_fails = c.check_fails;
    if (c.port_silent) port_.close();
    write_record(c.record);
    probes_ = 0;
    auto started = start();
    ASSERT_FALSE(started.has_value()) << c.name;
    if (c.refused) {
      EXPECT_EQ(started.error().code, *c.refused) << c.name;
      EXPECT_EQ(started.error().stage, RouterStartStage::kStateReconcile) << c.name;
      EXPECT_EQ(probes_, 0) << c.name;
    } else {
      EXPECT_EQ(started.error().code, ErrorCode::kPortOccupied) << c.name;
      EXPECT_EQ(probes_, 1) << c.name;
    }
    EXPECT_EQ(fs::exists(record_path()), c.record_kept) << c.name;
    EXPECT_FALSE(any_session_log()) << c.name;
  }
}

// A stale record is removed before the start goes on; one that cannot be removed stops the
// start at the recorded state, as it is, and nothing looks at the port. One already gone
// is as good as removed.
TEST_F(EmbeddedStart, AStaleRecordThatCannotBeRemovedStopsTheStart) {
  struct Case {
    const char* name;
    int error;
    bool refused;
  };
  const Case cases[] = {{"I/O error", EIO, true},
                        {"read-only file system", EROFS, true},
                        {"not permitted", EPERM, true},
                        {"already gone", ENOENT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded router has ended: the record is stale.
    write_record(other_desktop_record());
    platform::FaultyFileOps files;
    files.fail_nth(platform::FileOp::kUnlink, 1, platform::IoError::from_errno(c.error));
    router_->files = &files;
    probes_ = 0;
    auto started = start();
    router_->files = &platform::system_file_ops();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(files.injected_failures(), 1U);
    if (c.refused) {
      EXPECT_EQ(started.error().code, ErrorCode::kRouterStateStale);
      EXPECT_EQ(started.error().stage, RouterStartStage::kStateReconcile);
      EXPECT_EQ(probes_, 0);
      EXPECT_EQ(read_router_state(record_path()), other_desktop_record());
    } else {
      EXPECT_EQ(started.error().code, ErrorCode::kPortOccupied);
      EXPECT_EQ(probes_, 1);
    }
    EXPECT_FALSE(any_session_log());
  }
}

TEST_F(EmbeddedStart, ALegacyRouterOnThePortAsksForMigration) {
  // The probe finds the record's router answering on the port.
  processes_.matches = {{kRouterPid, ProcessMatch::kMatches}};
  processes_.started = {{kRouterPid, kRouterStart}};
  router_->probe = [](bool, bool) {
    ProbeAnswer answer;
    answer.classification = RouterClassification::kLegacyManaged;
    answer.recorded = legacy_record();
    return answer;
  };
  auto started = handle_router_start(lifecycle_context(*session_), contract::RouterOwner::kDesktop);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(code_and_message(started.error()),
            "ROUTER_LEGACY_MANAGED a legacy desktop router requires verified migration");
  // Without a record that passes the check, it is a running router like any other.
  processes_.matches[kManagerPid] = ProcessMatch::kMatches;
  EXPECT_EQ(start().error().code, ErrorCode::kRouterAlreadyRunning);
}

TEST_F(EmbeddedStart, AStartIsCutAtItsDeadline) {
  const auto context = lifecycle_context(*session_);
  // No time left: nothing is looked at.
  auto late = start_router_blocking(*session_->workers, context, false, std::chrono::steady_clock::now());
  ASSERT_TRUE(late.second);
  ASSERT_EQ(code_and_message(*late.second), "OPERATION_TIMEOUT router start timed out");
  EXPECT_EQ(probes_, 0);

  // A look at the port that outlasts the deadline: the answer comes at the deadline, and the
  // start left behind begins nothing once it gets past the look.
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first look is held until released and finds the port free; later ones find it taken.
  router_->probe = [this, released](bool, bool) {
    ProbeAnswer answer;
    if (probes_++ == 0) {
      released.wait();
      return answer;
    }
    answer.classification = RouterClassification::kUnknownOccupant;
    return answer;
  };
  probes_ = 0;
  const auto asked = std::chrono::steady_clock::now();
  auto cut = start_router_blocking(*session_->workers, context, false, asked + std::chrono::milliseconds(100));
  const auto answered = std::chrono::steady_clock::now();
  release.set_value();
  ASSERT_TRUE(cut.second);
  EXPECT_EQ(code_and_message(*cut.second), "OPERATION_TIMEOUT router start timed out");
  EXPECT_LT(answered - asked, std::chrono::seconds(5));
  EXPECT_EQ(cut.first.pid, 0);
  // The next start waits for the one left behind, which created no session log.
  EXPECT_EQ(start().error().code, ErrorCode::kPortOccupied);
  EXPECT_FALSE(any_session_log());
  EXPECT_FALSE(router::router_core_status(router_->core).ready);
}

TEST_F(EmbeddedStart, ARouterStartRequestThatOutlastsItsDeadlineNamesTheStart) {
  // The look at the port is held until the answer is in: a start that never finishes.
  std::promise<void> release;
  auto released = release.get_future().share();
  router_->probe = [this, released](bool, bool) {
    ++probes_;
    released.wait();
    return ProbeAnswer{};
  };
  probes_ = 0;
  boost::asio::io_context runtime(1);
  ServeOptions options;
  // The request's own deadline, of which half a second is left when it arrives.
  options.now = [] {
    return std::chrono::steady_clock::now() - method_timeout(contract::Method::kRouterStart) +
           std::chrono::milliseconds(500);
  };
  const std::string answer = run_management_request(
      runtime, *session_, R"({"id":"desktop-7","method":"router.start","params":{"owner":"desktop"}})", options);
  release.set_value();
  EXPECT_EQ(answer, R"({"id":"desktop-7","error":{"code":"OPERATION_TIMEOUT","message":"router start timed out"}})");
  EXPECT_EQ(probes_, 1);
  // The start left behind ends when the session does, having begun nothing.
  session_.reset();
  EXPECT_FALSE(any_session_log());
  EXPECT_FALSE(router::router_core_status(router_->core).ready);
}

TEST_F(EmbeddedStart, AStartLeftBehindIsJoinedWhenTheSessionEnds) {
  // What the start left behind still touches after its caller stopped waiting; the test frees
  // it as soon as the session has ended.
  auto witness = std::make_unique<std::atomic<bool>>(false);
  std::promise<void> release;
  auto released = release.get_future().share();
  router_->probe = [released, seen = witness.get()](bool, bool) {
    released.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    seen->store(true);
    return ProbeAnswer{};
  };
  const auto context = lifecycle_context(*session_);
  auto cut = start_router_blocking(*session_->workers, context, false,
                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(cut.second);
  EXPECT_EQ(code_and_message(*cut.second), "OPERATION_TIMEOUT router start timed out");
  release.set_value();
  const auto workers = session_->workers;
  session_.reset();
  EXPECT_TRUE(witness->load());
  witness.reset();

  // A start asked of an ended session (by a job it abandoned) begins nothing.
  probes_ = 0;
  router_->probe = [this](bool, bool) {
    ++probes_;
    return ProbeAnswer{};
  };
  auto after =
      start_router_blocking(*workers, context, false, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(after.second);
  EXPECT_EQ(code_and_message(*after.second), "OPERATION_TIMEOUT router start timed out");
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(router::router_core_status(router_->core).ready);
}

}  // namespace
}  // namespace lorq::manager
