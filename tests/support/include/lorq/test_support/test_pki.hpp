#pragma once
// A test PKI made at run time with OpenSSL: a root, an issuing CA (path length 0, extended
// key usage client authentication, key usage keyCertSign and cRLSign) and device
// certificates whose one subject alternative name is the identity URI, plus one broken
// variant for each rule of the device-certificate profile.
//
// Every key is fresh; every time is given, so tests choose "now". Failures of OpenSSL come
// back as a message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/identity/certificate.hpp>
#include <lorq/identity/device_key.hpp>

namespace lorq::testsupport {

// A fixed "now" for fixtures: 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kFixtureNow = 1700000000;
inline constexpr std::int64_t kDay = 86400;

// The wall clock's "now" in seconds, for certificates that a live TLS peer checks.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The extensions of one certificate, as OpenSSL configuration values ("critical,CA:TRUE");
// nullopt leaves the extension out.
struct ExtensionSet {
  std::optional<std::string> basic_constraints;
  std::optional<std::string> key_usage;
  std::optional<std::string> extended_key_usage;
  std::optional<std::string> subject_alt_name;
  // An extension written twice (a NID such as NID_key_usage), or 0.
  int repeat_nid = 0;
};

ExtensionSet root_extensions();
ExtensionSet issuing_ca_extensions();
// The device profile; the subject alternative name is filled in by `issue` when unset.
ExtensionSet device_extensions();

struct PkiOptions {
  std::int64_t not_before = kFixtureNow - 30 * kDay;
  std::int64_t ca_not_before = kFixtureNow - 30 * kDay;
  std::int64_t root_not_after = kFixtureNow + 3650 * kDay;
  std::int64_t ca_not_after = kFixtureNow + 1825 * kDay;
  ExtensionSet ca_extensions = issuing_ca_extensions();
};

struct DeviceOptions {
  identity::Identity identity;
  std::int64_t not_before = kFixtureNow - kDay;
  std::int64_t not_after = kFixtureNow + 20 * kDay;
  // Magnitude of the serial number; empty gives 16 random bytes beginning 0x5a.
  std::vector<std::uint8_t> serial;
  ExtensionSet extensions = device_extensions();
  // The JSON put into the identity URI in place of the identity's compact form.
  std::optional<std::string> claims_json;
  // Leaves the subject alternative name out (when `extensions` sets none, the identity URI
  // of the claims is used).
  bool omit_subject_alt_name = false;
};

class TestPki {
 public:
  static std::expected<TestPki, std::string> create(const PkiOptions& options = {});

  // PEM texts with CR LF line ends; the chain is the issuing CA, then the root.
  [[nodiscard]] const std::string& root_pem() const { return root_pem_; }
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
  [[nodiscard]] std::string chain_pem() const { return ca_pem_ + root_pem_; }
  [[nodiscard]] const std::string& root_key_pem() const { return root_key_pem_; }
  [[nodiscard]] const std::string& ca_key_pem() const { return ca_key_pem_; }
  [[nodiscard]] identity::TrustAnchor anchor() const;

  // A device certificate for the key of `csr_pem`, signed by the issuing CA, and its record.
  [[nodiscard]] std::expected<identity::IssuedCertificate, std::string> issue(std::string_view csr_pem,
                                                                              const DeviceOptions& options) const;
  // The same, signed by `signer_key_pem` in the issuing CA's name (a forged certificate).
  [[nodiscard]] std::expected<identity::IssuedCertificate, std::string> issue_signed_by(
      std::string_view csr_pem, const DeviceOptions& options, std::string_view signer_key_pem) const;

 private:
  std::string root_pem_;
  std::string ca_pem_;
  std::string root_key_pem_;
  std::string ca_key_pem_;
};

// The identity URI of claims: the prefix and the unpadded base64url of `json`.
std::string identity_uri(std::string_view json);
// Claims for fixtures, with the device id given.
identity::Identity sample_identity(std::string device_id = "3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e01");

// One broken variant for each rule of the device-certificate profile.
enum class PkiFault : std::uint8_t {
  kNone,
  kDeviceEkuMissing,
  kDeviceEkuServerAuthToo,
  kDeviceEkuAnyPurpose,
  kDeviceEkuTwice,
  kDeviceKeyUsageMissing,
  kDeviceKeyUsageExtraBit,
  kDeviceKeyUsageTwice,
  kDeviceBasicConstraintsMissing,
  kDeviceIsCa,
  kDeviceBasicConstraintsTwice,
  kDeviceSanMissing,
  kDeviceSanTwoNames,
  kDeviceSanTwice,
  kDeviceSanNotUri,
  kDeviceSanWrongPrefix,
  kDeviceSanPadded,
  kDeviceSanTrailingBits,
  kDeviceSanExtraClaim,
  kDeviceSanClaimsDiffer,
  kDeviceForOtherKey,
  kDeviceForged,
  kRecordSpkiDigest,
  kRecordSerialLeadingZero,
  kRecordSerialUpperCase,
  kRecordNotAfter,
  kRecordIssuerId,
  kRecordRootCopyDiffers,
  kRecordChainReversed,
  kRecordChainThree,
  kRecordCertificateTwice,
  kCaPathLengthMissing,
  kCaPathLengthOne,
  kCaNotCa,
  kCaEkuMissing,
  kCaEkuServerAuth,
  kCaKeyUsageCertSignOnly,
  kCaKeyUsageExtraBit,
  kCaExpiresBeforeDevice,
  kRootExpiresBeforeDevice,
  kCaNotYetValid,
};

std::string_view fault_name(PkiFault fault);
// Every fault but kNone, in declaration order.
std::vector<PkiFault> all_faults();

// A fresh PKI, device key and issued record valid at `now` (the device certificate from a
// day before to 20 days after), broken by `fault`.
struct PkiFixture {
  TestPki pki;
  identity::DeviceKey key;
  identity::IssuedCertificate issued;
  std::int64_t now = kFixtureNow;

  [[nodiscard]] identity::TrustAnchor anchor() const { return pki.anchor(); }
};

std::expected<PkiFixture, std::string> make_fixture(PkiFault fault = PkiFault::kNone, std::int64_t now = kFixtureNow);

}  // namespace lorq::testsupport
