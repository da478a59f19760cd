/*
 * Checks identity maintenance at three levels: one pass over a stored State, the arithmetic of the
 * waits between passes, and the loop that joins the two. The pass tests write a State, script the
 * enrollment server's reply, run a pass, then compare its result, the logged requests and the
 * State read back. The loop tests replace sleeping and randomness with hooks, so minutes of
 * backoff take no real time, and the sleep hook's return value ends the loop. The last test runs
 * the task on its own thread and relies on dropping the handle to stop it.
 */
#include <lorq/identity/maintenance.hpp>

#include <array>
#include <atomic>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/identity/status.hpp>
#include <lorq/test_support/eventually.hpp>
#include <lorq/test_support/threads.hpp>

#include "client_fixture.hpp"

namespace lorq::identity {
namespace {

using namespace std::chrono_literals;
using testing::kNow;
using testsupport::kDay;
using testsupport::scripted_answer;
using testsupport::ScriptedAnswer;

constexpr std::string_view kPollPath = "/enroll/native/poll";
constexpr std::string_view kRecoverPath = "/enroll/renew/recover";
// Equal to the fixture's default device id, so a certificate from issue_for matches the pending
// sign-in unless a test passes another id.
const std::string kDeviceId = "3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e01";

// Builds the body of a poll reply. An interval of 0 or an absent certificate leaves that member
// out altogether, which is how the cases make incomplete replies.
std::string result_json(const std::string& status, std::int64_t interval,
                        const std::optional<IssuedCertificate>& certificate = std::nullopt) {
  contract::Json out = contract::Json::object();
  out["status"] = status;
  if (interval != 0) out["interval"] = interval;
  if (certificate) out["certificate"] = contract::encode_json(*certificate);
  return contract::to_compact(out);
}

class Maintenance : public testing::ClientFixture {
 protected:
  // A started sign-in for a fresh key, stored as the State.
  PendingIdentity put_started_enrollment(std::optional<std::string> last_error = std::nullopt) {
    PendingIdentity pending;
    auto key = generate_device_key();
    EXPECT_TRUE(key.has_value());
    pending.key = *key;
    auto verifier = new_enrollment_verifier();
    EXPECT_TRUE(verifier.has_value());
    pending.verifier = *verifier;
    pending.device_id = kDeviceId;
    pending.device_kind = "desktop";
    pending.device_label = "VornelithRouter Desktop";
    pending.created_at = kNow;
    // The started answer is built with the digest of this very key, so the stored sign-in and its
    // key belong together.
    pending.started = testsupport::native_started(urls_.enrollment_base_url, pending.key.spki_digest);
    State state = empty_state();
    state.generation = 3;
    state.pending = pending;
    state.last_error = std::move(last_error);
    put_state(state);
    // The returned copy lets a test issue a certificate for the same key and compare the
    // transaction and verifier that were sent.
    return pending;
  }

  // Replaces the whole State, including any pending sign-in. The distance of `not_after` from kNow
  // decides whether the next pass idles, renews or fails.
  void put_active(std::int64_t not_after) {
    State state = empty_state();
    state.generation = 2;
    state.active = make_active(not_after);
    put_state(state);
  }

  // Runs one pass on the test's own thread. The value is the number of seconds to wait before the
  // next pass; the error is what the loop counts as a failure.
  std::expected<std::uint64_t, IdentityErrorCode> pass() { return reconcile_identity(*client_, 500ms); }
};

TEST_F(Maintenance, QuietStatesWaitThirtySecondsAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // The order matters: the store is not emptied between cases, so the one that needs nothing
  // stored has to come first.
  const std::vector<Case> cases = {
      {"nothing stored", [] {}},
      {"unstarted sign-in",
       [this] {
         auto begun = begin_enrollment(*store_, "desktop", "label", kNow);
         ASSERT_TRUE(begun.has_value());
       }},
      {"identity with more than 7 days left", [this] { put_active(kNow + kRenewalWindowSeconds + 1); }},
  };
  for (const auto& c : cases) {
    c.prepare();
    enroll_->clear_log();
    auto outcome = pass();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(*outcome, 30u) << c.name;
    EXPECT_TRUE(enroll_->requests().empty()) << c.name;
    EXPECT_TRUE(relay_->requests().empty()) << c.name;
  }
}

TEST_F(Maintenance, PollAnswersDecideThePass) {
  struct Case {
    const char* name;
    ScriptedAnswer reply;
    std::expected<std::uint64_t, IdentityErrorCode> expected;
    // A failed pass does not imply a recorded error: the denial and the undecodable body leave a
    // last_error, while the replies that decode as JSON but break a rule leave none.
    std::optional<std::string> last_error_after;
  };
  const std::vector<Case> cases = {
      {"waiting", scripted_answer(200, result_json("authorizing", 5)), 5u, std::nullopt},
      {"waiting with another interval", scripted_answer(200, result_json("authorizing", 4)),
       std::unexpected(IdentityErrorCode::kClientCertRejected), std::nullopt},
      {"waiting without interval", scripted_answer(200, result_json("pending", 0)),
       std::unexpected(IdentityErrorCode::kClientCertRejected), std::nullopt},
      {"status outside the vocabulary", scripted_answer(200, result_json("weird", 5)),
       std::unexpected(IdentityErrorCode::kClientCertRefused), std::nullopt},
      {"issued without certificate", scripted_answer(200, result_json("issued", 5)),
       std::unexpected(IdentityErrorCode::kClientCertRejected), std::nullopt},
      {"denied", scripted_answer(400, R"({"code":"ENROLL_DENIED"})"),
       std::unexpected(IdentityErrorCode::kCertReauthRequired), "CERT_REAUTH_REQUIRED"},
      {"undecodable 200", scripted_answer(200, "{"), std::unexpected(IdentityErrorCode::kClientCertRejected),
       "CLIENT_CERT_REJECTED"},
  };
  for (const auto& c : cases) {
    // Stores a fresh sign-in without last_error, so an error recorded by one case cannot show up
    // in the next.
    auto pending = put_started_enrollment();
    enroll_->clear_log();
    enroll_->push_answer(std::string(kPollPath), c.reply);
    auto outcome = pass();
    EXPECT_EQ(outcome, c.expected) << c.name;
    auto polls = enroll_->requests_to(std::string(kPollPath));
    ASSERT_EQ(polls.size(), 1u) << c.name;
    // Compares the body as text, so the member order and the absence of spaces are checked too.
    EXPECT_EQ(polls[0].body,
              R"({"transaction":")" + pending.started->transaction + R"(","verifier":")" + pending.verifier + R"("})")
        << c.name;
    auto state = state_now();
    EXPECT_EQ(state.last_error, c.last_error_after) << c.name;
    // Even a denial keeps the pending sign-in; the pass reports the error and does not drop the
    // key.
    EXPECT_TRUE(state.pending.has_value()) << c.name;
    EXPECT_FALSE(state.active.has_value()) << c.name;
  }
}

TEST_F(Maintenance, IssuedCertificateBecomesTheActiveIdentity) {
  auto pending = put_started_enrollment();
  auto issued = issue_for(pending.key, kNow + 20 * kDay, kDeviceId);
  enroll_->push_answer(std::string(kPollPath), scripted_answer(200, result_json("issued", 5, issued)));
  auto outcome = pass();
  ASSERT_TRUE(outcome.has_value());
  // The pass that stores the certificate still returns the reply's interval of 5. The 30 second
  // wait begins with the following pass, which finds an active identity.
  EXPECT_EQ(*outcome, 5u);
  auto state = state_now();
  ASSERT_TRUE(state.active.has_value());
  EXPECT_EQ(state.active->key, pending.key);
  EXPECT_EQ(state.active->certificate, issued);
  EXPECT_FALSE(state.pending.has_value());
  auto status = read_identity_status(*client_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, "connected");
  EXPECT_EQ(status->device_id, issued.identity.device_id);
  EXPECT_EQ(status->user_id, issued.identity.user_id);
  EXPECT_EQ(status->expires_at, issued.not_after);
}

TEST_F(Maintenance, CertificateForAnotherDeviceIsRefusedAndNotRecorded) {
  auto pending = put_started_enrollment();
  // Issued for the right key, so the device id is the one thing that can cause the refusal.
  auto issued = issue_for(pending.key, kNow + 20 * kDay, "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
  enroll_->push_answer(std::string(kPollPath), scripted_answer(200, result_json("issued", 5, issued)));
  auto outcome = pass();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), IdentityErrorCode::kClientCertRejected);
  auto state = state_now();
  EXPECT_TRUE(state.pending.has_value());
  EXPECT_FALSE(state.active.has_value());
  EXPECT_FALSE(state.last_error.has_value());
}

TEST_F(Maintenance, SignInRestartedDuringThePollRefusesTheOlderCertificate) {
  auto pending = put_started_enrollment();
  auto issued = issue_for(pending.key, kNow + 20 * kDay, kDeviceId);
  // Stays empty if the restart inside the handler fails. The handler must return an answer and so
  // cannot use ASSERT macros; the check follows after the pass.
  std::optional<std::uint64_t> new_generation;
  enroll_->set_handler(std::string(kPollPath), [&](const testsupport::LoggedRequest&) {
    // The window starts over while the poll is on its way.
    auto begun = begin_enrollment(*store_, "desktop", "VornelithRouter Desktop", kNow);
    if (begun) {
      new_generation = begun->generation;
      // The handler needs just the generation, so its copy of the new sign-in's secrets is wiped
      // at once.
      wipe_secrets(begun->pending);
    }
    return scripted_answer(200, result_json("issued", 5, issued));
  });
  auto outcome = pass();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), IdentityErrorCode::kCertOperationConflict);
  ASSERT_TRUE(new_generation.has_value());
  auto state = state_now();
  EXPECT_EQ(state.generation, *new_generation);
  EXPECT_FALSE(state.active.has_value());
  ASSERT_TRUE(state.pending.has_value());
  // The restarted sign-in has its own key, and the late certificate must neither replace it nor
  // bring the old one back.
  EXPECT_NE(state.pending->key, pending.key);
  EXPECT_FALSE(state.last_error.has_value());
}

TEST_F(Maintenance, RenewalStartsAtSevenDaysBeforeExpiry) {
  // Exactly 7 days left: the pass renews (recovery first; refused here, so the pass fails).
  put_active(kNow + kRenewalWindowSeconds);
  enroll_->push_answer(std::string(kRecoverPath), scripted_answer(503, R"({"code":"SERVICE_UNAVAILABLE"})"));
  auto outcome = pass();
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(enroll_->requests_to(std::string(kRecoverPath)).size(), 1u);

  // Already expired: the renewal step runs too, and the store refuses to renew it, so the
  // pass fails instead of idling for 30 seconds.
  put_active(kNow - 1);
  auto expired = pass();
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), IdentityErrorCode::kCertReauthRequired);
}

TEST(MaintenanceSchedule, WaitsAndRandomExtra) {
  unsigned failures = 0;
  const auto failed =
      std::expected<std::uint64_t, IdentityErrorCode>(std::unexpected(IdentityErrorCode::kIdentityNetworkUnavailable));
  std::vector<std::uint64_t> waits;
  // The count is passed by reference and carries over between calls. The wait doubles from 10; the
  // sixth would be 320 and is held at 300.
  for (int i = 0; i < 8; ++i) waits.push_back(next_wait_seconds(failed, failures));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(failures, kMaxCountedFailures);
  // A success returns its own wait unchanged and clears the count, so the next failure starts at
  // 10 again.
  EXPECT_EQ(next_wait_seconds(5u, failures), 5u);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(next_wait_seconds(failed, failures), 10u);

  struct Case {
    std::uint8_t first, second;
    std::int64_t ms;
  };
  // The two bytes form a little-endian number taken modulo 1000: 0xE7, 0x03 is 999, 0xE8, 0x03 is
  // 1000 and gives 0, and 0xFF, 0xFF is 65535 and gives 535.
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {0xE7, 0x03, 999}, {0xE8, 0x03, 0}, {0xFF, 0xFF, 535}, {1, 0, 1}}) {
    // The casts make the bytes print as numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(random_extra(c.first, c.second).count(), c.ms) << int(c.first) << "," << int(c.second);
  }
}

TEST_F(Maintenance, TaskBacksOffUnderFailureAndResetsOnSuccess) {
  put_started_enrollment();
  // Five refusals, one waiting answer, then refusals again.
  std::atomic<int> polls{0};
  enroll_->set_handler(std::string(kPollPath), [&](const testsupport::LoggedRequest&) {
    const int n = ++polls;
    if (n == 6) return scripted_answer(200, result_json("authorizing", 5));
    return scripted_answer(503, R"({"code":"SERVICE_UNAVAILABLE"})");
  });
  std::vector<std::chrono::milliseconds> sleeps;
  MaintenanceHooks hooks;
  hooks.queue_limit = 500ms;
  hooks.random = [](std::span<std::uint8_t> bytes) {
    bytes[0] = 0x2C;  // 300 = 0x012C
    bytes[1] = 0x01;
    return true;
  };
  hooks.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    // False at the eighth sleep ends the loop. Each pass comes before its sleep, hence eight polls
    // as well.
    return sleeps.size() < 8;
  };
  run_identity_maintenance(*client_, hooks);
  // Each wait carries the 300 ms extra. The sixth poll succeeds, giving 5 s, and the two refusals
  // after it start again at 10 s and 20 s.
  const std::vector<std::chrono::milliseconds> expected = {10300ms,  20300ms, 40300ms, 80300ms,
                                                           160300ms, 5300ms,  10300ms, 20300ms};
  EXPECT_EQ(sleeps, expected);
  EXPECT_EQ(polls.load(), 8);
}

TEST_F(Maintenance, FailingRandomSourceAddsNothing) {
  std::vector<std::chrono::milliseconds> sleeps;
  MaintenanceHooks hooks;
  hooks.queue_limit = 500ms;
  hooks.random = [](std::span<std::uint8_t> bytes) {
    // Written although the source reports failure: if this byte were used, the sleep would be
    // longer than exactly 30 s.
    bytes[0] = 0xFF;
    return false;
  };
  hooks.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    return false;
  };
  run_identity_maintenance(*client_, hooks);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{30000ms}));
}

TEST_F(Maintenance, TaskCompletesAnIssuedSignIn) {
  auto pending = put_started_enrollment();
  auto issued = issue_for(pending.key, kNow + 20 * kDay, kDeviceId);
  // The answers are taken in the order they are queued, one for each poll.
  enroll_->push_answer(std::string(kPollPath), scripted_answer(200, result_json("authorizing", 5)));
  enroll_->push_answer(std::string(kPollPath), scripted_answer(200, result_json("issued", 5, issued)));
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> phases;
  MaintenanceHooks hooks;
  hooks.queue_limit = 500ms;
  hooks.random = [](std::span<std::uint8_t> bytes) {
    bytes[0] = bytes[1] = 0;
    return true;
  };
  hooks.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    // Reading the status inside the sleep hook shows what each pass left behind, before the next
    // one runs.
    auto status = read_identity_status(*client_);
    phases.push_back(status ? status->phase : "error");
    return sleeps.size() < 3;
  };
  run_identity_maintenance(*client_, hooks);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms, 30000ms}));
  EXPECT_EQ(phases, (std::vector<std::string>{"authorizing", "connected", "connected"}));
  // Three passes but two polls: once the identity is active, the third pass has nothing to ask and
  // waits 30 s.
  EXPECT_EQ(enroll_->requests_to(std::string(kPollPath)).size(), 2u);
  auto state = state_now();
  ASSERT_TRUE(state.active.has_value());
  EXPECT_EQ(state.active->certificate.identity, issued.identity);
}

TEST_F(Maintenance, DroppingTheTaskCutsItsWaitShortAndJoinsTheThread) {
  // Threads are counted relative to this number, so others of the same name do not disturb the
  // result.
  const int before = testsupport::count_threads_named("lorq-identity");
  const auto started = std::chrono::steady_clock::now();
  {
    auto task = spawn_identity_maintenance(*client_);
    ASSERT_TRUE(task.has_value() && task->running());
    EXPECT_TRUE(
        testsupport::eventually([&] { return testsupport::count_threads_named("lorq-identity") == before + 1; }));
    // Nothing to do for an empty State: the task now waits its 30 s.
  }
  // One left running would still show for the rest of its 30 s wait.
  EXPECT_TRUE(testsupport::threads_named_back_to("lorq-identity", before));
  // Below the 30 s wait by a clear margin, so a drop that sat the wait out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace lorq::identity
