// The occupant service over a fake platform: occupancy rows, the recovery table, protection,
// tokens, and the termination branches.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "occupant/linux_probes.hpp"
#include "occupant/occupant_service.hpp"

namespace lorq::manager {
namespace {

using platform::ProcessMatch;
using E = OccupantError;

// The address in the service's config and in both observation builders. They have to agree: the
// recovery table refuses a PID-only occupant seen at another address.
constexpr const char* kListen = "127.0.0.1:19099";

// An observation complete enough to be forceable as it stands. The address is the same in all its
// fields, the PID goes into three places, and owner_sid equals the fake's user, so a test can
// change one field to break one rule. Passing another PID describes another process, since the
// identity and the socket key change with it.
OccupantObservation verified_observation(std::int32_t pid = 777) {
  OccupantObservation o;
  o.local_address = kListen;
  o.listen_addr = kListen;
  o.protocol = "tcp4";
  o.socket_key = std::string("tcp4:") + kListen + ":" + std::to_string(pid);
  o.identity = {
      .started_at = "1970-01-01T00:10:00Z", .executable = "/usr/bin/python3", .pid = static_cast<std::uint32_t>(pid)};
  o.owner_sid = "1000";
  o.pid = pid;
  o.verification_mode = OccupantVerificationMode::kVerifiedIdentity;
  return o;
}

// Sets only an address and a PID; the mode, identity, owner and socket fields keep their defaults.
OccupantObservation pid_only_observation(std::int32_t pid = 777) {
  OccupantObservation o;
  o.listen_addr = kListen;
  o.pid = pid;
  return o;
}

// A scripted platform. Tests fill in its fields, and the functions it hands out read them at call
// time, so the clock or an answer can be changed after the service is built.
struct Fake {
  // Answers of inspect_occupant, the last repeated, so a single entry describes an occupant that
  // does not change. When empty the answer is kNotFound.
  std::deque<OccupantResult<OccupantObservation>> inspections;
  bool pid_only_allowed = false;
  std::string user = "1000";
  std::deque<ProcessMatch> matches;  // answers of process_matches_record, the last repeated
  OccupantResult<void> terminate = {};
  bool exits = true;          // the exit wait's answer
  std::deque<bool> listener;  // answers of probe_tcp_listener, the last repeated
  // How many waits succeed before one fails with kPortReleaseTimeout. It bounds polling, since a
  // fake wait returns at once and does not move the clock.
  int waits_left = 100;
  contract::Timestamp now = *contract::parse_rfc3339("2026-12-15T12:00:00.250Z");
  // Counts attempts through both termination functions, refused ones included.
  int terminations = 0;
  // Counts inspect_occupant calls only, not listener probes or record lookups.
  int probes = 0;
  std::uint8_t seed = 1;  // another session's fake mints other tokens

  // Functions returned here capture this, so the fake must stay where it is and outlive the
  // service built from it.
  OccupantPlatform platform() {
    OccupantPlatform p;
    p.inspect_occupant = [this](const std::string&, const CancellableDeadline&) -> OccupantResult<OccupantObservation> {
      ++probes;
      if (inspections.empty()) return std::unexpected(E::kNotFound);
      auto next = inspections.front();
      if (inspections.size() > 1) inspections.pop_front();
      return next;
    };
    p.allows_pid_only_termination = [this] { return pid_only_allowed; };
    p.find_port_owner_pid = [](const CancellableDeadline&, const std::string&) -> OccupantResult<std::int32_t> {
      return std::unexpected(E::kNotFound);
    };
    // Succeeds whatever terminate holds; that field scripts only the verified path.
    p.terminate_process_by_pid = [this](std::int32_t) -> OccupantResult<void> {
      ++terminations;
      return {};
    };
    p.current_user_sid = [this]() -> OccupantResult<std::string> { return user; };
    p.same_process_identity = [](const platform::ProcessIdentity& a,
                                 const platform::ProcessIdentity& b) -> OccupantResult<bool> { return a == b; };
    p.process_matches_record = [this](const platform::ProcessIdentity&,
                                      std::string_view) -> OccupantResult<ProcessMatch> {
      if (matches.empty()) return ProcessMatch::kMatches;
      auto next = matches.front();
      if (matches.size() > 1) matches.pop_front();
      return next;
    };
    p.terminate_verified_process = [this](const platform::ProcessIdentity&) -> OccupantResult<OccupantExitWait> {
      // Counted before the refusal check, so a refused signal still shows as one termination.
      ++terminations;
      if (!terminate) return std::unexpected(terminate.error());
      // The signal and the wait for the exit are separate answers: the signal has succeeded here,
      // and the returned wait reports exits when it is called.
      return OccupantExitWait([this](const CancellableDeadline&) { return exits; });
    };
    p.probe_tcp_listener = [this](const CancellableDeadline&, std::string_view, const std::string&) {
      if (listener.empty()) return false;
      bool next = listener.front();
      if (listener.size() > 1) listener.pop_front();
      return next;
    };
    p.fill_random = [this](std::span<std::uint8_t> buffer) -> OccupantResult<void> {
      // Bytes depend only on position and seed, so one fake fills the same bytes each time: 1, 8,
      // 15 and so on for seed 1, and 2, 9, 16 for seed 2.
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7 + seed);
      return {};
    };
    p.now = [this] { return now; };
    p.wait_until = [this](const CancellableDeadline&, std::chrono::milliseconds) -> OccupantResult<void> {
      if (waits_left-- <= 0) return std::unexpected(E::kPortReleaseTimeout);
      return {};
    };
    p.read_router_state = [](const std::filesystem::path&) -> std::expected<RouterState, RouterStateError> {
      return std::unexpected(RouterStateError::kNotFound);
    };
    return p;
  }
};

// The manager's PID is 100, and so is the default desktop_pid. Observations default to 777 and are
// neither; the desktop pid row of the recovery table uses 100 to hit the protection.
OccupantService service(Fake& fake, std::int32_t desktop_pid = 100) {
  OccupantServiceConfig config;
  config.listen_addr = kListen;
  config.manager_identity = {.started_at = "1970-01-01T00:00:01Z", .executable = "/opt/desktop", .pid = 100};
  config.desktop_pid = desktop_pid;
  return OccupantService(config, fake.platform());
}

// Made anew for each call, so earlier calls do not use up its time.
CancellableDeadline soon() { return CancellableDeadline::in(std::chrono::seconds(3)); }

TEST(OccupantService, OccupancyDecidesBeforeAnyProbe) {
  Fake fake;
  // An occupant is scripted although none should be read: with an empty queue a stray probe would
  // also answer kNotFound, and the first check could not tell the difference.
  fake.inspections = {verified_observation()};
  auto svc = service(fake);
  EXPECT_EQ(svc.inspect_occupant(soon(), RouterOccupancy::kAbsent).error(), E::kNotFound);
  for (auto occupancy : {RouterOccupancy::kDesktopOwned, RouterOccupancy::kExternalCompatible,
                         RouterOccupancy::kDegraded, RouterOccupancy::kStale, RouterOccupancy::kLegacyManaged}) {
    EXPECT_EQ(svc.inspect_occupant(soon(), occupancy).error(), E::kProtected);
  }
  // This occupancy would go on to probe, but a deadline already past ends the call first, as
  // kIdentityUnavailable.
  EXPECT_EQ(
      svc.inspect_occupant(CancellableDeadline::in(std::chrono::milliseconds(-1)), RouterOccupancy::kUnknownOccupant)
          .error(),
      E::kIdentityUnavailable);
  EXPECT_EQ(fake.probes, 0);
}

TEST(OccupantService, RecoveryTable) {
  const OccupantSupervisor unit{"systemd_system", "system", {"web.service"}};
  // The kind says system and the scope says user, a mismatch that makes the supervisor invalid;
  // the answer then drops it and reports kIdentityUnavailable.
  const OccupantSupervisor bad_unit{"systemd_system", "user", {"web.service"}};
  struct Case {
    std::string name;
    OccupantObservation observation;
    bool pid_only_allowed;
    RecoveryAction action;
    std::optional<RecoveryReason> reason;
    // Whether the answer carries the process fields; checked through executable alone.
    bool process_fields;
    bool supervisor;
  };
  // Takes the observation by value, so each row alters its own copy.
  auto with = [](OccupantObservation o, auto change) {
    change(o);
    return o;
  };
  // Blocked PID-only rows set pid_only_allowed, except "pid only refused", which tests that flag;
  // otherwise a missing permission could explain the block and the row would prove nothing. A
  // verified occupant is forceable without the flag. Process fields survive the privilege and
  // protected blockers, but not an owner other than the current user or an empty socket key.
  const std::vector<Case> cases = {
      {"invalid supervisor", with(pid_only_observation(), [&](auto& o) { o.supervisor = bad_unit; }), true,
       RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable, false, false},
      {"supervisor",
       with(pid_only_observation(),
            [&](auto& o) {
              o.supervisor = unit;
              o.blocker = RecoveryReason::kServiceManaged;
            }),
       true, RecoveryAction::kManualStopRequired, RecoveryReason::kServiceManaged, false, true},
      {"service blocker", with(pid_only_observation(), [](auto& o) { o.blocker = RecoveryReason::kServiceManaged; }),
       true, RecoveryAction::kManualStopRequired, RecoveryReason::kServiceManaged, false, false},
      {"privilege blocker",
       with(verified_observation(), [](auto& o) { o.blocker = RecoveryReason::kInsufficientPrivilege; }), true,
       RecoveryAction::kManualStopRequired, RecoveryReason::kInsufficientPrivilege, true, false},
      {"different user blocker",
       with(pid_only_observation(), [](auto& o) { o.blocker = RecoveryReason::kDifferentUser; }), true,
       RecoveryAction::kManualStopRequired, RecoveryReason::kDifferentUser, false, false},
      {"identity blocker",
       with(pid_only_observation(), [](auto& o) { o.blocker = RecoveryReason::kIdentityUnavailable; }), true,
       RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable, false, false},
      {"verified", verified_observation(), false, RecoveryAction::kForceTerminate, std::nullopt, true, false},
      {"pid only allowed", pid_only_observation(), true, RecoveryAction::kForceTerminate, std::nullopt, false, false},
      {"pid only refused", pid_only_observation(), false, RecoveryAction::kUnavailable,
       RecoveryReason::kIdentityUnavailable, false, false},
      {"pid only elsewhere", with(pid_only_observation(), [](auto& o) { o.listen_addr = "127.0.0.1:1"; }), true,
       RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable, false, false},
      {"another user", with(verified_observation(), [](auto& o) { o.owner_sid = "1001"; }), false,
       RecoveryAction::kManualStopRequired, RecoveryReason::kDifferentUser, false, false},
      {"binding broken", with(verified_observation(), [](auto& o) { o.socket_key.clear(); }), false,
       RecoveryAction::kUnavailable, RecoveryReason::kIdentityUnavailable, false, false},
      {"desktop pid", pid_only_observation(100), true, RecoveryAction::kUnavailable, RecoveryReason::kProtectedProcess,
       false, false},
      {"protected blocker",
       with(verified_observation(), [](auto& o) { o.blocker = RecoveryReason::kProtectedProcess; }), false,
       RecoveryAction::kUnavailable, RecoveryReason::kProtectedProcess, true, false},
  };
  for (const auto& c : cases) {
    Fake fake;
    fake.inspections = {c.observation};
    fake.pid_only_allowed = c.pid_only_allowed;
    auto svc = service(fake);
    auto answer = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->recovery.action, c.action) << c.name;
    EXPECT_EQ(answer->recovery.reason, c.reason) << c.name;
    EXPECT_EQ(answer->executable.has_value(), c.process_fields) << c.name;
    EXPECT_EQ(answer->supervisor.has_value(), c.supervisor) << c.name;
    // A token goes with force_terminate and with no other action.
    EXPECT_EQ(answer->confirmation_token.has_value(), c.action == RecoveryAction::kForceTerminate) << c.name;
    // Every answer is one the desktop accepts, but a verified mode whose binding failed:
    // it carries no process fields, which the desktop's rules allow only for another user.
    if (c.name != "binding broken") {
      EXPECT_TRUE(validate_wire_inspection(serialize_occupant_inspection(*answer))) << c.name;
    }
  }
}

TEST(OccupantService, TokensAndTheirExpiry) {
  Fake fake;
  fake.inspections = {verified_observation()};
  auto svc = service(fake);
  auto first = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
  ASSERT_TRUE(first);
  // 43 is the length of 32 bytes in base64 without padding: 256 bits at 6 a character, rounded up.
  EXPECT_EQ(first->confirmation_token->size(), 43u);
  // The clock reads 12:00:00.250; the time 30 seconds later is written without the fraction.
  EXPECT_EQ(*first->expires_at, "2026-12-15T12:00:30Z");
  EXPECT_EQ(first->process_name, "python3");
  auto second = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
  ASSERT_TRUE(second);
  // Only the newest token counts (the fake's random bytes repeat, so the first one is
  // refused only because an inspection came between).
  EXPECT_EQ(svc.force_terminate_occupant(soon(), "x" + first->confirmation_token->substr(1),
                                         RouterOccupancy::kUnknownOccupant)
                .error(),
            E::kConfirmationExpired);
  // This is the right token and still within its time, but the wrong attempt above has already
  // taken it out.
  EXPECT_EQ(
      svc.force_terminate_occupant(soon(), *second->confirmation_token, RouterOccupancy::kUnknownOccupant).error(),
      E::kConfirmationExpired);
  EXPECT_EQ(fake.terminations, 0);

  // Exactly at the expiry instant the token is refused.
  auto third = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
  fake.now += std::chrono::seconds(30);
  EXPECT_EQ(svc.force_terminate_occupant(soon(), *third->confirmation_token, RouterOccupancy::kUnknownOccupant).error(),
            E::kConfirmationExpired);
}

// Whatever the attempt, it takes the pending token out: the right token is refused after it.
TEST(OccupantService, EveryAttemptUsesUpThePendingToken) {
  // A second service with seed 2 gives a token of the right form that the tested service did not
  // issue.
  Fake other_fake;
  other_fake.seed = 2;
  other_fake.inspections = {verified_observation()};
  auto other = service(other_fake);
  const std::string foreign = *other.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant)->confirmation_token;
  struct Case {
    std::string name;
    std::optional<std::string> attempt;  // none: the pending token itself
    // Clock advance before the first attempt, taken back before the second.
    std::chrono::seconds later{0};
    std::optional<E> first;  // none: the attempt succeeds
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, E::kConfirmationExpired},
      {"blank", "   ", {}, E::kConfirmationExpired},
      {"another session's", foreign, {}, E::kConfirmationExpired},
      {"expired", std::nullopt, std::chrono::seconds(30), E::kConfirmationExpired},
      {"reused", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Fake fake;
    fake.inspections = {verified_observation()};
    // The first lookup still finds the process and the next one finds it gone; with the listener
    // closed as well, the first attempt of the reused row can succeed.
    fake.matches = {ProcessMatch::kMatches, ProcessMatch::kNotRunning};
    fake.listener = {false};
    auto svc = service(fake);
    auto inspected = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
    ASSERT_TRUE(inspected && inspected->confirmation_token) << c.name;
    const std::string token = *inspected->confirmation_token;
    // If the two tokens were equal, the row with the foreign one would be a valid attempt.
    ASSERT_NE(token, foreign);
    fake.now += c.later;
    auto first = svc.force_terminate_occupant(soon(), c.attempt.value_or(token), RouterOccupancy::kUnknownOccupant);
    if (c.first) {
      ASSERT_FALSE(first) << c.name;
      EXPECT_EQ(first.error(), *c.first) << c.name;
    } else {
      EXPECT_TRUE(first) << c.name;
    }
    // The second attempt must leave this count as it is, whether or not the first one ended a
    // process.
    const int terminations = fake.terminations;
    // Back within the token's lifetime, so the refusal that follows comes from the token being
    // used up and not from its age.
    fake.now -= c.later;
    auto again = svc.force_terminate_occupant(soon(), token, RouterOccupancy::kUnknownOccupant);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), E::kConfirmationExpired) << c.name;
    EXPECT_EQ(fake.terminations, terminations) << c.name;
  }
}

TEST(OccupantService, TokenChunksAreVersion4Uuids) {
  // 32 bytes are two whole chunks; 20 are one chunk and a 4-byte rest, too short to reach the
  // version or variant byte; 16 are exactly one.
  for (const std::size_t size : {std::size_t{32}, std::size_t{20}, std::size_t{16}}) {
    std::vector<std::uint8_t> bytes(size, 0);
    ASSERT_TRUE(fill_random_from_uuids(bytes));
    for (std::size_t chunk = 0; chunk < size; chunk += 16) {
      // Version nibble 4 at byte 6, variant bits 10 at byte 8, wherever the chunk is long enough.
      if (chunk + 6 < size) {
        EXPECT_EQ(bytes[chunk + 6] >> 4, 4) << size << " at " << chunk;
      }
      if (chunk + 8 < size) {
        EXPECT_EQ(bytes[chunk + 8] & 0xC0, 0x80) << size << " at " << chunk;
      }
    }
  }
  // Two chunks are two UUIDs, not one repeated.
  std::vector<std::uint8_t> two(32, 0);
  ASSERT_TRUE(fill_random_from_uuids(two));
  EXPECT_FALSE(std::equal(two.begin(), two.begin() + 16, two.begin() + 16));
}

TEST(OccupantService, TerminationBranches) {
  // Rows are filled by position and may stop early, so the order of these fields and their
  // defaults matter: a row that ends after listener expects success with one termination.
  struct Case {
    std::string name;
    OccupantObservation second;  // what the second inspection finds
    std::deque<ProcessMatch> matches;
    std::deque<bool> listener;
    int waits = 100;
    OccupantResult<void> terminate = {};
    std::optional<E> error;
    int terminations = 1;
    bool exits = true;
  };
  auto with = [](OccupantObservation o, auto change) {
    change(o);
    return o;
  };
  // The first match is read before the signal and later ones during the wait, so matches, matches,
  // not running is a process that outlives one look. A changed PID, owner or blocker at the second
  // inspection stops the call before the signal, with 0 terminations. The "keeps running" row uses
  // up its 3 waits and gives kTerminationFailed, although the fake wait itself reports
  // kPortReleaseTimeout; that error comes through when the process is gone and the port is still
  // held.
  const std::vector<Case> cases = {
      {"released at once", verified_observation(), {ProcessMatch::kMatches, ProcessMatch::kNotRunning}, {false}},
      {"released after a wait",
       verified_observation(),
       {ProcessMatch::kMatches, ProcessMatch::kMatches, ProcessMatch::kNotRunning},
       {false}},
      {"privilege only at the second look",
       with(verified_observation(), [](auto& o) { o.blocker = RecoveryReason::kInsufficientPrivilege; }),
       {},
       {},
       100,
       {},
       E::kPermissionDenied,
       0},
      {"another process", verified_observation(778), {}, {}, 100, {}, E::kChanged, 0},
      {"other owner",
       with(verified_observation(), [](auto& o) { o.owner_sid = "1001"; }),
       {},
       {},
       100,
       {},
       E::kNotOwned,
       0},
      {"refused signal",
       verified_observation(),
       {},
       {},
       100,
       std::unexpected(E::kPermissionDenied),
       E::kPermissionDenied},
      {"keeps running", verified_observation(), {ProcessMatch::kMatches}, {}, 3, {}, E::kTerminationFailed},
      {"gone but port held",
       verified_observation(),
       {ProcessMatch::kMatches, ProcessMatch::kNotRunning},
       {true},
       2,
       {},
       E::kPortReleaseTimeout},
      // Killed but not yet exited when the wait ends: still the same process, whatever its
      // record and the port look like meanwhile.
      {"still exiting",
       verified_observation(),
       {ProcessMatch::kMatches, ProcessMatch::kNotRunning},
       {true},
       100,
       {},
       E::kTerminationFailed,
       1,
       false},
  };
  for (const auto& c : cases) {
    Fake fake;
    // The first entry answers the inspection that issues the token, the second the check made
    // again at termination.
    fake.inspections = {verified_observation(), c.second};
    fake.matches = c.matches;
    fake.listener = c.listener;
    fake.waits_left = c.waits;
    fake.terminate = c.terminate;
    fake.exits = c.exits;
    // Picked by name, so renaming the row would drop this script. The third entry is what the wait
    // sees.
    if (c.name == "gone but port held") {
      // The port answers, and its holder cannot be inspected: keep waiting.
      fake.inspections = {verified_observation(), verified_observation(), std::unexpected(E::kIdentityUnavailable)};
    }
    auto svc = service(fake);
    auto inspected = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
    ASSERT_TRUE(inspected && inspected->confirmation_token) << c.name;
    auto ended =
        svc.force_terminate_occupant(soon(), *inspected->confirmation_token, RouterOccupancy::kUnknownOccupant);
    if (c.error) {
      ASSERT_FALSE(ended) << c.name;
      EXPECT_EQ(ended.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(ended) << c.name;
    }
    EXPECT_EQ(fake.terminations, c.terminations) << c.name;
    // Whatever happened, the token is used up.
    EXPECT_EQ(
        svc.force_terminate_occupant(soon(), *inspected->confirmation_token, RouterOccupancy::kUnknownOccupant).error(),
        E::kConfirmationExpired)
        << c.name;
  }
}

TEST(OccupantService, PortTakenOverDuringTheWait) {
  Fake fake;
  // After the kill the process is gone, the port still answers, and its holder is another process.
  fake.inspections = {verified_observation(), verified_observation(), verified_observation(900)};
  fake.matches = {ProcessMatch::kMatches, ProcessMatch::kNotRunning};
  // The port answers at every probe, so the call has to end because of the new holder, PID 900,
  // and not because the port came free.
  fake.listener = {true};
  auto svc = service(fake);
  auto inspected = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
  ASSERT_TRUE(inspected);
  // kChanged and not a timeout: a holder that can be inspected and is a different process ends the
  // wait, unlike one that cannot be inspected.
  EXPECT_EQ(
      svc.force_terminate_occupant(soon(), *inspected->confirmation_token, RouterOccupancy::kUnknownOccupant).error(),
      E::kChanged);
}

TEST(OccupantService, OccupancyAtTermination) {
  // The token is fresh in both rounds; the occupancy passed at termination decides the error.
  for (auto [occupancy, expected] :
       {std::pair{RouterOccupancy::kAbsent, E::kNotFound}, std::pair{RouterOccupancy::kDesktopOwned, E::kProtected}}) {
    Fake fake;
    fake.inspections = {verified_observation()};
    auto svc = service(fake);
    auto inspected = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
    EXPECT_EQ(svc.force_terminate_occupant(soon(), *inspected->confirmation_token, occupancy).error(), expected);
  }
  // A PID-only occupant that left the port changed.
  Fake fake;
  // The same kAbsent that gives kNotFound for a verified occupant gives kChanged for a PID-only
  // one.
  fake.inspections = {pid_only_observation()};
  // Without this the inspection would give no token to dereference below.
  fake.pid_only_allowed = true;
  auto svc = service(fake);
  auto inspected = svc.inspect_occupant(soon(), RouterOccupancy::kUnknownOccupant);
  EXPECT_EQ(svc.force_terminate_occupant(soon(), *inspected->confirmation_token, RouterOccupancy::kAbsent).error(),
            E::kChanged);
}

}  // namespace
}  // namespace lorq::manager
