#include <lorq/desktop/run_events.hpp>

#include <gtest/gtest.h>

#include "desktop_fakes.hpp"

namespace lorq::desktop::testing {
namespace {

using Calls = std::vector<std::string>;

class RunEventsTest : public ::testing::Test {
 protected:
  RunEventsTest() {
    facilities_.cancel_workbench_operation = [this](const auto&) { ++cancelled_; };
    facilities_.interrupt_running_jobs = [this](const auto&) { ++interrupted_; };
  }

  RecordingShell shell_;
  std::shared_ptr<AppState> state_ = offline_app_state();
  SetupFacilities facilities_ = stand_in_facilities();
  int cancelled_ = 0;
  int interrupted_ = 0;
};

struct WindowCase {
  std::string label;
  std::string window;
  WindowEventKind kind;
  bool visible_before;
  bool prevented;
  bool visible_after;
  Calls calls;
};

class WindowEvents : public RunEventsTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowEvents, FollowTheTable) {
  const WindowCase& c = GetParam();
  state_->scheduler.set_visible(c.visible_before);
  const auto wakes = state_->scheduler.status_wake_count();
  EXPECT_EQ(on_window_event(shell_, *state_, c.window, c.kind), c.prevented);
  EXPECT_EQ(state_->scheduler.visible(), c.visible_after);
  EXPECT_EQ(shell_.calls(), c.calls);
  // Every event but a lost focus re-plans the polls.
  EXPECT_EQ(state_->scheduler.status_wake_count() > wakes, c.kind != WindowEventKind::kUnfocused);
}

INSTANTIATE_TEST_SUITE_P(
    Handler, WindowEvents,
    ::testing::Values(
        WindowCase{"close_main_hides", "main", WindowEventKind::kCloseRequested, true, true, false, {"hide main"}},
        WindowCase{"close_other_closes", "other", WindowEventKind::kCloseRequested, true, false, false, {}},
        WindowCase{"destroyed_main", "main", WindowEventKind::kDestroyed, true, false, false, {}},
        WindowCase{"focus_main_tells_page",
                   "main",
                   WindowEventKind::kFocused,
                   false,
                   false,
                   true,
                   {"emit main main-window-focused null"}},
        WindowCase{"focus_other", "other", WindowEventKind::kFocused, false, false, true, {}},
        WindowCase{"unfocus_does_nothing", "main", WindowEventKind::kUnfocused, true, false, true, {}}),
    [](const auto& info) { return info.param.label; });

TEST_F(RunEventsTest, AnExitIsHeldUntilTheQuitIsConfirmed) {
  EXPECT_TRUE(on_exit_requested(shell_, *state_, facilities_));
  EXPECT_EQ(state_->lifecycle->phase(), QuitPhase::kQuitConfirmed);
  // The stand-in quit flow did the final quit work: the slot is taken and an exit raised.
  EXPECT_TRUE(state_->lifecycle->busy());
  EXPECT_EQ(shell_.calls(), Calls{"exit 0"});
  // That exit passes, without a second quit.
  EXPECT_FALSE(on_exit_requested(shell_, *state_, facilities_));
  EXPECT_EQ(shell_.calls(), Calls{"exit 0"});
  EXPECT_EQ(cancelled_, 2);
  EXPECT_EQ(interrupted_, 2);
}

TEST_F(RunEventsTest, AnExitDuringALifecycleOperationWaitsForItsHolder) {
  ASSERT_TRUE(state_->lifecycle->try_begin_lifecycle_operation());
  EXPECT_TRUE(on_exit_requested(shell_, *state_, facilities_));
  EXPECT_EQ(state_->lifecycle->phase(), QuitPhase::kQuitDeferred);
  EXPECT_TRUE(shell_.calls().empty());
  // A second request while deferred changes nothing and is held too.
  EXPECT_TRUE(on_exit_requested(shell_, *state_, facilities_));
  ASSERT_EQ(state_->lifecycle->finish_lifecycle_operation(), QuitAnswer::kConfirmed);
  facilities_.quit_app(shell_, state_->lifecycle);
  EXPECT_EQ(shell_.calls(), Calls{"exit 0"});
  EXPECT_FALSE(on_exit_requested(shell_, *state_, facilities_));
}

TEST_F(RunEventsTest, AnUnsavedDraftDoesNotHoldTheStandInQuit) {
  state_->lifecycle->set_draft_dirty(true);
  EXPECT_TRUE(on_exit_requested(shell_, *state_, facilities_));
  EXPECT_EQ(state_->lifecycle->phase(), QuitPhase::kQuitConfirmed);
  EXPECT_FALSE(state_->lifecycle->draft_dirty());
  EXPECT_EQ(shell_.calls(), Calls{"exit 0"});
}

}  // namespace
}  // namespace lorq::desktop::testing
