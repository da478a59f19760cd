// The steps of the cleanup of one file, each on its own: the decision for a member of ours,
// the mode the file is left with, and the members of ours the file repeats.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cleanup/cleanup_steps.hpp"
#include "history/member_decision.hpp"
#include "history/member_origins.hpp"
#include "tokens/revision_keys.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine {
namespace {

// One row of the mode table. An empty expected mode means the file's mode is to be left alone,
// which differs from expecting the present mode as a value.
struct ModeRow {
  const char* name;
  ModeFacts facts;
  std::optional<std::uint32_t> mode;
};

// Sets only the two modes. The flags keep the defaults of ModeFacts, and the rows rely on those
// being false, so a row shows just the flags it turns on.
ModeFacts facts(std::uint32_t now, std::optional<std::uint32_t> users_last) {
  ModeFacts made;
  made.now = now;
  made.users_last = users_last;
  return made;
}

// `base` with the facts a row changes.
template <typename Facts>
Facts with(Facts base, std::type_identity_t<void (*)(Facts&)> change) {
  // The base arrives by value, so the caller's facts are not altered. The type_identity_t in the
  // signature keeps the second parameter out of template deduction: Facts comes from the base
  // alone, and a lambda without captures can then convert to the function pointer. Deducing from
  // the lambda as well would not compile.
  change(base);
  return base;
}

class CleanupMode : public ::testing::TestWithParam<ModeRow> {};

TEST_P(CleanupMode, FollowsTheRecordTheFileAndTheSecretsLeft) {
  EXPECT_EQ(cleanup_mode(GetParam().facts), GetParam().mode);
}

// Where a secret stays and nothing else settles the mode, the result is the bitwise AND of the
// present and the recorded mode, not the smaller number: 0640 and 0604 give 0600, a mode neither
// of them had. A whole take-over without proof uses the same AND, but with no recorded mode it
// yields the present one, 0640, where the plain row without a record yields no mode.
const ModeRow kModeRows[] = {
    {"NoSecretGetsTheUsersLastBack", facts(0600, 0644), 0644},
    {"NoModeRecordedLeavesItAsItIs", facts(0600, std::nullopt), std::nullopt},
    {"AModeGivenSinceStays", with(facts(0640, 0644), [](ModeFacts& f) { f.given_since = true; }), 0640},
    {"AModeGivenSinceStaysWithASecretToo",
     with(facts(0644, 0600),
          [](ModeFacts& f) {
            // Both flags are set to show which wins: the AND of 0644 and 0600 would be 0600, yet
            // the mode given since, 0644, is expected.
            f.given_since = true;
            f.secret_left = true;
          }),
     0644},
    {"AnUntouchedFileGetsTheSecretBackAtTheModeItWasHeldAt",
     with(facts(0600, 0644),
          [](ModeFacts& f) {
            // These three flags together allow the wider 0644 back beside a secret. The next two
            // rows each drop one of them, first the held-there flag and then the untouched flag,
            // and both fall to 0600.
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
            // The recorded and the present mode are both 0644, so narrowing could not produce
            // 0600, and given_since would keep 0644. The expected 0600 therefore shows that
            // key_may_stay outranks both.
            f.key_may_stay = true;
            f.given_since = true;
          }),
     0600},
};

// The row name becomes part of the test name. GoogleTest requires such names to be unique and free
// of spaces and punctuation, so a new row needs a name in the same joined style.
INSTANTIATE_TEST_SUITE_P(Rows, CleanupMode, ::testing::ValuesIn(kModeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The version is compared for kept members too, where it must be an empty string.
struct DecisionRow {
  const char* name;
  MemberFacts facts;
  MemberOutcome outcome;
  DecisionReason reason;
  std::string version;
};

// A member still in the file with our value in it. The partner and the replaced version are not
// set here; rows that depend on them add them through the change function.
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

// The value is judged first: if it is no longer ours the user's state stays, whatever the partner
// or replaced version says. Next, a partner that is not ours means removal, and so does a replaced
// version even when the partner is ours. Otherwise the origin is given back. On removal the
// replaced version wins over the origin: origin "v1" with replaced "v0" names "v0". For addresses,
// a first argument of true or false to address_is_ours settles ownership, and the second counts
// only when the first is empty.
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
            // With our value gone, presence only selects the reason: an absent member counts as
            // removed by the user, a present one as changed.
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
            // The partner is still ours, so the replaced version alone turns this from giving back
            // into removal.
            f.partner_holds_ours = true;
            f.replaced = "v0";
          }),
     MemberOutcome::kRemoveOurs, DecisionReason::kTakenAsItStood, "v0"},
    {"TakenAsItStoodBesideAPartnerOfTheUsersNamesWhatItReplaced",
     with(ours("absent"),
          [](MemberFacts& f) {
            // Both grounds for removal hold here. The partner supplies the reason, while the
            // version still comes from the replaced one, not from the origin "absent".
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

// The version in a decision is not always reported. Giving back "v0" carries that version but
// names none, removal with origin "v0" names it, and removal with origin "absent" names none,
// since there is no earlier file to point to.
TEST(MemberDecisions, OnlyARemovalNamesAVersion) {
  EXPECT_EQ(version_named(decide_member("a", ours("v0"))), std::nullopt);
  EXPECT_EQ(version_named(decide_member("a", with(ours("v0"), [](MemberFacts& f) { f.partner_holds_ours = false; }))),
            "v0");
  EXPECT_EQ(
      version_named(decide_member("a", with(ours("absent"), [](MemberFacts& f) { f.partner_holds_ours = false; }))),
      std::nullopt);
}

// A fixed key of 32 equal bytes makes the digests the same on every run. The recorded digests and
// the search must use this same MAC, or our own values would not be recognised as ours.
const RevisionMac kRepeatMac =
    revision_keys_for(*make_token_signing_key(std::vector<std::uint8_t>(32, 7), "generation-1")).owned_value;

const std::vector<std::string> kRepeatPaths = {"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_MODEL"};

// Each digest covers the member's path as well as its JSON value, so the path given here must
// match the one searched for. The values "sk-1" and "m1" are the ones the rows treat as ours;
// "sk-user" has no recorded digest.
OwnedDigests recorded_ours() {
  return {{"env.ANTHROPIC_AUTH_TOKEN",
           owned_value_digest(kRepeatMac, "env.ANTHROPIC_AUTH_TOKEN", contract::Json("sk-1")).value()},
          {"env.ANTHROPIC_MODEL", owned_value_digest(kRepeatMac, "env.ANTHROPIC_MODEL", contract::Json("m1")).value()}};
}

// `count` members of the user's, `"u0": 0, ...`, each followed by a comma.
std::string users_members(std::size_t count) {
  // The trailing comma means a caller must put another member after this text, or the JSON is
  // invalid. A count of 2 gives "u0": 0,"u1": 1, with the comma kept.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\"u" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  return out;
}

// The file is read for repeats before it is made into a tree: a repeat found far into a
// large object, a name spelled with escapes, and what only looks like one of our names (in
// a text, in an object off our routes) are told apart as the tree tells them.
TEST(RepeatedMembers, FoundWhereverTheFileRepeatsOneOfOurs) {
  // Holds a member without the braces of the root object, so rows can place other members before
  // it and close the object themselves.
  const std::string env = R"("env": {"ANTHROPIC_AUTH_TOKEN": "sk-1", "ANTHROPIC_MODEL": "m1"})";
  // The two results are separate: repeated says that one of our names occurs more than once on its
  // route, and unsafe names the member whose repeat involves a value that is not ours. Repeats
  // holding only our values leave unsafe empty.
  struct Row {
    const char* name;
    std::string text;
    bool repeated;
    std::optional<std::string> unsafe;
  };
  const std::vector<Row> rows = {
      {"one env among many members", "{" + users_members(5000) + env + "}", false, std::nullopt},
      {"an earlier env holding only ours", R"({"env": {"ANTHROPIC_MODEL": "m1"}, )" + env + "}", true, std::nullopt},
      {"an earlier env holding the user's", R"({"env": {"U": "1"}, )" + env + "}", true, "env"},
      {"our key twice, far apart in a large env, the first the user's",
       R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-user", )" + users_members(5000) +
           R"("ANTHROPIC_AUTH_TOKEN": "sk-1", "ANTHROPIC_MODEL": "m1"}})",
       true, "env.ANTHROPIC_AUTH_TOKEN"},
      {"our key twice in a large env, both ours",
       R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-1", )" + users_members(5000) +
           R"("ANTHROPIC_AUTH_TOKEN": "sk-1", "ANTHROPIC_MODEL": "m1"}})",
       true, std::nullopt},
      {"the key after the user's last member, spelled with escapes",
       R"({"env": {)" + users_members(3000) +
           R"("ANTHROPIC_AUTH_TOKEN": "sk-user", "ANTHROPIC_MODEL": "m1", "ANTHROPIC_\u0041UTH_TOKEN": "sk-1"}})",
       true, "env.ANTHROPIC_AUTH_TOKEN"},
      {"env spelled with escapes", R"({"\u0065nv": {"U": "1"}, )" + env + "}", true, "env"},
      {"env twice inside an object of the user's",
       R"({"other": {"env": 1, "env": {"x": [1, {"env": 2}]}}, )" + env + "}", false, std::nullopt},
      {"our names inside texts", R"({"note": "\"env\": {\"env\": \"}", "env\\": 1, )" + env + "}", false, std::nullopt},
      {"a member of the user's repeated in env",
       R"({"env": {"U": "1", "U": "2", "ANTHROPIC_AUTH_TOKEN": "sk-1", "ANTHROPIC_MODEL": "m1"}})", false,
       std::nullopt},
      {"a root member of the user's repeated", R"({"theme": "dark", "theme": "light", )" + env + "}", false,
       std::nullopt},
      {"env twice, the file cut short", R"({"env": {"U": "1"}, "env": {)", false, std::nullopt},
      {"not an object", R"(["env", "env"])", false, std::nullopt},
  };
  for (const auto& row : rows) {
    // Adds the row's name to a failure of either check below, since the loop runs all rows inside
    // one test.
    SCOPED_TRACE(row.name);
    const auto found = find_repeated_members(kRepeatMac, lorq::agent::Agent::kClaude, "config", row.text, kRepeatPaths,
                                             recorded_ours(), false);
    // Checked apart from the unsafe member because an empty unsafe member fits both a file without
    // repeats and one whose repeats are all ours.
    EXPECT_EQ(found.repeated, row.repeated);
    EXPECT_EQ(found.unsafe_member, row.unsafe);
  }
}

}  // namespace
}  // namespace lorq::agent_engine
