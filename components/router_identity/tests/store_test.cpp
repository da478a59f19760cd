/*
 * Exercises the identity store through its calls: enrollment, renewal, rejection reports,
 * disconnect, queue pruning and the lock around the state file. Tests put a State or raw bytes
 * into the fixture's folder, call one operation after another, then look at the error code, the
 * State read back or the file's stamp. The generation ties the calls together: begin_enrollment
 * and begin_renewal return it, later calls hand it back, and a stale one gives a conflict. The
 * ValidationShortcut tests at the end also count decodes and checks, to show when an unchanged
 * file is served from memory.
 */
#include <lorq/identity/store.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include "identity_fixture.hpp"
#include "store_internal.hpp"

namespace lorq::identity {
namespace {

using testing::kNow;
using testing::stamp_of;
using testsupport::kDay;

constexpr auto kInvalid = IdentityErrorCode::kIdentityStateInvalid;
constexpr auto kConflict = IdentityErrorCode::kCertOperationConflict;
constexpr auto kRejected = IdentityErrorCode::kClientCertRejected;
constexpr auto kReauth = IdentityErrorCode::kCertReauthRequired;
constexpr auto kBusy = IdentityErrorCode::kIdentityBusy;

class Store : public testing::StoreFixture {
 protected:
  // A state with an active identity that expires at `not_after`.
  ActiveIdentity put_active(std::int64_t not_after = kNow + 20 * kDay, std::uint64_t generation = 3) {
    // Replaces the whole stored State, so a pending enrollment, renewal, queue or error from an
    // earlier step is gone afterwards. Tests that pass a literal 3 rely on the default generation
    // here.
    State state = empty_state();
    state.generation = generation;
    state.active = make_active(not_after);
    put_state(state);
    return *state.active;
  }
  NativeStarted started_for(const PendingIdentity& pending, std::string transaction = std::string(43, 'A')) {
    // Builds an answer that fits the pending enrollment: the URI ends in the transaction stored
    // beside it, and the digest comes from the pending key.
    NativeStarted started;
    started.version = "1";
    started.transaction = transaction;
    started.verification_uri = std::string(testing::kEnrollUrl) + std::string(kVerificationPath) + transaction;
    started.short_code = "ABCD-EFGH";
    started.expires_in = kEnrollmentExpiresIn;
    started.interval = kEnrollmentPollInterval;
    started.spki_digest = pending.key.spki_digest;
    return started;
  }
};

// Absence is a normal state, not a failure: a read gives the empty State and a load gives success
// holding no identity. Even a read takes the lock, so the lock file appears while the state file
// does not.
TEST_F(Store, MissingFileReadsEmptyAndIsNotCreated) {
  auto state = read_identity_state(*store_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, empty_state());
  EXPECT_FALSE(std::filesystem::exists(store_->state_path()));
  EXPECT_TRUE(std::filesystem::exists(store_->lock_path()));
  auto loaded = load_active_identity(*store_, kNow);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(Store, SizeLimitAndBrokenFiles) {
  std::string padded(kEmptyStateText);
  // Trailing spaces fill the file to exactly kMaxStateBytes, which still reads; one byte more is
  // refused although the JSON is the same.
  padded.resize(kMaxStateBytes, ' ');
  put_bytes(padded);
  EXPECT_TRUE(read_identity_state(*store_).has_value());
  padded.push_back(' ');
  put_bytes(padded);
  EXPECT_EQ(read_identity_state(*store_).error(), kInvalid);
  EXPECT_EQ(disconnect_identity(*store_).error(), kInvalid);

  // An existing file of zero bytes is an error and must not be taken for a missing one, which
  // would read as the empty State.
  put_bytes("");
  EXPECT_EQ(read_identity_state(*store_).error(), kInvalid);

  std::filesystem::remove(store_->state_path());
  std::filesystem::create_directory(store_->state_path());
  EXPECT_EQ(read_identity_state(*store_).error(), kInvalid);
  std::filesystem::remove(store_->state_path());
  std::filesystem::create_symlink("/etc/hostname", store_->state_path());
  EXPECT_EQ(read_identity_state(*store_).error(), kInvalid);
}

// Follows one device through its life and watches the counter: enrolling moves it from 0 to 1, the
// started answer and the certificate leave it at 1, a completed renewal makes it 2, a rejection
// report leaves it at 2 and a disconnect makes it 3.
TEST_F(Store, GenerationMovesOnlyWithEpochs) {
  auto begun = begin_enrollment(*store_, kDesktopDeviceKind, "Laptop", kNow);
  ASSERT_TRUE(begun.has_value());
  EXPECT_EQ(begun->generation, 1u);
  ASSERT_TRUE(record_enrollment_started(*store_, 1, started_for(begun->pending)).has_value());
  EXPECT_EQ(state_now().generation, 1u);
  // A result for an older epoch is refused.
  EXPECT_EQ(record_enrollment_started(*store_, 0, started_for(begun->pending)).error(), kConflict);

  // Five days of validity lie inside the seven-day renewal window, so begin_renewal below can
  // succeed at the same kNow. The certificate carries the pending device_id, without which
  // completion is refused.
  auto issued = issue_for(begun->pending.key, kNow + 5 * kDay, begun->pending.device_id);
  ASSERT_TRUE(complete_enrollment(*store_, 1, issued, kNow).has_value());
  State state = state_now();
  EXPECT_EQ(state.generation, 1u);
  ASSERT_TRUE(state.active.has_value());
  EXPECT_FALSE(state.pending.has_value());

  auto renewal = begin_renewal(*store_, kNow);
  ASSERT_TRUE(renewal.has_value());
  EXPECT_EQ(renewal->generation, 1u);
  auto renewed = issue_for(renewal->renewal.key, kNow + 20 * kDay, begun->pending.device_id);
  ASSERT_TRUE(complete_renewal(*store_, 1, renewal->renewal.operation_id, renewed, kNow).has_value());
  state = state_now();
  EXPECT_EQ(state.generation, 2u);
  EXPECT_FALSE(state.renewal.has_value());
  EXPECT_EQ(state.active->certificate, renewed);

  ASSERT_TRUE(record_certificate_rejection(*store_, 2, renewed.serial, true).has_value());
  EXPECT_EQ(state_now().generation, 2u);
  auto disconnected = disconnect_identity(*store_);
  ASSERT_TRUE(disconnected.has_value());
  EXPECT_EQ(*disconnected, 3u);
  state = state_now();
  EXPECT_FALSE(state.active.has_value());
  ASSERT_EQ(state.revocations.size(), 1u);
  EXPECT_FALSE(state.last_error.has_value());
}

TEST_F(Store, GenerationAtItsLimitRefusesNewEpochs) {
  auto active = put_active(kNow + 3 * kDay, std::numeric_limits<std::uint64_t>::max());
  // Beginning a renewal keeps the generation, so it works even at the largest value. Completing
  // it, disconnecting and enrolling would each need max + 1, and they fail with kInvalid instead
  // of wrapping to 0.
  auto renewal = begin_renewal(*store_, kNow);
  ASSERT_TRUE(renewal.has_value());
  auto renewed = issue_for(renewal->renewal.key, kNow + 20 * kDay);
  EXPECT_EQ(complete_renewal(*store_, renewal->generation, renewal->renewal.operation_id, renewed, kNow).error(),
            kInvalid);
  EXPECT_EQ(disconnect_identity(*store_).error(), kInvalid);
  EXPECT_EQ(begin_enrollment(*store_, kDesktopDeviceKind, "x", kNow).error(), kInvalid);
  EXPECT_EQ(state_now().active, active);
}

TEST_F(Store, UnchangedStateIsNotRewritten) {
  auto active = put_active(kNow + 3 * kDay);
  auto first = begin_renewal(*store_, kNow);
  ASSERT_TRUE(first.has_value());
  const auto stamp = stamp_of(store_->state_path());
  ASSERT_NE(stamp.inode, 0u);

  // A renewal already under way is returned as it is, with the same key and operation_id, so
  // nothing has to be written.
  auto again = begin_renewal(*store_, kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->renewal, first->renewal);
  // The pending renewal is what lets this error be stored; the new stamp becomes the baseline for
  // the calls that must not write.
  ASSERT_TRUE(record_identity_error(*store_, 3, IdentityErrorCode::kCertServiceUnavailable).has_value());
  const auto recorded = stamp_of(store_->state_path());
  EXPECT_NE(recorded, stamp);
  // Same code again, a prune with nothing to drop, a rejection already cleared, removals
  // of nothing, reads: none of these write.
  ASSERT_TRUE(record_identity_error(*store_, 3, IdentityErrorCode::kCertServiceUnavailable).has_value());
  ASSERT_TRUE(prune_identity_queues(*store_, kNow).has_value());
  ASSERT_TRUE(record_certificate_rejection(*store_, 3, active.certificate.serial, false).has_value());
  ASSERT_TRUE(remove_revocation(*store_, "x", "y").has_value());
  ASSERT_TRUE(remove_cancellation(*store_, "t").has_value());
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  EXPECT_EQ(stamp_of(store_->state_path()), recorded);
  EXPECT_EQ(state_now().last_error, "CERT_SERVICE_UNAVAILABLE");
}

TEST_F(Store, IdentityErrorOnlyWhileSomethingIsPending) {
  auto active = put_active();
  const auto stamp = stamp_of(store_->state_path());
  // With neither enrollment nor renewal open, the call succeeds without storing the code. The
  // generation is still compared, so 2 against the stored 3 is a conflict even here.
  ASSERT_TRUE(record_identity_error(*store_, 3, IdentityErrorCode::kCertReauthRequired).has_value());
  EXPECT_EQ(stamp_of(store_->state_path()), stamp);
  EXPECT_EQ(record_identity_error(*store_, 2, IdentityErrorCode::kCertReauthRequired).error(), kConflict);
}

TEST_F(Store, CertificateRejection) {
  auto active = put_active();
  // A report must name both the stored generation and the serial of the active certificate; a late
  // verdict on a replaced certificate would otherwise mark its successor as rejected.
  EXPECT_EQ(record_certificate_rejection(*store_, 3, "ab", true).error(), kConflict);
  EXPECT_EQ(record_certificate_rejection(*store_, 4, active.certificate.serial, true).error(), kConflict);
  ASSERT_TRUE(record_certificate_rejection(*store_, 3, active.certificate.serial, true).has_value());
  EXPECT_EQ(state_now().last_error, "CLIENT_CERT_REJECTED");
  ASSERT_TRUE(record_certificate_rejection(*store_, 3, active.certificate.serial, false).has_value());
  EXPECT_FALSE(state_now().last_error.has_value());

  // Written straight into the file, since record_identity_error stores nothing without a pending
  // step. A report of no rejection may clear only CLIENT_CERT_REJECTED and has to leave this code
  // in place.
  State state = state_now();
  state.last_error = "CERT_SERVICE_UNAVAILABLE";
  put_state(state);
  ASSERT_TRUE(record_certificate_rejection(*store_, 3, active.certificate.serial, false).has_value());
  EXPECT_EQ(state_now().last_error, "CERT_SERVICE_UNAVAILABLE");
}

TEST_F(Store, LoadActiveIdentity) {
  auto active = put_active(kNow + 10);
  auto loaded = load_active_identity(*store_, kNow);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->generation, 3u);
  EXPECT_EQ((*loaded)->active, active);
  // The end is exclusive: ten seconds of validity are over at kNow + 10. read_identity_state takes
  // no time and so still accepts the State.
  EXPECT_EQ(load_active_identity(*store_, kNow + 10).error(), kReauth);
  EXPECT_TRUE(read_identity_state(*store_).has_value());
}

TEST_F(Store, BeginEnrollmentChecksItsArguments) {
  struct Case {
    const char* name;
    std::string kind;
    std::string label;
    bool ok;
  };
  // Labels are limited in bytes, from 1 to 128, and must hold no control characters, including
  // those above ASCII: U+0085 arrives as the two bytes C2 85. Its literal is split because the hex
  // escape would otherwise swallow the following b.
  const Case cases[] = {
      {"label of 128 bytes", "desktop", std::string(128, 'a'), true},
      {"cli kind", "linux_cli", "box", true},
      {"label of 129 bytes", "desktop", std::string(129, 'a'), false},
      {"empty label", "desktop", "", false},
      {"tab", "desktop", "a\tb", false},
      {"U+0085", "desktop",
       "a\xc2\x85"
       "b",
       false},
      {"DEL", "desktop", "a\x7f", false},
      {"kind in other case", "Desktop", "box", false},
  };
  for (const auto& c : cases) {
    // The cases share one store. An enrollment accepted earlier is still pending but never
    // started, so the next call simply replaces it.
    auto begun = begin_enrollment(*store_, c.kind, c.label, kNow);
    EXPECT_EQ(begun.has_value(), c.ok) << c.name;
    if (!begun) {
      EXPECT_EQ(begun.error(), kInvalid) << c.name;
    }
  }
}

TEST_F(Store, RetirementQueuesAndTheirLimits) {
  auto first = begin_enrollment(*store_, kDesktopDeviceKind, "one", kNow);
  ASSERT_TRUE(first.has_value());
  // Never started: dropped by the next enrollment.
  auto second = begin_enrollment(*store_, kDesktopDeviceKind, "two", kNow);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(state_now().cancellations.empty());
  ASSERT_TRUE(record_enrollment_started(*store_, second->generation, started_for(second->pending)).has_value());
  // The same transaction again replaces it; another one is refused.
  ASSERT_TRUE(record_enrollment_started(*store_, second->generation, started_for(second->pending)).has_value());
  EXPECT_EQ(record_enrollment_started(*store_, second->generation, started_for(second->pending, std::string(43, 'E')))
                .error(),
            kConflict);
  // The second enrollment was started, so beginning the third queues it for cancellation, where
  // the unstarted first one was just dropped.
  auto third = begin_enrollment(*store_, kDesktopDeviceKind, "three", kNow);
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(state_now().cancellations.size(), 1u);

  // 32 queued cancellations and any pending enrollment: busy, nothing changed.
  State state = state_now();
  while (state.cancellations.size() < kMaxQueuedEntries) state.cancellations.push_back(state.cancellations[0]);
  // The third enrollment is still pending and was never started, so it would need no queue slot,
  // yet a full queue refuses both replacing and disconnecting it.
  put_state(state);
  const auto stamp = stamp_of(store_->state_path());
  EXPECT_EQ(begin_enrollment(*store_, kDesktopDeviceKind, "four", kNow).error(), kBusy);
  EXPECT_EQ(disconnect_identity(*store_).error(), kBusy);
  EXPECT_EQ(stamp_of(store_->state_path()), stamp);
}

TEST_F(Store, CompleteEnrollmentForAnotherDeviceIsRejected) {
  auto begun = begin_enrollment(*store_, kDesktopDeviceKind, "Laptop", kNow);
  ASSERT_TRUE(begun.has_value());
  auto issued = issue_for(begun->pending.key, kNow + 5 * kDay, "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3");
  // The certificate is for the right key but names another device_id, which is enough to refuse
  // it. The pending enrollment is kept, not used up.
  EXPECT_EQ(complete_enrollment(*store_, 1, issued, kNow).error(), kRejected);
  EXPECT_TRUE(state_now().pending.has_value());
}

TEST_F(Store, RenewalWindow) {
  struct Case {
    const char* name;
    std::int64_t left;
    std::optional<IdentityErrorCode> error;
  };
  // The window opens seven days before the end: with 7 * 86,400 = 604,800 seconds left a renewal
  // may begin, one second earlier is a conflict, and with none left the answer is kReauth.
  const Case cases[] = {
      {"604,801 s left", 604801, kConflict},
      {"604,800 s left", 604800, std::nullopt},
      {"at not_after", 0, kReauth},
  };
  for (const auto& c : cases) {
    // Storing a new State removes the renewal that the previous case may have begun; otherwise
    // begin_renewal could hand that one back.
    put_active(kNow + 20 * kDay);
    auto begun = begin_renewal(*store_, kNow + 20 * kDay - c.left);
    if (c.error) {
      ASSERT_FALSE(begun.has_value()) << c.name;
      EXPECT_EQ(begun.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(begun.has_value()) << c.name;
    }
  }
  put_state(empty_state());
  EXPECT_EQ(begin_renewal(*store_, kNow).error(), kReauth);
}

TEST_F(Store, CompleteRenewalChecks) {
  auto active = put_active(kNow + 3 * kDay);
  auto begun = begin_renewal(*store_, kNow);
  ASSERT_TRUE(begun.has_value());
  const auto& op = begun->renewal.operation_id;
  // A certificate that ends at the same second as the active one is refused, although its key, the
  // operation and the generation all match.
  auto same_end = issue_for(begun->renewal.key, active.certificate.not_after);
  EXPECT_EQ(complete_renewal(*store_, 3, op, same_end, kNow).error(), kRejected);
  auto good = issue_for(begun->renewal.key, kNow + 20 * kDay);
  // A foreign operation_id gives the same code as a wrong certificate, while a stale generation
  // gives a conflict.
  EXPECT_EQ(complete_renewal(*store_, 3, "1b4e28ba-2fa1-41d2-883f-0016d3cca427", good, kNow).error(), kRejected);
  EXPECT_EQ(complete_renewal(*store_, 2, op, good, kNow).error(), kConflict);
  // A certificate for the old key is not the renewal's.
  auto old_key = issue_for(active.key, kNow + 20 * kDay);
  EXPECT_EQ(complete_renewal(*store_, 3, op, old_key, kNow).error(), kRejected);
  EXPECT_TRUE(state_now().renewal.has_value());
}

TEST_F(Store, PruneBoundaries) {
  // Three lifetimes meet here. A plain revocation is dropped at the certificate's end; one with an
  // unfinished renewal is kept 2,592,000 seconds longer, which is 30 days; a started cancellation
  // goes 2,592,600 seconds after its created_at, here kNow.
  const std::int64_t end = kNow + 2 * kDay;
  State state = empty_state();
  auto plain = make_active(end);
  auto renewing = make_active(end);
  auto renewal_key = generate_device_key();
  ASSERT_TRUE(renewal_key.has_value());
  state.revocations.push_back({plain, std::nullopt});
  state.revocations.push_back({renewing, PendingRenewal{"1b4e28ba-2fa1-41d2-883f-0016d3cca427", *renewal_key, kNow}});
  // Supplies a complete enrollment to copy. put_state below replaces the file, so it ends up in
  // the cancellation queue and not as pending.
  auto begun = begin_enrollment(*store_, kDesktopDeviceKind, "x", kNow);
  ASSERT_TRUE(begun.has_value());
  PendingIdentity cancelled = begun->pending;
  cancelled.started = started_for(cancelled);
  state.cancellations.push_back(cancelled);
  put_state(state);

  struct Step {
    std::int64_t at;
    std::size_t revocations;
    std::size_t cancellations;
  };
  // Times rise because a pruned entry is gone for the later steps. With end at kNow + 172,800, the
  // cancellation's limit at kNow + 2,592,600 comes before the last revocation's at kNow +
  // 2,764,800. Each limit is tried one second early, then exactly.
  const Step steps[] = {
      {end - 1, 2, 1},           {end, 1, 1},           {kNow + 2592600 - 1, 1, 1}, {kNow + 2592600, 1, 0},
      {end + 2592000 - 1, 1, 0}, {end + 2592000, 0, 0},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(prune_identity_queues(*store_, step.at).has_value()) << step.at;
    State now = state_now();
    EXPECT_EQ(now.revocations.size(), step.revocations) << step.at;
    EXPECT_EQ(now.cancellations.size(), step.cancellations) << step.at;
  }
  // Sums saturate instead of wrapping.
  ASSERT_TRUE(prune_identity_queues(*store_, std::numeric_limits<std::int64_t>::max() - 1).has_value());
}

TEST_F(Store, RemovalsByTransactionAndBySerial) {
  auto one = make_active(kNow + 2 * kDay);
  auto two = make_active(kNow + 2 * kDay);
  State state = empty_state();
  state.revocations = {{one, std::nullopt}, {two, std::nullopt}};
  put_state(state);
  // The issuer comes from one and the serial from two. Both certificates share the issuer, so the
  // serial has to decide, and one must remain.
  ASSERT_TRUE(remove_revocation(*store_, one.certificate.issuer_id, two.certificate.serial).has_value());
  ASSERT_EQ(state_now().revocations.size(), 1u);
  EXPECT_EQ(state_now().revocations[0].active, one);
}

TEST_F(Store, FailedWriteLeavesTheFileAndNoStage) {
  put_active();
  const auto before = state_now();
  // A new state goes to a stage file that is renamed over state.json, so a failing rename strikes
  // while the stage exists. The failed call has to remove it and leave the old file as it was.
  platform::FaultyFileOps faulty;
  faulty.fail_nth(platform::FileOp::kRename, 1);
  // Only this copy uses the faulty operations; the final disconnect through *store_ works on the
  // same folder. The copy holds a plain pointer, so faulty must outlive its calls.
  IdentityStore store = *store_;
  store.ops = &faulty;
  EXPECT_EQ(disconnect_identity(store).error(), IdentityErrorCode::kIdentityStorageUnavailable);
  EXPECT_EQ(state_now(), before);
  for (const auto& entry : std::filesystem::directory_iterator(store_->dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".identity-stage-"), std::string::npos);
  }
  ASSERT_TRUE(disconnect_identity(*store_).has_value());
}

TEST_F(Store, StageFilesLeftByAKilledWriterAreRemovedUnderTheLock) {
  put_active();
  const auto before = state_now();
  // One name has a UUID after the prefix and the other does not; both files go. The cleanup
  // happens during an ordinary read, and the unrelated directory stays.
  for (const char* name : {".identity-stage-00000000-0000-4000-8000-000000000000", ".identity-stage-x"}) {
    std::ofstream(store_->dir / name) << "copy of a private key";
  }
  std::filesystem::create_directory(store_->dir / "keep");
  ASSERT_TRUE(read_identity_state(*store_).has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(store_->dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"identity.lock", "keep", "state.json"}));
  EXPECT_EQ(state_now(), before);
}

TEST_F(Store, DisconnectSetsAnUnusableStateAsideAndStartsOver) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    IdentityErrorCode refused_with;
  };
  // Two ways of being unusable: text that does not parse, and a well-formed State whose
  // certificate was issued under a different root. Reads refuse them with different codes, but
  // disconnect must get past both.
  const std::vector<Case> cases = {
      {"damaged", [&] { put_bytes("{"); }, kInvalid},
      // A state issued under another client root no longer validates.
      {"other client root",
       [&] {
         auto other = testsupport::TestPki::create();
         ASSERT_TRUE(other.has_value());
         State state = empty_state();
         state.generation = 4;
         auto key = generate_device_key();
         ASSERT_TRUE(key.has_value());
         testsupport::DeviceOptions options;
         options.identity = testsupport::sample_identity("3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e01");
         options.not_before = kNow - kDay;
         options.not_after = kNow + 20 * kDay;
         auto issued = other->issue(key->csr_pem, options);
         ASSERT_TRUE(issued.has_value());
         state.active = ActiveIdentity{*key, *issued};
         put_state(state);
       },
       IdentityErrorCode::kClientCertRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, above all its set-aside file, so that exactly one is
    // expected below.
    for (const auto& entry : std::filesystem::directory_iterator(store_->dir)) {
      if (entry.path().filename() != kLockFileName) std::filesystem::remove(entry.path());
    }
    c.damage();
    ASSERT_EQ(read_identity_state(*store_).error(), c.refused_with);
    const auto generation = disconnect_identity(*store_);
    ASSERT_TRUE(generation.has_value());
    // Counting starts over from the empty State: 0 + 1 gives 1, even where the unusable file said
    // 4.
    EXPECT_EQ(*generation, 1U);
    EXPECT_FALSE(state_now().active.has_value());
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(store_->dir)) {
      if (entry.path().filename().string().starts_with("state.json.invalid-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1U);
    // The set-aside file can still hold a private key, so its owner alone may read and write it.
    EXPECT_EQ(std::filesystem::status(aside[0]).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(Store, LockHeldByAnotherProcessGivesBusyAfterFiveSeconds) {
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // A second process is the holder, so the test covers the lock between processes. Two pipes order
  // the steps: the child reports over ready once it has tried for the lock, then blocks on release
  // until the parent has finished measuring.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto schedule = platform::RetrySchedule::within(std::chrono::seconds(1), std::chrono::milliseconds(20));
    auto lock = platform::lock_private_file(store_->lock_path(), schedule);
    // The child leaves through _exit below, so it does not run the test program's exit handlers or
    // flush its copied buffers.
    char byte = lock ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  const auto start = clock_.monotonic_now();
  EXPECT_EQ(read_identity_state(*store_).error(), kBusy);
  const auto waited = clock_.monotonic_now() - start;
  // The waits add up to 250 * 20 ms = 5,000 ms, the lower bound here; the upper one leaves 100 ms
  // of slack.
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::milliseconds(5100));
  // One attempt at once and one every 20 ms.
  EXPECT_EQ(clock_.sleeps.load(), 250);

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been waited for, so its lock is gone and the same read now succeeds.
  EXPECT_TRUE(read_identity_state(*store_).has_value());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// The validation shortcut: an unchanged input (file bytes, anchor, base URL) skips the
// checks of the stored State and, from the first time it passed on, the check of the
// active certificate at the load's time; anything else is checked again in full.
class ValidationShortcut : public Store {
 protected:
  // How many checks ran since mark(): first those of the whole State, then those of the active
  // certificate at a given time. Delta{1, 1} means one of each, Delta{0, 0} that the remembered
  // result was used.
  struct Delta {
    std::uint64_t state = 0;
    std::uint64_t active = 0;
    bool operator==(const Delta&) const = default;
  };
  // The counters keep running across calls, so tests compare differences. Mark again before each
  // part that is to be counted on its own.
  void mark() { marked_ = detail::store_check_counts(); }
  std::uint64_t decodes_since_mark() const {
    return detail::store_check_counts().state_decodes - marked_.state_decodes;
  }
  Delta since_mark() const {
    auto now = detail::store_check_counts();
    return {now.state_checks - marked_.state_checks, now.active_checks - marked_.active_checks};
  }
  // A copy of the store that reads the same folder with another anchor or base URL.
  IdentityStore store_with(std::optional<TrustAnchor> anchor, std::optional<std::string> base_url) const {
    IdentityStore copy = *store_;
    if (anchor) copy.anchor = std::move(*anchor);
    if (base_url) copy.enrollment_base_url = std::move(*base_url);
    return copy;
  }
  std::string file_bytes() const {
    auto read = platform::read_private_file(store_->state_path(), kMaxStateBytes);
    EXPECT_TRUE(read.has_value() && read->has_value());
    return read && read->has_value() ? std::string((*read)->view()) : std::string();
  }

  detail::StoreCheckCounts marked_;
};

TEST_F(ValidationShortcut, UnchangedStateIsServedWithoutNewChecks) {
  auto active = put_active();
  mark();
  auto first = load_active_identity(*store_, kNow);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(since_mark(), (Delta{1, 1}));

  mark();
  // Later times need no new check: a certificate valid at the first pass stays within its dates
  // until not_after, and that end is compared separately.
  for (std::int64_t at : {kNow, kNow + 1, kNow + 5 * kDay}) {
    auto again = load_active_identity(*store_, at);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->active, active);
  }
  EXPECT_TRUE(read_identity_state(*store_).has_value());
  EXPECT_EQ(since_mark(), (Delta{0, 0}));
}

TEST_F(ValidationShortcut, ReportsThatChangeNothingRunNoCheckAndWriteNothing) {
  // The router reports the relay's verdict after every answer; a verdict that leaves the
  // State as it is must cost neither a check nor a write.
  auto active = put_active();
  auto loaded = load_active_identity(*store_, kNow);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const std::uint64_t generation = (*loaded)->generation;
  const std::string before = file_bytes();
  mark();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(record_certificate_rejection(*store_, generation, active.certificate.serial, false).has_value());
  }
  EXPECT_EQ(since_mark(), (Delta{0, 0}));
  EXPECT_EQ(file_bytes(), before);

  // A real change is still checked and written, and clearing it is a change too.
  ASSERT_TRUE(record_certificate_rejection(*store_, generation, active.certificate.serial, true).has_value());
  EXPECT_NE(file_bytes(), before);
  ASSERT_TRUE(record_certificate_rejection(*store_, generation, active.certificate.serial, false).has_value());
  EXPECT_EQ(file_bytes(), before);
  // Counted from before the loop, whose unchanged reports contribute nothing; all three checks
  // belong to setting and clearing the code.
  EXPECT_EQ(since_mark().state, 3u);
}

TEST_F(ValidationShortcut, TimesBeforeTheFirstPassAreCheckedAgain) {
  // Valid from a day before kNow; the pass at kNow says nothing about earlier times.
  put_active();
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  mark();
  // One second before the start of validity is refused and the start itself passes, each after a
  // fresh check of the certificate. The State's own checks are not repeated, hence Delta{0, 2}.
  EXPECT_EQ(load_active_identity(*store_, kNow - kDay - 1).error(), kRejected);
  ASSERT_TRUE(load_active_identity(*store_, kNow - kDay).has_value());
  EXPECT_EQ(since_mark(), (Delta{0, 2}));
  // Expiry needs no check at all.
  EXPECT_EQ(load_active_identity(*store_, kNow + 20 * kDay).error(), kReauth);
  EXPECT_EQ(since_mark(), (Delta{0, 2}));
}

TEST_F(ValidationShortcut, ChangedBytesAreCheckedAgainAndATamperedStateIsRefused) {
  auto active = put_active();
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());

  // White space only: the same State, but other bytes.
  mark();
  put_bytes(file_bytes() + " ");
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  EXPECT_EQ(since_mark(), (Delta{1, 1}));

  // The certificate of another key beside the stored key.
  State tampered = empty_state();
  tampered.generation = 3;
  tampered.active = active;
  auto other = make_active();
  tampered.active->certificate = other.certificate;
  put_state(tampered);
  mark();
  EXPECT_EQ(load_active_identity(*store_, kNow).error(), kRejected);
  EXPECT_EQ(read_identity_state(*store_).error(), kRejected);
  // Load and read each fail in the State's checks, since the certificate does not belong to the
  // stored key; the check at a given time is not reached.
  EXPECT_EQ(since_mark(), (Delta{2, 0}));

  // The first file again: the padded one was the last accepted, so it is checked again.
  put_state(State{.generation = 3, .active = active});
  mark();
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  EXPECT_EQ(since_mark(), (Delta{1, 1}));
}

TEST_F(ValidationShortcut, AnotherAnchorOrBaseUrlIsCheckedAgain) {
  auto active = put_active();
  auto pending = make_active();
  State state = empty_state();
  state.generation = 3;
  state.active = active;
  // The started enrollment makes this State depend on the base URL, as its verification_uri was
  // built from kEnrollUrl. The active identity supplies the dependence on the anchor.
  PendingIdentity enrollment;
  enrollment.key = pending.key;
  enrollment.verifier = std::string(43, 'A');
  enrollment.device_id = "3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e02";
  enrollment.device_kind = std::string(kDesktopDeviceKind);
  enrollment.device_label = "laptop";
  enrollment.created_at = kNow;
  enrollment.started = started_for(enrollment);
  state.pending = enrollment;
  put_state(state);
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());

  auto stranger = testsupport::TestPki::create();
  ASSERT_TRUE(stranger.has_value());
  mark();
  // The bytes are the same, but each copy of the store asks with a different anchor or URL, so the
  // remembered pass must not answer for it.
  EXPECT_EQ(load_active_identity(store_with(stranger->anchor(), std::nullopt), kNow).error(), kRejected);
  EXPECT_EQ(read_identity_state(store_with(std::nullopt, "https://enroll.other")).error(), kRejected);
  EXPECT_EQ(since_mark(), (Delta{2, 0}));

  // A refused input leaves the last accepted one in place.
  mark();
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  EXPECT_EQ(since_mark(), (Delta{0, 0}));
}

// The router loads the identity before every connection and reports the relay's verdict
// after every answer: an unchanged file is decoded once for all of them. What proves it
// unchanged is the file, its size and time, and the digest of its bytes: a file changed in
// place with its size and time put back is decoded again.
TEST_F(ValidationShortcut, UnchangedFileIsDecodedOnceForLoadsAndReports) {
  auto active = put_active();
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  mark();
  for (int i = 0; i < 3; ++i) {
    auto again = load_active_identity(*store_, kNow + i);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->generation, 3u);
    EXPECT_EQ((*again)->active, active);
    EXPECT_TRUE(record_certificate_rejection(*store_, 3, active.certificate.serial, false).has_value());
  }
  // A remembered State is still compared with the caller's generation and serial; both mismatches
  // are found without decoding the file.
  EXPECT_EQ(record_certificate_rejection(*store_, 2, active.certificate.serial, false).error(), kConflict);
  EXPECT_EQ(record_certificate_rejection(*store_, 3, "01", false).error(), kConflict);
  EXPECT_EQ(decodes_since_mark(), 0u);
  // The expiry and the check at an earlier time still apply to a remembered identity.
  EXPECT_EQ(load_active_identity(*store_, kNow + 20 * kDay).error(), kReauth);
  EXPECT_EQ(load_active_identity(*store_, kNow - kDay - 1).error(), kRejected);

  // The same bytes in a new file.
  put_bytes(file_bytes());
  mark();
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  EXPECT_EQ(decodes_since_mark(), 1u);
}

TEST_F(ValidationShortcut, FileChangedInPlaceWithItsSizeAndTimeKeptIsDecodedAgain) {
  auto active = put_active();
  ASSERT_TRUE(load_active_identity(*store_, kNow).has_value());
  std::string bytes = file_bytes();
  const std::string_view field = "\"generation\":3";
  const auto at = bytes.find(field);
  ASSERT_NE(at, std::string::npos);
  // Swapping one digit, 3 for 4, keeps the length and leaves a valid State with a different
  // generation.
  bytes[at + field.size() - 1] = '4';

  const auto path = store_->state_path();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Opened without O_TRUNC and overwritten from offset 0, so the inode stays the same. futimens
  // then puts the times back.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  EXPECT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Preconditions of the test: inode, size and time must look untouched, so that the digest of the
  // bytes has to reveal the change.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  mark();
  auto loaded = load_active_identity(*store_, kNow);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->generation, 4u);
  EXPECT_EQ(decodes_since_mark(), 1u);
  // Reports have to see the new generation as well: 3 is now stale and 4 is accepted.
  EXPECT_EQ(record_certificate_rejection(*store_, 3, active.certificate.serial, false).error(), kConflict);
  ASSERT_TRUE(record_certificate_rejection(*store_, 4, active.certificate.serial, true).has_value());
  auto state = read_identity_state(*store_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->last_error, "CLIENT_CERT_REJECTED");
}

}  // namespace
}  // namespace lorq::identity
