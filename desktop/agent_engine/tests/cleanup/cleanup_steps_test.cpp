// The steps of the cleanup of one file, each on its own: the decision for a member of ours
// and the mode the file is left with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "cleanup/cleanup_steps.hpp"
#include "history/member_decision.hpp"

namespace lorq::agent_engine {
namespace {

struct ModeRow {
  const char* name;
  ModeFacts facts;
  std::optional<std::uint32_t> mode;
};

ModeFacts facts(std::uint32_t now, std::optional<std::uint32_t> users_last) {
  ModeFacts made;
  made.now = now;
  made.users_last = users_last;
  return made;
}

// `base` with the facts a row changes.
template <typename Facts>
Facts with(Facts base, std::type_identity_t<void (*)(Facts&)> change) {
  change(base);
  return base;
}

class CleanupMode : public ::testing::TestWithParam<ModeRow> {};

TEST_P(CleanupMode, FollowsTheRecordTheFileAndTheSecretsLeft) {
  EXPECT_EQ(cleanup_mode(GetParam().facts), GetParam().mode);
}

const ModeRow kModeRows[] = {
    {"NoSecretGetsTheUsersLastBack", facts(0600, 0644), 0644},
    {"NoModeRecordedLeavesItAsItIs", facts(0600, std::nullopt), std::nullopt},
    {"AModeGivenSinceStays", with(facts(0640, 0644), [](ModeFacts& f) { f.given_since = true; }), 0640},
    {"AModeGivenSinceStaysWithASecretToo",
     with(facts(0644, 0600),
          [](ModeFacts& f) {
            f.given_since = true;
            f.secret_left = true;
          }),
     0644},
    {"AnUntouchedFileGetsTheSecretBackAtTheModeItWasHeldAt",
     with(facts(0600, 0644),
          [](ModeFacts& f) {
            f.untouched = true;
            f.secret_left = true;
            f.secrets_held_at_users_last = true;
          }),
     0644},
    {"AnUntouchedFileWithASecretNeverHeldThereKeepsTheNarrower",
     with(facts(0600, 0644),
          [](ModeFacts& f) {
            f.untouched = true;
            f.secret_left = true;
          }),
     0600},
    // An edit in place (after a chmod to the mode it had, a remake reusing the inode, or a
    // record with no identity at all) moves the change time: the secret keeps the narrower.
    {"AFileChangedSinceWithASecretKeepsTheNarrower",
     with(facts(0600, 0644),
          [](ModeFacts& f) {
            f.secret_left = true;
            f.secrets_held_at_users_last = true;
          }),
     0600},
    {"TheNarrowerIsTakenBitByBit", with(facts(0640, 0604), [](ModeFacts& f) { f.secret_left = true; }), 0600},
    {"ASecretAtAModeNoWiderThanNowGetsIt", with(facts(0644, 0600), [](ModeFacts& f) { f.secret_left = true; }), 0600},
    {"ATakeOverWithoutIdentityIsTheNarrower",
     with(facts(0600, 0644), [](ModeFacts& f) { f.taken_whole_unproven = true; }), 0600},
    {"ATakeOverWithoutIdentityAndNoModeRecordedKeepsTheModeNow",
     with(facts(0640, std::nullopt), [](ModeFacts& f) { f.taken_whole_unproven = true; }), 0640},
    {"AKeyThatMayStayIsOwnerOnly",
     with(facts(0644, 0644),
          [](ModeFacts& f) {
            f.key_may_stay = true;
            f.given_since = true;
          }),
     0600},
};

INSTANTIATE_TEST_SUITE_P(Rows, CleanupMode, ::testing::ValuesIn(kModeRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct DecisionRow {
  const char* name;
  MemberFacts facts;
  MemberOutcome outcome;
  DecisionReason reason;
  std::string version;
};

MemberFacts ours(std::string origin) {
  MemberFacts made;
  made.present = true;
  made.holds_ours = true;
  made.origin = std::move(origin);
  return made;
}

class MemberDecisions : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(MemberDecisions, ReadAsTheRule) {
  const auto decision = decide_member("env.X", GetParam().facts);
  EXPECT_EQ(decision.outcome, GetParam().outcome);
  EXPECT_EQ(decision.reason, GetParam().reason);
  EXPECT_EQ(decision.version, GetParam().version);
}

const DecisionRow kDecisionRows[] = {
    {"OursGetsItsOrigin", ours("v0"), MemberOutcome::kGiveBack, DecisionReason::kStillOurs, "v0"},
    {"OursFromNoFileGoes", ours("absent"), MemberOutcome::kGiveBack, DecisionReason::kStillOurs, "absent"},
    {"AbsentAsWeLeftItGetsItsOrigin", with(ours("v0"), [](MemberFacts& f) { f.present = false; }),
     MemberOutcome::kGiveBack, DecisionReason::kStillOurs, "v0"},
    {"ChangedByTheUserStays", with(ours("v0"), [](MemberFacts& f) { f.holds_ours = false; }), MemberOutcome::kKeepUsers,
     DecisionReason::kChangedByUser, ""},
    {"RemovedByTheUserStaysRemoved",
     with(ours("v0"),
          [](MemberFacts& f) {
            f.holds_ours = false;
            f.present = false;
          }),
     MemberOutcome::kKeepUsers, DecisionReason::kRemovedByUser, ""},
    {"BesideAPartnerOfTheUsersOursGoes", with(ours("v0"), [](MemberFacts& f) { f.partner_holds_ours = false; }),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    {"BesideAPartnerStillOursItGetsItsOrigin", with(ours("v0"), [](MemberFacts& f) { f.partner_holds_ours = true; }),
     MemberOutcome::kGiveBack, DecisionReason::kStillOurs, "v0"},
    {"TakenAsItStoodGoesAndNamesWhatItReplaced",
     with(ours("absent"),
          [](MemberFacts& f) {
            f.partner_holds_ours = true;
            f.replaced = "v0";
          }),
     MemberOutcome::kRemoveOurs, DecisionReason::kTakenAsItStood, "v0"},
    {"TakenAsItStoodBesideAPartnerOfTheUsersNamesWhatItReplaced",
     with(ours("absent"),
          [](MemberFacts& f) {
            f.partner_holds_ours = false;
            f.replaced = "v0";
          }),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    {"TakenAsItStoodAndChangedSinceIsTheUsers",
     with(ours("absent"),
          [](MemberFacts& f) {
            f.holds_ours = false;
            f.replaced = "v0";
          }),
     MemberOutcome::kKeepUsers, DecisionReason::kChangedByUser, ""},
    // Codex's ChatGPT login, one member read with the key and its mode.
    {"LoginBesideOurKeyComesBackFromTheVersionThatHeldIt",
     login_member_facts({.key_and_mode_ours = true, .origin = "v1"}), MemberOutcome::kGiveBack,
     DecisionReason::kStillOurs, "v1"},
    {"LoginOfTheUsersOwnStays",
     login_member_facts({.found = {"tokens", "last_refresh"}, .key_and_mode_ours = true, .origin = "v0"}),
     MemberOutcome::kKeepUsers, DecisionReason::kChangedByUser, ""},
    {"LoginBesideTheUsersKeyStaysInItsBackup", login_member_facts({.key_and_mode_ours = false, .origin = "v0"}),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    {"LoginTakenAsItStoodNamesTheVersionThatHeldIt",
     login_member_facts({.key_and_mode_ours = true, .origin = "absent", .replaced = "v0"}), MemberOutcome::kRemoveOurs,
     DecisionReason::kTakenAsItStood, "v0"},
    // The time of the login's last refresh is no login: set by the user alone, the login
    // still comes back (the user's time stays beside it); beside a credential it is theirs.
    {"LoginWithOnlyTheUsersLastRefreshComesBack",
     login_member_facts({.found = {"last_refresh"}, .key_and_mode_ours = true, .origin = "v0"}),
     MemberOutcome::kGiveBack, DecisionReason::kStillOurs, "v0"},
    {"LoginWithTheUsersLastRefreshBesideTheirKeyStaysInItsBackup",
     login_member_facts({.found = {"last_refresh"}, .key_and_mode_ours = false, .origin = "v0"}),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    {"LoginWithTheUsersTokensStays",
     login_member_facts({.found = {"tokens"}, .key_and_mode_ours = true, .origin = "v0"}), MemberOutcome::kKeepUsers,
     DecisionReason::kChangedByUser, ""},
    // The router address in opencode's provider the user kept, read with the key beside it.
    {"AddressBesideOurKeyGetsItsOrigin",
     provider_address_member_facts({.ours = true, .key_present = true, .key_ours = true, .origin = "v0"}),
     MemberOutcome::kGiveBack, DecisionReason::kStillOurs, "v0"},
    {"AddressBesideTheUsersKeyGoes",
     provider_address_member_facts({.ours = true, .key_present = true, .key_ours = false, .origin = "v0"}),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    {"AddressBesideNoKeyGoes",
     provider_address_member_facts({.ours = true, .key_present = false, .key_ours = true, .origin = "v0"}),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    {"AddressOfTheUsersOwnStays",
     provider_address_member_facts({.ours = false, .key_present = true, .key_ours = false, .origin = "v0"}),
     MemberOutcome::kKeepUsers, DecisionReason::kChangedByUser, ""},
    {"AddressTakenAsItStoodNamesWhatItReplaced",
     provider_address_member_facts(
         {.ours = true, .key_present = true, .key_ours = false, .origin = "v1", .replaced = "v0"}),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    // A loopback address the user put there is theirs, beside our key or theirs: the
    // record's digest decides, the look only where the record keeps none.
    {"LoopbackAddressOfTheUsersBesideOurKeyStays",
     provider_address_member_facts(
         {.ours = address_is_ours(false, true), .key_present = true, .key_ours = true, .origin = "v0"}),
     MemberOutcome::kKeepUsers, DecisionReason::kChangedByUser, ""},
    {"LoopbackAddressOfTheUsersBesideTheirKeyStays",
     provider_address_member_facts(
         {.ours = address_is_ours(false, true), .key_present = true, .key_ours = false, .origin = "v0"}),
     MemberOutcome::kKeepUsers, DecisionReason::kChangedByUser, ""},
    {"AddressOurWriteWroteBesideOurKeyGetsItsOrigin",
     provider_address_member_facts(
         {.ours = address_is_ours(true, true), .key_present = true, .key_ours = true, .origin = "v0"}),
     MemberOutcome::kGiveBack, DecisionReason::kStillOurs, "v0"},
    {"RouterLookingAddressUnderARecordWithoutDigestsIsOurs",
     provider_address_member_facts(
         {.ours = address_is_ours(std::nullopt, true), .key_present = true, .key_ours = false, .origin = "v0"}),
     MemberOutcome::kRemoveOurs, DecisionReason::kPartnerIsUsers, "v0"},
    {"OtherAddressUnderARecordWithoutDigestsIsTheUsers",
     provider_address_member_facts(
         {.ours = address_is_ours(std::nullopt, false), .key_present = true, .key_ours = true, .origin = "v0"}),
     MemberOutcome::kKeepUsers, DecisionReason::kChangedByUser, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, MemberDecisions, ::testing::ValuesIn(kDecisionRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemberDecisions, OnlyARemovalNamesAVersion) {
  EXPECT_EQ(version_named(decide_member("a", ours("v0"))), std::nullopt);
  EXPECT_EQ(version_named(decide_member("a", with(ours("v0"), [](MemberFacts& f) { f.partner_holds_ours = false; }))),
            "v0");
  EXPECT_EQ(
      version_named(decide_member("a", with(ours("absent"), [](MemberFacts& f) { f.partner_holds_ours = false; }))),
      std::nullopt);
}

}  // namespace
}  // namespace lorq::agent_engine
