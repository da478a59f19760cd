// Per-request handling on a runtime of the test's own: local answers, permits, deadlines.

#include <unistd.h>

#include <chrono>
#include <list>

#include <gtest/gtest.h>

#include "fake_upstream.hpp"
#include "handlers.hpp"

namespace lorq::router {
namespace {

using namespace std::chrono_literals;
using contract::Json;
using testing::collect_reply;
using testing::FakeUpstream;
using testing::FakeUpstreamState;

// Runs `runtime` until `done` holds (at most a few seconds), however loaded the machine is.
template <class Condition>
bool run_until(asio::io_context& runtime, Condition done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // `done` is tested before the clock, so a condition that holds counts as success even when the
    // limit has just passed.
    if (std::chrono::steady_clock::now() > until) return false;
    // An `io_context` that runs out of work stops, and running it again does nothing until it is
    // restarted.
    if (runtime.stopped()) runtime.restart();
    // Runs at most one handler and waits at most 5 ms for it, so `done` is looked at again after
    // each step.
    runtime.run_one_for(5ms);
  }
  return true;
}

TEST(RequestPath, TakesThePathWithoutTheQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"/health", "/health"},
      {"/health?x=1", "/health"},
      {"/health/", "/health/"},
      {"/", "/"},
      {"?x=1", "/"},
      {"", "/"},
      {"http://h:1/version?a", "/version"},
      {"http://h:1", "/"},
      {"http://h:1?a=/x", "/"},
      {"h:1", "/"},
      {"*", "*"},
      {"/v1/models?limit=5", "/v1/models"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(request_path(target), path) << target;
}

RouterBuildIdentity identity(bool per_user) {
  auto out = new_router_build_identity("0.6.1", "abc1234", "2026-01-02T03:04:05Z", "vornelith-production");
  out.per_user_identity = per_user;
  return out;
}

// The callback may supply `started_at`, but its forged `version` must lose to the build identity,
// and `upstream_auth` must not appear at all without per-user identity. Members are compared as
// text, so their alphabetical order and the closing newline count too.
TEST(ManagementAnswers, VersionWithoutPerUserIdentityHasSevenMembers) {
  const auto answer = version_response(http::verb::get, identity(false), [] {
    return Json{{"started_at", "2026-01-05T09:30:00Z"}, {"upstream_auth", "forged"}, {"version", "forged"}};
  });
  EXPECT_EQ(answer.result(), http::status::ok);
  EXPECT_EQ(answer.body(), R"({"build_date":"2026-01-02T03:04:05Z","commit":"abc1234",)"
                           R"("deployment_id":"vornelith-production","management_protocol_version":"4","pid":)" +
                               std::to_string(::getpid()) +
                               R"(,"started_at":"2026-01-05T09:30:00Z","version":"0.6.1"})"
                               "\n");
  EXPECT_EQ(answer[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(answer[http::field::cache_control], "no-store");
  EXPECT_EQ(answer.count(http::field::allow), 0u);
}

// HEAD is refused like the others, and the Allow header names GET alone. The callback is null
// here, so a refusal must not depend on it.
TEST(ManagementAnswers, VersionRefusesOtherMethods) {
  for (const auto method : {http::verb::post, http::verb::head, http::verb::put, http::verb::unknown}) {
    const auto answer = version_response(method, identity(true), nullptr);
    EXPECT_EQ(answer.result(), http::status::method_not_allowed);
    EXPECT_EQ(answer.body(), "{\"error\":\"method not allowed\"}\n");
    EXPECT_EQ(answer[http::field::allow], "GET");
  }
}

TEST(ManagementAnswers, HealthBodiesAreFixed) {
  EXPECT_EQ(health_response(ProbeOutcome::Reachable()).body(), "{\"status\":\"ok\",\"upstream\":\"reachable\"}\n");
  // A failed probe still answers 200; only the body says "degraded". The text is the same fixed
  // one whatever the failure code, so the code given here does not show in it.
  const auto degraded = health_response(ProbeOutcome::Failed(RouterFailureCode::kProbeSetupFailed));
  EXPECT_EQ(degraded.result(), http::status::ok);
  EXPECT_EQ(degraded.body(),
            "{\"error\":\"upstream probe failed\",\"status\":\"degraded\",\"upstream\":\"unreachable\"}\n");
}

TEST(ManagementAnswers, TimeoutAnswerIsTheGatewayBody) {
  const auto answer = timeout_response();
  EXPECT_EQ(answer.result(), http::status::gateway_timeout);
  EXPECT_EQ(answer.body(), "{\"error\":\"Gateway Timeout\"}\n");
  // 27 bytes of JSON plus the newline.
  EXPECT_EQ(answer.body().size(), 28u);
  EXPECT_EQ(answer[http::field::content_type], "application/json");
  EXPECT_EQ(std::distance(answer.begin(), answer.end()), 1);
}

// Runs requests through handle_router_request on one runtime and keeps their answers.
class RequestHandlingTest : public ::testing::Test {
 protected:
  // The running coroutine keeps a reference to its `Pending`, so the object must not move while
  // the request is alive.
  struct Pending {
    explicit Pending(RequestWatch& request_watch) : watch(request_watch) {}
    http::request_header<> head;
    std::optional<RouterAnswer> answer;
    RequestWatch& watch;
  };

  // Sets no semaphore: each test calls `set_permits` before its first `submit`.
  void SetUp() override {
    upstream_ = std::make_shared<FakeUpstreamState>();
    context_.upstream = std::make_shared<FakeUpstream>(upstream_);
    context_.build_identity = identity(true);
    context_.started_at = "2026-01-05T09:30:00Z";
  }

  void set_permits(std::size_t permits) {
    context_.request_semaphore = RequestSemaphore::create(runtime_.get_executor(), permits);
  }

  // Starts one request; its answer appears once the runtime has run far enough.
  Pending& submit(std::string target, RouterTimings timings, http::verb method = http::verb::get) {
    auto& pending = requests_.emplace_back(watches_.emplace_back(runtime_.get_executor()));
    pending.head.method(method);
    pending.head.target(target);
    // The lambda captures nothing and takes its state as parameters, because captured state would
    // live in the lambda object and not in the coroutine frame. The timings go in by value; the
    // rest are references to fixture members, which must outlive the request. Binding the watch's
    // slot lets a cancellation raised through the watch reach the coroutine.
    asio::co_spawn(
        runtime_,
        [](Pending& p, const RouterServiceContext& context, RouterTimings t,
           RouterCoreStatus& status) -> asio::awaitable<void> {
          IncomingRequest request{p.head};
          auto reply = co_await handle_router_request(request, context, t, status, p.watch);
          // The answer is stored only after a streamed body has been read to its end, so a test
          // that sees `answer` set sees the whole reply.
          p.answer = co_await collect_reply(std::move(reply));
          p.watch.close();
        }(pending, context_, timings, status_),
        asio::bind_cancellation_slot(pending.watch.slot(), asio::detached));
    return pending;
  }

  template <class Condition>
  bool run_until(Condition done) {
    // The qualified name is needed because this member hides the free function of the same name.
    return lorq::router::run_until(runtime_, done);
  }
  // Returns only when no work is left, timers included. A hold that nothing cancels is therefore
  // waited out in full.
  void run_all() {
    runtime_.restart();
    runtime_.run();
  }

  // Shared with the fake link in `context_`, so a test can change the holds and read the counters
  // while requests run.
  std::shared_ptr<FakeUpstreamState> upstream_;
  RouterServiceContext context_;
  RouterCoreStatus status_;
  // A list, because `submit` hands out references that must stay valid as more requests are added.
  std::list<Pending> requests_;
  // Last, so it goes first: requests still running end before what they refer to.
  asio::io_context runtime_;
  // Their timers go before the runtime that serves them.
  std::list<RequestWatch> watches_;
};

RouterTimings limits(std::chrono::milliseconds request_timeout) {
  RouterTimings timings;
  timings.request_timeout = request_timeout;
  return timings;
}

TEST_F(RequestHandlingTest, ManagementPathsAnswerWhileEveryPermitIsHeld) {
  set_permits(1);
  upstream_->forward_hold = 10s;
  auto& relayed = submit("/v1/models", limits(20s));
  // Waits until the only permit is really taken; otherwise the management requests could be
  // answered before there was any contention.
  ASSERT_TRUE(run_until([&] { return status_.in_flight.load() == 1; }));

  auto& version = submit("/version?x=1", limits(5s));
  auto& health = submit("/health", limits(5s));
  ASSERT_TRUE(run_until([&] { return version.answer && health.answer; }));
  EXPECT_EQ(version.answer->result(), http::status::ok);
  EXPECT_EQ(health.answer->result(), http::status::ok);
  // Still one after both management answers: they take no permit and are not counted as in flight.
  // Of the two, only the health request probes the relay.
  EXPECT_EQ(status_.in_flight.load(), 1u);
  EXPECT_EQ(status_.peak.load(), 1u);
  EXPECT_FALSE(relayed.answer.has_value());
  EXPECT_EQ(upstream_->probes.load(), 1);
}

// Management paths match exactly and in their own case, so these four go to the relay, and the
// probe count stays at zero.
TEST_F(RequestHandlingTest, LookalikePathsAreForwardedUnderAPermit) {
  set_permits(4);
  for (const auto* target : {"/health/", "/Health", "/health2", "/versions"}) submit(target, limits(5s));
  run_all();
  for (const auto& pending : requests_) {
    ASSERT_TRUE(pending.answer.has_value());
    EXPECT_EQ(pending.answer->body(), "relayed " + std::string(pending.head.target()));
  }
  EXPECT_EQ(upstream_->forwards.load(), 4);
  EXPECT_EQ(upstream_->probes.load(), 0);
}

// The holder keeps the single permit for 500 ms. The second request gives up in the queue after 30
// ms, while the third can wait 5 s and gets the permit when the holder ends. That makes two
// forwards for three requests, and the peak never passes one.
TEST_F(RequestHandlingTest, NoPermitWithinTheLimitGivesTheTimeoutAnswer) {
  set_permits(1);
  upstream_->forward_hold = 500ms;
  auto& holder = submit("/v1/a", limits(5s));
  ASSERT_TRUE(run_until([&] { return upstream_->forwards.load() == 1; }));
  auto& refused = submit("/v1/b", limits(30ms));
  auto& queued = submit("/v1/c", limits(5s));
  run_all();
  ASSERT_TRUE(refused.answer && holder.answer && queued.answer);
  EXPECT_EQ(refused.answer->result(), http::status::gateway_timeout);
  EXPECT_EQ(refused.answer->body(), "{\"error\":\"Gateway Timeout\"}\n");
  EXPECT_EQ(holder.answer->body(), "relayed /v1/a");
  EXPECT_EQ(queued.answer->body(), "relayed /v1/c");
  EXPECT_EQ(upstream_->forwards.load(), 2);
  EXPECT_EQ(status_.in_flight.load(), 0u);
  EXPECT_EQ(status_.peak.load(), 1u);
  EXPECT_EQ(context_.request_semaphore->available(), 1u);
}

TEST_F(RequestHandlingTest, ARouteSlowerThanTheDeadlineIsAbandoned) {
  set_permits(2);
  upstream_->forward_hold = 10s;
  auto& slow = submit("/v1/slow", limits(40ms));
  run_all();
  ASSERT_TRUE(slow.answer.has_value());
  EXPECT_EQ(slow.answer->result(), http::status::gateway_timeout);
  // The deadline cancels the fake's hold, which makes the forward return before it counts itself
  // as done. The permit must come back on this path as well.
  EXPECT_EQ(upstream_->forwards_done.load(), 0);
  EXPECT_EQ(status_.in_flight.load(), 0u);
  EXPECT_EQ(context_.request_semaphore->available(), 2u);
}

// Three requests overlap during the 50 ms hold. The later one runs alone, so the count in flight
// drops to zero while the peak stays at three.
TEST_F(RequestHandlingTest, PeakKeepsTheHighestOverlap) {
  set_permits(8);
  upstream_->forward_hold = 50ms;
  for (int i = 0; i < 3; ++i) submit("/v1/overlap", limits(5s));
  run_all();
  upstream_->forward_hold = 0ms;
  submit("/v1/after", limits(5s));
  run_all();
  EXPECT_EQ(status_.in_flight.load(), 0u);
  EXPECT_EQ(status_.peak.load(), 3u);
}

TEST_F(RequestHandlingTest, AClosedSemaphoreAnswersEveryWaiterWithTheTimeout) {
  set_permits(1);
  upstream_->forward_hold = 100ms;
  auto& holder = submit("/v1/a", limits(5s));
  ASSERT_TRUE(run_until([&] { return upstream_->forwards.load() == 1; }));
  auto& waiter = submit("/v1/b", limits(5s));
  // The second request must already be queued when the semaphore closes; the third then covers a
  // request that arrives afterwards. The holder has its permit and still finishes normally.
  ASSERT_TRUE(run_until([&] { return context_.request_semaphore->waiting() == 1; }));
  context_.request_semaphore->close();
  auto& later = submit("/v1/c", limits(5s));
  run_all();
  EXPECT_EQ(holder.answer->result(), http::status::ok);
  EXPECT_EQ(waiter.answer->result(), http::status::gateway_timeout);
  EXPECT_EQ(later.answer->result(), http::status::gateway_timeout);
}

TEST(Semaphore, AWaiterThatGivesUpTakesNoPermit) {
  asio::io_context runtime;
  auto semaphore = RequestSemaphore::create(runtime.get_executor(), 1);
  std::optional<RequestSemaphore::Permit> held;
  // Both flags start at the opposite of what is expected, so a coroutine that never ran would fail
  // the test.
  bool cancelled_got_permit = true;
  bool next_got_permit = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      runtime, [&]() -> asio::awaitable<void> { held = co_await semaphore->acquire(std::nullopt); }, asio::detached);
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        cancelled_got_permit = (co_await semaphore->acquire(std::nullopt)).has_value();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  ASSERT_TRUE(run_until(runtime, [&] { return held.has_value() && semaphore->waiting() == 1; }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(runtime, [&] { return semaphore->waiting() == 0; }));
  // Lets the cancelled coroutine run to its end, so that its result is written before it is
  // checked.
  runtime.restart();
  runtime.run();
  EXPECT_FALSE(cancelled_got_permit);
  EXPECT_EQ(semaphore->waiting(), 0u);

  // Gives back the permit inside the optional. If the cancelled waiter were still in the queue,
  // the permit could pass to it and the count below would not be one.
  held->reset();
  EXPECT_EQ(semaphore->available(), 1u);
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        next_got_permit = (co_await semaphore->acquire(std::chrono::steady_clock::now() - 1s)).has_value();
      },
      asio::detached);
  runtime.restart();
  runtime.run();
  // A free permit is taken even with a deadline already past.
  EXPECT_TRUE(next_got_permit);
}

}  // namespace
}  // namespace lorq::router
