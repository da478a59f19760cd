/*
 * Checks how a stored State and a point in time turn into the status shown to the page, and when a
 * reported failure reaches the file. The first two tests shape State values in memory and pass
 * them straight to derive_identity_status, so no store is read. The last one drives the fixture's
 * store and compares stamps of the state file to tell a write from a call that changed nothing.
 */
#include <lorq/identity/status.hpp>

#include <lorq/contract/json.hpp>

#include "identity_fixture.hpp"

namespace lorq::identity {
namespace {

using testing::kNow;
using testsupport::kDay;

class Status : public testing::StoreFixture {};

TEST_F(Status, PhasePrecedence) {
  const auto active = make_active(kNow + 3 * kDay);
  auto renewal_key = generate_device_key();
  ASSERT_TRUE(renewal_key.has_value());
  const PendingRenewal renewal{"1b4e28ba-2fa1-41d2-883f-0016d3cca427", *renewal_key, kNow};
  PendingIdentity started;
  started.started = NativeStarted{};
  PendingIdentity unstarted;

  struct Case {
    const char* name;
    std::function<void(State&)> shape;
    std::int64_t now;
    const char* phase;
  };
  // Several conditions hold at once in some cases, and the expected phase shows which one wins: a
  // recorded rejection or reauth error outranks a renewal, and a renewal or a started enrollment
  // outranks a valid certificate. The end of validity is exclusive, so not_after itself gives
  // expired and not_after - 1 gives connected.
  const Case cases[] = {
      {"empty", [](State&) {}, kNow, "disconnected"},
      {"rejected beats everything",
       [&](State& s) {
         s.active = active;
         s.renewal = renewal;
         s.last_error = "CLIENT_CERT_REJECTED";
       },
       kNow, "rejected"},
      {"reauth with a renewal",
       [&](State& s) {
         s.active = active;
         s.renewal = renewal;
         s.last_error = "CERT_REAUTH_REQUIRED";
       },
       kNow, "reauth_required"},
      {"other errors do not count",
       [&](State& s) {
         s.active = active;
         s.last_error = "CERT_SERVICE_UNAVAILABLE";
       },
       kNow, "connected"},
      {"renewing",
       [&](State& s) {
         s.active = active;
         s.renewal = renewal;
       },
       kNow, "renewing"},
      {"authorizing beside an identity",
       [&](State& s) {
         s.active = active;
         s.pending = started;
       },
       kNow, "authorizing"},
      {"expired at not_after", [&](State& s) { s.active = active; }, active.certificate.not_after, "expired"},
      {"connected a second before", [&](State& s) { s.active = active; }, active.certificate.not_after - 1,
       "connected"},
      {"only a cancellation", [&](State& s) { s.cancellations = {started}; }, kNow, "revocation_pending"},
      {"unstarted enrollment", [&](State& s) { s.pending = unstarted; }, kNow, "disconnected"},
  };
  for (const auto& c : cases) {
    // A fresh State for each case keeps one shape from leaking into the next.
    State state = empty_state();
    c.shape(state);
    EXPECT_EQ(derive_identity_status(state, c.now).phase, c.phase) << c.name;
  }
}

// The window hands the status to the page as the record's JSON: every key in order, absent
// values as null.
TEST_F(Status, JsonForm) {
  EXPECT_EQ(contract::to_compact(contract::encode_json(derive_identity_status(empty_state(), kNow))),
            R"({"generation":0,"phase":"disconnected","user_id":null,"device_id":null,"expires_at":null,)"
            R"("revocation_pending":false,"error_code":null})");
  State state = empty_state();
  state.generation = 7;
  state.active = make_active(kNow + 3 * kDay);
  // One queued revocation sets revocation_pending while the phase still comes from the recorded
  // error.
  state.revocations = {{make_active(kNow + 3 * kDay), std::nullopt}};
  state.last_error = "CLIENT_CERT_REJECTED";
  const auto& claims = state.active->certificate.identity;
  EXPECT_EQ(contract::to_compact(contract::encode_json(derive_identity_status(state, kNow))),
            R"({"generation":7,"phase":"rejected","user_id":")" + claims.user_id + R"(","device_id":")" +
                claims.device_id + R"(","expires_at":)" + std::to_string(kNow + 3 * kDay) +
                R"(,"revocation_pending":true,"error_code":"CLIENT_CERT_REJECTED"})");
}

TEST_F(Status, RecordIdentityFailureWritesOnlyWhatApplies) {
  auto begun = begin_enrollment(*store_, kDesktopDeviceKind, "x", kNow);
  ASSERT_TRUE(begun.has_value());
  const auto before = testing::stamp_of(store_->state_path());
  // A report for generation + 1 does not belong to the stored enrollment, so the file must keep
  // its stamp.
  record_identity_failure(*store_, begun->generation + 1, IdentityErrorCode::kOrgMembershipRequired);
  EXPECT_EQ(testing::stamp_of(store_->state_path()), before);
  record_identity_failure(*store_, begun->generation, IdentityErrorCode::kOrgMembershipRequired);
  const auto recorded = testing::stamp_of(store_->state_path());
  EXPECT_NE(recorded, before);
  // The code is already stored, so repeating it must not write again.
  record_identity_failure(*store_, begun->generation, IdentityErrorCode::kOrgMembershipRequired);
  EXPECT_EQ(testing::stamp_of(store_->state_path()), recorded);
  auto status = derive_identity_status(state_now(), kNow);
  // The enrollment was never started, so the phase stays disconnected and only error_code tells
  // the page what happened.
  EXPECT_EQ(status.phase, "disconnected");
  EXPECT_EQ(status.error_code, "ORG_MEMBERSHIP_REQUIRED");
}

}  // namespace
}  // namespace lorq::identity
