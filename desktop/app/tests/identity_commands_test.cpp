/*
 * Runs the identity status, connect, renew and disconnect commands against a real folder, a test
 * PKI and local fake services. The fixture creates the PKI first, since the services and the
 * configuration are built from it. A test then seeds the stored state or scripts the service's
 * answers, runs commands, and checks the returned JSON, the state file, the requests received and
 * the log records. The application log and the last logged phase are shared by the whole process,
 * so they are reset around each test. Two tests without the fixture check which addresses count as
 * configured and which may be opened.
 */
#include <lorq/desktop/identity_commands.hpp>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/identity/device_key.hpp>
#include <lorq/identity/state.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/enrollment_services.hpp>
#include <lorq/test_support/test_pki.hpp>

#include "scheduler_test_support.hpp"

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;
using contract::Json;
using testsupport::kDay;
using testsupport::scripted_answer;
using testsupport::ScriptedAnswer;

constexpr std::string_view kStartPath = "/enroll/native/start";
constexpr std::string_view kRevokePath = "/enroll/device/revoke";
// Compared as whole text, so a missing member, a changed order or a null left out fails the test
// as well as a wrong value.
constexpr std::string_view kEmptyStatus =
    R"({"generation":0,"phase":"disconnected","user_id":null,"device_id":null,"expires_at":null,)"
    R"("revocation_pending":false,"error_code":null})";

std::int64_t real_now() { return contract::unix_seconds(contract::now_utc()); }

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat so that a link is judged itself and not its target. The mask keeps the set-id and
// sticky bits, so 0700 matches only when none of them is set. A missing path gives 0, which equals
// none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777U;
}

// Records each address instead of starting a browser. The address is kept even when the opener is
// set to report failure, so a test can tell a failed opening from one that was not tried.
class RecordingOpener final : public UrlOpener {
 public:
  explicit RecordingOpener(bool result = true) : result_(result) {}
  bool open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return result_;
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  bool result_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

// A data folder, an application log in it, a PKI valid around the real clock (the commands
// read the system's clock) and the fake enrollment service and relay endpoint.
class IdentityCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::int64_t now = real_now();
    testsupport::PkiOptions pki_options;
    // The validity windows nest: the authorities began 30 days ago, so a device certificate
    // backdated by one day in put_active falls inside them, and the root outlasts the CA, 3650
    // days against 1825.
    pki_options.not_before = now - 30 * kDay;
    pki_options.ca_not_before = now - 30 * kDay;
    pki_options.root_not_after = now + 3650 * kDay;
    pki_options.ca_not_after = now + 1825 * kDay;
    auto pki = testsupport::TestPki::create(pki_options);
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = std::make_unique<testsupport::TestPki>(std::move(*pki));

    auto services = testsupport::start_enrollment_services(*pki_);
    ASSERT_TRUE(services.has_value()) << services.error();
    enroll_ = std::move(services->enrollment);
    relay_ = std::move(services->relay);

    config_.private_client_root_pem = pki_->root_pem();
    config_.public_root_pem = pki_->root_pem();
    config_.urls = {enroll_->base_url(), relay_->base_url()};
    config_.client_settings.shared_trust_pem = pki_->root_pem();
    config_.client_settings.connect_timeout = 1000ms;
    // Longer than the 6 s bound in the sign-out test, so that test cannot pass by merely running
    // into this general limit.
    config_.client_settings.total_timeout = 8000ms;

    diagnostics::init_app_log(folder_.path() / "lorq-router-logs");
    // Without this, a first status in the same phase as the previous test's last one would log no
    // record, and the counts would depend on test order.
    reset_logged_identity_phase();
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when the services may not
    // exist yet.
    if (enroll_) enroll_->stop();
    if (relay_) relay_->stop();
    diagnostics::shutdown_app_log();
    reset_logged_identity_phase();
  }

  [[nodiscard]] std::filesystem::path identity_dir() const { return folder_.path() / "identity"; }
  [[nodiscard]] std::filesystem::path state_path() const { return identity_dir() / "state.json"; }

  // Opens the store with the same folder, trust anchor and service address as the commands under
  // test, and creates the identity folder when it is absent.
  identity::IdentityStore store() {
    auto store = identity::open_identity_dir(folder_.path(), pki_->anchor(), config_.urls.enrollment_base_url);
    EXPECT_TRUE(store.has_value());
    return *store;
  }

  // A failed read is reported but returns a default State, so the calling test goes on to its own
  // checks without touching an empty result.
  identity::State state_now() {
    auto state = identity::read_identity_state(store());
    EXPECT_TRUE(state.has_value());
    return state ? *state : identity::State{};
  }

  // Replaces the state file directly, as a change made outside the commands would. The assertions
  // here leave only this helper, so after a failure the calling test still continues.
  void put_state(const identity::State& state) {
    (void)store();  // creates the folder
    auto bytes = identity::encode_state(state);
    ASSERT_TRUE(bytes.has_value());
    platform::WriteOptions options;
    options.temp_prefix = ".test-stage-";
    ASSERT_TRUE(platform::write_private_file(state_path(), std::string(bytes->view()), options).has_value());
  }

  // An active identity valid for `days_left` more days.
  identity::ActiveIdentity put_active(std::int64_t days_left = 20) {
    // The certificate is issued from this key's own request, so the stored key and certificate
    // belong together.
    auto key = identity::generate_device_key();
    EXPECT_TRUE(key.has_value());
    testsupport::DeviceOptions options;
    options.identity = testsupport::sample_identity();
    options.not_before = real_now() - kDay;
    options.not_after = real_now() + days_left * kDay;
    auto issued = pki_->issue(key->csr_pem, options);
    EXPECT_TRUE(issued.has_value()) << (issued ? "" : issued.error());
    identity::State state = identity::empty_state();
    // Tests rely on this number: a status reports 4 and a sign-out then reports 5.
    state.generation = 4;
    state.active = identity::ActiveIdentity{*key, issued ? *issued : identity::IssuedCertificate{}};
    put_state(state);
    return *state.active;
  }

  // Answers the start request as the service would, for the key the command just stored.
  void answer_starts_validly() {
    // Runs when the request arrives and reads the state from disk, so connect must have stored its
    // pending key before sending. Otherwise the answer is 500 and the command fails. The digest
    // ties the answer to that key, and the secrets are wiped once it has been used.
    enroll_->set_handler(std::string(kStartPath), [this](const testsupport::LoggedRequest&) {
      auto state = identity::read_identity_state(store());
      if (!state || !state->pending) return scripted_answer(500, "{}");
      auto started = testsupport::native_started(config_.urls.enrollment_base_url, state->pending->key.spki_digest);
      identity::wipe_secrets(*state);
      return scripted_answer(200, contract::to_compact(contract::encode_json(started)));
    });
  }

  static std::vector<diagnostics::AppLogRecord> records_of(std::string_view event) {
    // Flushed first so that records still on their way are counted. The tests index the result as
    // oldest first, and only the records within the 1000 read are seen.
    diagnostics::flush_app_log();
    std::vector<diagnostics::AppLogRecord> out;
    for (auto& record : diagnostics::read_app_log(1000)) {
      if (record.event == event) out.push_back(std::move(record));
    }
    return out;
  }

  // A record without detail or without a phase gives an empty string, which matches no phase name,
  // so the comparison fails plainly.
  static std::string phase_of(const diagnostics::AppLogRecord& record) {
    if (!record.detail) return "";
    auto it = record.detail->find("phase");
    return it == record.detail->end() ? "" : it->second;
  }

  testing::ScratchFolder folder_;
  std::unique_ptr<testsupport::TestPki> pki_;
  std::unique_ptr<testsupport::FakeService> enroll_;
  std::unique_ptr<testsupport::FakeService> relay_;
  identity::IdentityServiceConfig config_;
};

TEST_F(IdentityCommands, EmptyFolderStatusThenSignOut) {
  auto status = identity_status(folder_.path(), config_);
  ASSERT_TRUE(status.has_value()) << status.error().code;
  EXPECT_EQ(contract::to_compact(*status), kEmptyStatus);
  EXPECT_EQ(mode_of(identity_dir()), 0700U);
  EXPECT_EQ(mode_of(identity_dir() / "identity.lock"), 0600U);
  // Asking for the status prepares the folder and the lock but writes no state.
  EXPECT_FALSE(std::filesystem::exists(state_path()));

  // An unchanged phase is logged once.
  ASSERT_TRUE(identity_status(folder_.path(), config_).has_value());
  auto changed = records_of("identity.changed");
  ASSERT_EQ(changed.size(), 1U);
  EXPECT_EQ(changed[0].component, "identity");
  EXPECT_EQ(changed[0].level, "info");
  EXPECT_EQ(changed[0].outcome, "success");
  EXPECT_EQ(changed[0].stage, "status");
  EXPECT_EQ(phase_of(changed[0]), "disconnected");

  auto out = identity_disconnect(folder_.path(), config_);
  ASSERT_TRUE(out.has_value()) << out.error().code;
  // Signing out with no identity still writes a state and raises the generation from 0 to 1.
  EXPECT_EQ((*out)["generation"], 1);
  EXPECT_EQ((*out)["phase"], "disconnected");
  EXPECT_EQ(read_bytes(state_path()),
            R"({"schema_version":1,"generation":1,"active":null,"pending":null,"renewal":null,)"
            R"("revocations":[],"cancellations":[],"last_error":null})");
  EXPECT_EQ(mode_of(state_path()), 0600U);

  // The sign-out logs on every success; the status that follows is still "disconnected".
  ASSERT_TRUE(identity_disconnect(folder_.path(), config_).has_value());
  ASSERT_TRUE(identity_status(folder_.path(), config_).has_value());
  changed = records_of("identity.changed");
  // One record from the first status and one from each of the two sign-outs; the second and third
  // status calls add none, as the phase stayed the same.
  ASSERT_EQ(changed.size(), 3U);
  EXPECT_EQ(changed[1].stage, "logout");
  EXPECT_EQ(phase_of(changed[1]), "disconnected");
  EXPECT_EQ(changed[2].stage, "logout");
  EXPECT_TRUE(records_of("command.failed").empty());
}

TEST_F(IdentityCommands, ConnectSendsTheStartBodyAndOpensTheStoredPage) {
  struct Case {
    const char* name;
    bool opener_succeeds;
  };
  // The second round starts from the pending sign-in the first one left, so it also covers
  // connecting again. A browser that fails to open does not fail the command; only browser_opened
  // changes.
  for (const Case c : {Case{"browser opens", true}, Case{"browser fails", false}}) {
    // Makes the count of one start request below hold for this round alone.
    enroll_->clear_log();
    answer_starts_validly();
    RecordingOpener opener(c.opener_succeeds);
    auto out = identity_connect(folder_.path(), config_, opener);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().code;
    const std::string uri =
        config_.urls.enrollment_base_url + "/enroll/native/verify?transaction=" + std::string(43, 'A');
    Json expected = Json::object();
    expected["verification_uri"] = uri;
    expected["short_code"] = "ABCD-EFGH";
    expected["browser_opened"] = c.opener_succeeds;
    EXPECT_EQ(contract::to_compact(*out), contract::to_compact(expected)) << c.name;
    EXPECT_EQ(opener.urls(), std::vector<std::string>{uri}) << c.name;

    auto state = state_now();
    ASSERT_TRUE(state.pending.has_value()) << c.name;
    ASSERT_TRUE(state.pending->started.has_value()) << c.name;
    auto logged = enroll_->requests_to(std::string(kStartPath));
    ASSERT_EQ(logged.size(), 1U) << c.name;
    // Rebuilt from the stored state, which shows that the key request and device id sent are those
    // saved. The service gets only the challenge derived from the verifier; a body that also
    // carried the verifier would not match.
    Json body = Json::object();
    body["version"] = "1";
    body["csr_pem"] = state.pending->key.csr_pem;
    body["device_id"] = state.pending->device_id;
    body["device_kind"] = "desktop";
    body["device_label"] = "VornelithRouter Desktop";
    body["challenge"] = identity::enrollment_challenge(state.pending->verifier);
    body["challenge_method"] = "S256";
    EXPECT_EQ(logged[0].body, contract::to_compact(body)) << c.name;
    // The copy holds the private key and the verifier, and the body above was the last use of
    // them.
    identity::wipe_secrets(state);

    auto status = identity_status(folder_.path(), config_);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ((*status)["phase"], "authorizing") << c.name;
  }
  auto changed = records_of("identity.changed");
  ASSERT_GE(changed.size(), 2U);
  EXPECT_EQ(changed[0].stage, "connect");
  EXPECT_FALSE(changed[0].detail.has_value());
}

TEST_F(IdentityCommands, ConnectWithAnActiveIdentityQueuesItForRevocation) {
  put_active();
  answer_starts_validly();
  // The start path answers normally while revocation fails with 503. This keeps the old identity
  // in the queue long enough to be seen, and shows that a new sign-in does not depend on revoking
  // the old one.
  enroll_->set_handler(std::string(kRevokePath), [](const testsupport::LoggedRequest&) {
    return scripted_answer(503, R"({"code":"SERVICE_UNAVAILABLE"})");
  });
  RecordingOpener opener;
  ASSERT_TRUE(identity_connect(folder_.path(), config_, opener).has_value());
  auto status = identity_status(folder_.path(), config_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["phase"], "authorizing");
  EXPECT_EQ((*status)["revocation_pending"], true);
  EXPECT_EQ(state_now().revocations.size(), 1U);
}

TEST_F(IdentityCommands, RefusedStartIsRecordedAndReported) {
  // The service's code reaches the caller and the log unchanged, while the message is the
  // command's own fixed text. The code is also stored, which is why the later status still reports
  // it beside the phase "disconnected".
  enroll_->push_answer(std::string(kStartPath), scripted_answer(403, R"({"code":"ORG_MEMBERSHIP_REQUIRED"})"));
  RecordingOpener opener;
  auto out = identity_connect(folder_.path(), config_, opener);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "ORG_MEMBERSHIP_REQUIRED");
  EXPECT_EQ(out.error().message, "certificate operation could not complete");
  EXPECT_FALSE(out.error().stage.has_value());
  EXPECT_TRUE(opener.urls().empty());
  auto status = identity_status(folder_.path(), config_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["phase"], "disconnected");
  EXPECT_EQ((*status)["error_code"], "ORG_MEMBERSHIP_REQUIRED");
  auto failed = records_of("command.failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].code, "ORG_MEMBERSHIP_REQUIRED");
  EXPECT_EQ(failed[0].component, "command");
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].outcome, "failure");
  EXPECT_FALSE(failed[0].stage.has_value());
}

TEST_F(IdentityCommands, PlaceholderEnrollmentAddressIsNotConfiguredAndSendsNothing) {
  // The .invalid top-level name is reserved and never resolves. The command must recognise it and
  // answer with its own code instead of a network failure.
  config_.urls.enrollment_base_url = "https://enroll.example.invalid";
  RecordingOpener opener;
  auto out = identity_connect(folder_.path(), config_, opener);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "IDENTITY_NOT_CONFIGURED");
  EXPECT_EQ(out.error().message, "this build has no enrollment service");
  EXPECT_TRUE(opener.urls().empty());
  EXPECT_TRUE(enroll_->requests().empty());
  ASSERT_EQ(records_of("command.failed").size(), 1U);
}

TEST(EnrollmentAddress, PlaceholdersAreTheReservedNameAndNothing) {
  for (const char* placeholder : {"", "https://enroll.vornelith.invalid", "https://ENROLL.INVALID.:8443/v1",
                                  "https://user@x.invalid/path", "https://invalid"}) {
    EXPECT_TRUE(enrollment_unconfigured(placeholder)) << placeholder;
  }
  // Here "invalid" stands only in the path or as the first label, so these are real addresses, as
  // are bare IPv4 and IPv6 hosts.
  for (const char* real : {"https://127.0.0.1:4431", "https://enroll.example.com/invalid",
                           "https://invalid.example.com", "https://[::1]:8443"}) {
    EXPECT_FALSE(enrollment_unconfigured(real)) << real;
  }
}

TEST_F(IdentityCommands, DisconnectGivesAnUnansweredServiceTwoSeconds) {
  put_active();
  ScriptedAnswer silent;
  silent.silent = true;
  enroll_->set_handler(std::string(kRevokePath), [silent](const testsupport::LoggedRequest&) { return silent; });
  // A steady clock keeps a change of the system time from distorting the measured duration.
  const auto started = std::chrono::steady_clock::now();
  auto out = identity_disconnect(folder_.path(), config_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.has_value()) << out.error().code;
  EXPECT_EQ((*out)["phase"], "revocation_pending");
  EXPECT_EQ((*out)["revocation_pending"], true);
  EXPECT_EQ((*out)["generation"], 5);
  // The limit is 2 s; the slack only absorbs a slow, sanitized build.
  EXPECT_LT(took, 6s);
  auto state = state_now();
  // The device is signed out locally although the service never answered; the queued entry is what
  // remains to be revoked.
  EXPECT_FALSE(state.active.has_value());
  EXPECT_EQ(state.revocations.size(), 1U);
  auto changed = records_of("identity.changed");
  ASSERT_EQ(changed.size(), 1U);
  EXPECT_EQ(changed[0].stage, "logout");
  EXPECT_EQ(phase_of(changed[0]), "revocation_pending");
}

TEST_F(IdentityCommands, RenewLongBeforeExpiryIsAConflictAndSendsNothing) {
  // With 20 days left it is too early to renew. The empty logs of both services show that the
  // refusal is decided locally.
  put_active(20);
  auto out = identity_renew(folder_.path(), config_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "CERT_OPERATION_CONFLICT");
  EXPECT_EQ(out.error().message, "certificate operation could not complete");
  EXPECT_TRUE(enroll_->requests().empty());
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(IdentityCommands, TamperedStateFailsEveryCommandButSignOut) {
  put_active();
  std::string bytes = read_bytes(state_path());
  // A member the reader does not know makes the whole file invalid.
  bytes.insert(bytes.size() - 1, R"(,"extra":1)");
  platform::WriteOptions options;
  options.temp_prefix = ".test-stage-";
  ASSERT_TRUE(platform::write_private_file(state_path(), bytes, options).has_value());

  RecordingOpener opener;
  std::vector<IdentityCommandResult> answers;
  answers.push_back(identity_status(folder_.path(), config_));
  answers.push_back(identity_connect(folder_.path(), config_, opener));
  answers.push_back(identity_renew(folder_.path(), config_));
  for (const auto& out : answers) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(contract::to_compact(contract::command_error_to_ipc(out.error())),
              R"({"code":"IDENTITY_STATE_INVALID","message":"certificate operation could not complete"})");
  }
  // The failed commands must neither repair nor overwrite the file, which the sign-out below still
  // has to set aside.
  EXPECT_EQ(read_bytes(state_path()), bytes);
  EXPECT_TRUE(enroll_->requests().empty());
  EXPECT_TRUE(opener.urls().empty());
  // Three failures with one code and no stage within 30 s: one record.
  auto failed = records_of("command.failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].code, "IDENTITY_STATE_INVALID");
  EXPECT_TRUE(records_of("identity.changed").empty());

  // Sign-out always brings the device back: the unusable state is set aside whole.
  auto out = identity_disconnect(folder_.path(), config_);
  ASSERT_TRUE(out.has_value()) << out.error().code;
  EXPECT_EQ((*out)["phase"], "disconnected");
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(state_path().parent_path())) {
    // Searched by prefix because the rest of the name is not fixed; exactly one such file, with
    // the tampered bytes intact, is expected.
    if (entry.path().filename().string().starts_with("state.json.invalid-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(read_bytes(aside[0]), bytes);
  auto set_aside = records_of("identity.changed");
  ASSERT_FALSE(set_aside.empty());
  EXPECT_EQ(set_aside[0].stage, "state_set_aside");
  EXPECT_EQ(set_aside[0].code, "IDENTITY_STATE_INVALID");
}

// The status is asked for every few seconds; each answer reads the store as it is now,
// whatever changed it in between: a sign-in or sign-out elsewhere, the folder removed or
// made unusable.
TEST_F(IdentityCommands, EveryStatusReadsTheStoreAsItIsNow) {
  // Asks once while the store is empty, so an answer kept from here would show up as wrong in the
  // checks that follow.
  ASSERT_TRUE(identity_status(folder_.path(), config_).has_value());

  const auto active = put_active();
  auto signed_in = identity_status(folder_.path(), config_);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().code;
  EXPECT_EQ((*signed_in)["phase"], "connected");
  EXPECT_EQ((*signed_in)["generation"], 4);
  EXPECT_EQ((*signed_in)["device_id"], active.certificate.identity.device_id);

  identity::State signed_out = identity::empty_state();
  // Differs from the 0 and 4 seen before, so an older answer cannot pass for this one.
  signed_out.generation = 9;
  put_state(signed_out);
  auto out = identity_status(folder_.path(), config_);
  ASSERT_TRUE(out.has_value()) << out.error().code;
  EXPECT_EQ((*out)["phase"], "disconnected");
  EXPECT_EQ((*out)["generation"], 9);
  EXPECT_TRUE((*out)["device_id"].is_null());

  std::filesystem::remove_all(identity_dir());
  // The folder is made again with its private mode and the status starts over at generation 0.
  auto again = identity_status(folder_.path(), config_);
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(contract::to_compact(*again), kEmptyStatus);
  EXPECT_EQ(mode_of(identity_dir()), 0700U);

  std::filesystem::remove_all(identity_dir());
  // A plain file now holds the folder's name, so the store can be neither opened nor created
  // there.
  folder_.put("identity", "x");
  auto unusable = identity_status(folder_.path(), config_);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().message, "private certificate storage is unavailable");
}

TEST_F(IdentityCommands, UnusableDataFolderAnswersTheStorageMessage) {
  // The data folder itself is a file here. Sign-out fails like the rest: it can set aside a bad
  // state, but not work without a folder.
  folder_.put("not-a-folder", "x");
  RecordingOpener opener;
  const auto data_dir = folder_.path() / "not-a-folder";
  std::vector<IdentityCommandResult> answers;
  answers.push_back(identity_status(data_dir, config_));
  answers.push_back(identity_connect(data_dir, config_, opener));
  answers.push_back(identity_renew(data_dir, config_));
  answers.push_back(identity_disconnect(data_dir, config_));
  for (const auto& out : answers) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "private certificate storage is unavailable");
    // The code is only required to be present; the message is what this test fixes.
    EXPECT_FALSE(out.error().code.empty());
  }
}

TEST(UrlOpener, OnlyPlainHttpsAddressesAreOpened) {
  struct Case {
    std::string url;
    bool openable;
  };
  // The refused rows cover other schemes, an option-like word, an empty host, spaces and control
  // characters. The row with a NUL needs its explicit length: 23 characters of address plus the
  // NUL make 24. Without it the string would end before the NUL and become an openable address.
  const std::vector<Case> cases = {
      {"https://enroll.example/enroll/native/verify?transaction=AAAA", true},
      {"https://", false},
      {"http://enroll.example/", false},
      {"file:///etc/passwd", false},
      {"--help", false},
      {"https://enroll.example/ --version", false},
      {"https://enroll.example/\n", false},
      {std::string("https://enroll.example/\0x", 24), false},
      {"https://enroll.example/\x7f", false},
      {"", false},
  };
  // The real opener is used, but only for refused rows, so the test starts no browser.
  SystemUrlOpener opener;
  for (const auto& c : cases) {
    EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
    // Refused addresses never reach the helper program.
    if (!c.openable) {
      EXPECT_FALSE(opener.open_url(c.url)) << c.url;
    }
  }
}

}  // namespace
}  // namespace lorq::desktop
