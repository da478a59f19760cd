/*
 * Feeds a StatusScheduler by hand and checks the snapshots it publishes. Tests hand in statuses,
 * health results, failures and wake requests, then read back the current snapshot, the wake
 * counters or the list that the publish callback filled. Time comes from a manual clock, so health
 * ages and the release watch advances when a test moves it. Poll answers carry the manager
 * generation they belong to, which the tests read from the scheduler first.
 */
#include <lorq/desktop/status_scheduler.hpp>

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/manager_diagnostics.hpp>

#include "client_fixture.hpp"
#include "scheduler_test_support.hpp"

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;

// Leaves the other fields at their defaults, so two calls with the same arguments build equal
// statuses; the "no news" checks rely on that.
contract::RouterStatus status_of(std::string state, std::optional<std::string> owner = std::nullopt) {
  contract::RouterStatus status;
  status.state = std::move(state);
  status.owner = std::move(owner);
  return status;
}

class SchedulerTest : public testing::ClientFixture {
 protected:
  SchedulerTest() {
    // Built in the body, when clock_, mutex_ and published_ already exist: the callback reaches
    // them through this, and the options hold the clock's address.
    scheduler_.emplace(new_status_scheduler(start(),
                                            [this](PollSnapshot copy) {
                                              std::lock_guard lock(mutex_);
                                              published_.push_back(std::move(copy));
                                            },
                                            {&clock_}));
  }
  // Ends the scheduler before the members and the base fixture go, since it still points at clock_
  // and its callback locks mutex_ and appends to published_.
  ~SchedulerTest() override { scheduler_.reset(); }

  // Copies under the lock, so a test can walk the result while a further snapshot arrives.
  std::vector<PollSnapshot> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Reads the current snapshot, not the published list; empty while no observation is shown.
  std::optional<ReleaseObservation> shown() { return scheduler_->snapshot_copy().release_observation; }
  // Stamped with the manual clock's present time, so its age starts at zero.
  contract::RouterHealth fresh_health() { return {"ok", contract::format_rfc3339(clock_.now(), 3)}; }

  testing::ManualClock clock_;
  std::mutex mutex_;
  std::vector<PollSnapshot> published_;
  std::optional<StatusScheduler> scheduler_;
};

TEST_F(SchedulerTest, EveryWritePublishesTheNextRevisionInOrder) {
  auto& s = *scheduler_;
  EXPECT_EQ(s.snapshot_copy().revision, 0u);
  s.store_status_and_publish(status_of("desktop_owned"));
  s.store_status_and_publish(status_of("desktop_owned"));  // same values, still a publication
  s.apply_health_result(fresh_health());
  s.record_health_failure(contract::new_command_error("MANAGER_FAILED", "x"));
  auto all = published();
  ASSERT_EQ(all.size(), 4u);
  // Publication i carries revision i + 1, because the snapshot before the first write has revision
  // 0. A lost or reordered publication breaks the match.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].revision, i + 1);
  EXPECT_EQ(s.snapshot_copy(), all.back());
  // The health failure keeps the last health and carries no stage.
  EXPECT_TRUE(all.back().health);
  EXPECT_EQ(all.back().health_error, (PollFailure{"MANAGER_FAILED", std::nullopt}));
}

TEST_F(SchedulerTest, PollAnswersArePublishedOnlyWhenTheyChangeTheSnapshot) {
  auto& s = *scheduler_;
  // Answers given with this number count as coming from the present manager.
  const std::uint64_t generation = s.manager().manager_generation();
  auto revision = [&] { return s.snapshot_copy().revision; };
  s.apply_status_result(status_of("desktop_owned"), generation);
  EXPECT_EQ(revision(), 1u);
  s.apply_status_result(status_of("desktop_owned"), generation);
  EXPECT_EQ(revision(), 1u) << "the same status again is no news";
  s.apply_health_result(fresh_health());
  s.apply_status_result(status_of("desktop_owned"), generation);
  // Revision 2 is the health write alone; the repeated status neither adds one nor drops the
  // health.
  EXPECT_EQ(revision(), 2u) << "a running router keeps its health";

  // Each of these makes the same answer news again.
  s.apply_status_result(status_of("desktop_owned", "other"), generation);
  EXPECT_EQ(revision(), 3u) << "a field changed";
  // The failure is revision 4. The unchanged status after it becomes 5 because it removes
  // status_error.
  s.record_status_failure(contract::new_command_error("OPERATION_TIMEOUT", "t"));
  s.apply_status_result(status_of("desktop_owned", "other"), generation);
  EXPECT_EQ(revision(), 5u) << "the failure is cleared";
  EXPECT_FALSE(s.snapshot_copy().status_error);
  s.apply_status_result(status_of("stale"), generation);
  EXPECT_FALSE(s.snapshot_copy().health) << "a router that is not running has no health";
  s.apply_status_result(status_of("stale"), generation);
  EXPECT_EQ(revision(), 6u);
  s.begin_release_observation(generation);
  s.apply_status_result(status_of("absent"), generation);
  ASSERT_TRUE(shown());
  // Read after the first absent answer, so the checks below don't depend on what starting the
  // watch cost. The clock stands still, so the next answer finds the same observation.
  const auto observing = revision();
  s.apply_status_result(status_of("absent"), generation);
  EXPECT_EQ(revision(), observing) << "the same observation";

  // Outside the poll loop every write is still published.
  s.store_status_and_publish(status_of("absent"));
  EXPECT_EQ(revision(), observing + 1);
  // Revisions and publications go one for one: a skipped answer moves neither.
  EXPECT_EQ(published().size(), revision());
}

TEST_F(SchedulerTest, StatusOutsideRunningStatesClearsHealth) {
  auto& s = *scheduler_;
  for (const char* state : {"degraded", "stale", "absent"}) {
    // Rebuilt in each round, since the round before may have cleared health and its failure.
    s.store_status_and_publish(status_of("desktop_owned"));
    s.apply_health_result(fresh_health());
    s.record_health_failure(contract::new_command_error("OPERATION_TIMEOUT", "x"));
    s.store_status_and_publish(status_of(state));
    auto snap = s.snapshot_copy();
    // Compared as a string_view, by content; two const char pointers would compare addresses.
    const bool keeps = std::string_view(state) == "degraded";
    EXPECT_EQ(snap.health.has_value(), keeps) << state;
    EXPECT_EQ(snap.health_error.has_value(), keeps) << state;
  }
}

// Staleness is judged when health arrives and again in mark_health_stale. Health is still fresh at
// exactly 30'000 ms and stale at 30'001 ms. A time that can't be parsed gives no age, so it counts
// as stale.
TEST_F(SchedulerTest, HealthWithUnreadableTimeIsStaleAtOnce) {
  scheduler_->apply_health_result({"ok", "later"});
  EXPECT_TRUE(scheduler_->snapshot_copy().health_stale);
  scheduler_->apply_health_result(fresh_health());
  EXPECT_FALSE(scheduler_->snapshot_copy().health_stale);
  clock_.advance(30'000ms);
  scheduler_->mark_health_stale();
  EXPECT_FALSE(scheduler_->snapshot_copy().health_stale);
  const auto before = scheduler_->snapshot_copy().revision;
  clock_.advance(1ms);
  scheduler_->mark_health_stale();
  scheduler_->mark_health_stale();  // already stale: nothing more is published
  EXPECT_TRUE(scheduler_->snapshot_copy().health_stale);
  EXPECT_EQ(scheduler_->snapshot_copy().revision, before + 1);
}

// An error's own stage comes first. MANAGER_FAILED without one borrows the stage of the newest
// manager diagnostic, while INVALID_PARAMS without one stays bare although that diagnostic is
// still there.
TEST_F(SchedulerTest, StatusFailureStageComesFromTheErrorOrTheNewestDiagnostic) {
  auto& s = *scheduler_;
  s.store_status_and_publish(status_of("desktop_owned"));
  auto timeout = contract::new_command_error("OPERATION_TIMEOUT", "t");
  timeout.stage = "watchdog_timeout";
  s.record_status_failure(timeout);
  EXPECT_EQ(s.snapshot_copy().status_error, (PollFailure{"OPERATION_TIMEOUT", "watchdog_timeout"}));
  EXPECT_TRUE(s.snapshot_copy().status);  // the last good status stays

  s.record_status_failure(contract::manager_failed_error());
  EXPECT_EQ(s.snapshot_copy().status_error, (PollFailure{"MANAGER_FAILED", std::nullopt}));
  contract::record_manager_diagnostic(*diagnostics_, "spawn", "MANAGER_FAILED");
  s.record_status_failure(contract::manager_failed_error());
  EXPECT_EQ(s.snapshot_copy().status_error, (PollFailure{"MANAGER_FAILED", "spawn"}));
  s.record_status_failure(contract::new_command_error("INVALID_PARAMS", "p"));
  EXPECT_EQ(s.snapshot_copy().status_error, (PollFailure{"INVALID_PARAMS", std::nullopt}));

  s.store_status_and_publish(status_of("desktop_owned"));
  EXPECT_FALSE(s.snapshot_copy().status_error);
}

// The wait runs from begin_release_observation, not from the first absent answer: that one comes
// at 9.9 s and shows kObserving, and another at 10.0 s already gives kReleased.
TEST_F(SchedulerTest, ReleaseObservationFollowsMatchingAnswers) {
  auto& s = *scheduler_;
  const std::uint64_t generation = s.manager().manager_generation();
  const auto wakes = s.status_wake_count();
  s.begin_release_observation(generation);
  // Starting the watch wakes the status poll, but there is nothing to show until an answer
  // arrives.
  EXPECT_EQ(s.status_wake_count(), wakes + 1);
  EXPECT_FALSE(shown());

  clock_.advance(9'900ms);
  s.apply_status_result(status_of("absent"), generation);
  EXPECT_EQ(shown(), ReleaseObservation{ReleaseState::kObserving});
  clock_.advance(100ms);
  s.apply_status_result(status_of("absent"), generation);
  EXPECT_EQ(shown(), ReleaseObservation{ReleaseState::kReleased});
  s.apply_status_result(status_of("absent"), generation);
  EXPECT_EQ(shown(), ReleaseObservation{ReleaseState::kReleased});

  // A status from elsewhere that is not running leaves it; a running one ends it.
  s.store_status_and_publish(status_of("absent"));
  EXPECT_EQ(shown(), ReleaseObservation{ReleaseState::kReleased});
  s.store_status_and_publish(status_of("external_compatible"));
  EXPECT_FALSE(shown());
}

TEST_F(SchedulerTest, ReoccupiedStaysAndOtherEventsEndTheWatch) {
  auto& s = *scheduler_;
  const std::uint64_t generation = s.manager().manager_generation();
  s.begin_release_observation(generation);
  s.apply_status_result(status_of("unknown_occupant"), generation);
  EXPECT_EQ(shown(), ReleaseObservation{ReleaseState::kReoccupied});
  // Longer than the ten seconds after which an undisturbed watch reports kReleased, so kReoccupied
  // is shown to be final.
  clock_.advance(20s);
  s.apply_status_result(status_of("absent"), generation);
  EXPECT_EQ(shown(), ReleaseObservation{ReleaseState::kReoccupied});

  // Another generation's answer ends it.
  s.apply_status_result(status_of("absent"), generation + 1);
  EXPECT_FALSE(shown());
  // The generation is right again, but an answer doesn't revive a watch that has ended.
  s.apply_status_result(status_of("absent"), generation);
  EXPECT_FALSE(shown());

  // Each way of ending needs a new watch with an observation on show; otherwise the check after it
  // would pass with nothing to remove.
  s.begin_release_observation(generation);
  s.apply_status_result(status_of("absent"), generation);
  s.record_status_failure(contract::manager_failed_error());
  EXPECT_FALSE(shown());

  s.begin_release_observation(generation);
  s.apply_status_result(status_of("absent"), generation);
  s.cancel_release_observation();
  EXPECT_FALSE(shown());
  const auto revision = s.snapshot_copy().revision;
  s.cancel_release_observation();  // nothing shown: nothing published
  EXPECT_EQ(s.snapshot_copy().revision, revision);
}

// A watch requested for another generation is dropped whole: no wake, no publication, and a later
// valid absent answer has no watch to report to.
TEST_F(SchedulerTest, StaleGenerationsChangeNothing) {
  auto& s = *scheduler_;
  const std::uint64_t generation = s.manager().manager_generation();
  const auto wakes = s.status_wake_count();
  const auto revision = s.snapshot_copy().revision;
  s.begin_release_observation(generation + 1);
  EXPECT_EQ(s.status_wake_count(), wakes);
  EXPECT_EQ(s.snapshot_copy().revision, revision);
  s.apply_status_result(status_of("absent"), generation);
  EXPECT_FALSE(shown());
}

// Taking a wake reads the flag and clears it. Both flags start set, so the first take of each
// succeeds without a request.
TEST_F(SchedulerTest, WakeRequestsMoveCountersAndFlags) {
  auto& s = *scheduler_;
  EXPECT_TRUE(s.take_status_wake());
  EXPECT_TRUE(s.take_health_wake());
  EXPECT_FALSE(s.take_status_wake());
  s.set_visible(false);
  EXPECT_FALSE(s.visible());
  EXPECT_TRUE(s.take_status_wake());
  EXPECT_TRUE(s.take_health_wake());
  s.request_status_poll();
  EXPECT_TRUE(s.take_status_wake());
  EXPECT_FALSE(s.take_health_wake());
  // set_visible counts one wake for each poll and request_status_poll one more for status, giving
  // 2 and 1. The flags set at the start aren't counted.
  EXPECT_EQ(s.status_wake_count(), 2u);
  EXPECT_EQ(s.health_wake_count(), 1u);
}

}  // namespace
}  // namespace lorq::desktop
