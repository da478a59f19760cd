// The watch that ends a request at its deadline or when its agent hangs up: one timer and
// one socket wait kept across the requests of a connection.

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "request_watch.hpp"

namespace lorq::router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reason = RequestWatch::Reason;

// A task spawned with the watch's slot that waits (cancellably) for far longer than any
// case needs; it records when and whether its wait was cut short.
struct WatchedTask {
  bool done = false;
  bool cancelled = false;
  Clock::time_point ended;
};

void spawn_waiting(asio::io_context& io, RequestWatch& watch, WatchedTask& task) {
  asio::co_spawn(
      io,
      [&task]() -> asio::awaitable<void> {
        asio::steady_timer wait(co_await asio::this_coro::executor, 30s);
        auto [ec] = co_await wait.async_wait(kAwaitTuple);
        task.cancelled = ec == asio::error::operation_aborted;
        task.ended = Clock::now();
        task.done = true;
      },
      asio::bind_cancellation_slot(watch.slot(), asio::detached));
}

template <class Condition>
bool run_until(asio::io_context& io, Condition done) {
  const auto until = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > until) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(5ms);
  }
  return true;
}

// A request's deadline counts for that request alone: the timer still pending for an
// earlier, already finished request neither ends a later one early nor lets it run on.
struct DeadlineCase {
  const char* name;
  std::chrono::milliseconds earlier;  // the finished request's deadline
  std::chrono::milliseconds later;    // the watched request's deadline
};

class RequestWatchDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(RequestWatchDeadlineTest, TheWatchedRequestEndsAtItsOwnDeadline) {
  const auto& c = GetParam();
  asio::io_context io;
  RequestWatch watch(io.get_executor());
  watch.arm_deadline(Clock::now() + c.earlier);
  watch.disarm_deadline();

  WatchedTask task;
  const auto armed = Clock::now();
  watch.arm_deadline(armed + c.later);
  spawn_waiting(io, watch, task);
  ASSERT_TRUE(run_until(io, [&] { return task.done; }));
  EXPECT_TRUE(task.cancelled);
  EXPECT_EQ(watch.reason(), Reason::kDeadline);
  EXPECT_GE(task.ended - armed, c.later);
  watch.close();
  io.restart();
  io.run();
}

INSTANTIATE_TEST_SUITE_P(Deadlines, RequestWatchDeadlineTest,
                         ::testing::Values(DeadlineCase{"EarlierTimerStillPending", 20ms, 150ms},
                                           DeadlineCase{"LaterTimerPending", 20s, 50ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestWatch, ADisarmedDeadlineCancelsNothing) {
  asio::io_context io;
  RequestWatch watch(io.get_executor());
  watch.arm_deadline(Clock::now() + 20ms);
  watch.disarm_deadline();
  WatchedTask task;
  spawn_waiting(io, watch, task);
  io.run_for(100ms);
  EXPECT_FALSE(task.done);
  EXPECT_EQ(watch.reason(), Reason::kNone);
  watch.signal().emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return task.done; }));
  watch.close();
}

// What the agent does on its connection while its request is watched.
struct HangupCase {
  const char* name;
  bool sends_bytes;  // a pipelined request instead of a close
  Reason reason;
};

class RequestWatchHangupTest : public ::testing::TestWithParam<HangupCase> {};

TEST_P(RequestWatchHangupTest, OnlyAClosedConnectionEndsTheRequest) {
  const auto& c = GetParam();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket agent(io);
  agent.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();

  RequestWatch watch(io.get_executor());
  WatchedTask task;
  watch.watch_hangup(served);
  spawn_waiting(io, watch, task);
  if (c.sends_bytes) {
    asio::write(agent, asio::buffer(std::string_view("GET / HTTP/1.1\r\n")));
  } else {
    agent.close();
  }
  if (c.reason == Reason::kHangup) {
    ASSERT_TRUE(run_until(io, [&] { return task.done; }));
    EXPECT_TRUE(task.cancelled);
  } else {
    io.run_for(100ms);
    EXPECT_FALSE(task.done);
  }
  EXPECT_EQ(watch.reason(), c.reason);
  watch.stop_hangup_watch();
  watch.signal().emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return task.done; }));
  watch.close();
}

INSTANTIATE_TEST_SUITE_P(Agents, RequestWatchHangupTest,
                         ::testing::Values(HangupCase{"Closes", false, Reason::kHangup},
                                           HangupCase{"PipelinesARequest", true, Reason::kNone}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorq::router
