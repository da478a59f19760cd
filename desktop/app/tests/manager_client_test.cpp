/*
 * Runs the desktop's manager client against a scripted fake manager and checks the exact request
 * lines, the answers and the failure texts. Most cases follow one path: script the fake, call
 * start(), send calls, then compare the requests the fake saw, the number of launches and the
 * stderr lines. The first request of a session is the handshake with id desktop-0; jobs then count
 * up from desktop-1, and the count carries on across a restart. One restart is allowed per client,
 * so several cases spend it on purpose before the behaviour they check. Scripts and hooks must be
 * in place before start(), because the handshake and the restart's own requests draw on them too.
 */
#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "client_state.hpp"

namespace lorq::desktop::testing {
namespace {

using contract::Json;
using contract::Method;
using ::testing::ElementsAre;

using ManagerClientTest = ClientFixture;

// The handshake takes id 0 and does not use up a job number, so the first real call is desktop-1.
// Generation 0 means that the manager has not been restarted yet.
TEST_F(ManagerClientTest, HandshakeComesFirstThenTheFirstJobAsDesktopOne) {
  start();
  auto status = call(Method::kRouterStatus);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->value, Json::object({{"state", "absent"}}));
  EXPECT_EQ(status->generation, 0u);
  auto lines = fake_->requests();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":"desktop-0","method":"manager.info","params":{}})");
  EXPECT_EQ(lines[1], R"({"id":"desktop-1","method":"router.status","params":{}})");

  // The parameters are given as limit, then extra with b before a, and leave as extra, then limit,
  // with a before b. Members are written in sorted order at every depth here, which is what lets
  // these tests compare whole lines as text.
  ASSERT_TRUE(call(Method::kRouterLogs, Json::object({{"limit", 5}, {"extra", Json::object({{"b", 1}, {"a", 2}})}})));
  EXPECT_EQ(fake_->requests()[2],
            R"({"id":"desktop-2","method":"router.logs","params":{"extra":{"a":2,"b":1},"limit":5}})");
}

// The watchdog gives up at 150 ms while the scripted answer needs 600 ms. The client discards the
// session, launches again and asks for the status, but does not repeat the stop, since a repeated
// stop could act on a router started in the meantime.
TEST_F(ManagerClientTest, SilentStopTimesOutOnceAndIsNeverSentAgain) {
  watchdog_ = std::chrono::milliseconds(150);
  timed_method_ = Method::kRouterStop;
  // The stop's answer comes long after the watchdog; the session is discarded before then.
  fake_->script("router.stop", {answer_result(Json::object({{"state", "absent"}}), std::chrono::milliseconds(600))});
  fake_->script("router.status", {answer_result(Json::object({{"state", "stale"}}))});
  start();
  const auto began = std::chrono::steady_clock::now();
  auto stopped = call(Method::kRouterStop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "OPERATION_TIMEOUT");
  EXPECT_EQ(stopped.error().message, "manager operation timed out");
  EXPECT_EQ(stopped.error().stage, "watchdog_timeout");
  EXPECT_TRUE(stopped.error().recoverable);
  // A lower bound only: the caller gets the failure after the restart's handshake and status
  // check, so the elapsed time is longer than the watchdog itself.
  EXPECT_GE(std::chrono::steady_clock::now() - began, watchdog_);
  EXPECT_THAT(stderr_lines(), ElementsAre("VornelithRouter manager: stage=watchdog_timeout code=OPERATION_TIMEOUT\n"));

  // The restart asked for the status but, after a failed stop, did not start the stale router.
  EXPECT_THAT(fake_->methods(), ElementsAre("manager.info", "router.stop", "manager.info", "router.status"));
  EXPECT_EQ(client_->manager_generation(), 1u);

  // A stop repeated in the background would have this long to show up before the requests are
  // counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto next = call(Method::kRouterVersion);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->generation, 1u);
  const auto methods = fake_->methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "router.stop"), 1);
  // The numbering goes on over the restart: the stop was desktop-1, the restart's status check
  // desktop-2, and this call is desktop-3. Only the handshake id starts again at 0.
  EXPECT_EQ(fake_->requests().back(), R"({"id":"desktop-3","method":"router.version","params":{}})");
}

// With the restart already spent, a time-out keeps the session open, so the old answer can still
// arrive on the same stream. The version call gives up at 300 ms and its answer is due at 450 ms,
// about 150 ms into the health call.
TEST_F(ManagerClientTest, LateAnswerAfterTheRestartWasUsedIsSkipped) {
  watchdog_ = std::chrono::milliseconds(300);
  timed_method_ = Method::kRouterVersion;
  // Use up the restart with one unreadable line.
  {
    FakeAnswer garbage = answer_raw("not json");
    // Served once, then the script moves on to its last answer, which keeps being used: for the
    // restart's own status check, for the repeated call and for the status call at the end of the
    // test.
    garbage.times = 1;
    fake_->script("router.status", {garbage, answer_result(Json::object({{"state", "absent"}}))});
  }
  fake_->script("router.version", {answer_result(Json::object({{"version", "late"}}), std::chrono::milliseconds(450))});
  fake_->script("router.health", {answer_result(Json::object({{"status", "ok"}, {"checked_at", "now"}}))});
  start();
  auto first = call(Method::kRouterStatus);
  ASSERT_TRUE(first) << first.error().message;  // repeated after the restart

  auto timed_out = call(Method::kRouterVersion);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().stage, "watchdog_timeout");

  // The version's answer arrives while the health request waits: it is dropped by its id.
  auto health = call(Method::kRouterHealth);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->value, Json::object({{"status", "ok"}, {"checked_at", "now"}}));
  // One more exchange shows that requests and answers are still paired correctly after the skipped
  // line.
  auto again = call(Method::kRouterStatus);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->value, Json::object({{"state", "absent"}}));
}

// Here the late line is already waiting when the next request is made: the time-out comes at 150
// ms, the answer at 300 ms, and the pause below lasts until about 550 ms.
TEST_F(ManagerClientTest, LateAnswerBetweenTwoCallsIsSkippedNotLost) {
  watchdog_ = std::chrono::milliseconds(150);
  timed_method_ = Method::kRouterVersion;
  // Use up the restart with one unreadable line, so the time-out below keeps the session.
  {
    FakeAnswer garbage = answer_raw("not json");
    garbage.times = 1;
    fake_->script("router.status", {garbage, answer_result(Json::object({{"state", "absent"}}))});
  }
  fake_->script("router.version", {answer_result(Json::object({{"version", "late"}}), std::chrono::milliseconds(300))});
  start();
  ASSERT_TRUE(call(Method::kRouterStatus));
  auto timed_out = call(Method::kRouterVersion);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "OPERATION_TIMEOUT");
  // The late line arrives while no call waits; the next call reads and skips it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Taken after the pause, so that only the next call is measured. Had the client taken the stale
  // line for a missing answer, it would have waited for a whole watchdog.
  const auto began = std::chrono::steady_clock::now();
  auto status = call(Method::kRouterStatus);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->value, Json::object({{"state", "absent"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kLongWatchdog) << "the answer came at once, not after a watchdog";
  // The first launch and the restart forced by the unreadable line; the time-out added no third.
  EXPECT_EQ(fake_->launches(), 2);
}

// An id that was never handed out is a protocol failure, unlike the late answers above, whose ids
// belonged to requests that had timed out.
TEST_F(ManagerClientTest, UnknownIdStillFailsTheExchange) {
  fake_->script("router.logs", {answer_raw(R"({"id":"desktop-77","result":{}})")});
  start();
  auto logs = call(Method::kRouterLogs);
  ASSERT_FALSE(logs);
  // Recoverable: the restart ran and the logs were asked again, with the same answer.
  EXPECT_EQ(logs.error().message, "manager response ID does not match the request");
  EXPECT_EQ(logs.error().stage, "protocol_parse");
}

// One field of an otherwise matching handshake is changed per case. Because null stands for
// removal, a case cannot send a field whose value is null.
struct HandshakeCase {
  const char* name;
  const char* field;
  Json value;  // null: the field is removed
  bool accepted;
  const char* message;
};

class HandshakeTest : public ClientFixture, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, ComparesTheFourIdentityFields) {
  const auto& param = GetParam();
  Json info = FakeManager::matching_info();
  if (param.value.is_null()) {
    info.erase(param.field);
  } else {
    info[param.field] = param.value;
  }
  // Must come before start(), since the handshake is the first thing the client asks for.
  fake_->set_info(info);
  start();
  // The second call shows that a refused handshake is remembered: it gets the same error without
  // another launch, as the counts below confirm.
  for (int i = 0; i < 2; ++i) {
    auto status = call(Method::kRouterStatus);
    if (param.accepted) {
      EXPECT_TRUE(status);
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, "SIDECAR_INVALID");
    EXPECT_EQ(status.error().message, param.message);
    EXPECT_EQ(status.error().stage, "handshake");
  }
  // A mismatch does not use the restart, unlike a lost manager: two failed calls leave one launch,
  // one request and one stderr line.
  if (!param.accepted) {
    EXPECT_EQ(fake_->launches(), 1);
    EXPECT_THAT(fake_->methods(), ElementsAre("manager.info"));
    EXPECT_THAT(stderr_lines(), ElementsAre("VornelithRouter manager: stage=handshake code=SIDECAR_INVALID\n"));
  }
}

// The first text is for a field that is present as a string but has the wrong value; the second is
// for a field that is missing or has another type.
constexpr const char* kBuildMismatch = "manager version or target does not match the desktop build";
constexpr const char* kMalformed = "manager handshake is malformed";

// Version, target, deployment and protocol version must match. The commit and build_date rows are
// accepted, so a manager from another commit or build day still passes.
INSTANTIATE_TEST_SUITE_P(
    Identity, HandshakeTest,
    ::testing::Values(HandshakeCase{"version", "version", "0.6.2", false, kBuildMismatch},
                      HandshakeCase{"target", "target", "windows/amd64", false, kBuildMismatch},
                      HandshakeCase{"deployment", "deployment_id", "vornelith-staging", false, kBuildMismatch},
                      HandshakeCase{"protocol", "management_protocol_version", "5", false, kBuildMismatch},
                      HandshakeCase{"commit", "commit", "abcdef1", true, ""},
                      HandshakeCase{"build_date", "build_date", "2001-01-01T00:00:00Z", true, ""},
                      HandshakeCase{"missing_target", "target", nullptr, false, kMalformed},
                      HandshakeCase{"numeric_version", "version", 6, false, kMalformed}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake is held at the handshake so that no job can finish. Of the 33 calls, 32 are accepted
// and the last waits for a place, yet it already counts as in flight.
TEST_F(ManagerClientTest, FullQueueMakesThe33rdCallerWait) {
  std::latch release(1);
  // The hook blocks the fake before it answers. Keep to EXPECT checks until count_down below: an
  // ASSERT that returned early would leave the fake waiting on a latch that goes out of scope.
  // Once opened, the latch stays open.
  fake_->on_request([&](std::string_view line) {
    if (line.find("manager.info") != std::string_view::npos) release.wait();
  });
  start();
  std::atomic<int> answered = 0;
  for (int i = 0; i < 33; ++i) {
    call_manager_value(*client_, Method::kRouterStatus, Json::object(), std::nullopt, [&](ManagerOutcome outcome) {
      EXPECT_TRUE(outcome);
      answered.fetch_add(1);
    });
  }
  auto& accepted = *ClientAccess::shared(*client_)->accepted;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (accepted.load() < 32 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop above stops as soon as it sees 32, so it could not notice a 33rd. This pause gives a
  // wrongly accepted call time to raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(accepted.load(), 32u);
  EXPECT_EQ(manager_call_activity(*client_).in_flight, 33u);
  EXPECT_EQ(answered.load(), 0);

  release.count_down();
  // One handshake and 33 status requests.
  ASSERT_TRUE(fake_->wait_for_requests(34));
  while (answered.load() < 33 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(answered.load(), 33);
  auto lines = fake_->requests();
  // Index 0 is the handshake, so the index of each later line equals its request number. The call
  // that had to wait gets its number in the same unbroken run.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], R"({"id":"desktop-)" + std::to_string(i) + R"(","method":"router.status","params":{}})");
  }
  // The last reply is handed over before its guard goes.
  while (manager_call_activity(*client_).changes < 66 &&
         std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each call changes the activity twice, once when it begins and once when its guard is released,
  // so 33 calls give 66 changes and none in flight. The handshake is not counted.
  EXPECT_EQ(manager_call_activity(*client_), (ActivityCounts{0, 66}));
}

// The key may appear in the line that is sent, but not in the parameters the client holds, nor in
// the send buffer once the line has gone out. Both are inspected by a hook after each send.
TEST_F(ManagerClientTest, KeyedFormLeavesNoCopyOfTheKeyBehind) {
  // The quotes inside the key make escaping necessary, so the expected lines below also prove that
  // the key is written as a valid JSON string.
  const std::string key = "sk-live-\"quoted\"-0123456789abcdef";
  std::vector<bool> params_clean;
  std::vector<bool> buffer_wiped;
  after_send_ = [&](const Json& params, std::span<const std::uint8_t> buffer) {
    // Searches for the plain prefix, because the full key would not be found in JSON text, where
    // its quotes are escaped.
    params_clean.push_back(contract::to_compact(params).find("sk-live") == std::string::npos &&
                           !params.contains("api_key"));
    // The check for an empty buffer matters: all_of is true for an empty range, so a hook given no
    // bytes would otherwise pass as wiped.
    buffer_wiped.push_back(!buffer.empty() && std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
  };
  std::vector<std::string> seen;
  // The hook runs before the fake answers, so the list is complete once the last answer has been
  // received. The text is copied because the view belongs to the fake.
  fake_->on_request([&](std::string_view line) { seen.emplace_back(line); });
  start();

  for (const auto& [method, params] :
       {std::pair{Method::kAgentModels, Json::object({{"agents", Json::array({"codex"})}})},
        std::pair{Method::kApikeyUsage, Json::object({{"period", "day"}})}}) {
    auto promise = std::make_shared<std::promise<ManagerOutcome>>();
    call_manager_value_keyed(*client_, method, params, contract::SecureBuffer(key),
                             [promise](ManagerOutcome outcome) { promise->set_value(std::move(outcome)); });
    // Waiting here keeps the two calls one after the other, which fixes their numbers as 1 and 2.
    ASSERT_TRUE(promise->get_future().get());
  }
  ASSERT_EQ(seen.size(), 3u);
  // The key stands in its sorted place, not at the end: after agents here, and before period in
  // the next line.
  EXPECT_EQ(
      seen[1],
      R"({"id":"desktop-1","method":"agent.models","params":{"agents":["codex"],"api_key":"sk-live-\"quoted\"-0123456789abcdef"}})");
  EXPECT_EQ(
      seen[2],
      R"({"id":"desktop-2","method":"apikey.usage","params":{"api_key":"sk-live-\"quoted\"-0123456789abcdef","period":"day"}})");
  // Three entries for two calls, because the hook also runs for the handshake.
  EXPECT_THAT(params_clean, ElementsAre(true, true, true));
  EXPECT_THAT(buffer_wiped, ElementsAre(true, true, true));
}

// For a success only the result is compared; code, message and has_details count only for a
// failure.
struct ResponseCase {
  const char* name;
  const char* line;  // the answer to request desktop-1
  bool success;
  Json result;
  const char* code;
  const char* message;
  bool has_details;
};

class ResponseMappingTest : public ClientFixture, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseMappingTest, MapsTheLine) {
  const auto& param = GetParam();
  // The scripted lines carry the id desktop-1, so the render call must stay the first job after
  // the handshake.
  fake_->script("agent.render", {answer_raw(param.line)});
  start();
  auto outcome = call(Method::kAgentRender);
  if (param.success) {
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->value, param.result);
    return;
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, param.code);
  EXPECT_EQ(outcome.error().message, param.message);
  EXPECT_EQ(outcome.error().details.has_value(), param.has_details);
  // An error in the manager's answer is a finished exchange, not a broken session, so it names no
  // stage and cannot be recovered by a restart.
  EXPECT_FALSE(outcome.error().stage);
  EXPECT_FALSE(outcome.error().recoverable);
  // Not recoverable: no restart.
  EXPECT_EQ(fake_->launches(), 1);
}

// An error member wins over a result, even when it is null. Code and message fall back separately:
// a numeric code becomes MANAGER_FAILED while the given message stays. Details pass only for
// certain pairs of code and rule, and a relative path drops them: WRITE_FAILED keeps them for
// runtime_dir_link with /run/user/1, but not for rule r with /a, nor for state_folder_link with
// path d.
INSTANTIATE_TEST_SUITE_P(
    Lines, ResponseMappingTest,
    ::testing::Values(
        ResponseCase{"result", R"({"id":"desktop-1","result":{"a":1}})", true, Json::object({{"a", 1}}), "", "", false},
        ResponseCase{"null_result", R"({"id":"desktop-1","result":null})", true, nullptr, "", "", false},
        ResponseCase{"error_and_result", R"({"id":"desktop-1","result":1,"error":{"code":"X_Y","message":"m"}})", false,
                     nullptr, "X_Y", "m", false},
        ResponseCase{"null_error", R"({"id":"desktop-1","error":null})", false, nullptr, "MANAGER_FAILED",
                     "manager operation failed", false},
        ResponseCase{"numeric_code", R"({"id":"desktop-1","error":{"code":7,"message":"given"}})", false, nullptr,
                     "MANAGER_FAILED", "given", false},
        ResponseCase{"no_message", R"({"id":"desktop-1","error":{"code":"ROUTER_DEGRADED"}})", false, nullptr,
                     "ROUTER_DEGRADED", "manager operation failed", false},
        ResponseCase{
            "model_details",
            R"({"id":"desktop-1","error":{"code":"MODEL_CONFIG_INVALID","message":"m","details":{"path":"/a","rule":"bad_rule"}}})",
            false, nullptr, "MODEL_CONFIG_INVALID", "m", true},
        ResponseCase{
            "model_details_relative",
            R"({"id":"desktop-1","error":{"code":"MODEL_CONFIG_INVALID","message":"m","details":{"path":"a","rule":"r"}}})",
            false, nullptr, "MODEL_CONFIG_INVALID", "m", false},
        ResponseCase{
            "runtime_folder_details",
            R"({"id":"desktop-1","error":{"code":"WRITE_FAILED","message":"m","details":{"path":"/run/user/1","rule":"runtime_dir_link"}}})",
            false, nullptr, "WRITE_FAILED", "m", true},
        // The Agent state folder and its lock, under any code the manager gives them.
        ResponseCase{
            "state_folder_details",
            R"({"id":"desktop-1","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/d/agent-transactions","rule":"state_folder_not_folder"}}})",
            false, nullptr, "CONFIG_INVALID", "m", true},
        ResponseCase{
            "operation_lock_details",
            R"({"id":"desktop-1","error":{"code":"MODEL_STATE_INVALID","message":"m","details":{"path":"/d/agent-transactions/agent-operation.lock","rule":"operation_lock_denied"}}})",
            false, nullptr, "MODEL_STATE_INVALID", "m", true},
        ResponseCase{
            "state_folder_relative",
            R"({"id":"desktop-1","error":{"code":"WRITE_FAILED","message":"m","details":{"path":"d","rule":"state_folder_link"}}})",
            false, nullptr, "WRITE_FAILED", "m", false},
        ResponseCase{
            "write_failed_other_details",
            R"({"id":"desktop-1","error":{"code":"WRITE_FAILED","message":"m","details":{"path":"/a","rule":"r"}}})",
            false, nullptr, "WRITE_FAILED", "m", false},
        // A refusal by a rule the page words itself: the file it names reaches the page.
        ResponseCase{
            "engine_rule_details",
            R"({"id":"desktop-1","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/h/.claude/settings.json","rule":"member_repeated"}}})",
            false, nullptr, "CONFIG_INVALID", "m", true},
        ResponseCase{
            "other_details",
            R"({"id":"desktop-1","error":{"code":"INVALID_PARAMS","message":"m","details":{"path":"/a","rule":"r"}}})",
            false, nullptr, "INVALID_PARAMS", "m", false},
        ResponseCase{"neither", R"({"id":"desktop-1"})", false, nullptr, "INVALID_RESPONSE",
                     "manager response has no result", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A status request may safely be asked twice, so the caller sees a success and not the loss.
// Generation 1 tells it that the answer came from the restarted manager.
TEST_F(ManagerClientTest, LostManagerDuringStatusIsRepeatedAfterTheRestart) {
  FakeAnswer lost = answer_end_stream();
  lost.times = 1;
  fake_->script("router.status", {lost, answer_result(Json::object({{"state", "absent"}}))});
  start();
  auto status = call(Method::kRouterStatus);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->generation, 1u);
  auto lines = fake_->requests();
  // Handshake, lost status, second handshake, the restart's own status check, then the repeated
  // call. The last two look alike and differ only in their numbers.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], R"({"id":"desktop-0","method":"manager.info","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":"desktop-2","method":"router.status","params":{}})");
  EXPECT_EQ(lines[4], R"({"id":"desktop-3","method":"router.status","params":{}})");
  EXPECT_THAT(stderr_lines(), ElementsAre("VornelithRouter manager: stage=unexpected_exit code=MANAGER_FAILED\n"));
}

// A write may have taken effect before the stream ended, so it is not sent again. The caller gets
// the first failure even though the restart itself succeeds.
TEST_F(ManagerClientTest, NeverRepeatedMethodReportsTheFirstFailure) {
  fake_->script("agent.write", {answer_end_stream()});
  fake_->script("router.status", {answer_result(Json::object({{"state", "degraded"}}))});
  start();
  auto written = call(Method::kAgentWrite, Json::object({{"x", 1}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "MANAGER_FAILED");
  EXPECT_EQ(written.error().stage, "unexpected_exit");
  // A degraded router is started again by the restart.
  EXPECT_THAT(fake_->methods(),
              ElementsAre("manager.info", "agent.write", "manager.info", "router.status", "router.start"));
  EXPECT_EQ(fake_->requests().back(), R"({"id":"desktop-3","method":"router.start","params":{"owner":"desktop"}})");

  // The restart is used: a second loss is final for every later job.
  auto next = call(Method::kAgentWrite);
  // The script ends the stream for this write as well, so the second manager is lost too.
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, "MANAGER_FAILED");
  auto after = call(Method::kRouterVersion);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "MANAGER_FAILED");
  // The version call was answered from the stored failure, without a third launch.
  EXPECT_EQ(fake_->launches(), 2);
}

// The restart accepts only router states it knows how to handle. With unknown_occupant it gives
// up, and the caller gets the original loss, not an error about the state.
TEST_F(ManagerClientTest, UnexpectedStateAfterRestartFailsEveryLaterJob) {
  FakeAnswer lost = answer_end_stream();
  lost.times = 1;
  fake_->script("router.version", {lost});
  fake_->script("router.status", {answer_result(Json::object({{"state", "unknown_occupant"}}))});
  start();
  auto version = call(Method::kRouterVersion);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().code, "MANAGER_FAILED");
  EXPECT_EQ(version.error().stage, "unexpected_exit");
  auto later = call(Method::kRouterStatus);
  ASSERT_FALSE(later);
  // The whole error is compared: later jobs get the stored failure itself, not a new one.
  EXPECT_EQ(later.error(), version.error());
}

// The caller expects generation 5 while the client is still at 0, so the token may refer to an
// occupant that has since changed. The refusal happens before anything is sent.
TEST_F(ManagerClientTest, StaleExpectedGenerationIsRefusedWithoutARequestNumber) {
  start();
  auto refused = call(Method::kRouterForceTerminateOccupant, Json::object({{"confirmation_token", "t"}}), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "OCCUPANT_CHANGED");
  EXPECT_EQ(refused.error().message, "port occupant changed; inspect again");
  ASSERT_TRUE(call(Method::kRouterStatus));
  EXPECT_THAT(fake_->methods(), ElementsAre("manager.info", "router.status"));
  // The refused call took no number, so this one is desktop-1.
  EXPECT_EQ(fake_->requests()[1], R"({"id":"desktop-1","method":"router.status","params":{}})");
  // The guard goes just after the reply is handed over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (manager_call_activity(*client_).changes < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The refused call still counts as activity: two calls with a begin and a release each make 4.
  EXPECT_EQ(manager_call_activity(*client_), (ActivityCounts{0, 4}));
}

// The failure to launch stays set, so the first attempt and the one restart both fail. Each writes
// a spawn line, and giving up adds the last line.
TEST_F(ManagerClientTest, LaunchFailureIsRetriedOnceThenStored) {
  fake_->fail_launch(contract::manager_failed_error());
  start();
  auto first = call(Method::kRouterStatus);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "MANAGER_FAILED");
  EXPECT_EQ(first.error().stage, "unexpected_exit");
  EXPECT_EQ(fake_->launches(), 2);
  EXPECT_THAT(stderr_lines(), ElementsAre("VornelithRouter manager: stage=spawn code=MANAGER_FAILED\n",
                                          "VornelithRouter manager: stage=spawn code=MANAGER_FAILED\n",
                                          "VornelithRouter manager: stage=unexpected_exit code=MANAGER_FAILED\n"));
  // Answered from the stored failure; the launch count below stays at 2.
  EXPECT_EQ(call(Method::kRouterStatus).error(), first.error());
  EXPECT_EQ(fake_->launches(), 2);
}

struct BootstrapCase {
  const char* code;
  const char* stage;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const BootstrapCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.code)); }

class BootstrapFailureTest : public ClientFixture, public ::testing::WithParamInterface<BootstrapCase> {};

// This client has no manager behind it and only repeats the start-up failure, with a stage added
// to it.
TEST_P(BootstrapFailureTest, AnswersEveryCallWithTheStagedFailure) {
  auto client = failed_manager_client(contract::new_command_error(GetParam().code, "start-up failed"), options());
  for (int i = 0; i < 2; ++i) {
    std::optional<ManagerOutcome> got;
    // The callback runs before this function returns, so a plain local variable is enough and can
    // be checked on the next line.
    call_manager_value(client.clone(), Method::kRouterStatus, Json::object(), std::nullopt,
                       [&](ManagerOutcome outcome) { got = std::move(outcome); });
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().code, GetParam().code);
    EXPECT_EQ(got->error().stage, GetParam().stage);
  }
  // Calls answered this way do not touch the activity counts, and the failure is written to stderr
  // once, not once per call.
  EXPECT_EQ(manager_call_activity(client), (ActivityCounts{0, 0}));
  EXPECT_THAT(stderr_lines(), ElementsAre(std::string("VornelithRouter manager: stage=") + GetParam().stage +
                                          " code=" + GetParam().code + "\n"));
}

// The message is the same in each row, so the code alone decides the stage. Two codes share
// sidecar_resolution.
INSTANTIATE_TEST_SUITE_P(Codes, BootstrapFailureTest,
                         ::testing::Values(BootstrapCase{"INSTALLATION_INVALID", "sidecar_resolution"},
                                           BootstrapCase{"SIDECAR_MISSING", "sidecar_resolution"},
                                           BootstrapCase{"INVALID_RESPONSE", "protocol_parse"},
                                           BootstrapCase{"OPERATION_TIMEOUT", "watchdog_timeout"},
                                           BootstrapCase{"MANAGER_INIT_FAILED", "unexpected_exit"}));

TEST(ManagerMethodTimeout, TableAndExactNames) {
  EXPECT_EQ(manager_method_timeout("manager.info").value(), std::chrono::seconds(2));
  EXPECT_EQ(manager_method_timeout("router.start").value(), std::chrono::seconds(21));
  EXPECT_EQ(manager_method_timeout("router.stop").value(), std::chrono::seconds(8));
  EXPECT_EQ(manager_method_timeout("apikey.usage").value(), std::chrono::seconds(61));
  EXPECT_EQ(manager_method_timeout("agent.models").value(), std::chrono::seconds(31));
  // Names must match exactly: a capital letter or a trailing space is refused, not corrected.
  for (const auto name : {"Router.status", "router.status ", "unknown"}) {
    auto refused = manager_method_timeout(name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), contract::new_command_error("INVALID_PARAMS", "unknown manager method"));
  }
  // The two methods that end a process are not replayed after a lost session, while start and
  // health may be.
  EXPECT_TRUE(is_never_replayed_method("router.stop"));
  EXPECT_TRUE(is_never_replayed_method("router.force_terminate_occupant"));
  EXPECT_FALSE(is_never_replayed_method("router.start"));
  EXPECT_FALSE(is_never_replayed_method("router.health"));
}

TEST_F(ManagerClientTest, ActivityWatchWakesOnEveryBeginAndRelease) {
  start();
  auto watch = subscribe_manager_activity(*client_);
  // A new watch treats the current counts as already seen, and the handshake does not change them.
  EXPECT_FALSE(watch.has_changed());
  {
    // The guard counts one call in flight until the end of this block, and its release is the
    // second change.
    auto guard = begin_manager_call(*client_);
    EXPECT_TRUE(watch.wait_for(std::chrono::milliseconds(100)));
    EXPECT_EQ(manager_call_activity(*client_), (ActivityCounts{1, 1}));
  }
  EXPECT_TRUE(watch.has_changed());
  // Reading marks the change as seen, so the wait below runs out its 10 ms and returns false.
  EXPECT_EQ(watch.borrow_and_update(), (ActivityCounts{0, 2}));
  EXPECT_FALSE(watch.wait_for(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace lorq::desktop::testing
