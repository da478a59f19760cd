#include <lorq/desktop/poll_snapshot.hpp>

#include <gtest/gtest.h>

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;

TEST(PollSnapshotJson, InitialSnapshotWritesAllSevenKeysAsNull) {
  EXPECT_EQ(poll_snapshot_text(PollSnapshot{}),
            R"({"revision":0,"status":null,"health":null,"health_stale":false,"status_error":null,)"
            R"("health_error":null,"release_observation":null})");
}

TEST(PollSnapshotJson, FullSnapshotKeepsFieldOrderAndLeavesOutAbsentStages) {
  PollSnapshot snapshot;
  snapshot.revision = 7;
  contract::RouterStatus status;
  status.state = "desktop_owned";
  status.owner = "desktop";
  status.pid = 42;
  status.recent_logs = std::vector<std::string>{"a", "b"};
  snapshot.status = status;
  snapshot.health = contract::RouterHealth{"ok", "not a time"};
  snapshot.health_stale = true;
  snapshot.status_error = PollFailure{"OPERATION_TIMEOUT", "watchdog_timeout"};
  snapshot.health_error = PollFailure{"MANAGER_FAILED", std::nullopt};
  snapshot.release_observation = ReleaseObservation{ReleaseState::kReoccupied};
  EXPECT_EQ(poll_snapshot_text(snapshot),
            R"({"revision":7,"status":{"state":"desktop_owned","owner":"desktop","pid":42,"recent_logs":["a","b"]},)"
            R"("health":{"status":"ok","checked_at":"not a time"},"health_stale":true,)"
            R"("status_error":{"code":"OPERATION_TIMEOUT","stage":"watchdog_timeout"},)"
            R"("health_error":{"code":"MANAGER_FAILED"},"release_observation":{"state":"reoccupied"}})");
}

TEST(PollSnapshotJson, ReleaseStatesHaveTheirNames) {
  EXPECT_EQ(release_state_name(ReleaseState::kObserving), "observing");
  EXPECT_EQ(release_state_name(ReleaseState::kReleased), "released");
  EXPECT_EQ(release_state_name(ReleaseState::kReoccupied), "reoccupied");
}

TEST(HealthStaleness, BoundaryAtThirtySeconds) {
  const auto checked = contract::from_unix_seconds(1'800'000'000);
  const std::string text = contract::format_rfc3339(checked, 3);
  struct Case {
    std::chrono::milliseconds age;
    bool stale;
  };
  for (const Case& c : {Case{0ms, false}, Case{30'000ms, false}, Case{30'001ms, true}, Case{-5'000ms, false}}) {
    EXPECT_EQ(health_is_stale(text, checked + c.age), c.stale) << c.age.count();
  }
  // Sub-millisecond remainders are truncated: 30,000.9 ms is still fresh.
  EXPECT_FALSE(health_is_stale(text, checked + 30'000ms + 900us));
  EXPECT_TRUE(health_is_stale("yesterday", checked));
  EXPECT_TRUE(health_is_stale("", checked));
}

TEST(RunningStates, OnlyTheThreeRunningStatesCount) {
  for (std::string_view state : {"degraded", "external_compatible", "desktop_owned"})
    EXPECT_TRUE(is_running_state(state));
  for (std::string_view state : {"absent", "stale", "starting", "start_failed", "Desktop_owned", ""}) {
    EXPECT_FALSE(is_running_state(state)) << state;
  }
}

}  // namespace
}  // namespace lorq::desktop
