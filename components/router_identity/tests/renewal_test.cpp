#include <lorq/identity/renewal.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/identity/status.hpp>

#include "client_fixture.hpp"

namespace lorq::identity {
namespace {

using testing::kNow;
using testsupport::kDay;
using testsupport::LoggedRequest;
using testsupport::ScriptedAnswer;

ScriptedAnswer answer(std::uint16_t status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

std::string json_text(const IssuedCertificate& certificate) {
  return contract::to_compact(contract::encode_json(certificate));
}

// Whether `signature` (unpadded base64url DER) is an ECDSA/SHA-256 signature of `text` by
// the key of `certificate_pem`.
bool signed_by(const std::string& certificate_pem, const std::string& text, const std::string& signature) {
  auto der = contract::base64url_decode(signature);
  if (!der) return false;
  BIO* bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der->data(), der->size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

class Renewal : public testing::ClientFixture {
 protected:
  // An active identity expiring at `not_after`, stored at generation 3.
  ActiveIdentity put_active(std::int64_t not_after) {
    State state = empty_state();
    state.generation = 3;
    state.active = make_active(not_after);
    put_state(state);
    return *state.active;
  }

  // Checks a renew or recover request as the services would: fields, and the signature
  // over the canonical text, by the active key.
  ::testing::AssertionResult check_signed(const LoggedRequest& logged, const ActiveIdentity& active, RenewMode mode) {
    auto body = contract::read_json(logged.body);
    if (!body) return ::testing::AssertionFailure() << "body does not read";
    State state = state_now();
    if (!state.renewal) return ::testing::AssertionFailure() << "no renewal pending";
    const auto timestamp = (*body)["timestamp"].get<std::uint64_t>();
    auto text = canonical_renew_text(urls_, active, *state.renewal, mode, timestamp);
    if ((*body)["operation_id"] != state.renewal->operation_id || (*body)["csr_pem"] != state.renewal->key.csr_pem ||
        (*body)["serial"] != active.certificate.serial) {
      return ::testing::AssertionFailure() << "fields differ: " << logged.body;
    }
    if (!signed_by(active.certificate.certificate_pem, text, (*body)["signature"].get<std::string>())) {
      return ::testing::AssertionFailure() << "signature does not verify";
    }
    return ::testing::AssertionSuccess();
  }

  // A certificate for the pending renewal's key.
  IssuedCertificate renewed_certificate() {
    State state = state_now();
    return issue_for(state.renewal->key, kNow + 25 * kDay);
  }
};

TEST_F(Renewal, MoreThanSevenDaysLeftSendsNothing) {
  put_active(kNow + 7 * kDay + 1);
  EXPECT_EQ(renew_certificate(*client_).error(), IdentityErrorCode::kCertOperationConflict);
  EXPECT_TRUE(enroll_->requests().empty());
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(Renewal, RecoveryFirstThenRelayOnlyOnConflict) {
  auto active = put_active(kNow + 2 * kDay);
  enroll_->push_answer("/enroll/renew/recover", answer(409, R"({"code":"CERT_OPERATION_CONFLICT"})"));
  relay_->set_handler("/enroll/renew",
                      [&](const LoggedRequest&) { return answer(200, json_text(renewed_certificate())); });
  clock_value_ = kNow + 5;  // now0
  ASSERT_TRUE(renew_certificate(*client_).has_value());

  auto recovered = enroll_->requests_to("/enroll/renew/recover");
  auto renewed = relay_->requests_to("/enroll/renew");
  ASSERT_EQ(recovered.size(), 1u);
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_FALSE(recovered[0].client_certificate_pem.has_value());
  ASSERT_TRUE(renewed[0].client_certificate_pem.has_value());
  EXPECT_EQ(parse_pem_certificates(*renewed[0].client_certificate_pem),
            parse_pem_certificates(active.certificate.certificate_pem));
  EXPECT_EQ(contract::read_json(renewed[0].body)->at("timestamp"), kNow + 5);

  State state = state_now();
  EXPECT_EQ(state.generation, 4u);
  EXPECT_FALSE(state.renewal.has_value());
  ASSERT_TRUE(state.active.has_value());
  EXPECT_NE(state.active->certificate.serial, active.certificate.serial);
}

TEST_F(Renewal, RequestsAreSignedOverTheCanonicalText) {
  auto active = put_active(kNow + 2 * kDay);
  ::testing::AssertionResult recover_ok = ::testing::AssertionFailure();
  ::testing::AssertionResult renew_ok = ::testing::AssertionFailure();
  enroll_->set_handler("/enroll/renew/recover", [&](const LoggedRequest& request) {
    recover_ok = check_signed(request, active, RenewMode::kRecover);
    return answer(409, R"({"code":"CERT_OPERATION_CONFLICT"})");
  });
  relay_->set_handler("/enroll/renew", [&](const LoggedRequest& request) {
    renew_ok = check_signed(request, active, RenewMode::kRenew);
    return answer(503, R"({"code":"ENROLL_CAPACITY_REACHED"})");
  });
  EXPECT_EQ(renew_certificate(*client_).error(), IdentityErrorCode::kIdentityBusy);
  EXPECT_TRUE(recover_ok);
  EXPECT_TRUE(renew_ok);
  // The failed exchange is recorded; the renewal stays for the next attempt.
  State state = state_now();
  EXPECT_EQ(state.last_error, "IDENTITY_BUSY");
  EXPECT_TRUE(state.renewal.has_value());
}

TEST_F(Renewal, RecoveredCertificateNeedsNoRelay) {
  put_active(kNow + 2 * kDay);
  enroll_->set_handler("/enroll/renew/recover",
                       [&](const LoggedRequest&) { return answer(200, json_text(renewed_certificate())); });
  ASSERT_TRUE(renew_certificate(*client_).has_value());
  EXPECT_TRUE(relay_->requests().empty());
  EXPECT_EQ(state_now().generation, 4u);
}

TEST_F(Renewal, FailuresThatEndTheAttempt) {
  // A network failure of the recovery: recorded, nothing goes to the relay.
  put_active(kNow + 2 * kDay);
  ScriptedAnswer silent;
  silent.silent = true;
  const auto fixture_limit = settings_.total_timeout;
  settings_.total_timeout = std::chrono::milliseconds(500);
  rebuild_client();
  enroll_->push_answer("/enroll/renew/recover", silent);
  EXPECT_EQ(renew_certificate(*client_).error(), IdentityErrorCode::kIdentityNetworkUnavailable);
  EXPECT_EQ(state_now().last_error, "IDENTITY_NETWORK_UNAVAILABLE");
  EXPECT_TRUE(relay_->requests().empty());
  // The answered exchanges below keep the fixture's limit: their handshakes must not race
  // the short one meant for the silent service.
  settings_.total_timeout = fixture_limit;
  rebuild_client();

  // Conflict when the certificate expires exactly at now0: nothing to the relay.
  clock_value_ = kNow + 2 * kDay;
  enroll_->push_answer("/enroll/renew/recover", answer(409, R"({"code":"CERT_OPERATION_CONFLICT"})"));
  EXPECT_EQ(renew_certificate(*client_).error(), IdentityErrorCode::kCertOperationConflict);
  EXPECT_EQ(state_now().last_error, "CERT_OPERATION_CONFLICT");
  EXPECT_TRUE(relay_->requests().empty());

  // A decoded certificate that complete_renewal refuses: not recorded, renewal kept.
  clock_value_ = kNow;
  State state = state_now();
  auto same_end = issue_for(state.renewal->key, state.active->certificate.not_after);
  enroll_->push_answer("/enroll/renew/recover", answer(200, json_text(same_end)));
  EXPECT_EQ(renew_certificate(*client_).error(), IdentityErrorCode::kClientCertRejected);
  EXPECT_EQ(state_now().last_error, "CERT_OPERATION_CONFLICT");
  EXPECT_TRUE(state_now().renewal.has_value());
}

TEST_F(Renewal, QueuesAreWorkedAndConfirmedEntriesLeave) {
  // Two revocations (one with a renewal the service still has), one started cancellation.
  State state = empty_state();
  auto plain = make_active(kNow + 10 * kDay);
  auto renewing = make_active(kNow + 10 * kDay);
  auto renewal_key = generate_device_key();
  ASSERT_TRUE(renewal_key.has_value());
  PendingRenewal renewal{"1b4e28ba-2fa1-41d2-883f-0016d3cca427", *renewal_key, kNow};
  state.revocations = {{renewing, renewal}, {plain, std::nullopt}};
  auto begun = begin_enrollment(*store_, kDesktopDeviceKind, "x", kNow);
  ASSERT_TRUE(begun.has_value());
  PendingIdentity cancelled = begun->pending;
  cancelled.started = NativeStarted{"1",
                                    std::string(43, 'A'),
                                    urls_.enrollment_base_url + std::string(kVerificationPath) + std::string(43, 'A'),
                                    "ABCD-EFGH",
                                    600,
                                    5,
                                    cancelled.key.spki_digest};
  PendingIdentity unstarted = begun->pending;
  state.cancellations = {cancelled, unstarted};
  put_state(state);

  auto recovered = issue_for(*renewal_key, kNow + 20 * kDay);
  enroll_->push_answer("/enroll/renew/recover", answer(200, json_text(recovered)));
  enroll_->push_answer("/enroll/native/cancel", answer(200, R"({"status":"cancelled"})"));
  enroll_->push_answer("/enroll/device/revoke", answer(200, R"({"status":"revoked"})"));
  enroll_->push_answer("/enroll/device/revoke", answer(200, R"({"status":"pending"})"));
  auto processed = process_identity_queues(*client_);
  ASSERT_TRUE(processed.has_value()) << identity_error_text(processed.error()) << int(processed.error());

  EXPECT_EQ(enroll_->requests_to("/enroll/native/cancel").size(), 1u);
  auto revokes = enroll_->requests_to("/enroll/device/revoke");
  ASSERT_EQ(revokes.size(), 2u);
  // The first names the recovered certificate and is signed by the renewal key.
  auto first = contract::read_json(revokes[0].body);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["serial"], recovered.serial);
  ActiveIdentity as_revoked{*renewal_key, recovered};
  EXPECT_TRUE(signed_by(recovered.certificate_pem,
                        canonical_revoke_text(urls_, as_revoked, (*first)["timestamp"].get<std::uint64_t>()),
                        (*first)["signature"].get<std::string>()));

  State after = state_now();
  ASSERT_EQ(after.revocations.size(), 1u);
  EXPECT_EQ(after.revocations[0].active, plain);
  ASSERT_EQ(after.cancellations.size(), 1u);
  EXPECT_FALSE(after.cancellations[0].started.has_value());
}

TEST_F(Renewal, EmptyQueuesSendNothing) {
  put_active(kNow + 20 * kDay);
  ASSERT_TRUE(process_identity_queues(*client_).has_value());
  EXPECT_TRUE(enroll_->requests().empty());
}

}  // namespace
}  // namespace lorq::identity
