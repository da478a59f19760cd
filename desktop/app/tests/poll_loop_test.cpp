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

// Each pause moves the clock by its length instead of waiting; passes run only as far as
// the test allows, then the loop parks in its pause.
class SteppedPause final : public PassPause {
 public:
  explicit SteppedPause(testing::ManualClock& clock) : clock_(clock) {}

  void wait(std::chrono::milliseconds pause, ActivitySubscription& /*activity*/,
            std::function<void(bool)> done) override {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      done(false);
      return;
    }
    pending_ = std::move(done);
    pause_ = pause;
    changed_.notify_all();
    release_locked(lock);
  }

  // Lets `passes` more passes run and waits until the loop is parked again.
  void run_passes(int passes) {
    std::unique_lock lock(mutex_);
    allowed_ += passes;
    release_locked(lock);
    lock.lock();
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return allowed_ == 0 && pending_; })) << "loop did not park";
  }

  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    auto done = std::exchange(pending_, nullptr);
    lock.unlock();
    if (done) done(false);
  }

 private:
  // Unlocks `lock` in every case.
  void release_locked(std::unique_lock<std::mutex>& lock) {
    if (allowed_ == 0 || !pending_) {
      lock.unlock();
      return;
    }
    --allowed_;
    auto done = std::exchange(pending_, nullptr);
    clock_.advance(pause_);
    lock.unlock();
    done(true);
  }

  testing::ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(bool)> pending_;
  std::chrono::milliseconds pause_{0};
  int allowed_ = 0;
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
  pause_->run_passes(200);  // 20 s
  std::vector<std::chrono::milliseconds> visible;
  for (int i = 0; i < 10; ++i) visible.push_back(std::chrono::milliseconds(100 + 2000 * i));
  EXPECT_EQ(status_times(), visible);

  scheduler_->set_visible(false);
  pause_->run_passes(250);  // to 45 s
  auto expected = visible;
  for (int t : {20'100, 30'100, 40'100}) expected.push_back(std::chrono::milliseconds(t));
  EXPECT_EQ(status_times(), expected);
  // An absent router is never asked for health.
  for (const auto& method : fake_->methods()) EXPECT_NE(method, "router.health");
}

TEST_F(PollLoopTest, RunningRouterIsAskedForHealthInTheSamePass) {
  fake_->script("router.status", {answer_result(contract::Json{{"state", "desktop_owned"}, {"owner", "desktop"}})});
  fake_->script(
      "router.health",
      {answer_result(contract::Json{{"status", "ok"}, {"checked_at", contract::format_rfc3339(clock_.now())}})});
  start_loop();
  pause_->run_passes(1);
  auto methods = fake_->methods();
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods[1], "router.status");
  EXPECT_EQ(methods[2], "router.health");
  auto snapshot = scheduler_->snapshot_copy();
  ASSERT_TRUE(snapshot.health);
  EXPECT_EQ(snapshot.health->status, "ok");
  EXPECT_EQ(snapshot.revision, 2u);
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
  pause_->run_passes(1);
  ASSERT_EQ(user_call_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(scheduler_->snapshot_copy().revision, 0u) << "the dropped answer must not publish";
  EXPECT_FALSE(scheduler_->snapshot_copy().status);
  // The reply is handed over before the call's guard goes; a pass while it is still held
  // would rightly not poll.
  ASSERT_TRUE(wait_until_idle());

  // The next pass polls again, since the poll was not accepted.
  pause_->run_passes(1);
  auto snapshot = scheduler_->snapshot_copy();
  EXPECT_EQ(snapshot.revision, 1u);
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
  pause_->run_passes(1);
  EXPECT_EQ(scheduler_->snapshot_copy().revision, 0u);
  pause_->run_passes(1);
  EXPECT_EQ(scheduler_->snapshot_copy().revision, 1u);
}

TEST_F(PollLoopTest, FailedStatusPollIsStoredAsTheStatusError) {
  fake_->script("router.status", {testing::answer_error("ROUTER_START_FAILED", "router failed to start")});
  start_loop();
  pause_->run_passes(1);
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
