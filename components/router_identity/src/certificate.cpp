/*
 * Decides whether an issued client certificate may be used with a device key under a trust anchor,
 * and reads the PEM and JSON texts this needs. validate_issued_certificate is the public entry: it
 * runs detail::check_issued_certificate, which returns the first rule broken, and folds that rule
 * into an error code. The checks go from the record's plain values through PEM parsing, digests,
 * certificate profiles and embedded claims to OpenSSL path validation, and later steps rely on
 * what earlier ones established. Decoded certificates live for one call, and no state is kept
 * between calls.
 */
#include <lorq/identity/certificate.hpp>

#include <lorq/contract/digest.hpp>
#include <lorq/identity/pem.hpp>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <initializer_list>

#include "certificate_check.hpp"
#include "der.hpp"
#include "openssl_util.hpp"

namespace lorq::identity {
namespace {

using detail::CertificateRule;

// Bit numbers as ASN1_BIT_STRING_get_bit counts them, from the most significant bit of the first
// octet: bit 0 is 0x80, and bits 5 and 6 together are 0x06.
constexpr int kDigitalSignatureBit = 0;
constexpr int kKeyCertSignBit = 5;
constexpr int kCrlSignBit = 6;

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// d2i_X509 moves the cursor past the certificate it read, so with whole set, bytes left over make
// the result null: a 700-byte input whose certificate ends at 698 is refused.
ossl::X509Ptr decode_certificate(const contract::Bytes& der, bool whole) {
  const unsigned char* cursor = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return nullptr;
  if (whole && cursor != der.data() + der.size()) return nullptr;
  return cert;
}

// Each search starts after the index given, so -1 covers the list from its start. Extensions at 2
// and 5 give 2, 5, then a negative index, and the count is 2.
int extension_count(const X509* cert, int nid) {
  int count = 0;
  for (int at = X509_get_ext_by_NID(cert, nid, -1); at >= 0; at = X509_get_ext_by_NID(cert, nid, at)) ++count;
  return count;
}

// The decoded extension when it occurs exactly once.
template <class Ptr>
Ptr unique_extension(X509* cert, int nid) {
  // Null stands for absent, repeated and undecodable alike, and the callers here treat it as
  // failure.
  if (extension_count(cert, nid) != 1) return nullptr;
  using T = typename Ptr::element_type;
  return Ptr(static_cast<T*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr)));
}

bool eku_is_client_auth_only(X509* cert) {
  auto eku = unique_extension<ossl::EkuPtr>(cert, NID_ext_key_usage);
  return eku && sk_ASN1_OBJECT_num(eku.get()) == 1 &&
         OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)) == NID_client_auth;
}

bool key_usage_is_exactly(X509* cert, std::initializer_list<int> bits) {
  auto usage = unique_extension<ossl::BitStringPtr>(cert, NID_key_usage);
  if (!usage) return false;
  int present = ASN1_STRING_length(usage.get()) * 8;
  for (int bit : bits) {
    // A wanted bit past the encoded octets cannot be set, and the loop below would never reach it:
    // an empty string has present 0 and would otherwise pass.
    if (bit >= present) return false;
  }
  // Compares in both directions, so an extra bit fails just as a missing one does.
  for (int bit = 0; bit < present; ++bit) {
    bool wanted = std::find(bits.begin(), bits.end(), bit) != bits.end();
    if ((ASN1_BIT_STRING_get_bit(usage.get(), bit) == 1) != wanted) return false;
  }
  return true;
}

// Gets seconds since 1970 as a difference from an ASN1_TIME set to zero. 1970-01-02 00:00:10 gives
// 1 day and 10 seconds, so 86410; earlier times come out negative.
std::optional<std::int64_t> epoch_seconds(const ASN1_TIME* time) {
  ossl::TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  // ASN1_TIME_diff takes a null argument to mean the current time, so nulls must be caught before
  // the call.
  if (!epoch || time == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) return std::nullopt;
  // Widened before multiplying, since days * 86400 passes the range of a 32-bit int after 24855
  // days, in January 2038.
  return static_cast<std::int64_t>(days) * 86400 + seconds;
}

// Brings a serial to the form compared with the record: content octets 00 91 02 give 009102 and
// then 9102. All zeros give an empty string.
std::string strip_leading_zeros(std::string text) {
  std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? std::string() : text.substr(first);
}

CertificateRule check_device_profile(X509* device, const contract::Bytes& device_der, const IssuedCertificate& record) {
  if (!eku_is_client_auth_only(device)) return CertificateRule::kDeviceExtendedKeyUsage;
  if (!key_usage_is_exactly(device, {kDigitalSignatureBit})) return CertificateRule::kDeviceKeyUsage;
  auto constraints = unique_extension<ossl::BasicConstraintsPtr>(device, NID_basic_constraints);
  // The extension must be present and say that this is no CA; leaving it out fails too.
  if (!constraints || constraints->ca != 0) return CertificateRule::kDeviceBasicConstraints;
  auto not_before = epoch_seconds(X509_get0_notBefore(device));
  auto not_after = epoch_seconds(X509_get0_notAfter(device));
  // The times must match to the second, so the window checked on the record also holds for the
  // certificate.
  if (!not_before || !not_after || *not_before != record.not_before || *not_after != record.not_after) {
    return CertificateRule::kDeviceTimes;
  }
  auto fields = der::certificate_fields(device_der);
  if (!fields || strip_leading_zeros(serial_hex(fields->serial_content)) != record.serial) {
    return CertificateRule::kSerial;
  }
  return CertificateRule::kPassed;
}

CertificateRule check_issuer_profile(X509* issuer, X509* root, const IssuedCertificate& record) {
  auto constraints = unique_extension<ossl::BasicConstraintsPtr>(issuer, NID_basic_constraints);
  // A missing pathlen means no limit on further CAs, so it fails like a nonzero one; zero lets
  // this CA issue only end certificates. The null test must come before ASN1_INTEGER_get.
  if (!constraints || constraints->ca == 0 || constraints->pathlen == nullptr ||
      ASN1_INTEGER_get(constraints->pathlen) != 0) {
    return CertificateRule::kIssuerBasicConstraints;
  }
  if (!eku_is_client_auth_only(issuer)) return CertificateRule::kIssuerExtendedKeyUsage;
  if (!key_usage_is_exactly(issuer, {kKeyCertSignBit, kCrlSignBit})) return CertificateRule::kIssuerKeyUsage;
  // Issuer and anchor must last at least as long as the record; an equal end passes. Whether they
  // are valid at now is left to verify_path.
  auto issuer_not_after = epoch_seconds(X509_get0_notAfter(issuer));
  if (!issuer_not_after || *issuer_not_after < record.not_after) return CertificateRule::kIssuerNotAfter;
  auto root_not_after = epoch_seconds(X509_get0_notAfter(root));
  if (!root_not_after || *root_not_after < record.not_after) return CertificateRule::kAnchorNotAfter;
  return CertificateRule::kPassed;
}

CertificateRule check_claims(X509* device, const Identity& claims) {
  auto names = unique_extension<ossl::GeneralNamesPtr>(device, NID_subject_alt_name);
  if (!names || sk_GENERAL_NAME_num(names.get()) != 1) return CertificateRule::kSubjectAltName;
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  // d is a union, so the type must be known to be GEN_URI before the URI member is read.
  if (name->type != GEN_URI || name->d.uniformResourceIdentifier == nullptr) return CertificateRule::kSubjectAltName;
  const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
  // The length comes from the ASN.1 string, not from a terminator, and the view borrows memory
  // that names owns until return.
  std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<std::size_t>(ASN1_STRING_length(uri)));
  if (text.size() < kIdentityUriPrefix.size() || !text.starts_with(kIdentityUriPrefix)) {
    return CertificateRule::kIdentityUri;
  }
  auto json = contract::base64url_decode(text.substr(kIdentityUriPrefix.size()));
  if (!json) return CertificateRule::kClaimsEncoding;
  auto decoded = decode_identity(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!decoded) return CertificateRule::kClaimsJson;
  // Ties the claims in the certificate to the record's copy, which check_issued_certificate has by
  // then compared with the expected identity, if one was given.
  if (*decoded != claims) return CertificateRule::kClaimsMismatch;
  return CertificateRule::kPassed;
}

// Path validation as a TLS server checks a client: the anchor is the only trust, the
// issuing CA the only intermediate, at `now`; no revocation data.
bool verify_path(X509* device, X509* issuer, X509* root, std::int64_t now) {
  ossl::StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), root) != 1) return false;
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates || sk_X509_push(intermediates.get(), issuer) <= 0) return false;
  ossl::StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), device, intermediates.get()) != 1) return false;
  if (X509_STORE_CTX_set_default(context.get(), "ssl_client") != 1) return false;
  // Without an explicit time OpenSSL would check against the system clock instead of the caller's
  // now.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), static_cast<time_t>(now));
  return X509_verify_cert(context.get()) == 1;
}

}  // namespace

namespace detail {

// Returns the first broken rule, so the order of steps decides what is reported when several are
// broken. Checks on the record's plain values come before any certificate is parsed.
CertificateRule check_issued_certificate(const TrustAnchor& anchor, const IssuedCertificate& record,
                                         const DeviceKey& key, const std::optional<Identity>& expected,
                                         std::int64_t now) {
  // 1-2
  if (!validate_device_key(key)) return CertificateRule::kDeviceKey;
  if (now < 0) return CertificateRule::kNegativeNow;
  // 3-4: the record's own values
  if (record.certificate_pem.size() > kMaxCertificatePemBytes || record.chain_pem.size() > kMaxChainPemBytes) {
    return CertificateRule::kPemSizes;
  }
  const Identity& claims = record.identity;
  if (claims.version != "1") return CertificateRule::kClaimsVersion;
  if (!is_valid_identifier(claims.user_id)) return CertificateRule::kUserId;
  if (!is_valid_identifier(claims.organization_id)) return CertificateRule::kOrganizationId;
  if (claims.policy_epoch < 1) return CertificateRule::kPolicyEpoch;
  if (record.not_before > now) return CertificateRule::kNotYetValid;
  // The end is exclusive: for a window of 1000 to 2000, now at 1000 passes and at 2000 is expired.
  if (now >= record.not_after) return CertificateRule::kExpired;
  // now >= 0 and not_after > now, so the difference cannot overflow.
  if (record.not_after - now > kMaxValidityAheadSeconds) return CertificateRule::kTooLong;
  // 5
  if (expected && claims != *expected) return CertificateRule::kExpectedClaims;
  // 6
  auto device_certs = parse_pem_certificates(record.certificate_pem);
  if (!device_certs) return CertificateRule::kPemCounts;
  auto chain_certs = parse_pem_certificates(record.chain_pem);
  if (!chain_certs) return CertificateRule::kPemCounts;
  auto anchor_certs = parse_pem_certificates(anchor.pem());
  if (!anchor_certs) return CertificateRule::kPemCounts;
  // These counts make the front and index accesses below valid. The chain must hold the issuer
  // first and the root second.
  if (device_certs->size() != 1 || chain_certs->size() != 2 || anchor_certs->empty()) {
    return CertificateRule::kPemCounts;
  }
  const contract::Bytes& device_der = device_certs->front();
  const contract::Bytes& issuer_der = (*chain_certs)[0];
  // 7-8
  if ((*chain_certs)[1] != anchor_certs->front()) return CertificateRule::kRootCopy;
  if (contract::sha256_hex(issuer_der) != record.issuer_id) return CertificateRule::kIssuerId;
  // 9
  ossl::X509Ptr device = decode_certificate(device_der, true);
  if (!device) return CertificateRule::kDeviceDecode;
  if (auto rule = check_device_profile(device.get(), device_der, record); rule != CertificateRule::kPassed) {
    return rule;
  }
  // 10
  auto fields = der::certificate_fields(device_der);
  // The digest is computed from the certificate's own key field; with the next test, certificate,
  // record and device key must all agree on one public key.
  if (!fields || contract::sha256_hex(fields->spki) != record.spki_digest) return CertificateRule::kCertificateSpki;
  if (record.spki_digest != key.spki_digest) return CertificateRule::kKeySpki;
  // 11
  ossl::X509Ptr issuer = decode_certificate(issuer_der, false);
  if (!issuer) return CertificateRule::kIssuerDecode;
  ossl::X509Ptr root = decode_certificate(anchor_certs->front(), false);
  if (!root) return CertificateRule::kAnchorDecode;
  if (auto rule = check_issuer_profile(issuer.get(), root.get(), record); rule != CertificateRule::kPassed) {
    return rule;
  }
  // 12
  if (auto rule = check_claims(device.get(), claims); rule != CertificateRule::kPassed) return rule;
  // 13
  if (!verify_path(device.get(), issuer.get(), root.get(), now)) return CertificateRule::kPath;
  return CertificateRule::kPassed;
}

}  // namespace detail

// Accepts 1 to 128 characters, the first a letter or digit: a.b-1 passes, while -a and an empty
// text fail.
bool is_valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !is_ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::expected<std::vector<contract::Bytes>, IdentityErrorCode> parse_pem_certificates(std::string_view pem) {
  constexpr auto kRejected = IdentityErrorCode::kClientCertRejected;
  if (pem.size() > kMaxTrustAnchorPemBytes) return std::unexpected(kRejected);
  auto blocks = read_pem_blocks_labelled(pem, "CERTIFICATE");
  if (!blocks) return std::unexpected(kRejected);
  std::vector<contract::Bytes> out;
  out.reserve(blocks->size());
  for (const auto& block : *blocks) out.emplace_back(block.der.bytes().begin(), block.der.bytes().end());
  return out;
}

std::expected<TrustAnchor, IdentityErrorCode> read_trust_anchor(std::string_view pem) {
  auto certs = parse_pem_certificates(pem);
  if (!certs) return std::unexpected(certs.error());
  // Exactly one certificate is required, but the anchor is built from the PEM text, which
  // check_issued_certificate parses again.
  if (certs->size() != 1) return std::unexpected(IdentityErrorCode::kClientCertRejected);
  return TrustAnchor(std::string(pem));
}

std::string serial_hex(std::span<const std::uint8_t> octets) { return contract::hex_encode(octets); }

std::expected<void, IdentityErrorCode> validate_issued_certificate(const TrustAnchor& anchor,
                                                                   const IssuedCertificate& record,
                                                                   const DeviceKey& key,
                                                                   const std::optional<Identity>& expected,
                                                                   std::int64_t now) {
  // Only a bad device key is reported as invalid identity state. The other rules, and any rule
  // added later without its own case, become a rejected certificate.
  switch (detail::check_issued_certificate(anchor, record, key, expected, now)) {
    case CertificateRule::kPassed:
      return {};
    case CertificateRule::kDeviceKey:
      return std::unexpected(IdentityErrorCode::kIdentityStateInvalid);
    default:
      return std::unexpected(IdentityErrorCode::kClientCertRejected);
  }
}

std::expected<Identity, IdentityErrorCode> decode_identity(std::string_view text) {
  auto decoded = contract::decode_json_text<Identity>(text);
  if (!decoded) return std::unexpected(IdentityErrorCode::kClientCertRejected);
  return std::move(*decoded);
}

std::expected<IssuedCertificate, IdentityErrorCode> decode_issued_certificate(std::string_view text) {
  auto decoded = contract::decode_json_text<IssuedCertificate>(text);
  if (!decoded) return std::unexpected(IdentityErrorCode::kClientCertRejected);
  return std::move(*decoded);
}

}  // namespace lorq::identity
