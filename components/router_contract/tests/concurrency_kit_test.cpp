/*
 * Checks the hand-off tools between threads from the caller's side: a bounded queue, a one-shot
 * reply, a versioned watch value and a pool of named threads. Calls that may block run through
 * std::async, so that the test thread can cause the event which ends them and then collect the
 * result from the future. These tests do not force which side comes first; the expected result
 * holds whether the waiter is already asleep or starts late. Where a callback or job writes to a
 * test's locals, the locals must outlive it and be read after it has finished.
 */
#include <lorq/contract/bounded_queue.hpp>
#include <lorq/contract/one_shot.hpp>
#include <lorq/contract/watch.hpp>
#include <lorq/platform/blocking_pool.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

using std::chrono::steady_clock;

// Lies before any reading of the clock, so a wait with this deadline has expired when it starts
// and the test spends no time on it.
const auto kPast = steady_clock::time_point::min();
// An upper bound for waits that an event should end early; using it up means a lost wake-up, not a
// slow machine.
constexpr auto kLong = std::chrono::seconds(30);

TEST(BoundedQueue, SenderWaitsForRoomAndItemsKeepTheirOrder) {
  BoundedQueue<int> queue(2);
  ASSERT_TRUE(queue.send(1));
  ASSERT_TRUE(queue.send(2));
  // Two items fill the capacity of 2. The same lack of room is reported as full by the try and as
  // a timeout by the timed send.
  EXPECT_EQ(queue.try_send(3), QueueSend::kFull);
  EXPECT_EQ(queue.send_until(kPast, 3), QueueSend::kTimedOut);

  // This send either waits for room or starts after the receive below has made it; both orders
  // return true.
  auto third = std::async(std::launch::async, [&] { return queue.send(3); });
  EXPECT_EQ(queue.receive(), 1);
  // Collected before the next receive, which proves that one freed slot was enough and that 3 now
  // stands behind 2.
  EXPECT_TRUE(third.get());
  EXPECT_EQ(queue.receive(), 2);
  EXPECT_EQ(queue.receive(), 3);
}

TEST(BoundedQueue, ClosingEitherSide) {
  struct Case {
    const char* name;
    bool close_sender;
    // Empty means that the first receive after the close already reports the end.
    std::optional<int> first_receive;
    bool send_after_close;
  };
  const Case cases[] = {
      // The receiver drains what was queued before it sees the end.
      {"senders closed", true, 7, false},
      // The receiver dropped the queue: nothing more is delivered.
      {"receiver closed", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> queue(4);
    ASSERT_TRUE(queue.send(7));
    if (c.close_sender) {
      queue.close_sender();
    } else {
      queue.close_receiver();
    }
    // One item in a queue of 4 leaves room, so a refusal here can come only from the close.
    EXPECT_EQ(queue.send(8), c.send_after_close);
    EXPECT_EQ(queue.receive(), c.first_receive);
    EXPECT_EQ(queue.receive(), std::nullopt);
    int out = 0;
    // The end must win over the deadline: kEnded comes back at once instead of kTimedOut after the
    // long wait.
    EXPECT_EQ(queue.receive_until(steady_clock::now() + kLong, out), QueueReceive::kEnded);
  }
}

TEST(BoundedQueue, WaitingSidesWakeWhenTheOtherSideCloses) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.send(1));
  // The one slot is taken and nobody receives, so the close is the only thing that can end this
  // send.
  auto blocked_send = std::async(std::launch::async, [&] { return full.send(2); });
  full.close_receiver();
  EXPECT_FALSE(blocked_send.get());

  BoundedQueue<int> empty(1);
  auto blocked_receive = std::async(std::launch::async, [&] { return empty.receive(); });
  empty.close_sender();
  EXPECT_EQ(blocked_receive.get(), std::nullopt);
}

TEST(BoundedQueue, ReceiveUntilTimesOutAndLeavesTheOutputAlone) {
  BoundedQueue<std::string> queue(1);
  std::string out = "untouched";
  // The string is passed by reference and must keep its old content when no item arrives.
  EXPECT_EQ(queue.receive_until(kPast, out), QueueReceive::kTimedOut);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(queue.try_receive(), std::nullopt);
}

TEST(BoundedQueue, AsyncReceiveIsAnsweredOnceByItemOrEnd) {
  BoundedQueue<int> queue(1);
  std::vector<std::optional<int>> seen;
  // The entries are compared right after the last call, so a callback has to be finished when the
  // send, receive or close that triggers it returns.
  auto record = [&](std::optional<int> item) { seen.push_back(item); };

  queue.async_receive(record);
  EXPECT_TRUE(seen.empty());
  // With a capacity of 1 and no other thread to receive, the following send would block for good
  // if 5 had taken the slot.
  ASSERT_TRUE(queue.send(5));   // handed straight to the waiting callback
  ASSERT_TRUE(queue.send(6));   // queued: nobody waits
  queue.async_receive(record);  // answered at once from the queue

  queue.async_receive(record);
  // The first cancel withdraws the waiting callback, the second finds none left and says so.
  EXPECT_TRUE(queue.cancel_async_receive());
  EXPECT_FALSE(queue.cancel_async_receive());
  ASSERT_TRUE(queue.send(9));  // stays queued for the next receive
  EXPECT_EQ(queue.try_receive(), 9);

  queue.async_receive(record);
  queue.close_sender();
  // One entry each for the item handed over, the queued item and the end. The cancelled
  // registration leaves none, neither an empty one nor the 9.
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{5, 6, std::nullopt}));
}

TEST(BoundedQueue, NotifierSeesItemsAndTheSendersEnd) {
  // Without a limit the 100 sends below cannot block, although nothing is ever received.
  BoundedQueue<int> queue(BoundedQueue<int>::kUnbounded);
  int calls = 0;
  queue.set_notifier([&] { ++calls; });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.send(i));
  queue.close_sender();
  // One call for each of the 100 items and one for the close.
  EXPECT_EQ(calls, 101);
}

TEST(BoundedQueue, NotifierIsDroppedWithTheReceiver) {
  // The notifier posts onto the receiver's runtime: once the receiver is gone, nothing may
  // reach it, not even the senders' end.
  BoundedQueue<int> queue(4);
  // The use count shows whether the queue still holds the notifier, since the lambda keeps its own
  // copy of the pointer.
  auto calls = std::make_shared<int>(0);
  queue.set_notifier([calls] { ++*calls; });
  ASSERT_TRUE(queue.send(1));
  queue.close_receiver();
  // Back to the test's own copy, so the closure is destroyed by the time close_receiver returns,
  // not merely left uncalled.
  EXPECT_EQ(calls.use_count(), 1);
  queue.close_sender();
  EXPECT_EQ(*calls, 1);
}

TEST(OneShot, DeliversOnceToAWaiterOrACallback) {
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    auto waiting = std::async(std::launch::async, [&receiver] { return receiver.wait(); });
    sender.send("answer");
    // May arrive before the waiter has woken; the first value must still be the one it gets.
    sender.send("ignored");
    EXPECT_EQ(waiting.get(), "answer");
  }
  {
    // The callback left before the value arrives runs on the delivering thread.
    auto [sender, receiver] = make_one_shot<int>();
    std::optional<int> got;
    std::thread::id ran_on;
    receiver.on_ready([&](std::optional<int> value) {
      got = value;
      ran_on = std::this_thread::get_id();
    });
    // Joining first orders the callback's writes to got and ran_on before the reads below, so
    // neither needs a lock.
    std::thread([&sender] { sender.send(3); }).join();
    EXPECT_EQ(got, 3);
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  {
    // Settled already: the callback runs at once.
    auto [sender, receiver] = make_one_shot<int>();
    sender.send(4);
    std::optional<int> got;
    receiver.on_ready([&](std::optional<int> value) { got = value; });
    EXPECT_EQ(got, 4);
  }
}

TEST(OneShot, DroppedSenderClosesAndAPendingReplyTimesOut) {
  auto [sender, receiver] = make_one_shot<int>();
  std::optional<int> out;
  // A timeout does not use up the receiver: the same one is asked again below.
  EXPECT_EQ(receiver.wait_until(kPast, out), ReplyWait::kTimedOut);
  { auto gone = std::move(sender); }
  // The sender was moved into a local that died at the end of its block. That alone must end the
  // wait, long before the deadline.
  EXPECT_EQ(receiver.wait_until(steady_clock::now() + kLong, out), ReplyWait::kClosed);
  EXPECT_EQ(out, std::nullopt);

  // A value whose receiver is gone is dropped without harm.
  auto [lonely_sender, lonely_receiver] = make_one_shot<std::unique_ptr<int>>();
  { auto gone = std::move(lonely_receiver); }
  // The move-only type also shows that a value passes through without being copied.
  lonely_sender.send(std::make_unique<int>(1));
  EXPECT_FALSE(lonely_sender.open());
}

TEST(Watch, VersionsGrowAndWaitersSeeTheChangeThatWokeThem) {
  Watch<int> watch(10);
  // The initial value counts as version 0, so a caller that has seen nothing newer passes 0.
  EXPECT_EQ(watch.get(), (std::pair<int, std::uint64_t>{10, 0}));

  std::vector<std::pair<int, std::uint64_t>> seen;
  // Each registration says which version its callback gets: the next one, or the current.
  EXPECT_EQ(watch.on_change(0, [&](const int& value, std::uint64_t version) { seen.emplace_back(value, version); }),
            1U);
  // Turns 10 into 11 as version 1 and answers the registration above, which is then used up:
  // setting 20 adds no entry to seen.
  EXPECT_EQ(watch.change([](int& v) { v += 1; }), 1U);
  watch.set(20);
  // Registered after version 2 was published: answered at once with it.
  EXPECT_EQ(watch.on_change(0, [&](const int& value, std::uint64_t version) { seen.emplace_back(value, version); }),
            2U);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint64_t>>{{11, 1}, {20, 2}}));

  std::uint64_t mine = 2;
  // Version 2 is the current one, so there is nothing new and a zero wait returns false at once.
  EXPECT_FALSE(watch.wait_changed_for(mine, std::chrono::milliseconds(0)));
  // The lambda is mutable because the wait writes the version it saw into its own copy of mine.
  // The copy is returned; the outer variable stays 2.
  auto waiting = std::async(std::launch::async, [&watch, mine]() mutable {
    const bool changed = watch.wait_changed_for(mine, kLong);
    return std::pair{changed, mine};
  });
  // Publishes version 3. A waiter that starts after this still returns true, as it compares its
  // version 2 with the current one.
  watch.set(30);
  EXPECT_EQ(waiting.get(), (std::pair<bool, std::uint64_t>{true, 3}));
  // Value and version are read in one call: 30 * 100 + 3 = 3003.
  EXPECT_EQ(watch.inspect([](const int& value, std::uint64_t version) { return value * 100 + int(version); }), 3003);
}

std::string current_thread_name() {
  // Linux thread names take up to 15 characters and a closing zero. The zeroed buffer gives an
  // empty name if the call fails.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

TEST(BlockingPool, NamedThreadsRunEveryJob) {
  std::set<std::string> names;
  std::mutex names_lock;
  std::atomic<int> done = 0;
  {
    // Declared after names, names_lock and done and in an inner block, so that its jobs end while
    // these still exist.
    platform::BlockingPool pool("kit-pool", 3);
    EXPECT_EQ(pool.size(), 3U);
    for (int i = 0; i < 30; ++i) {
      pool.post([&] {
        // Jobs run on several threads at once and a std::set does not allow concurrent inserts.
        std::lock_guard lock(names_lock);
        names.insert(current_thread_name());
        ++done;
      });
    }
  }  // the destructor waits for the jobs
  EXPECT_EQ(done.load(), 30);
  // How the jobs spread is up to the scheduler; one thread may run them all, so the test does not
  // ask for three names.
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    EXPECT_TRUE(name == "kit-pool-1" || name == "kit-pool-2" || name == "kit-pool-3") << name;
  }
}

TEST(BlockingPool, ProcessPoolRunsOffTheCallersThread) {
  std::promise<std::string> name;
  platform::blocking_pool().post([&name] { name.set_value(current_thread_name()); });
  // Blocks until the job has set the name, which also keeps the promise alive for as long as the
  // job needs it.
  const std::string ran_on = name.get_future().get();
  // "lorq-blocking-N" fills the 15 characters a Linux thread name holds.
  EXPECT_EQ(ran_on.rfind("lorq-blocking-", 0), 0U) << ran_on;
  EXPECT_NE(ran_on, current_thread_name());
}

}  // namespace
}  // namespace lorq::contract
