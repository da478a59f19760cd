/*
 * Runs the router's start, stop and startup sequences against a scripted fake and checks what each
 * leaves behind: the requests that reached the fake, the scheduler's snapshot and the router
 * records in the app log. A test scripts answers by method name first, since they are consumed
 * while the operation runs, then starts the operation and blocks until its completion callback
 * fulfils a promise. The startup fixture extends the plain one with a shell that records tray
 * updates and quits, and with a lifecycle slot that the sequence must obtain before it does
 * anything.
 */
#include <lorq/desktop/orchestration.hpp>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <lorq/diagnostics/app_log.hpp>

#include "client_fixture.hpp"
#include "scheduler_test_support.hpp"

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;
using contract::Json;
using testing::answer_error;
using testing::answer_result;
using testing::FakeAnswer;

// Without an owner the key is left out altogether, not sent as null: status_json("absent") gives
// {"state":"absent"}.
Json status_json(std::string state, std::optional<std::string> owner = std::nullopt) {
  Json out{{"state", std::move(state)}};
  if (owner) out["owner"] = *owner;
  return out;
}

// Limits an answer to one use so that the next in the list takes over. With {once(absent),
// degraded}, the first router.status gets absent and later ones get degraded.
FakeAnswer once(FakeAnswer answer) {
  answer.times = 1;
  return answer;
}

class OrchestrationTest : public testing::ClientFixture {
 protected:
  // The log is opened before the scheduler exists, so nothing the scheduler does can precede it.
  // Version and health get default answers here because a startup that finds or makes a running
  // router asks for both; a test overrides only the one it cares about.
  OrchestrationTest() {
    diagnostics::init_app_log(folder_ / "logs");
    // The snapshot callback does nothing, as the tests read state through snapshot_copy() after an
    // operation has finished.
    scheduler_.emplace(new_status_scheduler(start(), [](PollSnapshot) {}, {&clock_}));
    // The handshake comes first; the tests count what follows it.
    EXPECT_TRUE(fake_->wait_for_requests(1));
    fake_->script("router.version", {answer_result(Json{{"version", "0.6.1"},
                                                        {"deployment_id", "vornelith-production"},
                                                        {"management_protocol_version", "4"}})});
    fake_->script("router.health", {answer_result(Json{{"status", "ok"}, {"checked_at", "2027-01-15T08:00:00Z"}})});
  }
  // Both steps run in the destructor body, while the log folder, the clock and the client fixture
  // are still alive. Leaving them to member destruction would not close the log at all.
  ~OrchestrationTest() override {
    diagnostics::shutdown_app_log();
    scheduler_.reset();
  }

  // Blocks the test thread until the operation reports. A hang becomes a test failure with the
  // code TEST instead of a stuck test program.
  RouterResult run(bool start_router) {
    // Shared: the promise must outlive set_value on the runtime's thread.
    auto promise = std::make_shared<std::promise<RouterResult>>();
    auto future = promise->get_future();
    // Copies of this callback share one promise, so the operation has to report exactly once: a
    // second set_value would throw.
    auto done = [promise](RouterResult result) { promise->set_value(std::move(result)); };
    if (start_router) {
      orchestrate_router_start(*client_, *scheduler_, *runtime_, done);
    } else {
      orchestrate_router_stop(*client_, *scheduler_, *runtime_, done);
    }
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "orchestration did not finish";
      return std::unexpected(contract::new_command_error("TEST", "hung"));
    }
    return future.get();
  }

  // The methods after the handshake.
  std::vector<std::string> calls() {
    auto methods = fake_->methods();
    if (!methods.empty()) methods.erase(methods.begin());
    return methods;
  }

  // Flushes first so that records still queued reach the reader. Filtering by component keeps the
  // indexes stable: a single operation's request is at [0] and its finish at [1], whatever else
  // was logged.
  std::vector<diagnostics::AppLogRecord> router_records() {
    diagnostics::flush_app_log();
    std::vector<diagnostics::AppLogRecord> out;
    for (auto& record : diagnostics::read_app_log(100)) {
      if (record.component == "router") out.push_back(std::move(record));
    }
    return out;
  }

  // Declaration order matters: the scheduler holds the clock's address, so the clock is declared
  // before it and destroyed after it.
  testing::ScratchFolder folder_;
  testing::ManualClock clock_;
  std::optional<StatusScheduler> scheduler_;
};

// Both the legacy state and the desktop owner are needed for a migration. With the owner "cli", or
// with none, the same state leads to an ordinary start.
TEST_F(OrchestrationTest, StartChoosesMigrationOnlyForADesktopLegacyRouter) {
  struct Case {
    std::optional<std::string> owner;
    const char* request;
  };
  for (const auto& c :
       {Case{"desktop", "router.migrate_legacy"}, Case{"cli", "router.start"}, Case{std::nullopt, "router.start"}}) {
    fake_->script("router.status", {answer_result(status_json("legacy_managed", c.owner))});
    fake_->script("router.migrate_legacy", {answer_result(status_json("desktop_owned", "desktop"))});
    fake_->script("router.start", {answer_result(status_json("desktop_owned", "desktop"))});
    const auto before = fake_->requests().size();
    auto result = run(true);
    ASSERT_TRUE(result);
    auto lines = fake_->requests();
    // Two requests per pass: the status that decides, then the chosen operation. A successful
    // start is not followed by another status.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_NE(lines.back().find(c.request), std::string::npos) << lines.back();
    if (std::string_view(c.request) == "router.start") {
      EXPECT_NE(lines.back().find(R"("params":{"owner":"desktop"})"), std::string::npos) << lines.back();
    }
  }
}

// The start itself answers with an error, but the follow-up status says degraded, so the run
// counts as a success and the error is dropped from both the result and the log.
TEST_F(OrchestrationTest, DegradedStartCountsOnlyWhenTheRouterNowRuns) {
  fake_->script("router.status", {once(answer_result(status_json("absent"))), answer_result(status_json("degraded"))});
  fake_->script("router.start", {answer_error("ROUTER_DEGRADED", "router is degraded")});
  auto result = run(true);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->state, "degraded");
  EXPECT_EQ(scheduler_->snapshot_copy().status->state, "degraded");
  auto records = router_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].event, "router.start_finished");
  EXPECT_EQ(records[1].outcome, "success");
  EXPECT_EQ(records[1].detail, (std::map<std::string, std::string>{{"state", "degraded"}}));
}

// Same start error as in the previous test, but the follow-up status is stale. The error then
// stands as the result and also becomes the snapshot's status_error.
TEST_F(OrchestrationTest, DegradedStartFollowedByAnotherStateFails) {
  fake_->script("router.status", {once(answer_result(status_json("absent"))), answer_result(status_json("stale"))});
  fake_->script("router.start", {answer_error("ROUTER_DEGRADED", "router is degraded")});
  auto result = run(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "ROUTER_DEGRADED");
  auto snapshot = scheduler_->snapshot_copy();
  ASSERT_TRUE(snapshot.status_error);
  EXPECT_EQ(snapshot.status_error->code, "ROUTER_DEGRADED");
  auto records = router_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, "error");
  EXPECT_EQ(records[1].code, "ROUTER_DEGRADED");
  EXPECT_EQ(records[1].stage, "start");
}

// For a code other than ROUTER_DEGRADED, caller and snapshot differ: the caller gets the start
// error, while the snapshot takes the follow-up status and carries no status_error.
TEST_F(OrchestrationTest, OtherStartErrorShowsTheFollowUpStatusButReportsTheStartError) {
  fake_->script("router.status",
                {once(answer_result(status_json("absent"))), answer_result(status_json("start_failed"))});
  fake_->script("router.start", {answer_error("ROUTER_START_FAILED", "router failed to start")});
  auto result = run(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "ROUTER_START_FAILED");
  auto snapshot = scheduler_->snapshot_copy();
  EXPECT_FALSE(snapshot.status_error);
  EXPECT_EQ(snapshot.status->state, "start_failed");
  EXPECT_EQ(calls(), (std::vector<std::string>{"router.status", "router.start", "router.status"}));
}

// Without a first status there is nothing to choose by, so no start is sent and the snapshot's
// revision stays put. The log still gets its pair, a request and a failed finish.
TEST_F(OrchestrationTest, FailedFirstStatusSendsNothingElse) {
  fake_->script("router.status", {answer_error("ROUTER_NOT_READY", "router is not ready")});
  const auto revision = scheduler_->snapshot_copy().revision;
  auto result = run(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(calls(), (std::vector<std::string>{"router.status"}));
  EXPECT_EQ(scheduler_->snapshot_copy().revision, revision);
  auto records = router_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, "router.start_requested");
  EXPECT_EQ(records[1].code, "ROUTER_NOT_READY");
}

// A stop sends no status before or after itself. The two runs leave four records: [0] and [1] for
// the success, [2] and [3] for the refusal.
TEST_F(OrchestrationTest, StopRecordsItsPairAndFailureAsTheStatusError) {
  fake_->script("router.stop", {once(answer_result(status_json("absent"))), answer_error("ROUTER_NOT_OWNED", "no")});
  auto stopped = run(false);
  ASSERT_TRUE(stopped);
  auto failed = run(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls(), (std::vector<std::string>{"router.stop", "router.stop"}));
  EXPECT_EQ(scheduler_->snapshot_copy().status_error->code, "ROUTER_NOT_OWNED");
  auto records = router_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].event, "router.stop_requested");
  EXPECT_EQ(records[1].event, "router.stop_finished");
  EXPECT_EQ(records[1].detail, (std::map<std::string, std::string>{{"state", "absent"}}));
  EXPECT_EQ(records[3].outcome, "failure");
  EXPECT_EQ(records[3].stage, "stop");
}

// Any operation but "start" is logged as a stop, here "restart". An error that brings its own
// stage keeps it; the operation's name does not replace it.
TEST_F(OrchestrationTest, LogRouterActivityNamesStopForAnyOtherOperation) {
  auto error = contract::new_command_error("OPERATION_TIMEOUT", "t");
  error.stage = "watchdog_timeout";
  log_router_activity("restart", std::unexpected(error));
  auto records = router_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "router.stop_finished");
  EXPECT_EQ(records[0].stage, "watchdog_timeout");
}

class StartupTest : public OrchestrationTest {
 protected:
  // Held through a shared_ptr while the sequence runs, because the shell's callbacks may still
  // fire after a timed-out wait has returned.
  struct Outcome {
    std::vector<std::pair<std::string, std::optional<std::string>>> tray;
    int quits = 0;
  };

  // Runs one startup to its end and returns what the shell was told. The optional while_running
  // hook fires in the middle of the run, when the first router.status reaches the fake.
  Outcome startup(const std::shared_ptr<LifecycleState>& lifecycle, const std::function<void()>& while_running = {}) {
    auto outcome = std::make_shared<Outcome>();
    StartupShell shell;
    shell.set_tray_status = [outcome](const std::string& state, const std::optional<std::string>& owner) {
      outcome->tray.emplace_back(state, owner);
    };
    shell.quit_app = [outcome] { outcome->quits += 1; };
    if (while_running)
      fake_->on_request([while_running, first = std::make_shared<std::atomic<bool>>(true)](std::string_view line) {
        // The method is tested before the flag is exchanged, so other requests do not use up the
        // single firing.
        if (line.find("router.status") != std::string_view::npos && first->exchange(false)) {
          while_running();
        }
      });
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    run_startup_orchestration(*client_, *scheduler_, lifecycle, shell, *runtime_,
                              [finished] { finished->set_value(); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return *outcome;
  }
};

TEST_F(StartupTest, AbsentRouterIsStartedThenAskedForVersionAndHealth) {
  fake_->script("router.status", {answer_result(status_json("absent"))});
  fake_->script("router.start", {answer_result(status_json("desktop_owned", "desktop"))});
  auto lifecycle = std::make_shared<LifecycleState>();
  auto outcome = startup(lifecycle);
  // Startup looks at the status once, and the start it hands over to looks again before acting,
  // hence two router.status calls.
  EXPECT_EQ(calls(), (std::vector<std::string>{"router.status", "router.status", "router.start", "router.version",
                                               "router.health"}));
  auto records = router_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, "router.start_requested");
  EXPECT_EQ(records[0].stage, "start");
  EXPECT_EQ(records[1].event, "router.start_finished");
  EXPECT_EQ(records[1].detail, (std::map<std::string, std::string>{{"owner", "desktop"}, {"state", "desktop_owned"}}));
  auto snapshot = scheduler_->snapshot_copy();
  ASSERT_TRUE(snapshot.health);
  EXPECT_EQ(snapshot.status->state, "desktop_owned");
  // The tray hears only the final state; the absent state seen at first is not shown.
  EXPECT_EQ(outcome.tray, (decltype(outcome.tray){{"desktop_owned", "desktop"}}));
  EXPECT_FALSE(lifecycle->busy());
}

// These four states cost one status request each and lead to no start, so the log stays empty, yet
// snapshot and tray both show the state.
TEST_F(StartupTest, RouterInAnotherStateIsOnlyReported) {
  for (const char* state : {"legacy_managed", "stale", "start_failed", "unknown_occupant"}) {
    fake_->script("router.status", {answer_result(status_json(state, "desktop"))});
    const auto before = fake_->requests().size();
    auto outcome = startup(std::make_shared<LifecycleState>());
    EXPECT_EQ(fake_->requests().size(), before + 1) << state;
    EXPECT_EQ(scheduler_->snapshot_copy().status->state, state);
    ASSERT_EQ(outcome.tray.size(), 1u);
    EXPECT_EQ(outcome.tray[0].first, state);
  }
  EXPECT_TRUE(router_records().empty());
}

// A router already owned by the desktop skips the start and goes straight to the version. When
// that fails, the status read earlier stays in the snapshot.
TEST_F(StartupTest, FailedVersionEndsWithoutHealthOrTray) {
  fake_->script("router.status", {answer_result(status_json("desktop_owned", "desktop"))});
  fake_->script("router.version", {answer_error("ROUTER_NOT_READY", "router is not ready")});
  auto outcome = startup(std::make_shared<LifecycleState>());
  EXPECT_EQ(calls(), (std::vector<std::string>{"router.status", "router.version"}));
  EXPECT_TRUE(outcome.tray.empty());
  EXPECT_EQ(scheduler_->snapshot_copy().status->state, "desktop_owned");
}

// The slot is taken beforehand. Startup must still call its completion callback, or the wait in
// startup() would fail.
TEST_F(StartupTest, BusySlotMeansNothingHappens) {
  auto lifecycle = std::make_shared<LifecycleState>();
  ASSERT_TRUE(lifecycle->try_begin_lifecycle_operation());
  auto outcome = startup(lifecycle);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(outcome.tray.empty());
  EXPECT_EQ(outcome.quits, 0);
}

// The quit arrives while startup holds the slot, so it is answered with kDeferred. Once the run
// ends, quit_app is called once and the phase is confirmed. The stale state keeps the run to a
// single status request.
TEST_F(StartupTest, QuitRequestedMeanwhileIsCarriedOutAfterTheSlotIsReleased) {
  fake_->script("router.status", {answer_result(status_json("stale"))});
  auto lifecycle = std::make_shared<LifecycleState>();
  auto outcome = startup(lifecycle, [lifecycle] { EXPECT_EQ(lifecycle->request_quit(true), QuitAnswer::kDeferred); });
  EXPECT_EQ(outcome.quits, 1);
  EXPECT_EQ(lifecycle->phase(), QuitPhase::kQuitConfirmed);
}

}  // namespace
}  // namespace lorq::desktop
