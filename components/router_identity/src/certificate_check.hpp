#pragma once
// The issued-certificate validation with the rule that failed, so tests can tell the rules
// apart; the public function reports only the code.

#include <cstdint>
#include <optional>

#include <lorq/identity/certificate.hpp>

namespace lorq::identity::detail {

enum class CertificateRule : std::uint8_t {
  kPassed,
  kDeviceKey,  // the key fails validate_device_key
  kNegativeNow,
  kPemSizes,       // certificate_pem or chain_pem too large
  kClaimsVersion,  // identity.version is not "1"
  kUserId,
  kOrganizationId,
  kPolicyEpoch,
  kNotYetValid,  // now < not_before
  kExpired,      // now >= not_after
  kTooLong,      // not_after - now above 30 days
  kExpectedClaims,
  kPemCounts,  // not one certificate, two in the chain, an anchor
  kRootCopy,   // chain's second certificate differs from the anchor
  kIssuerId,
  kDeviceDecode,
  kDeviceExtendedKeyUsage,
  kDeviceKeyUsage,
  kDeviceBasicConstraints,
  kDeviceTimes,  // notBefore/notAfter differ from the record
  kSerial,
  kCertificateSpki,  // record's spki_digest differs from the certificate's
  kKeySpki,          // the certificate is for another key
  kIssuerDecode,
  kAnchorDecode,
  kIssuerBasicConstraints,
  kIssuerExtendedKeyUsage,
  kIssuerKeyUsage,
  kIssuerNotAfter,
  kAnchorNotAfter,
  kSubjectAltName,  // missing, repeated, or not exactly one URI name
  kIdentityUri,     // prefix or length
  kClaimsEncoding,  // not strict unpadded base64url
  kClaimsJson,      // the decoded claims do not read as Identity
  kClaimsMismatch,
  kPath,  // path validation failed
};

CertificateRule check_issued_certificate(const TrustAnchor& anchor, const IssuedCertificate& record,
                                         const DeviceKey& key, const std::optional<Identity>& expected,
                                         std::int64_t now);

}  // namespace lorq::identity::detail
