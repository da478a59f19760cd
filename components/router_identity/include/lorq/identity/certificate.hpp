#pragma once
// Identity claims, the issued certificate record, trust anchors and the validation that
// decides whether an issued certificate may serve as the device's identity.
//
// All functions are pure and keep nothing between calls: the anchor is read anew on every
// validation. They may run on any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/identity/device_key.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::identity {

inline constexpr std::size_t kMaxCertificatePemBytes = 16384;
inline constexpr std::size_t kMaxChainPemBytes = 32768;
inline constexpr std::size_t kMaxTrustAnchorPemBytes = 32768;
// An issued certificate may reach at most this far past now (30 days).
inline constexpr std::int64_t kMaxValidityAheadSeconds = 2592000;
// The device certificate's one subject alternative name: this prefix, then the unpadded
// base64url JSON of its `Identity`.
inline constexpr std::string_view kIdentityUriPrefix = "urn:vornelith:router:identity:v1:";

// The claims a device certificate speaks for.
struct Identity {
  std::string version;
  std::string organization_id;
  std::int64_t policy_epoch = 0;
  std::string user_id;
  std::string device_id;

  bool operator==(const Identity&) const = default;
};

// What the enrollment service or the relay issues. Times are whole seconds since the epoch.
struct IssuedCertificate {
  std::string issuer_id;        // sha256_hex of the issuing CA certificate's DER
  std::string serial;           // lower-case hex of the serial, leading "0"s removed
  std::string certificate_pem;  // the device certificate
  std::string chain_pem;        // the issuing CA, then a copy of the private client root
  Identity identity;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::string spki_digest;  // sha256_hex of the certificate's SubjectPublicKeyInfo

  bool operator==(const IssuedCertificate&) const = default;
};

// A PEM text holding exactly one certificate, kept unchanged.
class TrustAnchor {
 public:
  [[nodiscard]] const std::string& pem() const { return pem_; }
  bool operator==(const TrustAnchor&) const = default;

 private:
  friend std::expected<TrustAnchor, IdentityErrorCode> read_trust_anchor(std::string_view pem);
  explicit TrustAnchor(std::string pem) : pem_(std::move(pem)) {}
  std::string pem_;
};

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", beginning with a letter or digit.
bool is_valid_identifier(std::string_view text);

// The DER bytes of the CERTIFICATE blocks of `pem`, in order (other blocks and text outside
// blocks are skipped). kClientCertRejected for a text above 32,768 bytes or a malformed block.
std::expected<std::vector<contract::Bytes>, IdentityErrorCode> parse_pem_certificates(std::string_view pem);

// `pem` as an anchor when it holds exactly one certificate; else kClientCertRejected.
std::expected<TrustAnchor, IdentityErrorCode> read_trust_anchor(std::string_view pem);

// Two lower-case hexadecimal digits per octet.
std::string serial_hex(std::span<const std::uint8_t> octets);

// Whether `record` may be the identity of `key` at `now`: the record agrees with its
// certificate, the certificate is for the key, carries exactly the record's claims (and
// `expected` when given), has the device profile, and chains to `anchor` through exactly
// its issuing CA. kIdentityStateInvalid when the key itself is invalid (tested first),
// kClientCertRejected for every other failure.
std::expected<void, IdentityErrorCode> validate_issued_certificate(const TrustAnchor& anchor,
                                                                   const IssuedCertificate& record,
                                                                   const DeviceKey& key,
                                                                   const std::optional<Identity>& expected,
                                                                   std::int64_t now);

// Strict readers of the records' JSON text (unknown, repeated and missing keys refused, only
// white space after the value); kClientCertRejected when the text does not read.
std::expected<Identity, IdentityErrorCode> decode_identity(std::string_view text);
std::expected<IssuedCertificate, IdentityErrorCode> decode_issued_certificate(std::string_view text);

}  // namespace lorq::identity

template <>
struct lorq::contract::Record<lorq::identity::Identity> {
  using T = lorq::identity::Identity;
  static constexpr std::string_view kName = "Identity";
  static constexpr auto kFields = std::make_tuple(
      field("version", &T::version), field("organization_id", &T::organization_id),
      field("policy_epoch", &T::policy_epoch), field("user_id", &T::user_id), field("device_id", &T::device_id));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::IssuedCertificate> {
  using T = lorq::identity::IssuedCertificate;
  static constexpr std::string_view kName = "IssuedCertificate";
  static constexpr auto kFields = std::make_tuple(
      field("issuer_id", &T::issuer_id), field("serial", &T::serial), field("certificate_pem", &T::certificate_pem),
      field("chain_pem", &T::chain_pem), field("identity", &T::identity), field("not_before", &T::not_before),
      field("not_after", &T::not_after), field("spki_digest", &T::spki_digest));
  static constexpr bool kAllowArray = false;
};
