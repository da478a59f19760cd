/*
 * Checks the rules that decide whether an issued device certificate is accepted. The cases start
 * from a fixture that bundles an anchor, a device key and an issued record, change something about
 * it and compare the CertificateRule that comes back; some also go through the public
 * validate_issued_certificate, which reports only an IdentityErrorCode. A table ties broken PKI
 * variants to their rules, and IssuedCertificateTest issues fresh certificates for time, claim,
 * serial and size limits. The tests at the end cover identifiers, PEM parsing and the strict JSON
 * decoder separately.
 */
#include <lorq/identity/certificate.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/identity/pem.hpp>
#include <lorq/test_support/test_pki.hpp>

#include <gtest/gtest.h>

#include <map>

#include "certificate_check.hpp"

namespace lorq::identity {
namespace {

using detail::CertificateRule;
using testsupport::DeviceOptions;
using testsupport::kDay;
using testsupport::kFixtureNow;
using testsupport::make_fixture;
using testsupport::PkiFault;
using testsupport::PkiFixture;
using testsupport::TestPki;

// Returns the exact rule instead of an error code, so a test can tell which check stopped a
// record. The anchor and the device key come from the fixture; the record, the time and the
// expected identity may vary.
CertificateRule check(const PkiFixture& f, const IssuedCertificate& record, std::int64_t now,
                      const std::optional<Identity>& expected = std::nullopt) {
  return detail::check_issued_certificate(f.anchor(), record, f.key, expected, now);
}

CertificateRule check(const PkiFixture& f) { return check(f, f.issued, f.now); }

// The rule that refuses each broken variant.
const std::map<PkiFault, CertificateRule>& expected_rules() {
  using F = PkiFault;
  using R = CertificateRule;
  // Names the one rule that must stop each fault, so a variant caught by a different check still
  // fails the test. Neighbouring rules are kept apart this way: a wrong URI prefix stops at
  // kIdentityUri, padding at kClaimsEncoding, an extra claim at kClaimsJson and differing claims
  // at kClaimsMismatch. The static map is built on the first call and then shared, so the returned
  // reference stays valid.
  static const std::map<PkiFault, CertificateRule> table = {
      {F::kDeviceEkuMissing, R::kDeviceExtendedKeyUsage},
      {F::kDeviceEkuServerAuthToo, R::kDeviceExtendedKeyUsage},
      {F::kDeviceEkuAnyPurpose, R::kDeviceExtendedKeyUsage},
      {F::kDeviceEkuTwice, R::kDeviceExtendedKeyUsage},
      {F::kDeviceKeyUsageMissing, R::kDeviceKeyUsage},
      {F::kDeviceKeyUsageExtraBit, R::kDeviceKeyUsage},
      {F::kDeviceKeyUsageTwice, R::kDeviceKeyUsage},
      {F::kDeviceBasicConstraintsMissing, R::kDeviceBasicConstraints},
      {F::kDeviceIsCa, R::kDeviceBasicConstraints},
      {F::kDeviceBasicConstraintsTwice, R::kDeviceBasicConstraints},
      {F::kDeviceSanMissing, R::kSubjectAltName},
      {F::kDeviceSanTwoNames, R::kSubjectAltName},
      {F::kDeviceSanTwice, R::kSubjectAltName},
      {F::kDeviceSanNotUri, R::kSubjectAltName},
      {F::kDeviceSanWrongPrefix, R::kIdentityUri},
      {F::kDeviceSanPadded, R::kClaimsEncoding},
      {F::kDeviceSanTrailingBits, R::kClaimsEncoding},
      {F::kDeviceSanExtraClaim, R::kClaimsJson},
      {F::kDeviceSanClaimsDiffer, R::kClaimsMismatch},
      {F::kDeviceForOtherKey, R::kKeySpki},
      {F::kDeviceForged, R::kPath},
      {F::kRecordSpkiDigest, R::kCertificateSpki},
      {F::kRecordSerialLeadingZero, R::kSerial},
      {F::kRecordSerialUpperCase, R::kSerial},
      {F::kRecordNotAfter, R::kDeviceTimes},
      {F::kRecordIssuerId, R::kIssuerId},
      {F::kRecordRootCopyDiffers, R::kRootCopy},
      {F::kRecordChainReversed, R::kRootCopy},
      {F::kRecordChainThree, R::kPemCounts},
      {F::kRecordCertificateTwice, R::kPemCounts},
      {F::kCaPathLengthMissing, R::kIssuerBasicConstraints},
      {F::kCaPathLengthOne, R::kIssuerBasicConstraints},
      {F::kCaNotCa, R::kIssuerBasicConstraints},
      {F::kCaEkuMissing, R::kIssuerExtendedKeyUsage},
      {F::kCaEkuServerAuth, R::kIssuerExtendedKeyUsage},
      {F::kCaKeyUsageCertSignOnly, R::kIssuerKeyUsage},
      {F::kCaKeyUsageExtraBit, R::kIssuerKeyUsage},
      {F::kCaExpiresBeforeDevice, R::kIssuerNotAfter},
      {F::kRootExpiresBeforeDevice, R::kAnchorNotAfter},
      {F::kCaNotYetValid, R::kPath},
  };
  return table;
}

// The unbroken fixture has to pass both entry points; otherwise a refusal in the fault tests could
// come from the fixture itself and not from the injected fault.
TEST(FixtureMatrix, OnlyTheGoodCertificateIsAccepted) {
  auto good = make_fixture();
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(check(*good), CertificateRule::kPassed);
  EXPECT_TRUE(validate_issued_certificate(good->anchor(), good->issued, good->key, std::nullopt, good->now));
}

// A fault that is added to all_faults() without a row in the table is reported here by name.
TEST(FixtureMatrix, EveryFaultHasItsRule) {
  for (PkiFault fault : testsupport::all_faults()) {
    EXPECT_TRUE(expected_rules().contains(fault)) << testsupport::fault_name(fault);
  }
}

// The parameter is the fault that make_fixture builds in, so each fault runs and is reported as a
// test of its own.
class BrokenVariant : public ::testing::TestWithParam<PkiFault> {};

TEST_P(BrokenVariant, IsRefusedByItsOwnRule) {
  auto fixture = make_fixture(GetParam());
  ASSERT_TRUE(fixture.has_value()) << fixture.error();
  auto rule = expected_rules().find(GetParam());
  // Stops before an end iterator is dereferenced when the table has no row for this fault.
  ASSERT_NE(rule, expected_rules().end());
  EXPECT_EQ(static_cast<int>(check(*fixture)), static_cast<int>(rule->second));
  // Whichever rule refused the variant, the public call must answer with the same error code.
  auto result =
      validate_issued_certificate(fixture->anchor(), fixture->issued, fixture->key, std::nullopt, fixture->now);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IdentityErrorCode::kClientCertRejected);
}

// GoogleTest accepts only letters, digits and underscores in these names, so a '-' in a fault name
// becomes '_'.
INSTANTIATE_TEST_SUITE_P(Faults, BrokenVariant, ::testing::ValuesIn(testsupport::all_faults()), [](const auto& info) {
  std::string name(testsupport::fault_name(info.param));
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
});

// A PKI and a device key, issuing certificates with chosen options.
class IssuedCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fixture = make_fixture();
    ASSERT_TRUE(fixture.has_value()) << fixture.error();
    fixture_ = std::move(*fixture);
    // Starts the options from valid claims, so a test that changes one option gets a certificate
    // that differs in that point alone.
    options_.identity = fixture_.issued.identity;
  }

  // Issues for the fixture's own request, so the record belongs to fixture_.key. A failure is
  // recorded and an empty record returned, because ASSERT macros cannot be used in a function that
  // returns a value.
  IssuedCertificate issue(const DeviceOptions& options) {
    auto issued = fixture_.pki.issue(fixture_.key.csr_pem, options);
    EXPECT_TRUE(issued.has_value()) << issued.error();
    return issued.value_or(IssuedCertificate{});
  }

  CertificateRule check_at(const IssuedCertificate& record, std::int64_t now) { return check(fixture_, record, now); }

  PkiFixture fixture_;
  DeviceOptions options_;
};

TEST_F(IssuedCertificateTest, ValidityWindow) {
  // Puts the expiry as far ahead of kFixtureNow as allowed. At that moment not_after - now equals
  // the limit and passes; one second earlier it is the limit plus one, which is kTooLong.
  options_.not_after = kFixtureNow + kMaxValidityAheadSeconds;
  IssuedCertificate record = issue(options_);
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPassed);
  EXPECT_EQ(check_at(record, kFixtureNow - 1), CertificateRule::kTooLong);
  // not_after exactly now is refused; not_before exactly now is accepted.
  EXPECT_EQ(check_at(record, record.not_after), CertificateRule::kExpired);
  EXPECT_EQ(check_at(record, record.not_after - 1), CertificateRule::kPassed);
  // At -1 the expiry is also further ahead than the limit, so this answer shows that the sign of
  // now is tested before the length.
  EXPECT_EQ(check_at(record, -1), CertificateRule::kNegativeNow);

  options_.not_before = kFixtureNow;
  // Ten days stay within the length limit, so the second before not_before is refused as
  // kNotYetValid and not as kTooLong.
  options_.not_after = kFixtureNow + 10 * kDay;
  record = issue(options_);
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPassed);
  EXPECT_EQ(check_at(record, kFixtureNow - 1), CertificateRule::kNotYetValid);
}

TEST_F(IssuedCertificateTest, ClaimsRules) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own change.
    void (*change)(Identity&);
    CertificateRule rule;
  };
  // The rows sit on the edges of the claim rules: an epoch of 0 fails, an identifier of 128
  // characters passes and one of 129 fails, while device_id may hold free text. The user with
  // marks has 7 + 121 = 128 characters.
  const Case cases[] = {
      {"epoch zero", [](Identity& i) { i.policy_epoch = 0; }, CertificateRule::kPolicyEpoch},
      {"epoch negative", [](Identity& i) { i.policy_epoch = -1; }, CertificateRule::kPolicyEpoch},
      {"version 01", [](Identity& i) { i.version = "01"; }, CertificateRule::kClaimsVersion},
      {"version with space", [](Identity& i) { i.version = "1 "; }, CertificateRule::kClaimsVersion},
      {"user 129", [](Identity& i) { i.user_id = std::string(129, 'u'); }, CertificateRule::kUserId},
      {"user leading dot", [](Identity& i) { i.user_id = ".user"; }, CertificateRule::kUserId},
      {"org empty", [](Identity& i) { i.organization_id.clear(); }, CertificateRule::kOrganizationId},
      {"org 128", [](Identity& i) { i.organization_id = std::string(128, 'o'); }, CertificateRule::kPassed},
      {"user 128 with marks", [](Identity& i) { i.user_id = "a-b.c_d" + std::string(121, 'x'); },
       CertificateRule::kPassed},
      {"device id free", [](Identity& i) { i.device_id = " any text "; }, CertificateRule::kPassed},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change out of the next.
    DeviceOptions options = options_;
    c.change(options.identity);
    EXPECT_EQ(static_cast<int>(check_at(issue(options), kFixtureNow)), static_cast<int>(c.rule)) << c.name;
  }
}

TEST_F(IssuedCertificateTest, ExpectedClaims) {
  const IssuedCertificate& record = fixture_.issued;
  EXPECT_EQ(check(fixture_, record, kFixtureNow, record.identity), CertificateRule::kPassed);
  Identity other = record.identity;
  // Record and certificate still agree with each other; only the caller's expectation moves. That
  // is why the answer is kExpectedClaims and not kClaimsMismatch.
  other.policy_epoch += 1;
  EXPECT_EQ(check(fixture_, record, kFixtureNow, other), CertificateRule::kExpectedClaims);
}

TEST_F(IssuedCertificateTest, ClaimsInAnotherKeyOrderOrWithWhiteSpaceAreEqual) {
  const Identity& id = options_.identity;
  // Replaces the claims text with the same five values in another order, with extra spaces and a
  // final line feed, so the comparison has to work on decoded fields and not on JSON bytes. The
  // literal 3 and 1 must match the fixture's identity.
  options_.claims_json = " { \"device_id\" : \"" + id.device_id + "\", \"user_id\": \"" + id.user_id +
                         "\", \"policy_epoch\": 3, \"organization_id\": \"" + id.organization_id +
                         "\", \"version\": \"1\" }\n";
  EXPECT_EQ(check_at(issue(options_), kFixtureNow), CertificateRule::kPassed);
}

TEST_F(IssuedCertificateTest, SerialWithLeadingZeroOctet) {
  // A first bit set makes DER write a 0x00 octet first; the record's serial leaves it out.
  options_.serial = {0x9c, 0x01, 0x02, 0x03};
  IssuedCertificate record = issue(options_);
  EXPECT_EQ(record.serial, "9c010203");
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPassed);
  // The number is the same, but the serial is compared as text, so the padded spelling is refused.
  record.serial = "009c010203";
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kSerial);
  // serial_hex writes two digits for each byte and strips nothing, so leaving out the DER octet is
  // not its task.
  EXPECT_EQ(serial_hex(std::vector<std::uint8_t>{0x00, 0x9c, 0x0a}), "009c0a");
  EXPECT_EQ(serial_hex({}), "");
}

TEST_F(IssuedCertificateTest, OtherPemBlocksBesideTheCertificate) {
  IssuedCertificate record = fixture_.issued;
  // Neither the loose text nor the block with another label counts as a certificate, whereas a
  // second certificate in this field is refused by kPemCounts.
  record.certificate_pem = "note\n" + record.certificate_pem + write_pem("EXTRA", contract::Bytes{1, 2, 3});
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPassed);
}

TEST_F(IssuedCertificateTest, SizeLimits) {
  IssuedCertificate record = fixture_.issued;
  // Line feeds add bytes without changing the PEM content, so size alone decides: exactly the
  // limit passes and one byte more fails. The record must not already exceed the limit, or the
  // subtraction would wrap.
  record.certificate_pem.append(kMaxCertificatePemBytes - record.certificate_pem.size(), '\n');
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPassed);
  record.certificate_pem.push_back('\n');
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPemSizes);

  // Starts again from the intact record, so that the chain is the only text over its limit.
  record = fixture_.issued;
  record.chain_pem.append(kMaxChainPemBytes - record.chain_pem.size(), '\n');
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPassed);
  record.chain_pem.push_back('\n');
  EXPECT_EQ(check_at(record, kFixtureNow), CertificateRule::kPemSizes);
}

TEST_F(IssuedCertificateTest, InvalidKeyIsReportedFirst) {
  DeviceKey broken = fixture_.key;
  broken.csr_digest = std::string(64, '0');
  IssuedCertificate record = fixture_.issued;
  record.serial = "zz";
  // The key's request digest, the serial and the time are all wrong here. The key is judged first,
  // which gives kIdentityStateInvalid and not the kClientCertRejected of the broken variants.
  auto result = validate_issued_certificate(fixture_.anchor(), record, broken, std::nullopt, -5);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IdentityErrorCode::kIdentityStateInvalid);
}

TEST_F(IssuedCertificateTest, StoredStateTimeAfterExpiry) {
  // The stored-state test runs at max(not_before, not_after - 1); the chain still covers it.
  IssuedCertificate record = fixture_.issued;
  // max() keeps the time from falling before not_before in a window shorter than a second: with
  // both ends at 100 it gives 100, not 99.
  std::int64_t stored_now = std::max(record.not_before, record.not_after - 1);
  EXPECT_EQ(check_at(record, stored_now), CertificateRule::kPassed);
  EXPECT_EQ(check_at(record, record.not_after + kDay), CertificateRule::kExpired);
}

TEST_F(IssuedCertificateTest, AnchorOfAnotherPki) {
  // The record is sound under its own root. Only the anchor differs, and that shows as a mismatch
  // with the root copy in the record's chain, not as kPath.
  auto other = TestPki::create();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(detail::check_issued_certificate(other->anchor(), fixture_.issued, fixture_.key, std::nullopt, kFixtureNow),
            CertificateRule::kRootCopy);
}

TEST(IsValidIdentifier, Cases) {
  EXPECT_TRUE(is_valid_identifier("a"));
  EXPECT_TRUE(is_valid_identifier("0rg-1.x_y"));
  EXPECT_TRUE(is_valid_identifier(std::string(128, 'z')));
  EXPECT_FALSE(is_valid_identifier(std::string(129, 'z')));
  EXPECT_FALSE(is_valid_identifier(""));
  // Marks are allowed inside an identifier but not as its first character. The trailing line feed
  // guards against a match that stops at the end of a line.
  for (const char* text : {"-a", ".a", "_a", "a b", "a\xc3\xa9", "a/b", "a\n"}) {
    EXPECT_FALSE(is_valid_identifier(text)) << text;
  }
}

TEST(ParsePemCertificates, LimitsAndShapes) {
  auto pki = TestPki::create();
  ASSERT_TRUE(pki.has_value());
  std::string root = pki->root_pem();
  auto two = parse_pem_certificates(pki->chain_pem());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);

  // Fills the text with spaces to exactly the limit; the next byte is refused although the
  // certificate in it is unchanged.
  std::string padded = root + std::string(kMaxTrustAnchorPemBytes - root.size(), ' ');
  EXPECT_TRUE(parse_pem_certificates(padded).has_value());
  EXPECT_EQ(parse_pem_certificates(padded + " ").error(), IdentityErrorCode::kClientCertRejected);
  // Cutting ten characters breaks the END line. A block that was begun but not finished is an
  // error, while text without any block, as below, succeeds with an empty list.
  EXPECT_FALSE(parse_pem_certificates(root.substr(0, root.size() - 10)).has_value());
  auto empty = parse_pem_certificates("nothing");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // An anchor is exactly one certificate: the chain has two and the empty text none, so both are
  // refused. pem() must return the text as it was read.
  EXPECT_TRUE(read_trust_anchor(root).has_value());
  EXPECT_EQ(read_trust_anchor(root)->pem(), root);
  EXPECT_FALSE(read_trust_anchor(pki->chain_pem()).has_value());
  EXPECT_FALSE(read_trust_anchor("").has_value());
}

TEST(DecodeIssuedCertificate, IsStrict) {
  auto fixture = make_fixture();
  ASSERT_TRUE(fixture.has_value());
  std::string text = contract::to_compact(contract::encode_json(fixture->issued));
  auto decoded = decode_issued_certificate(text + "\r\n");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, fixture->issued);

  // Swaps the closing brace for an unknown member and a new brace; the result is valid JSON, so
  // only the strict key check can refuse it.
  std::string extra = text.substr(0, text.size() - 1) + ",\"note\":1}";
  EXPECT_EQ(decode_issued_certificate(extra).error(), IdentityErrorCode::kClientCertRejected);
  std::string nested_extra = text;
  // 13 is the length of the text searched for, so the unknown member lands directly behind that
  // version value.
  nested_extra.insert(nested_extra.find("\"version\":\"1\"") + 13, ",\"x\":1");
  EXPECT_FALSE(decode_issued_certificate(nested_extra).has_value());
  std::string fraction = text;
  // 3.0 equals 3 as a number, but the epoch has to be written as an integer. 16 is the length of
  // the replaced text.
  fraction.replace(fraction.find("\"policy_epoch\":3"), 16, "\"policy_epoch\":3.0");
  EXPECT_FALSE(decode_issued_certificate(fraction).has_value());
  EXPECT_FALSE(decode_issued_certificate(text + text).has_value());
  // The object lacks device_id, and the array below has all five values but no names; neither may
  // decode.
  EXPECT_FALSE(decode_identity(R"({"version":"1","organization_id":"o","policy_epoch":1,"user_id":"u"})").has_value());
  EXPECT_FALSE(decode_identity(R"(["1","o",1,"u","d"])").has_value());
}

}  // namespace
}  // namespace lorq::identity
