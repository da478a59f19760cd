/*
 * Builds a throwaway certificate hierarchy for tests, a self-signed root, an issuing CA and device
 * certificates, and can spoil it in one chosen way. TestPki::create makes the root and CA and
 * keeps certificates and keys as PEM; issuing loads the CA back from that text, signs a device
 * certificate for a request and fills in a matching record. make_fixture drives all of this from a
 * PkiFault: it changes the options before issuing, swaps the request or signing key during
 * issuing, or edits the finished record afterwards. Every certificate goes through
 * make_certificate.
 */
#include <lorq/test_support/test_pki.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/digest.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/identity/pem.hpp>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace lorq::testsupport {
namespace {

using identity::DeviceKey;
using identity::IssuedCertificate;

// The free function is a template argument, so the deleter holds no state and each smart pointer
// stays the size of a raw one.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

using Result = std::expected<IssuedCertificate, std::string>;

constexpr std::string_view kRootName = "Lorq Test Client Root";
constexpr std::string_view kCaName = "Lorq Test Issuing CA";
constexpr std::string_view kDeviceName = "lorq test device";

// Gives the errors raised here one common prefix. The result converts to any std::expected whose
// error is a string.
std::unexpected<std::string> failure(std::string what) { return std::unexpected("test pki: " + what); }

PkeyPtr new_key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1")); }

// Encodes the key as an unencrypted PKCS#8 PEM block, the form load_key reads back. An empty
// string means the encoding failed.
std::string key_pem(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  // With a null output pointer the i2d call allocates the buffer, which then belongs to this
  // function. It holds private key bytes, so it is wiped as it is freed.
  unsigned char* der = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return {};
  std::string pem = identity::write_pem("PRIVATE KEY", {der, static_cast<std::size_t>(length)});
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return pem;
}

PkeyPtr load_key(std::string_view pem) {
  auto block = identity::read_first_pem_block(pem);
  if (!block) return nullptr;
  // The d2i functions advance the pointer they are given, so they get a copy and not the buffer's
  // own pointer.
  const unsigned char* cursor = block->der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(block->der.size())));
  return info ? PkeyPtr(EVP_PKCS82PKEY(info.get())) : nullptr;
}

contract::Bytes certificate_der(X509* cert) {
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  contract::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Accepts exactly one certificate; a bundle or empty text gives null.
X509Ptr load_certificate(std::string_view pem) {
  auto certs = identity::parse_pem_certificates(pem);
  if (!certs || certs->size() != 1) return nullptr;
  const unsigned char* cursor = certs->front().data();
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(certs->front().size())));
}

// The -1 appends the entry at the end of the name and the 0 starts a new name component for it.
bool set_name(X509_NAME* name, std::string_view common_name) {
  return X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.data()),
                                    static_cast<int>(common_name.size()), -1, 0) == 1;
}

// Adds one extension from its OpenSSL configuration text, such as "critical,CA:TRUE". A missing
// value means the extension is left out, which counts as success. When nid equals repeat_nid the
// same extension goes in twice, which is how the "twice" faults get their malformed certificates.
bool add_extension(X509* cert, X509* issuer, int nid, const std::optional<std::string>& value, int repeat_nid) {
  if (!value) return true;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  int copies = nid == repeat_nid ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    // X509_add_ext stores its own copy, so the extension made here is still freed on each pass.
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value->c_str()));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return false;
  }
  return true;
}

// The input of make_certificate. The views and pointers are borrowed and must outlive the call,
// and extensions must not be null although that is its default. Callers fill the struct by
// position, so the order of the fields matters.
struct CertificateSpec {
  std::string_view subject;
  EVP_PKEY* public_key = nullptr;
  X509* issuer = nullptr;  // null: self-signed
  // Chosen apart from issuer, so a certificate can name one issuer and carry a signature by a
  // different key.
  EVP_PKEY* signer = nullptr;
  // Big-endian magnitude bytes, as BN_bin2bn reads them.
  std::vector<std::uint8_t> serial;
  // Both validity limits are seconds since the Unix epoch.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  const ExtensionSet* extensions = nullptr;
};

X509Ptr make_certificate(const CertificateSpec& spec) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return nullptr;
  BnPtr serial(BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) return nullptr;
  if (!set_name(X509_get_subject_name(cert.get()), spec.subject)) return nullptr;
  // A self-signed certificate copies the issuer name from its own subject, so the subject has to
  // be set before this point.
  X509_NAME* issuer_name =
      spec.issuer != nullptr ? X509_get_subject_name(spec.issuer) : X509_get_subject_name(cert.get());
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1) return nullptr;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(spec.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(spec.not_after)) == nullptr) {
    return nullptr;
  }
  if (X509_set_pubkey(cert.get(), spec.public_key) != 1) return nullptr;
  X509* issuer = spec.issuer != nullptr ? spec.issuer : cert.get();
  const ExtensionSet& ext = *spec.extensions;
  if (!add_extension(cert.get(), issuer, NID_basic_constraints, ext.basic_constraints, ext.repeat_nid) ||
      !add_extension(cert.get(), issuer, NID_key_usage, ext.key_usage, ext.repeat_nid) ||
      !add_extension(cert.get(), issuer, NID_ext_key_usage, ext.extended_key_usage, ext.repeat_nid) ||
      !add_extension(cert.get(), issuer, NID_subject_alt_name, ext.subject_alt_name, ext.repeat_nid)) {
    return nullptr;
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's length, not 1, on success, hence the test for
  // <= 0.
  if (X509_sign(cert.get(), spec.signer, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::vector<std::uint8_t> random_serial() {
  std::vector<std::uint8_t> serial(16);
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  // A fixed first byte keeps the number positive without a leading zero octet and gives
  // the hex form a letter.
  serial[0] = 0x5a;
  return serial;
}

// Brings a hex serial to its shortest form: "0123" becomes "123", and text made only of zeros
// becomes empty.
std::string strip_leading_zeros(std::string text) {
  std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string compact_claims(const identity::Identity& claims) {
  return contract::to_compact(contract::encode_json(claims));
}

}  // namespace

// The root has no path length limit and no extended key usage. PkiOptions cannot change this set,
// so faults in CA extensions concern the issuing CA alone.
ExtensionSet root_extensions() {
  ExtensionSet set;
  set.basic_constraints = "critical,CA:TRUE";
  set.key_usage = "critical,keyCertSign,cRLSign";
  return set;
}

ExtensionSet issuing_ca_extensions() {
  ExtensionSet set;
  // A path length of 0 lets this CA issue end-entity certificates but no further CA below it.
  set.basic_constraints = "critical,CA:TRUE,pathlen:0";
  set.key_usage = "critical,keyCertSign,cRLSign";
  set.extended_key_usage = "clientAuth";
  return set;
}

// Leaves subject_alt_name unset on purpose: issue_signed_by fills it in from the claims unless
// told not to.
ExtensionSet device_extensions() {
  ExtensionSet set;
  set.basic_constraints = "critical,CA:FALSE";
  set.key_usage = "critical,digitalSignature";
  set.extended_key_usage = "clientAuth";
  return set;
}

// Base64url also keeps the JSON's commas and quotes out of the text. In an OpenSSL extension value
// a comma starts the next name, so raw JSON would be split apart.
std::string identity_uri(std::string_view json) {
  return std::string(identity::kIdentityUriPrefix) + contract::base64url_encode(contract::as_bytes(json));
}

identity::Identity sample_identity(std::string device_id) {
  identity::Identity claims;
  claims.version = "1";
  claims.organization_id = "org-test.1";
  claims.policy_epoch = 3;
  claims.user_id = "user_42";
  claims.device_id = std::move(device_id);
  return claims;
}

// Makes new keys on each call, so two hierarchies built from equal options share names and dates
// but not keys. The root takes not_before and the CA takes ca_not_before, which lets a test move
// the CA's start alone.
std::expected<TestPki, std::string> TestPki::create(const PkiOptions& options) {
  PkeyPtr root_key = new_key();
  PkeyPtr ca_key = new_key();
  if (!root_key || !ca_key) return failure("key generation failed");
  ExtensionSet root_set = root_extensions();
  X509Ptr root = make_certificate({kRootName, root_key.get(), nullptr, root_key.get(), random_serial(),
                                   options.not_before, options.root_not_after, &root_set});
  if (!root) return failure("root certificate failed");
  X509Ptr ca = make_certificate({kCaName, ca_key.get(), root.get(), root_key.get(), random_serial(),
                                 options.ca_not_before, options.ca_not_after, &options.ca_extensions});
  if (!ca) return failure("issuing CA certificate failed");
  TestPki pki;
  pki.root_pem_ = identity::write_pem("CERTIFICATE", certificate_der(root.get()));
  pki.ca_pem_ = identity::write_pem("CERTIFICATE", certificate_der(ca.get()));
  // Keys are stored as text, and issuing parses the signing key again each time. An empty string
  // is how key_pem reports failure, so it is checked before the object is handed out.
  pki.root_key_pem_ = key_pem(root_key.get());
  pki.ca_key_pem_ = key_pem(ca_key.get());
  if (pki.root_key_pem_.empty() || pki.ca_key_pem_.empty()) return failure("key encoding failed");
  return pki;
}

identity::TrustAnchor TestPki::anchor() const { return *identity::read_trust_anchor(root_pem_); }

Result TestPki::issue(std::string_view csr_pem, const DeviceOptions& options) const {
  return issue_signed_by(csr_pem, options, ca_key_pem_);
}

// Issues a device certificate that names this PKI's CA as issuer, whatever key signs it. With the
// CA's own key, as issue() passes, the signature verifies; with any other key only the signature
// is wrong, while names, dates and extensions stay as they would be.
Result TestPki::issue_signed_by(std::string_view csr_pem, const DeviceOptions& options,
                                std::string_view signer_key_pem) const {
  auto block = identity::read_first_pem_block(csr_pem);
  if (!block) return failure("request does not read");
  const unsigned char* cursor = block->der.data();
  ReqPtr request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(block->der.size())));
  if (!request) return failure("request does not decode");
  // Borrowed from the request, which therefore has to stay alive until the certificate is made.
  EVP_PKEY* device_key = X509_REQ_get0_pubkey(request.get());
  X509Ptr ca = load_certificate(ca_pem_);
  PkeyPtr signer = load_key(signer_key_pem);
  if (device_key == nullptr || !ca || !signer) return failure("issuer material does not load");

  ExtensionSet extensions = options.extensions;
  // An explicit subject_alt_name wins, then omit_subject_alt_name. Otherwise the URI carries
  // claims_json if given, or else the encoded identity.
  if (!extensions.subject_alt_name && !options.omit_subject_alt_name) {
    extensions.subject_alt_name = "URI:" + identity_uri(options.claims_json.value_or(compact_claims(options.identity)));
  }
  // Held in a variable because the certificate and the record must both use the same serial.
  std::vector<std::uint8_t> serial = options.serial.empty() ? random_serial() : options.serial;
  X509Ptr cert = make_certificate(
      {kDeviceName, device_key, ca.get(), signer.get(), serial, options.not_before, options.not_after, &extensions});
  if (!cert) return failure("device certificate failed");

  unsigned char* spki = nullptr;
  int spki_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (spki_length <= 0) return failure("public key does not encode");
  IssuedCertificate record;
  // Hashes the DER of the whole SubjectPublicKeyInfo, algorithm identifier included, not just the
  // key bits.
  record.spki_digest = contract::sha256_hex(std::span<const std::uint8_t>(spki, static_cast<std::size_t>(spki_length)));
  OPENSSL_free(spki);
  // The issuer is identified by the SHA-256 of its complete certificate, not by its name or key.
  record.issuer_id = contract::sha256_hex(certificate_der(ca.get()));
  record.serial = strip_leading_zeros(contract::hex_encode(serial));
  record.certificate_pem = identity::write_pem("CERTIFICATE", certificate_der(cert.get()));
  record.chain_pem = chain_pem();
  // Comes from options.identity even when claims_json or an explicit name put something else in
  // the certificate. The claim faults depend on this to make record and certificate disagree.
  record.identity = options.identity;
  record.not_before = options.not_before;
  record.not_after = options.not_after;
  return record;
}

// Has no default case, so a compiler that checks enum switches can point out a fault without a
// name. The final return serves values outside the enum.
std::string_view fault_name(PkiFault fault) {
  switch (fault) {
    case PkiFault::kNone:
      return "none";
    case PkiFault::kDeviceEkuMissing:
      return "device-eku-missing";
    case PkiFault::kDeviceEkuServerAuthToo:
      return "device-eku-server-auth-too";
    case PkiFault::kDeviceEkuAnyPurpose:
      return "device-eku-any-purpose";
    case PkiFault::kDeviceEkuTwice:
      return "device-eku-twice";
    case PkiFault::kDeviceKeyUsageMissing:
      return "device-key-usage-missing";
    case PkiFault::kDeviceKeyUsageExtraBit:
      return "device-key-usage-extra-bit";
    case PkiFault::kDeviceKeyUsageTwice:
      return "device-key-usage-twice";
    case PkiFault::kDeviceBasicConstraintsMissing:
      return "device-basic-constraints-missing";
    case PkiFault::kDeviceIsCa:
      return "device-is-ca";
    case PkiFault::kDeviceBasicConstraintsTwice:
      return "device-basic-constraints-twice";
    case PkiFault::kDeviceSanMissing:
      return "device-san-missing";
    case PkiFault::kDeviceSanTwoNames:
      return "device-san-two-names";
    case PkiFault::kDeviceSanTwice:
      return "device-san-twice";
    case PkiFault::kDeviceSanNotUri:
      return "device-san-not-uri";
    case PkiFault::kDeviceSanWrongPrefix:
      return "device-san-wrong-prefix";
    case PkiFault::kDeviceSanPadded:
      return "device-san-padded";
    case PkiFault::kDeviceSanTrailingBits:
      return "device-san-trailing-bits";
    case PkiFault::kDeviceSanExtraClaim:
      return "device-san-extra-claim";
    case PkiFault::kDeviceSanClaimsDiffer:
      return "device-san-claims-differ";
    case PkiFault::kDeviceForOtherKey:
      return "device-for-other-key";
    case PkiFault::kDeviceForged:
      return "device-forged";
    case PkiFault::kRecordSpkiDigest:
      return "record-spki-digest";
    case PkiFault::kRecordSerialLeadingZero:
      return "record-serial-leading-zero";
    case PkiFault::kRecordSerialUpperCase:
      return "record-serial-upper-case";
    case PkiFault::kRecordNotAfter:
      return "record-not-after";
    case PkiFault::kRecordIssuerId:
      return "record-issuer-id";
    case PkiFault::kRecordRootCopyDiffers:
      return "record-root-copy-differs";
    case PkiFault::kRecordChainReversed:
      return "record-chain-reversed";
    case PkiFault::kRecordChainThree:
      return "record-chain-three";
    case PkiFault::kRecordCertificateTwice:
      return "record-certificate-twice";
    case PkiFault::kCaPathLengthMissing:
      return "ca-path-length-missing";
    case PkiFault::kCaPathLengthOne:
      return "ca-path-length-one";
    case PkiFault::kCaNotCa:
      return "ca-not-ca";
    case PkiFault::kCaEkuMissing:
      return "ca-eku-missing";
    case PkiFault::kCaEkuServerAuth:
      return "ca-eku-server-auth";
    case PkiFault::kCaKeyUsageCertSignOnly:
      return "ca-key-usage-cert-sign-only";
    case PkiFault::kCaKeyUsageExtraBit:
      return "ca-key-usage-extra-bit";
    case PkiFault::kCaExpiresBeforeDevice:
      return "ca-expires-before-device";
    case PkiFault::kRootExpiresBeforeDevice:
      return "root-expires-before-device";
    case PkiFault::kCaNotYetValid:
      return "ca-not-yet-valid";
  }
  return "unknown";
}

std::vector<PkiFault> all_faults() {
  std::vector<PkiFault> out;
  // Walks the numeric values from the first to the last fault, so the enum has to stay contiguous
  // between these two. A fault declared outside that range would not be listed.
  for (int f = static_cast<int>(PkiFault::kDeviceEkuMissing); f <= static_cast<int>(PkiFault::kCaNotYetValid); ++f) {
    out.push_back(static_cast<PkiFault>(f));
  }
  return out;
}

// Builds a complete fixture in which, apart from the chosen fault, the parts agree with each
// other. Faults in certificate contents are set in the first switch, those about keys around the
// issuing call, and those about the record in the last switch. A new fault needs a case in the
// matching stage, since both defaults silently leave the fixture valid.
std::expected<PkiFixture, std::string> make_fixture(PkiFault fault, std::int64_t now) {
  using F = PkiFault;
  PkiOptions pki_options;
  // The validity periods nest: the device runs from one day ago to 20 days ahead, inside the CA's
  // and the root's, which began 30 days ago and last for 1825 and 3650 days.
  pki_options.not_before = now - 30 * kDay;
  pki_options.ca_not_before = now - 30 * kDay;
  pki_options.root_not_after = now + 3650 * kDay;
  pki_options.ca_not_after = now + 1825 * kDay;
  DeviceOptions device;
  device.identity = sample_identity();
  device.not_before = now - kDay;
  device.not_after = now + 20 * kDay;
  // These references point into the option structs, so the cases below edit what create() and the
  // issuing call will read.
  ExtensionSet& ca = pki_options.ca_extensions;
  ExtensionSet& ext = device.extensions;
  const std::string claims = compact_claims(device.identity);

  switch (fault) {
    case F::kDeviceEkuMissing:
      ext.extended_key_usage.reset();
      break;
    case F::kDeviceEkuServerAuthToo:
      ext.extended_key_usage = "clientAuth,serverAuth";
      break;
    case F::kDeviceEkuAnyPurpose:
      ext.extended_key_usage = "clientAuth,anyExtendedKeyUsage";
      break;
    case F::kDeviceEkuTwice:
      // The value stays correct; add_extension just adds it a second time.
      ext.repeat_nid = NID_ext_key_usage;
      break;
    case F::kDeviceKeyUsageMissing:
      ext.key_usage.reset();
      break;
    case F::kDeviceKeyUsageExtraBit:
      ext.key_usage = "critical,digitalSignature,keyEncipherment";
      break;
    case F::kDeviceKeyUsageTwice:
      ext.repeat_nid = NID_key_usage;
      break;
    case F::kDeviceBasicConstraintsMissing:
      ext.basic_constraints.reset();
      break;
    case F::kDeviceIsCa:
      ext.basic_constraints = "critical,CA:TRUE";
      break;
    case F::kDeviceBasicConstraintsTwice:
      ext.repeat_nid = NID_basic_constraints;
      break;
    case F::kDeviceSanMissing:
      // Resetting subject_alt_name would not do, since issue_signed_by would then generate one.
      device.omit_subject_alt_name = true;
      break;
    case F::kDeviceSanTwoNames:
      ext.subject_alt_name = "URI:" + identity_uri(claims) + ",DNS:device.test";
      break;
    case F::kDeviceSanTwice:
      ext.subject_alt_name = "URI:" + identity_uri(claims);
      ext.repeat_nid = NID_subject_alt_name;
      break;
    case F::kDeviceSanNotUri:
      ext.subject_alt_name = "DNS:device.test";
      break;
    case F::kDeviceSanWrongPrefix:
      // Encodes the usual claims, so the prefix is the only part at fault.
      ext.subject_alt_name =
          "URI:urn:vornelith:router:identity:v2:" + contract::base64url_encode(contract::as_bytes(claims));
      break;
    case F::kDeviceSanPadded:
      ext.subject_alt_name = "URI:" + identity_uri(claims) + "=";
      break;
    case F::kDeviceSanTrailingBits: {
      // White space keeps the claims equal while making the length leave bits over.
      std::string padded = claims;
      while (padded.size() % 3 == 0) padded += ' ';
      std::string encoded = contract::base64url_encode(contract::as_bytes(padded));
      constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      // A length of 3n+1 bytes leaves four unused bits in the last character and 3n+2 leaves two,
      // all written as zero. Setting the lowest one turns a final "A" into "B", for example. A
      // lenient decoder still gets the same bytes, while a strict one must refuse the text.
      encoded.back() = kAlphabet[kAlphabet.find(encoded.back()) | 1];
      ext.subject_alt_name = "URI:" + std::string(identity::kIdentityUriPrefix) + encoded;
      break;
    }
    case F::kDeviceSanExtraClaim:
      // Drops the closing brace and adds a member, so {"a":1} would become {"a":1,"role":"admin"}.
      // The record's identity does not have the extra claim.
      device.claims_json = claims.substr(0, claims.size() - 1) + ",\"role\":\"admin\"}";
      break;
    case F::kDeviceSanClaimsDiffer: {
      identity::Identity other = device.identity;
      // The certificate says epoch 4 while the record, built from device.identity, still says 3.
      other.policy_epoch += 1;
      device.claims_json = compact_claims(other);
      break;
    }
    case F::kCaPathLengthMissing:
      ca.basic_constraints = "critical,CA:TRUE";
      break;
    case F::kCaPathLengthOne:
      ca.basic_constraints = "critical,CA:TRUE,pathlen:1";
      break;
    case F::kCaNotCa:
      ca.basic_constraints = "critical,CA:FALSE";
      break;
    case F::kCaEkuMissing:
      ca.extended_key_usage.reset();
      break;
    case F::kCaEkuServerAuth:
      ca.extended_key_usage = "serverAuth";
      break;
    case F::kCaKeyUsageCertSignOnly:
      ca.key_usage = "critical,keyCertSign";
      break;
    case F::kCaKeyUsageExtraBit:
      ca.key_usage = "critical,digitalSignature,keyCertSign,cRLSign";
      break;
    case F::kCaExpiresBeforeDevice:
      // One second short of the device's end. The CA is still valid at now, so a check of the
      // current time alone does not notice the fault.
      pki_options.ca_not_after = device.not_after - 1;
      break;
    case F::kRootExpiresBeforeDevice:
      pki_options.root_not_after = device.not_after - 1;
      break;
    case F::kCaNotYetValid:
      // Starts one second after now, although the device certificate it signs is already valid.
      pki_options.ca_not_before = now + 1;
      break;
    // Reached by kNone and by the faults that are applied during or after issuing.
    default:
      break;
  }

  auto pki = TestPki::create(pki_options);
  if (!pki) return std::unexpected(pki.error());
  auto key = identity::generate_device_key();
  if (!key) return failure("device key generation failed");

  std::string csr = key->csr_pem;
  // The certificate is made for a second key's request, while the fixture returns the first key,
  // so the two do not belong together.
  if (fault == F::kDeviceForOtherKey) {
    auto other = identity::generate_device_key();
    if (!other) return failure("device key generation failed");
    csr = other->csr_pem;
  }
  Result issued;
  if (fault == F::kDeviceForged) {
    // A key unrelated to the PKI signs, yet the certificate still names the real CA as its issuer.
    PkeyPtr forger = new_key();
    issued = pki->issue_signed_by(csr, device, key_pem(forger.get()));
  } else {
    issued = pki->issue(csr, device);
  }
  if (!issued) return std::unexpected(issued.error());
  IssuedCertificate& record = *issued;

  switch (fault) {
    case F::kRecordSpkiDigest:
      // A well-formed SHA-256 digest, so only a comparison with the certificate's key reveals it.
      record.spki_digest = contract::sha256_hex("another key");
      break;
    case F::kRecordSerialLeadingZero:
      record.serial = "0" + record.serial;
      break;
    case F::kRecordSerialUpperCase:
      // A generated serial begins with the byte 0x5a, so there is at least one letter to change.
      // The lambda takes unsigned char because toupper is undefined for negative char values.
      std::transform(record.serial.begin(), record.serial.end(), record.serial.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      break;
    case F::kRecordNotAfter:
      record.not_after -= 1;
      break;
    case F::kRecordIssuerId: {
      auto root = identity::parse_pem_certificates(pki->root_pem());
      // Names the root, a real certificate of this hierarchy, but not the one that signed the
      // device certificate.
      record.issuer_id = contract::sha256_hex(root->front());
      break;
    }
    case F::kRecordRootCopyDiffers: {
      // The second hierarchy uses the same options, so its root has the same name and dates as the
      // real one and differs in key and serial.
      auto other = TestPki::create(pki_options);
      if (!other) return std::unexpected(other.error());
      record.chain_pem = pki->ca_pem() + other->root_pem();
      break;
    }
    case F::kRecordChainReversed:
      record.chain_pem = pki->root_pem() + pki->ca_pem();
      break;
    case F::kRecordChainThree:
      // The root appears twice, giving CA, root, root.
      record.chain_pem = pki->chain_pem() + pki->root_pem();
      break;
    case F::kRecordCertificateTwice:
      record.certificate_pem += record.certificate_pem;
      break;
    default:
      break;
  }
  // The moves come last because the cases above still read pki and edit record. Returning now lets
  // a test check validity against the same moment the dates were derived from.
  return PkiFixture{std::move(*pki), std::move(*key), std::move(record), now};
}

}  // namespace lorq::testsupport
