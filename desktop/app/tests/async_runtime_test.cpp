/*
 * Exercises the runtime in three layers: the bounded hand-off queue by itself, the runtime's close
 * hooks and shutdown with a bare task, and shutdown under a manager client and a status scheduler.
 * The last group takes its client, fake manager and two-thread runtime from the shared fixture,
 * whose teardown calls shutdown again, so a repeated call has to return. Answers reach the tests
 * through promises or captured locals; once shutdown() has returned, a wait of zero is enough to
 * prove that an answer came before it.
 */
#include <lorq/desktop/async_runtime.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/desktop/orchestration.hpp>
#include <lorq/desktop/status_poll_loop.hpp>

#include "async_runtime_state.hpp"
#include "client_fixture.hpp"
#include "manager_queue.hpp"
#include "scheduler_test_support.hpp"

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;
using contract::Json;
using contract::Method;

// ---- The hand-off queue ----------------------------------------------------------------

TEST(HandOffQueue, FullQueueParksInOrderAndCountsWhatEntersTheBuffer) {
  // The queue shares this counter with the test; it moves when an item enters the buffer, not when
  // push is called.
  auto accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
  HandOffQueue<int> queue(2, accepted);
  for (int i = 1; i <= 4; ++i) {
    int item = i;
    // With room for two, items 1 and 2 are accepted, while 3 and 4 are parked: the queue holds
    // them, but they are not counted yet.
    EXPECT_EQ(queue.push(item), i <= 2 ? HandOffQueue<int>::Push::kAccepted : HandOffQueue<int>::Push::kParked);
  }
  int refused = 9;
  // try_push does not park. A full buffer turns the item away, so 9 must be missing from what is
  // received below.
  EXPECT_FALSE(queue.try_push(refused));
  EXPECT_EQ(accepted->load(), 2u);

  std::vector<int> received;
  for (int i = 0; i < 4; ++i) {
    // Each receive frees a slot, and a parked item moves into it; that move raises the count from
    // 2 to 4. The receivers run inside the call, so the list can be checked without waiting. An
    // empty answer would show up as -1.
    queue.async_receive([&](std::optional<int> item) { received.push_back(item.value_or(-1)); });
  }
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(accepted->load(), 4u);
}

TEST(HandOffQueue, CloseDropsItemsAndAnswersTheWaitingReceiverWithNothing) {
  HandOffQueue<std::shared_ptr<int>> queue(4);
  // The outer optional tells whether the receiver ran at all, the inner one what it was given.
  // Close must set the outer and leave the inner empty.
  std::optional<std::optional<std::shared_ptr<int>>> seen;
  queue.async_receive([&](std::optional<std::shared_ptr<int>> item) { seen = std::move(item); });
  queue.close();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen);

  HandOffQueue<std::shared_ptr<int>> buffered(4);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  EXPECT_TRUE(buffered.try_push(item));
  // Without the test's own reference the queue is the last possible owner, so an expired watch
  // after close proves that the buffered item was destroyed.
  item.reset();
  buffered.close();
  EXPECT_TRUE(watch.expired()) << "a closed queue keeps nothing";
  auto late = std::make_shared<int>(8);
  EXPECT_EQ(buffered.push(late), HandOffQueue<std::shared_ptr<int>>::Push::kClosed);
  EXPECT_TRUE(late) << "a refused item stays with the caller";
}

TEST(HandOffQueue, OnlyTheCurrentWaitCanBeWithdrawn) {
  HandOffQueue<int> queue(1);
  int answers = 0;
  const auto first = queue.async_receive([&](std::optional<int>) { ++answers; });
  int item = 1;
  // A receiver is already waiting, so the item goes to it during the push and takes no room in the
  // buffer.
  EXPECT_TRUE(queue.try_push(item));
  EXPECT_EQ(answers, 1);
  const auto second = queue.async_receive([&](std::optional<int>) { ++answers; });
  EXPECT_FALSE(queue.cancel_receive(first)) << "a wait already answered is not the current one";
  EXPECT_TRUE(queue.cancel_receive(second));
  // With the second wait withdrawn, item 2 stays in the buffer. It fits a capacity of one because
  // item 1 was handed over earlier.
  item = 2;
  EXPECT_TRUE(queue.try_push(item));
  EXPECT_EQ(answers, 1) << "a withdrawn receiver never runs";
}

// ---- Runtime state ---------------------------------------------------------------------

TEST(AsyncRuntimeShutdown, HookAfterClosingRunsAtOnceAndSecondShutdownWaitsForTheFirst) {
  auto runtime = std::make_unique<AsyncRuntime>(2);
  std::atomic<int> ran = 0;
  // The hooks add 1, 100 and 10, so the sum tells which of them ran: 1 is this hook alone, 101
  // would betray the removed one. Resetting the returned handle takes a hook off again.
  auto hook = detail::on_runtime_close(runtime->state(), [&] { ran.fetch_add(1); });
  auto removed = detail::on_runtime_close(runtime->state(), [&] { ran.fetch_add(100); });
  removed.reset();

  std::promise<void> release;
  auto released = release.get_future().share();
  // This task blocks one pool thread until release is set, which keeps shutdown from finishing
  // while the state in between is checked.
  ASSERT_TRUE(detail::spawn_runtime_task(*runtime, [released]() -> boost::asio::awaitable<void> {
    released.wait();
    co_return;
  }));
  std::thread first([&] { runtime->shutdown(); });
  // The hooks run as shutdown begins, while the task still holds the pool.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ran.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(runtime->closing());
  EXPECT_EQ(ran.load(), 1);
  // A second caller must wait for the same end as the first; returning early because closing has
  // begun would let it destroy things the task still uses.
  auto second = std::async(std::launch::async, [&] { runtime->shutdown(); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "the task still runs";
  release.set_value();
  first.join();
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);

  // Registering on a closed runtime runs the hook before the call returns, so the sum is 1 + 10 =
  // 11 with no wait.
  auto late = detail::on_runtime_close(runtime->state(), [&] { ran.fetch_add(10); });
  EXPECT_EQ(ran.load(), 11);
  bool body_destroyed = false;
  struct Flag {
    bool* flag;
    ~Flag() { *flag = true; }
  };
  auto flag = std::make_shared<Flag>(Flag{&body_destroyed});
  EXPECT_FALSE(detail::spawn_runtime_task(*runtime, [flag]() -> boost::asio::awaitable<void> { co_return; }));
  flag.reset();
  EXPECT_TRUE(body_destroyed) << "a refused task is dropped in the caller";
}

// ---- Shutdown with a working client ----------------------------------------------------

class RuntimeShutdownTest : public testing::ClientFixture {
 protected:
  // Starts a call without waiting for it. The callback shares ownership of the promise, which
  // therefore outlives this method until the outcome arrives.
  std::future<ManagerOutcome> call_async(Method method) {
    auto promise = std::make_shared<std::promise<ManagerOutcome>>();
    auto future = promise->get_future();
    call_manager_value(*client_, method, Json::object(), std::nullopt,
                       [promise](ManagerOutcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
  }
};

TEST_F(RuntimeShutdownTest, JobInFlightAndQueuedJobsAreAnsweredWithoutARestart) {
  // The watchdog is a minute and the fake stays silent, so within the 10 s bound below nothing but
  // the shutdown can end the call.
  watchdog_ = std::chrono::milliseconds(60'000);
  fake_->script("router.version", {testing::answer_silent()});
  start();
  auto in_flight = call_async(Method::kRouterVersion);
  auto queued = call_async(Method::kRouterStatus);
  auto also_queued = call_async(Method::kRouterHealth);
  // The two requests are the handshake and router.version. Waiting for them makes sure that one
  // job is really in flight and the other two are still queued.
  ASSERT_TRUE(fake_->wait_for_requests(2));

  const auto began = std::chrono::steady_clock::now();
  runtime_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the watchdog must not be waited out";
  for (auto* future : {&in_flight, &queued, &also_queued}) {
    ASSERT_EQ(future->wait_for(0s), std::future_status::ready);
    auto outcome = future->get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "MANAGER_FAILED");
  }
  EXPECT_EQ(fake_->launches(), 1) << "closing is no reason to start another manager";
  EXPECT_TRUE(stderr_lines().empty()) << "closing is no manager failure";
  EXPECT_EQ(manager_call_activity(*client_).in_flight, 0u);

  // The client outlives the runtime: it only refuses, at once.
  auto after = call_async(Method::kRouterStatus);
  ASSERT_EQ(after.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(after.get().error().code, "MANAGER_FAILED");
}

// A pause that never ends by itself.
class StuckPause final : public PassPause {
 public:
  // Keeps the callback in place of calling it, which leaves the loop suspended. The count rises
  // after the callback is stored, so whoever sees a count of 1 will find it with take().
  void wait(std::chrono::milliseconds, ActivitySubscription&, std::function<void(bool)> done) override {
    std::lock_guard lock(mutex_);
    done_ = std::move(done);
    waits_.fetch_add(1);
  }
  void wake() override {}
  std::function<void(bool)> take() {
    std::lock_guard lock(mutex_);
    // The exchange leaves an empty function behind, so the callback can be taken once.
    return std::exchange(done_, nullptr);
  }
  std::atomic<int> waits_ = 0;

 private:
  std::mutex mutex_;
  std::function<void(bool)> done_;
};

TEST_F(RuntimeShutdownTest, LoopWithAPauseThatNeverAnswersEndsAndNeverPublishesAfterwards) {
  testing::ManualClock clock;
  auto pause = std::make_shared<StuckPause>();
  auto published = std::make_shared<std::atomic<int>>(0);
  {
    // The block drops the test's own scheduler handle before the shutdown, so the test is not what
    // keeps it alive.
    auto scheduler = new_status_scheduler(start(), [published](PollSnapshot) { published->fetch_add(1); }, {&clock});
    start_status_scheduler(scheduler, *runtime_, pause);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pause->waits_.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(pause->waits_.load(), 1);

  runtime_->shutdown();
  // The pause answers long after: nothing runs any more, nothing is published.
  auto late = pause->take();
  // The callback is still there, which shows that shutdown ended the loop without an answer from
  // the pause.
  ASSERT_TRUE(late);
  late(true);
  EXPECT_EQ(published->load(), 0);
  for (const auto& method : fake_->methods()) EXPECT_EQ(method, "manager.info") << "no poll was ever sent";
}

TEST_F(RuntimeShutdownTest, WorkStartedAfterShutdownIsRefusedAndAnswered) {
  testing::ManualClock clock;
  // Shutdown comes before start(), so the client is set up on a closed runtime. Its calls are
  // answered before they return and no manager is launched.
  runtime_->shutdown();
  start();
  auto status = call_async(Method::kRouterStatus);
  ASSERT_EQ(status.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(status.get().error().code, "MANAGER_FAILED");
  EXPECT_EQ(fake_->launches(), 0);

  auto scheduler = new_status_scheduler(client_->clone(), [](PollSnapshot) {}, {&clock});
  std::optional<RouterResult> result;
  orchestrate_router_start(*client_, scheduler, *runtime_, [&](RouterResult r) { result = std::move(r); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().code, "MANAGER_FAILED");
  bool startup_done = false;
  // The startup run has no error to hand back; it must still call its completion, or a caller
  // waiting for it would hang.
  run_startup_orchestration(*client_, scheduler, std::make_shared<LifecycleState>(), {}, *runtime_,
                            [&] { startup_done = true; });
  EXPECT_TRUE(startup_done);
}

}  // namespace
}  // namespace lorq::desktop
