/*
 * Sends single request lines through run_management_request and compares the reply text.
 * ServeOptions is the way in: a test replaces the dispatch, the deadline of a method or the clock,
 * then looks at both the answer and what became of the dispatch coroutine. Control runs on the
 * caller's io_context, which stops when a request ends, so work left behind by a timeout stays
 * suspended until that context runs again or is destroyed. The last tests call the reading and
 * writing of the envelope directly, without a runtime.
 */
#include "serve.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lorq/manager/framing.hpp>

#include "dispatcher.hpp"
#include "session_state.hpp"
#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own runtime, session and options. Tests set options_ before calling serve,
// and may reset it between calls to go back to the defaults.
class Serve : public ::testing::Test {
 protected:
  Serve() { session_.info = contract::manager_build_info(); }

  std::string serve(std::string_view line) { return run_management_request(runtime_, session_, line, options_); }

  // Declared first, so it is destroyed last, after the session and the options. The hint 1 tells
  // Asio that one thread runs it.
  asio::io_context runtime_{1};
  ManagerSession session_;
  ServeOptions options_;
};

TEST_F(Serve, DeadlineTableMatchesTheMethods) {
  EXPECT_EQ(method_timeout(contract::Method::kManagerInfo), 1s);
  EXPECT_EQ(method_timeout(contract::Method::kRouterStart), 20s);
  EXPECT_EQ(method_timeout(contract::Method::kRouterMigrateLegacy), 27s);
  EXPECT_EQ(method_timeout(contract::Method::kRouterHealth), 12s);
  EXPECT_EQ(method_timeout(contract::Method::kAgentModels), 30s);
  EXPECT_EQ(method_timeout(contract::Method::kApikeyUsage), 60s);
  std::vector<std::chrono::steady_clock::duration> seen;
  // Notes each lookup while returning the normal value, so the test sees how often the deadline is
  // asked for and for which method.
  options_.deadline_for = [&](contract::Method method) {
    seen.push_back(method_timeout(method));
    return method_timeout(method);
  };
  // router.start needs params and gets none here. The real dispatch refuses it, yet its deadline
  // has been looked up once by then.
  EXPECT_EQ(serve(R"({"id":"a","method":"router.start"})"),
            R"({"id":"a","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})");
  // Must stop the test on failure, since the next line reads seen[0].
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0], 20s);
}

// Waits on a timer until `until`; records whether it was cancelled and whether it went on.
struct Sleeper {
  // An absolute time, so a test can place it exactly on a request's deadline.
  Clock::time_point until;
  bool cancelled = false;
  bool continued = false;

  // The coroutine frame holds a plain pointer to this Sleeper, so the owner must keep it alive
  // until the frame is gone. The request is taken by value and lives in the frame across the wait.
  asio::awaitable<DispatchOutcome> operator()(ManagerSession&, contract::Request request) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    // as_tuple delivers the error as a value. Without it a cancelled wait would throw here and the
    // cancelled flag would never be set.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      cancelled = true;
      co_return std::unexpected(contract::protocol_error(contract::ErrorCode::kRouterStartFailed, "cancelled"));
    }
    // Reached when the timer ran out by itself. A frame destroyed while waiting sets neither flag,
    // so the two flags tell three endings apart.
    continued = true;
    co_return contract::Json("done " + request.id);
  }
};

TEST_F(Serve, PassedDeadlineAnswersTimeoutAndAbandonsTheDispatch) {
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->until = Clock::now() + 30s;
  // The lambda's reference does not keep the Sleeper alive for the coroutine. The test's own
  // shared_ptr does, even after options_ is reset.
  options_.dispatch = [sleeper](ManagerSession& s, contract::Request r) { return (*sleeper)(s, std::move(r)); };
  options_.deadline_for = [](contract::Method) { return Clock::duration(20ms); };

  const auto started = Clock::now();
  EXPECT_EQ(serve(R"({"id":"desktop-1","method":"router.start","params":{"owner":"desktop"}})"),
            R"({"id":"desktop-1","error":{"code":"OPERATION_TIMEOUT","message":"operation timed out"}})");
  // The bound lies between the 20 ms deadline and the 30 s sleep: a request that waited for its
  // dispatch would fail here, while a slow machine still passes.
  EXPECT_LT(Clock::now() - started, 5s);
  // The abandoned dispatch unwinds at its wait without taking another step.
  runtime_.restart();
  // The restart is needed because a stopped context runs nothing. poll runs what is ready and does
  // not block, so it cannot sit out the 30 s timer; the Sleeper ends here because its wait was
  // cancelled.
  runtime_.poll();
  EXPECT_TRUE(sleeper->cancelled);
  EXPECT_FALSE(sleeper->continued);

  // The runtime serves the next request normally.
  options_ = {};
  EXPECT_EQ(serve(R"({"id":"b","method":"manager.info"})"), testing::manager_info_answer("b"));
}

// Sets its flag when the job that holds it is destroyed.
struct GoneMarker {
  // Shared and atomic, because the marker may be destroyed on a pool thread while the test thread
  // reads the flag.
  std::shared_ptr<std::atomic<bool>> gone;
  GoneMarker(const GoneMarker&) = default;
  explicit GoneMarker(std::shared_ptr<std::atomic<bool>> flag) : gone(std::move(flag)) {}
  ~GoneMarker() {
    if (gone) gone->store(true);
  }
};

// A blocking job that waits for `release`, then answers; `alive` lives as long as the job.
asio::awaitable<DispatchOutcome> held_blocking_job(std::shared_future<void> release,
                                                   std::shared_ptr<GoneMarker> alive) {
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  BlockingJob job = [release, alive]() -> DispatchOutcome {
    // Blocks a pool thread, which cancelling the coroutine cannot interrupt. The job therefore
    // outlives its request until the test fulfils the promise.
    release.wait();
    return contract::Json("late");
  };
  auto outcome = co_await run_on_blocking_pool(std::move(job));
  // No outcome means the wait ended before the job did, so the job's answer is not there to pass
  // on.
  if (!outcome) co_return std::unexpected(contract::protocol_error(contract::ErrorCode::kRouterStartFailed, "cut"));
  co_return std::move(*outcome);
}

TEST(ServeShutdown, ABlockingJobCutAtItsDeadlineMayEndAfterTheRuntimeIsGone) {
  // The manager ends right after a request timed out: its runtime goes before the abandoned
  // wait is resumed, and the job still running must not reach it when it ends.
  for (const bool served_again : {false, true}) {
    // Lives outside the inner scope, so the job can still be waiting on it once the runtime is
    // destroyed.
    std::promise<void> release;
    const auto gone = std::make_shared<std::atomic<bool>>(false);
    // One marker is shared by the coroutine frame and the job. The flag turns true when the last
    // of them lets go, so it proves that both are gone.
    auto alive = std::make_shared<GoneMarker>(gone);
    {
      auto runtime = std::make_unique<asio::io_context>(1);
      ManagerSession session;
      session.info = contract::manager_build_info();
      ServeOptions options;
      options.deadline_for = [](contract::Method) { return Clock::duration(20ms); };
      // share() makes the future copyable, as the job keeps its own copy. The marker is moved out
      // on the first call, which leaves the test without a reference; this dispatch is meant for
      // one request.
      options.dispatch = [future = release.get_future().share(), &alive](ManagerSession&, contract::Request) {
        return held_blocking_job(future, std::move(alive));
      };
      EXPECT_EQ(run_management_request(*runtime, session, R"({"id":"a","method":"router.status"})", options),
                R"({"id":"a","error":{"code":"OPERATION_TIMEOUT","message":"operation timed out"}})");
      // In this round the same runtime runs once more, so the abandoned wait gets a chance to
      // resume before the runtime goes. In the other round it is destroyed still suspended.
      if (served_again) {
        options = {};
        EXPECT_EQ(run_management_request(*runtime, session, R"({"id":"b","method":"manager.info"})", options),
                  testing::manager_info_answer("b"));
      }
    }
    // Comes after the inner scope on purpose: the job ends when runtime, session and options no
    // longer exist.
    release.set_value();
    // Waits up to 500 × 10 ms = 5 s, since the job ends on another thread.
    for (int i = 0; i < 500 && !gone->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone->load()) << served_again;
  }
}

TEST_F(Serve, DispatchFinishingAtTheDeadlineWakeUpKeepsItsOutcome) {
  // The deadline and the dispatch's wait end at the very same instant.
  const auto base = Clock::now();
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->until = base + 30ms;
  // Freezes the request's clock at base, so its deadline is base + 30 ms, the same value as the
  // timer's. With the real clock the deadline would fall slightly later and there would be no tie.
  options_.now = [base] { return base; };
  options_.deadline_for = [](contract::Method) { return Clock::duration(30ms); };
  options_.dispatch = [sleeper](ManagerSession& s, contract::Request r) { return (*sleeper)(s, std::move(r)); };
  EXPECT_EQ(serve(R"({"id":"a","method":"router.start","params":{"owner":"desktop"}})"),
            R"({"id":"a","result":"done a"})");
  EXPECT_TRUE(sleeper->continued);
}

TEST_F(Serve, HandlerErrorsAreRedactedOnTheWayOut) {
  options_.dispatch = [](ManagerSession&, contract::Request) -> asio::awaitable<DispatchOutcome> {
    co_return std::unexpected(
        contract::protocol_error(contract::ErrorCode::kRouterStartFailed, "start failed: api_key=sk-abcdefghijklmnop"));
  };
  const std::string answer = serve(R"({"id":"a","method":"router.status"})");
  // Two checks are needed: the key text must be gone, and the marker shows it was replaced rather
  // than the whole message being lost.
  EXPECT_EQ(answer.find("sk-abcdefghijklmnop"), std::string::npos) << answer;
  EXPECT_NE(answer.find("[REDACTED]"), std::string::npos) << answer;
}

TEST_F(Serve, ParamsAreHandedOnUndecoded) {
  std::optional<contract::Json> seen;
  bool called = false;
  // A coroutine lambda reads its captures through the closure object, so the dispatch function has
  // to stay alive until the coroutine is done.
  options_.dispatch = [&](ManagerSession&, contract::Request request) -> asio::awaitable<DispatchOutcome> {
    called = true;
    seen = request.params;
    co_return contract::Json::object();
  };
  EXPECT_EQ(serve(R"({"id":"a","method":"router.logs","params":{"limit":2.0}})"), R"({"id":"a","result":{}})");
  ASSERT_TRUE(called);
  ASSERT_TRUE(seen.has_value());
  // The number keeps its spelling 2.0. Decoding limit to an integer on the way would have turned
  // it into 2.
  EXPECT_EQ(contract::to_compact(*seen), R"({"limit":2.0})");
}

// The id comes after the bad method in the text and is still kept, so the caller can match the
// error to its request.
TEST(ReadManagementRequest, KeepsTheStringIdOfARefusedRequest) {
  auto refused = read_management_request(R"({"method":"router.nope","id":"x","params":null})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().id, std::optional<std::string>("x"));
  EXPECT_EQ(refused.error().error->code(), contract::ErrorCode::kUnknownMethod);
  EXPECT_FALSE(refused.error().result.has_value());

  // A method object that names no method is malformed, not unknown.
  auto malformed = read_management_request(R"({"id":"x","method":{"router.nope":null}})");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().error->code(), contract::ErrorCode::kInvalidRequest);
}

TEST(WriteManagementResponse, MembersInEnvelopeOrder) {
  EXPECT_EQ(write_management_response({std::nullopt, contract::Json::array(), std::nullopt}),
            R"({"id":null,"result":[]})");
  // A result that is JSON null is still written, unlike an absent one. The quote inside the id is
  // escaped again.
  EXPECT_EQ(write_management_response({"q\"uote", contract::Json(nullptr), std::nullopt}),
            R"({"id":"q\"uote","result":null})");
  EXPECT_EQ(
      write_management_response({"d", std::nullopt,
                                 contract::protocol_error_with_details(contract::ErrorCode::kModelConfigInvalid, "bad",
                                                                       contract::ErrorDetails{"/claude", "rule_x"})}),
      R"({"id":"d","error":{"code":"MODEL_CONFIG_INVALID","message":"bad","details":{"path":"/claude","rule":"rule_x"}}})");
}

}  // namespace
}  // namespace lorq::manager
