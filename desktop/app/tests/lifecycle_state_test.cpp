/*
 * Checks the quit state machine in LifecycleState, a phase together with one operation slot and
 * one unsaved-draft flag. A parameterized table covers single transitions: each row is brought to
 * its starting phase through public calls, one action runs, and then the answer and the resulting
 * phase are compared. The separate tests after the table follow longer call sequences, where the
 * slot, the draft flag and the phase affect each other. Each test builds its own state object, so
 * nothing carries over from one to the next.
 */
#include <lorq/desktop/lifecycle_state.hpp>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace lorq::desktop {
namespace {

// Puts a fresh slot into a starting phase by the public operations only.
struct Start {
  const char* name;
  // Not every combination with the flags below can be reached: kQuitDeferred needs busy true,
  // kQuitConfirmed needs it false, and reach asserts both.
  QuitPhase phase;
  // Whether the operation slot is held before the quit request is made.
  bool busy;
  // The draft flag as the action sees it. It may differ from the value needed on the way, so reach
  // sets it once more at the end.
  bool draft;
};

// Returns void because the ASSERT macros return from the enclosing function with no value. The
// quit requests are checked here as well, so a broken setup fails at the step that went wrong and
// not only in the final comparison.
void reach(LifecycleState& state, const Start& start) {
  // A quit request asks the window only when the draft is dirty, so the flag has to be set for the
  // awaiting phase whatever the row wants later.
  state.set_draft_dirty(start.phase == QuitPhase::kAwaitingDraftDecision || start.draft);
  // The slot is taken before any quit request, because a confirmed quit refuses new operations and
  // a deferral needs a holder to wait for.
  if (start.busy) {
    ASSERT_TRUE(state.try_begin_lifecycle_operation());
  }
  switch (start.phase) {
    case QuitPhase::kRunning:
      break;
    case QuitPhase::kAwaitingDraftDecision:
      // A dirty draft leads to the question whether or not the slot is held, so this branch serves
      // both busy and idle rows.
      ASSERT_EQ(state.request_quit(true), QuitAnswer::kAskWindow);
      break;
    case QuitPhase::kQuitDeferred:
      // Without a holder the same request would be confirmed at once, as the row idle_confirms
      // shows.
      ASSERT_TRUE(start.busy);
      // A dirty flag would stop the request at the draft question instead of letting it reach the
      // busy check.
      state.set_draft_dirty(false);
      ASSERT_EQ(state.request_quit(true), QuitAnswer::kDeferred);
      break;
    case QuitPhase::kQuitConfirmed:
      // With the slot held, the request below would answer kDeferred.
      ASSERT_FALSE(start.busy);
      state.set_draft_dirty(false);
      ASSERT_EQ(state.request_quit(true), QuitAnswer::kConfirmed);
      break;
  }
  // The branches above may have cleared or forced the flag. Setting it here gives the row its own
  // value, and the phase check that follows also shows that changing the flag does not move the
  // phase.
  state.set_draft_dirty(start.draft);
  ASSERT_EQ(state.phase(), start.phase);
}

struct Transition {
  // Used as the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  Start from;
  std::function<int(LifecycleState&)> act;  // the answer as a number
  // Stated also for rows where the phase must stay as it was, such as quit_while_deferred, so an
  // unwanted move is caught.
  QuitPhase to;
  // For rows that cast a QuitAnswer, 0 is kNothing, 1 is kAskWindow, 2 is kDeferred and 3 is
  // kConfirmed. The app exit, cancel and quit operation rows put booleans here instead, so a 1
  // there means true.
  int answer;
};

class LifecycleTransitions : public ::testing::TestWithParam<Transition> {};

// The answer is compared before the phase is read, because the action itself performs the
// transition.
TEST_P(LifecycleTransitions, FollowTheTable) {
  const auto& t = GetParam();
  LifecycleState state;
  reach(state, t.from);
  EXPECT_EQ(t.act(state), t.answer);
  EXPECT_EQ(state.phase(), t.to);
}

// Turns the enum into a number so that rows returning answers, booleans or sums can share one
// function type.
int quit(LifecycleState& s, bool can_ask) { return static_cast<int>(s.request_quit(can_ask)); }
int resolve(LifecycleState& s, bool confirmed) { return static_cast<int>(s.resolve_quit(confirmed)); }

using P = QuitPhase;
// With can_ask true a dirty draft is asked about first. With can_ask false the draft is passed
// over and only the slot decides. For example, no_window_busy starts running with the slot held
// and a dirty draft, and quit(s, false) gives 2 and kQuitDeferred, while the idle row
// no_window_ignores_draft gives 3 and kQuitConfirmed.
INSTANTIATE_TEST_SUITE_P(Table, LifecycleTransitions,
                         ::testing::Values(Transition{"draft_asks",
                                                      {"", P::kRunning, false, true},
                                                      [](auto& s) { return quit(s, true); },
                                                      P::kAwaitingDraftDecision,
                                                      1},
                                           Transition{"busy_defers",
                                                      {"", P::kRunning, true, false},
                                                      [](auto& s) { return quit(s, true); },
                                                      P::kQuitDeferred,
                                                      2},
                                           Transition{"idle_confirms",
                                                      {"", P::kRunning, false, false},
                                                      [](auto& s) { return quit(s, true); },
                                                      P::kQuitConfirmed,
                                                      3},
                                           Transition{"no_window_ignores_draft",
                                                      {"", P::kRunning, false, true},
                                                      [](auto& s) { return quit(s, false); },
                                                      P::kQuitConfirmed,
                                                      3},
                                           Transition{"no_window_busy",
                                                      {"", P::kRunning, true, true},
                                                      [](auto& s) { return quit(s, false); },
                                                      P::kQuitDeferred,
                                                      2},
                                           Transition{"asks_again",
                                                      {"", P::kAwaitingDraftDecision, false, true},
                                                      [](auto& s) { return quit(s, true); },
                                                      P::kAwaitingDraftDecision,
                                                      1},
                                           Transition{"question_lost_busy",
                                                      {"", P::kAwaitingDraftDecision, true, true},
                                                      [](auto& s) { return quit(s, false); },
                                                      P::kQuitDeferred,
                                                      2},
                                           Transition{"question_lost_idle",
                                                      {"", P::kAwaitingDraftDecision, false, true},
                                                      [](auto& s) { return quit(s, false); },
                                                      P::kQuitConfirmed,
                                                      3},
                                           Transition{"resolve_yes_busy",
                                                      {"", P::kAwaitingDraftDecision, true, true},
                                                      [](auto& s) { return resolve(s, true); },
                                                      P::kQuitDeferred,
                                                      2},
                                           Transition{"resolve_yes_idle",
                                                      {"", P::kAwaitingDraftDecision, false, true},
                                                      [](auto& s) { return resolve(s, true); },
                                                      P::kQuitConfirmed,
                                                      3},
                                           Transition{"resolve_no",
                                                      {"", P::kAwaitingDraftDecision, false, true},
                                                      [](auto& s) { return resolve(s, false); },
                                                      P::kRunning,
                                                      0},
                                           Transition{"resolve_without_question",
                                                      {"", P::kRunning, false, false},
                                                      [](auto& s) { return resolve(s, true); },
                                                      P::kRunning,
                                                      0},
                                           Transition{"abandon_question",
                                                      {"", P::kAwaitingDraftDecision, false, true},
                                                      [](auto& s) {
                                                        s.abandon_draft_question();
                                                        // A fixed value, so this row tests only the return
                                                        // to kRunning.
                                                        return 0;
                                                      },
                                                      P::kRunning,
                                                      0},
                                           Transition{
                                               "finish_confirms_deferred",
                                               {"", P::kQuitDeferred, true, false},
                                               [](auto& s) { return static_cast<int>(s.finish_lifecycle_operation()); },
                                               P::kQuitConfirmed,
                                               3},
                                           Transition{
                                               "finish_while_running",
                                               {"", P::kRunning, true, false},
                                               [](auto& s) { return static_cast<int>(s.finish_lifecycle_operation()); },
                                               P::kRunning,
                                               0},
                                           Transition{"quit_while_deferred",
                                                      {"", P::kQuitDeferred, true, false},
                                                      [](auto& s) { return quit(s, true); },
                                                      P::kQuitDeferred,
                                                      0},
                                           Transition{"quit_while_confirmed",
                                                      {"", P::kQuitConfirmed, false, false},
                                                      [](auto& s) { return quit(s, true); },
                                                      P::kQuitConfirmed,
                                                      0},
                                           Transition{"app_exit",
                                                      {"", P::kRunning, false, true},
                                                      [](auto& s) { return int{s.begin_app_exit()}; },
                                                      P::kQuitConfirmed,
                                                      1},
                                           Transition{"app_exit_busy",
                                                      {"", P::kRunning, true, false},
                                                      [](auto& s) { return int{s.begin_app_exit()}; },
                                                      P::kRunning,
                                                      0},
                                           Transition{"cancel_exit",
                                                      {"", P::kQuitConfirmed, false, false},
                                                      [](auto& s) {
                                                        // The argument becomes the new draft flag. The row
                                                        // starts with the flag clear, so reading 1
                                                        // afterwards proves that the cancel set it.
                                                        s.cancel_app_exit(true);
                                                        return int{s.draft_dirty()};
                                                      },
                                                      P::kRunning,
                                                      1},
                                           Transition{"quit_operation",
                                                      {"", P::kQuitConfirmed, false, false},
                                                      [](auto& s) {
                                                        // One call must succeed and the other fail, which
                                                        // gives 1 + 0 = 1. A sum of 2 would mean the final
                                                        // slot was handed out twice. The order in which the
                                                        // two operands run does not matter to the sum.
                                                        return int{s.begin_quit_operation()} +
                                                               int{s.begin_quit_operation()};
                                                      },
                                                      P::kQuitConfirmed,
                                                      1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LifecycleSlot, OneHolderAtATime) {
  LifecycleState state;
  EXPECT_TRUE(state.try_begin_lifecycle_operation());
  EXPECT_FALSE(state.try_begin_lifecycle_operation());
  // No quit is waiting, so the release answers kNothing and leaves the slot open for the next
  // holder.
  EXPECT_EQ(state.finish_lifecycle_operation(), QuitAnswer::kNothing);
  EXPECT_TRUE(state.try_begin_lifecycle_operation());
}

// Follows one quit through all its answers while an operation runs: ask, then defer, then confirm
// when the holder finishes.
TEST(LifecycleSlot, DraftQuestionWhileBusyEndsInTheHoldersQuit) {
  LifecycleState state;
  ASSERT_TRUE(state.try_begin_lifecycle_operation());
  state.set_draft_dirty(true);
  EXPECT_EQ(state.request_quit(true), QuitAnswer::kAskWindow);
  // The open question does not free the slot; the first holder still has it.
  EXPECT_FALSE(state.try_begin_lifecycle_operation());
  // The user's yes cannot confirm yet, since the holder is still working. The quit is parked and
  // handed to finish_lifecycle_operation.
  EXPECT_EQ(state.resolve_quit(true), QuitAnswer::kDeferred);
  EXPECT_EQ(state.finish_lifecycle_operation(), QuitAnswer::kConfirmed);
  EXPECT_TRUE(state.draft_dirty());  // resolving does not touch the flag
}

TEST(LifecycleSlot, AppExitBlocksOperationsUntilCancelled) {
  LifecycleState state;
  state.set_draft_dirty(true);
  ASSERT_TRUE(state.begin_app_exit());
  // Beginning the exit clears the flag, so closing for a restart does not raise the draft
  // question. The caller has to remember the old value and pass it to cancel_app_exit.
  EXPECT_FALSE(state.draft_dirty());
  EXPECT_FALSE(state.try_begin_lifecycle_operation());
  state.cancel_app_exit(true);
  EXPECT_TRUE(state.draft_dirty());
  // Shows that the cancel reopened the slot, and also leaves an operation running for the next
  // step.
  EXPECT_TRUE(state.try_begin_lifecycle_operation());
  // Cancelling while an operation runs changes nothing.
  state.cancel_app_exit(false);
  // The cancel above passed false, so a flag that is still true proves the call was ignored.
  EXPECT_TRUE(state.draft_dirty());
}

TEST(LifecycleSlot, FinalQuitTakesTheSlotForGood) {
  LifecycleState state;
  // Idle and with a clean draft, the request is confirmed in one step.
  ASSERT_EQ(state.request_quit(true), QuitAnswer::kConfirmed);
  // Nobody holds the slot yet; the confirmed phase alone is enough to refuse ordinary operations.
  EXPECT_FALSE(state.try_begin_lifecycle_operation());
  // The quit work has its own way into the slot, and it succeeds once.
  EXPECT_TRUE(state.begin_quit_operation());
  EXPECT_FALSE(state.begin_quit_operation());
  EXPECT_FALSE(state.try_begin_lifecycle_operation());
  // A quit that is already confirmed cannot be turned into an app exit.
  EXPECT_FALSE(state.begin_app_exit());
}

}  // namespace
}  // namespace lorq::desktop
