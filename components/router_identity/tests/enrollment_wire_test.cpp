/*
 * Pins the enrollment JSON to exact request bytes and exact rules for the answers. Requests are
 * serialised with append_request_json and compared with literal text. Answers pass two stages: a
 * decode function checks the JSON's shape, then validate_native_started or accept_native_result
 * judges the decoded values, so a body can decode well and still be refused. The constants and
 * good_started give a valid baseline, and the refusal cases each alter a fresh copy of it.
 */
#include <lorq/identity/enrollment_wire.hpp>

#include <lorq/identity/state.hpp>
#include <lorq/test_support/test_pki.hpp>

#include <gtest/gtest.h>

namespace lorq::identity {
namespace {

constexpr std::string_view kBaseUrl = "https://enroll.test";
// 43 base64url characters carry 258 bits, two more than 32 bytes need, so the last character must
// leave its two lowest bits zero. '8' has value 60 (111100) and fits; the TransactionTrailingBits
// case swaps in '9', value 61 (111101), which does not.
constexpr std::string_view kTransaction = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kSpki = "7d1a54127b222502f5b79b5fb0803061152a44f92b37e23c6527baf665d4da9a";

std::string text_of(const contract::SecureBuffer& buffer) { return std::string(buffer.view()); }

// Appends to an empty buffer, so the result is the request's bytes alone. The check is EXPECT
// because gtest's ASSERT macros need a function returning void; after a failure the caller's
// comparison still runs.
template <class T>
std::string encoded(const T& request) {
  contract::SecureBuffer out;
  auto result = append_request_json(request, out);
  EXPECT_TRUE(result.has_value());
  return text_of(out);
}

// Keep every field here acceptable, or the refusal cases would pass for the wrong reason. Both
// numbers sit on their limits: the cases below refuse 601 for expires_in and 4 for interval.
NativeStarted good_started() {
  NativeStarted started;
  started.version = "1";
  started.transaction = std::string(kTransaction);
  started.verification_uri = std::string(kBaseUrl) + "/enroll/native/verify?transaction=" + started.transaction;
  started.short_code = "ABCD-2345";
  started.expires_in = 600;
  started.interval = 5;
  started.spki_digest = std::string(kSpki);
  return started;
}

// Field order, spacing and escaping all count, because whole strings are compared. The version in
// the revoke and renew bodies comes from the code under test, as nothing here sets it.
TEST(RequestBodies, AreByteExact) {
  DeviceRevokeRequest revoke;
  revoke.issuer_id = "ab";
  revoke.serial = "5a01";
  revoke.timestamp = 1700000000;
  revoke.signature = "MEUC-_x";
  EXPECT_EQ(encoded(revoke),
            R"({"version":"1","issuer_id":"ab","serial":"5a01","timestamp":1700000000,"signature":"MEUC-_x"})");

  RenewRequest renew;
  renew.issuer_id = "ab";
  renew.serial = "5a01";
  renew.operation_id = "0f8c1a52-7e3b-4d9a-8c61-2b5e9f0a7d34";
  // These are real CR and LF characters, while the raw literal expected below holds a backslash
  // followed by a letter, so the comparison proves that the line ends are escaped.
  renew.csr_pem = "-----BEGIN CERTIFICATE REQUEST-----\r\nAA==\r\n-----END CERTIFICATE REQUEST-----\r\n";
  renew.timestamp = -1;
  renew.signature = "sig";
  EXPECT_EQ(encoded(renew),
            R"({"version":"1","issuer_id":"ab","serial":"5a01","operation_id":"0f8c1a52-7e3b-4d9a-8c61-2b5e9f0a7d34",)"
            R"("csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\r\nAA==\r\n-----END CERTIFICATE REQUEST-----\r\n",)"
            R"("timestamp":-1,"signature":"sig"})");

  // The quotes must come out escaped and the slash must not.
  NativePollRequest poll{std::string(kTransaction), "verifier/\"text\""};
  EXPECT_EQ(encoded(poll), R"({"transaction":")" + std::string(kTransaction) + R"(","verifier":"verifier/\"text\""})");

  contract::SecureBuffer out("prefix:");
  ASSERT_TRUE(append_request_json(poll, out).has_value());
  EXPECT_TRUE(out.view().starts_with("prefix:{\"transaction\""));

  // The byte 0xFF never occurs in valid UTF-8, so the request cannot become JSON text. The failure
  // must leave the caller's buffer as it was, with no half-written body after "kept".
  poll.verifier = "\xff";
  contract::SecureBuffer untouched("kept");
  EXPECT_EQ(append_request_json(poll, untouched).error(), IdentityErrorCode::kIdentityStateInvalid);
  EXPECT_EQ(untouched.view(), "kept");
}

TEST(PkceChallenge, FillsTheStartRequest) {
  PendingIdentity pending;
  pending.key.csr_pem = "CSR";
  pending.verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  pending.device_id = "3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e01";
  pending.device_kind = "desktop";
  pending.device_label = "VornelithRouter Desktop";
  // The S256 challenge is the unpadded base64url form of the verifier's SHA-256 digest. Only that
  // challenge appears in the body; the verifier itself must not be sent at this step.
  NativeStartRequest request = pkce_challenge(pending);
  EXPECT_EQ(encoded(request),
            R"({"version":"1","csr_pem":"CSR","device_id":"3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e01",)"
            R"("device_kind":"desktop","device_label":"VornelithRouter Desktop",)"
            R"("challenge":"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM","challenge_method":"S256"})");
}

TEST(NativeStartedReading, IsStrict) {
  std::string body = contract::to_compact(contract::encode_json(good_started()));
  auto decoded = decode_native_started(" " + body + "\n");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, good_started());

  // The text to replace must occur in the compact body exactly as written. If find returned npos,
  // replace would throw std::out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string copy = body;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  // Being numerically equal is not enough: 600.0 and 6e2 are refused although both equal 600.
  // Whitespace around the value was accepted above, but a second value after it or a byte order
  // mark before it is not.
  for (const std::string& bad : {
           body.substr(0, body.size() - 1) + ",\"extra\":true}",
           replaced("\"expires_in\":600", "\"expires_in\":\"600\""),
           replaced("\"expires_in\":600", "\"expires_in\":600.0"),
           replaced("\"expires_in\":600", "\"expires_in\":6e2"),
           replaced("\"interval\":5,", ""),
           replaced("\"interval\":5", "\"interval\":5,\"interval\":5"),
           body + "{}",
           "\xEF\xBB\xBF" + body,
       }) {
    auto result = decode_native_started(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), IdentityErrorCode::kClientCertRejected);
  }
}

// The name becomes part of the gtest name, so it must be unique and made of letters, digits or
// underscores. The change is a plain function pointer, so the lambdas cannot capture anything.
struct StartedCase {
  const char* name;
  void (*change)(NativeStarted&);
};

class StartedAcceptance : public ::testing::TestWithParam<StartedCase> {};

// Every rule reports the same error code, so this test cannot tell which one refused. Each case
// should therefore break just one rule.
TEST_P(StartedAcceptance, IsRefused) {
  NativeStarted started = good_started();
  GetParam().change(started);
  auto result = validate_native_started(started, kSpki, kBaseUrl);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IdentityErrorCode::kClientCertRejected);
}

// Rebuilds the link along with the transaction. Changing only the transaction would make the two
// disagree, and the case could then be refused for the link instead.
void set_transaction(NativeStarted& s, std::string transaction) {
  s.transaction = std::move(transaction);
  s.verification_uri = std::string(kBaseUrl) + "/enroll/native/verify?transaction=" + s.transaction;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StartedAcceptance,
    ::testing::Values(
        StartedCase{"Transaction44", [](NativeStarted& s) { set_transaction(s, std::string(kTransaction) + "A"); }},
        StartedCase{"TransactionPlus",
                    [](NativeStarted& s) { set_transaction(s, "+" + std::string(kTransaction.substr(1))); }},
        StartedCase{"TransactionSlash",
                    [](NativeStarted& s) { set_transaction(s, "/" + std::string(kTransaction.substr(1))); }},
        StartedCase{"TransactionTrailingBits",
                    [](NativeStarted& s) { set_transaction(s, std::string(kTransaction.substr(0, 42)) + "9"); }},
        StartedCase{"ShortCodeLowerCase", [](NativeStarted& s) { s.short_code = "abcd-2345"; }},
        StartedCase{"ShortCodeNoDash", [](NativeStarted& s) { s.short_code = "ABCD23456"; }},
        StartedCase{"ShortCodeThreeAfterDash", [](NativeStarted& s) { s.short_code = "ABCD-234"; }},
        StartedCase{"ShortCodeZero", [](NativeStarted& s) { s.short_code = "ABC0-2345"; }},
        StartedCase{"ShortCodeOne", [](NativeStarted& s) { s.short_code = "ABCD-1345"; }},
        StartedCase{"ShortCodeEight", [](NativeStarted& s) { s.short_code = "ABCD-2385"; }},
        StartedCase{"ShortCodeNine", [](NativeStarted& s) { s.short_code = "9BCD-2345"; }},
        StartedCase{"Version2", [](NativeStarted& s) { s.version = "2"; }},
        StartedCase{"OtherSpki", [](NativeStarted& s) { s.spki_digest[0] = '8'; }},
        StartedCase{"ExpiresIn601", [](NativeStarted& s) { s.expires_in = 601; }},
        StartedCase{"Interval4", [](NativeStarted& s) { s.interval = 4; }},
        StartedCase{"UriOtherHost", [](NativeStarted& s) { s.verification_uri.replace(8, 6, "evil.x"); }},
        StartedCase{"UriExtraParameter", [](NativeStarted& s) { s.verification_uri += "&x=1"; }},
        StartedCase{"UriTrailingSlash", [](NativeStarted& s) { s.verification_uri += "/"; }},
        StartedCase{"UriEncodedTransaction",
                    [](NativeStarted& s) {
                      // "transaction=" is 12 characters long, so this replaces the first character
                      // of the value, 'A', with its percent-encoded form. The link would decode to
                      // the same transaction, yet it is refused.
                      s.verification_uri.replace(s.verification_uri.find("transaction=") + 12, 1, "%41");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartedAcceptance, GoodAnswerPasses) {
  EXPECT_TRUE(validate_native_started(good_started(), kSpki, kBaseUrl).has_value());
  NativeStarted started = good_started();
  started.short_code = "ZZ77-A2B3";
  EXPECT_TRUE(validate_native_started(started, kSpki, kBaseUrl).has_value());
  // The base URL is not normalised: a trailing slash on it is enough to refuse an otherwise good
  // answer.
  EXPECT_FALSE(validate_native_started(good_started(), kSpki, "https://enroll.test/").has_value());
}

// The last row fixes the order: "denied" with interval 4 gives kClientCertRejected, so the
// interval is judged before the status can give kClientCertRefused. A certificate with any status
// but "issued" in these rows is likewise a rejection. "Pending" shows that status matching is
// case-sensitive and that an unknown status is refused, not waited on.
TEST(NativeResultAcceptance, RulesInOrder) {
  auto fixture = testsupport::make_fixture();
  ASSERT_TRUE(fixture.has_value());
  const std::optional<IssuedCertificate> with = fixture->issued;
  const std::optional<IssuedCertificate> without;
  struct Case {
    const char* status;
    std::int64_t interval;
    bool certificate;
    std::optional<NativeResultOutcome> outcome;
    IdentityErrorCode error;
  };
  using O = NativeResultOutcome;
  // Rows that expect an outcome carry k4 only to fill the field; the loop reads the error only
  // when no outcome is expected.
  constexpr auto k4 = IdentityErrorCode::kClientCertRejected;
  constexpr auto k9 = IdentityErrorCode::kClientCertRefused;
  const Case cases[] = {
      {"issued", 5, true, O::kIssued, k4},        {"issued", 0, true, std::nullopt, k4},
      {"issued", 5, false, std::nullopt, k4},     {"pending", 5, true, std::nullopt, k4},
      {"denied", 5, true, std::nullopt, k4},      {"pending", 5, false, O::kWaiting, k4},
      {"authorizing", 5, false, O::kWaiting, k4}, {"verifying", 5, false, O::kWaiting, k4},
      {"approved", 5, false, O::kWaiting, k4},    {"verified", 5, false, O::kWaiting, k4},
      {"Pending", 5, false, std::nullopt, k9},    {"denied", 5, false, std::nullopt, k9},
      {"denied", 4, false, std::nullopt, k4},
  };
  for (const Case& c : cases) {
    NativeResult result{c.status, c.interval, c.certificate ? with : without};
    auto accepted = accept_native_result(result);
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.interval));
    if (c.outcome) {
      ASSERT_TRUE(accepted.has_value());
      EXPECT_EQ(*accepted, *c.outcome);
    } else {
      ASSERT_FALSE(accepted.has_value());
      EXPECT_EQ(accepted.error(), c.error);
    }
  }
}

// A missing interval decodes as 0 and is stopped only by the acceptance rules, whereas an explicit
// null interval already fails to decode. A null certificate counts as an absent one.
TEST(NativeResultReading, DefaultsAndNulls) {
  auto waiting = decode_native_result(R"({"status":"pending"})");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->interval, 0);
  EXPECT_EQ(accept_native_result(*waiting).error(), IdentityErrorCode::kClientCertRejected);

  auto null_certificate = decode_native_result(R"({"status":"issued","interval":5,"certificate":null})");
  ASSERT_TRUE(null_certificate.has_value());
  EXPECT_FALSE(null_certificate->certificate.has_value());
  EXPECT_EQ(accept_native_result(*null_certificate).error(), IdentityErrorCode::kClientCertRejected);

  EXPECT_FALSE(decode_native_result(R"({"status":"pending","interval":null})").has_value());
  // A certificate object lacking its other fields fails the whole decode instead of being dropped.
  EXPECT_FALSE(decode_native_result(R"({"status":"pending","certificate":{"serial":"1"}})").has_value());
  EXPECT_FALSE(decode_native_result(R"({"interval":5})").has_value());
  EXPECT_FALSE(decode_native_result(R"(["pending",5,null])").has_value());
}

TEST(DeviceRevokeResultReading, IsStrict) {
  auto revoked = decode_device_revoke_result("{\"status\":\"revoked\"}\n");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->status, "revoked");
  EXPECT_EQ(decode_device_revoke_result(R"({"status":"revoked","at":1})").error(),
            IdentityErrorCode::kClientCertRejected);
  // Two well-formed values in a row are refused, though the single trailing newline above is
  // accepted.
  EXPECT_FALSE(decode_device_revoke_result(R"({"status":"revoked"} {"status":"revoked"})").has_value());
}

}  // namespace
}  // namespace lorq::identity
