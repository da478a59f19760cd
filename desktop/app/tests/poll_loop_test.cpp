#include <lorq/desktop/status_poll_loop.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "poll_request.hpp"
#include "scheduler_test_support.hpp"

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;
using testing::answer_result;

// Time moves only as far as the test allows: each pause ends when the injected clock
// reaches its end, or at once after a wake, and the loop then parks in its next pause.
class SteppedPause final : public PassPause {
 public:
  explicit SteppedPause(testing::ManualClock& clock) : clock_(clock), origin_(clock.monotonic_now()) {}

  void wait(std::chrono::milliseconds pause, ActivitySubscription& activity, std::function<void(bool)> done) override {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      done(false);
      return;
    }
    pending_ = std::move(done);
    activity_ = &activity;
    ends_at_ = clock_.monotonic_now() + pause;
    pauses_.push_back(pause);
    changed_.notify_all();
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }

  // Runs the loop until the clock reads `at` (from the test's start) and the loop is parked
  // in a pause that lasts beyond it.
  void run_until(std::chrono::milliseconds at) {
    const auto target = origin_ + at;
    std::unique_lock lock(mutex_);
    for (;;) {
      ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return pending_ != nullptr; })) << "loop did not park";
      // A manager call that began or ended ends the pause as a wake does.
      const bool woken = std::exchange(woken_, false) || activity_->has_changed();
      if (!woken && ends_at_ > target) break;
      if (!woken) clock_.advance(ends_at_ - clock_.monotonic_now());
      auto done = std::exchange(pending_, nullptr);
      lock.unlock();
      done(true);
      lock.lock();
    }
    clock_.advance(target - clock_.monotonic_now());
  }

  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    auto done = std::exchange(pending_, nullptr);
    lock.unlock();
    if (done) done(false);
  }

  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  testing::ManualClock& clock_;
  const std::chrono::steady_clock::time_point origin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(bool)> pending_;
  ActivitySubscription* activity_ = nullptr;
  std::chrono::steady_clock::time_point ends_at_;
  std::vector<std::chrono::milliseconds> pauses_;
  bool woken_ = false;
  bool stopped_ = false;
};

class PollLoopTest : public testing::ClientFixture {
 protected:
  PollLoopTest() {
    fake_->on_request([this](std::string_view line) {
      auto value = contract::read_json(line);
      if (!value || value->value("method", "") != "router.status") return;
      std::lock_guard lock(times_mutex_);
      status_times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic_now() - origin_));
    });
  }
  ~PollLoopTest() override {
    pause_->stop();
    scheduler_.reset();
  }

  void start_loop() {
    scheduler_.emplace(new_status_scheduler(start(),
                                            [this](PollSnapshot copy) {
                                              std::lock_guard lock(times_mutex_);
                                              revisions_.push_back(copy.revision);
                                            },
                                            {&clock_}));
    start_status_scheduler(*scheduler_, *runtime_, pause_);
  }

  bool wait_until_idle() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto activity = subscribe_manager_activity(*client_);
    while (manager_call_activity(*client_).in_flight != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      activity.wait_for(100ms);
    }
    return true;
  }

  std::vector<std::chrono::milliseconds> status_times() {
    std::lock_guard lock(times_mutex_);
    return status_times_;
  }

  testing::ManualClock clock_;
  std::chrono::steady_clock::time_point origin_ = clock_.monotonic_now();
  std::shared_ptr<SteppedPause> pause_ = std::make_shared<SteppedPause>(clock_);
  std::optional<StatusScheduler> scheduler_;
  std::mutex times_mutex_;
  std::vector<std::chrono::milliseconds> status_times_;
  std::vector<std::uint64_t> revisions_;
};

contract::Json absent() { return contract::Json{{"state", "absent"}}; }

TEST_F(PollLoopTest, StatusEveryTwoSecondsVisibleAndTenHiddenWithAPollAtTheChange) {
  fake_->script("router.status", {answer_result(absent())});
  start_loop();
  pause_->run_until(20'000ms);
  std::vector<std::chrono::milliseconds> visible;
  for (int i = 0; i < 10; ++i) visible.push_back(std::chrono::milliseconds(100 + 2000 * i));
  EXPECT_EQ(status_times(), visible);

  // The hide is seen at once, not at the next due instant.
  scheduler_->set_visible(false);
  pause_->run_until(45'000ms);
  auto expected = visible;
  for (int t : {20'000, 30'000, 40'000}) expected.push_back(std::chrono::milliseconds(t));
  EXPECT_EQ(status_times(), expected);
  // An absent router is never asked for health.
  for (const auto& method : fake_->methods()) EXPECT_NE(method, "router.health");

  // The loop sleeps until the next poll instead of ticking: besides the first 100 ms
  // pause, each poll costs one long pause and one pass for its own publication.
  const auto pauses = pause_->pauses();
  EXPECT_LE(pauses.size(), 2 * expected.size() + 2);
  EXPECT_EQ(std::ranges::count(pauses, kPassPause), 1);
}

TEST_F(PollLoopTest, HealthTurnsStaleAtItsInstantWithoutWaitingForAPoll) {
  // Checked 25 s before the start: stale from 5,001 ms on, long before the next health poll.
  const auto checked_at = contract::format_rfc3339(clock_.now() - 25s);
  fake_->script("router.status", {answer_result(contract::Json{{"state", "desktop_owned"}, {"owner", "desktop"}})});
  fake_->script("router.health", {answer_result(contract::Json{{"status", "ok"}, {"checked_at", checked_at}})});
  std::optional<std::chrono::milliseconds> stale_seen;
  scheduler_.emplace(new_status_scheduler(start(),
                                          [&](PollSnapshot copy) {
                                            if (copy.health_stale && !stale_seen) {
                                              stale_seen = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  clock_.monotonic_now() - origin_);
                                            }
                                          },
                                          {&clock_}));
  start_status_scheduler(*scheduler_, *runtime_, pause_);
  pause_->run_until(5'000ms);
  EXPECT_FALSE(stale_seen);
  pause_->run_until(7'000ms);
  ASSERT_TRUE(stale_seen);
  EXPECT_EQ(*stale_seen, 5'001ms);
}

TEST_F(PollLoopTest, HiddenHealthIsAskedForBeforeTheHeldOneTurnsStale) {
  // Each answer is checked when it is asked for: the first at the start, the next ones 28 s
  // apart (the 30 s the health stays fresh, less the lead).
  const auto t0 = clock_.now();
  std::vector<testing::FakeAnswer> answers;
  for (int seconds : {0, 28, 56, 84}) {
    auto answer = answer_result(contract::Json{
        {"status", "ok"}, {"checked_at", contract::format_rfc3339(t0 + std::chrono::seconds(seconds), 3)}});
    answer.times = 1;
    answers.push_back(std::move(answer));
  }
  fake_->script("router.status", {answer_result(contract::Json{{"state", "desktop_owned"}, {"owner", "desktop"}})});
  fake_->script("router.health", std::move(answers));
  std::mutex mutex;
  bool stale_seen = false;
  scheduler_.emplace(new_status_scheduler(start(),
                                          [&](PollSnapshot copy) {
                                            std::lock_guard lock(mutex);
                                            stale_seen = stale_seen || copy.health_stale;
                                          },
                                          {&clock_}));
  scheduler_->set_visible(false);
  start_status_scheduler(*scheduler_, *runtime_, pause_);
  pause_->run_until(90'000ms);
  EXPECT_EQ(std::ranges::count(fake_->methods(), "router.health"), 4);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(stale_seen);
}

TEST_F(PollLoopTest, AnswerIsDroppedWhenAUserCallStartsDuringThePoll) {
  fake_->script("router.status", {answer_result(absent(), 300ms)});
  fake_->script("router.version", {answer_result(contract::Json{{"version", "0.6.1"},
                                                                {"deployment_id", "vornelith-production"},
                                                                {"management_protocol_version", "4"}})});
  auto user_call_done = std::make_shared<std::promise<void>>();
  auto user_call_future = user_call_done->get_future();
  fake_->on_request([&, first = std::make_shared<std::atomic<bool>>(true)](std::string_view line) {
    // The user's call begins while the first status poll is being answered.
    if (line.find("router.status") != std::string_view::npos && first->exchange(false)) {
      call_manager_value(*client_, contract::Method::kRouterVersion, contract::Json::object(), std::nullopt,
                         [user_call_done](ManagerOutcome) { user_call_done->set_value(); });
    }
  });
  start_loop();
  pause_->run_until(100ms);
  ASSERT_EQ(user_call_future.wait_for(10s), std::future_status::ready);
  // The reply is handed over before the call's guard goes; a pass while it is still held
  // would rightly not poll.
  ASSERT_TRUE(wait_until_idle());

  // The end of the user's call starts a pass that polls again, since the poll was not
  // accepted; only that second answer is published.
  pause_->run_until(200ms);
  auto methods = fake_->methods();
  EXPECT_EQ(std::ranges::count(methods, "router.status"), 2);
  auto snapshot = scheduler_->snapshot_copy();
  EXPECT_EQ(snapshot.revision, 1u) << "the dropped answer must not publish";
  ASSERT_TRUE(snapshot.status);
  EXPECT_EQ(snapshot.status->state, "absent");
}

TEST_F(PollLoopTest, WakeDuringAPollDropsItsAnswer) {
  fake_->script("router.status", {answer_result(absent(), 200ms)});
  fake_->on_request([&, first = std::make_shared<std::atomic<bool>>(true)](std::string_view line) {
    if (line.find("router.status") != std::string_view::npos && first->exchange(false)) {
      scheduler_->wake_pollers();
    }
  });
  start_loop();
  // The wake ends the pause after the dropped poll at once: the second poll comes at the
  // same instant, and only its answer is stored.
  pause_->run_until(100ms);
  auto methods = fake_->methods();
  EXPECT_EQ(std::ranges::count(methods, "router.status"), 2);
  EXPECT_EQ(scheduler_->snapshot_copy().revision, 1u) << "the dropped answer must not publish";
}

TEST_F(PollLoopTest, FailedStatusPollIsStoredAsTheStatusError) {
  fake_->script("router.status", {testing::answer_error("ROUTER_START_FAILED", "router failed to start")});
  start_loop();
  pause_->run_until(100ms);
  auto snapshot = scheduler_->snapshot_copy();
  ASSERT_TRUE(snapshot.status_error);
  EXPECT_EQ(snapshot.status_error->code, "ROUTER_START_FAILED");
  EXPECT_EQ(snapshot.revision, 1u);
}

}  // namespace
}  // namespace lorq::desktop

namespace lorq::desktop {
namespace {

class TimerPauseTest : public testing::ClientFixture {};

TEST_F(TimerPauseTest, ProductPausePollsAfterItsFirstPause) {
  fake_->script("router.status", {answer_result(absent())});
  {
    auto scheduler = new_status_scheduler(start(), [](PollSnapshot) {});
    start_status_scheduler(scheduler, *runtime_);
  }
  ASSERT_TRUE(fake_->wait_for_requests(2, 5s));
  EXPECT_EQ(fake_->methods()[1], "router.status");
}

}  // namespace
}  // namespace lorq::desktop

namespace lorq::desktop {
namespace {

using RequestWhenIdleTest = testing::ClientFixture;

TEST_F(RequestWhenIdleTest, FullQueueSkipsThePollInsteadOfWaiting) {
  std::latch release(1);
  fake_->on_request([&](std::string_view line) {
    if (line.find("manager.info") != std::string_view::npos) release.wait();
  });
  start();
  std::atomic<int> answered = 0;
  std::atomic<int> skipped = 0;
  auto handler = [&](std::variant<PollSkipped, ManagerOutcome> outcome) {
    if (std::holds_alternative<PollSkipped>(outcome)) {
      skipped.fetch_add(1);
    } else {
      EXPECT_TRUE(std::get<ManagerOutcome>(outcome));
      answered.fetch_add(1);
    }
  };
  // The worker is held in its handshake, so the polls stay in the queue.
  for (std::size_t i = 0; i < kJobQueueCapacity; ++i) {
    request_when_idle(*client_, contract::Method::kRouterStatus, contract::Json::object(), 0, handler);
  }
  EXPECT_EQ(skipped.load(), 0);
  request_when_idle(*client_, contract::Method::kRouterStatus, contract::Json::object(), 0, handler);
  EXPECT_EQ(skipped.load(), 1) << "the 33rd poll is skipped at once";
  EXPECT_EQ(manager_call_activity(*client_), (ActivityCounts{0, 0})) << "polls are no activity";

  release.count_down();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answered.load() < static_cast<int>(kJobQueueCapacity) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answered.load(), static_cast<int>(kJobQueueCapacity));
}

}  // namespace
}  // namespace lorq::desktop
