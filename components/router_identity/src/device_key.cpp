/*
 * Creates, checks and uses the device's P-256 key together with its certificate request. A key is
 * kept as PEM text plus two SHA-256 digests, one of the request and one of the public key, and
 * validation proves that these four parts belong together. Signing decodes the private key from
 * PEM on each call, so no OpenSSL key object outlives a function. The enrollment verifier and its
 * challenge are made here as well.
 */
#include <lorq/identity/device_key.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/digest.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/identity/pem.hpp>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>

#include "der.hpp"
#include "device_key_internal.hpp"
#include "openssl_util.hpp"

namespace lorq::identity {
namespace {

using contract::SecureBuffer;

constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
constexpr std::string_view kRequestLabel = "CERTIFICATE REQUEST";
constexpr std::string_view kRequestBeginLine = "-----BEGIN CERTIFICATE REQUEST-----";
constexpr std::size_t kVerifierBytes = 32;

std::unexpected<IdentityErrorCode> fail(IdentityErrorCode code) { return std::unexpected(code); }

// A fixed set, independent of the locale; a vertical tab is not in it.
bool is_pem_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// DER of a structure written by an i2d function straight into a wiping buffer.
template <class T, class Encode>
std::optional<SecureBuffer> encode_der(const T* object, Encode encode) {
  // The first call with a null output only asks for the size; zero or less means failure.
  int length = encode(object, nullptr);
  if (length <= 0) return std::nullopt;
  SecureBuffer out(static_cast<std::size_t>(length));
  // The encoder moves the pointer it is given, so it gets a copy and the buffer keeps its own
  // start.
  unsigned char* cursor = out.data();
  if (encode(object, &cursor) != length) return std::nullopt;
  return out;
}

std::optional<SecureBuffer> pkcs8_der(EVP_PKEY* pkey) {
  ossl::Pkcs8Ptr info(EVP_PKEY2PKCS8(pkey));
  if (!info) return std::nullopt;
  return encode_der(info.get(),
                    [](const PKCS8_PRIV_KEY_INFO* p, unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p, out); });
}

std::optional<SecureBuffer> spki_der(EVP_PKEY* pkey) {
  return encode_der(pkey, [](const EVP_PKEY* p, unsigned char** out) { return i2d_PUBKEY(p, out); });
}

std::optional<SecureBuffer> request_der(X509_REQ* request) {
  return encode_der(request, [](const X509_REQ* r, unsigned char** out) { return i2d_X509_REQ(r, out); });
}

}  // namespace

namespace detail {

// The label must match exactly, so a block labelled "EC PRIVATE KEY" is turned down.
std::optional<SecureBuffer> read_private_key_der(std::string_view pem) {
  auto block = read_first_pem_block(pem);
  if (!block || block->label != kPrivateKeyLabel) return std::nullopt;
  return std::move(block->der);
}

ossl::PkeyPtr load_pkcs8_key(const SecureBuffer& der) {
  const unsigned char* cursor = der.data();
  ossl::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  // The decoder stops after one structure; a cursor short of the end means extra bytes follow, and
  // those are refused.
  if (!info || cursor != der.data() + der.size()) return nullptr;
  return ossl::PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

// A null key gives false. The type is checked first because other kinds of key have no curve name
// to ask for.
bool is_p256_key(EVP_PKEY* pkey) {
  if (pkey == nullptr || !EVP_PKEY_is_a(pkey, "EC")) return false;
  std::array<char, 64> group{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &length) != 1) {
    return false;
  }
  return std::string_view(group.data(), length) == SN_X9_62_prime256v1;
}

}  // namespace detail

// Any OpenSSL failure gives the same error, and the DeviceKey is filled in only after every
// encoding has succeeded.
std::expected<DeviceKey, IdentityErrorCode> generate_device_key() {
  constexpr auto kUnavailable = IdentityErrorCode::kCertServiceUnavailable;
  ossl::PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1));
  if (!pkey) return fail(kUnavailable);

  ossl::ReqPtr request(X509_REQ_new());
  // Version 0 is how PKCS #10 writes its first version.
  if (!request || X509_REQ_set_version(request.get(), 0) != 1) return fail(kUnavailable);
  // The request owns this name, so it is edited in place and not freed here.
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (subject == nullptr ||
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kRequestCommonName.data()),
                                 static_cast<int>(kRequestCommonName.size()), -1, 0) != 1) {
    return fail(kUnavailable);
  }
  if (X509_REQ_set_pubkey(request.get(), pkey.get()) != 1) return fail(kUnavailable);
  // Signing comes last because the signature covers the version, subject and public key set above.
  // The call returns the signature's size, so success is any positive value.
  if (X509_REQ_sign(request.get(), pkey.get(), EVP_sha256()) <= 0) return fail(kUnavailable);

  auto private_der = pkcs8_der(pkey.get());
  auto request_bytes = request_der(request.get());
  auto public_der = spki_der(pkey.get());
  if (!private_der || !request_bytes || !public_der) return fail(kUnavailable);

  DeviceKey key;
  key.private_key_pem = write_pem(kPrivateKeyLabel, private_der->bytes());
  key.csr_pem = write_pem(kRequestLabel, request_bytes->bytes());
  // Digests are taken over the DER, so line breaks in the PEM text do not affect them.
  key.csr_digest = contract::sha256_hex(request_bytes->bytes());
  key.spki_digest = contract::sha256_hex(public_der->bytes());
  return key;
}

// Each failed step gives the same error, so a caller cannot tell which part was wrong. Cheap size
// limits come before any decoding.
std::expected<void, IdentityErrorCode> validate_device_key(const DeviceKey& key) {
  constexpr auto kInvalid = IdentityErrorCode::kIdentityStateInvalid;
  // 1. sizes
  if (key.private_key_pem.size() > kMaxDeviceKeyPemBytes || key.csr_pem.size() > kMaxDeviceKeyPemBytes) {
    return fail(kInvalid);
  }
  // 2. the private key reads as PKCS #8
  auto private_der = detail::read_private_key_der(key.private_key_pem);
  if (!private_der) return fail(kInvalid);
  ossl::PkeyPtr pkey = detail::load_pkcs8_key(*private_der);
  if (!pkey) return fail(kInvalid);
  // 3. the request's first PEM block
  auto block = read_first_pem_block(key.csr_pem);
  if (!block) return fail(kInvalid);
  // 4. exactly one DER request
  const unsigned char* cursor = block->der.data();
  ossl::ReqPtr request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(block->der.size())));
  // A structure that ends before the block does is refused, so the digest below covers the request
  // and nothing else.
  if (!request || cursor != block->der.data() + block->der.size()) return fail(kInvalid);
  // 5. only white space after the block
  for (std::size_t at = block->end; at < key.csr_pem.size(); ++at) {
    // A second PEM block or stray text would otherwise be stored and sent on with the request
    // unnoticed.
    if (!is_pem_white_space(key.csr_pem[at])) return fail(kInvalid);
  }
  // 6. only white space before it
  std::string_view text = key.csr_pem;
  std::size_t first = 0;
  while (first < text.size() && is_pem_white_space(text[first])) ++first;
  // After the white space the text must open with the request's own begin line, so neither other
  // text nor another block can come first.
  if (!text.substr(first).starts_with(kRequestBeginLine)) return fail(kInvalid);
  // 7. the self-signature
  EVP_PKEY* request_key = X509_REQ_get0_pubkey(request.get());
  // The key is borrowed from the request and lives as long as it does. A valid signature shows
  // that the request was made with the matching private key and not altered since.
  if (request_key == nullptr || X509_REQ_verify(request.get(), request_key) != 1) return fail(kInvalid);
  // 8. a P-256 key, and the request's label
  if (!detail::is_p256_key(pkey.get()) || block->label != kRequestLabel) return fail(kInvalid);
  // 9. the request digest
  if (contract::sha256_hex(block->der.bytes()) != key.csr_digest) return fail(kInvalid);
  // 10. the request's SubjectPublicKeyInfo as it stands in the request
  auto request_spki = der::request_spki(block->der.bytes());
  // The bytes are cut from the request, not encoded anew, so the digest speaks for what the
  // request really contains.
  if (!request_spki || contract::sha256_hex(*request_spki) != key.spki_digest) return fail(kInvalid);
  // 11. the private key's own public key
  auto public_der = spki_der(pkey.get());
  // Both public keys must give the same stored digest, which ties the private key to this request;
  // a valid request paired with some other P-256 key fails here.
  if (!public_der || contract::sha256_hex(public_der->bytes()) != key.spki_digest) return fail(kInvalid);
  return {};
}

// Gives the DER-encoded ECDSA signature over SHA-256 as base64url text. An unreadable or non-P-256
// key counts as invalid state, a failure in the signing itself as an unavailable service.
std::expected<std::string, IdentityErrorCode> sign_with_device_key(const DeviceKey& key,
                                                                   std::span<const std::uint8_t> text) {
  auto private_der = detail::read_private_key_der(key.private_key_pem);
  if (!private_der) return fail(IdentityErrorCode::kIdentityStateInvalid);
  ossl::PkeyPtr pkey = detail::load_pkcs8_key(*private_der);
  if (!pkey || !detail::is_p256_key(pkey.get())) return fail(IdentityErrorCode::kIdentityStateInvalid);

  ossl::MdCtxPtr context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, text.data(), text.size()) != 1) {
    return fail(IdentityErrorCode::kCertServiceUnavailable);
  }
  contract::Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, text.data(), text.size()) != 1) {
    return fail(IdentityErrorCode::kCertServiceUnavailable);
  }
  // DER signatures vary in length: for P-256 the room asked for is 72 bytes, while the signature
  // is often 70 or 71. The second call wrote the true length, and without the cut zero bytes would
  // be encoded after it.
  signature.resize(length);
  return contract::base64url_encode(signature);
}

std::expected<std::string, IdentityErrorCode> sign_with_device_key(const DeviceKey& key, std::string_view text) {
  return sign_with_device_key(key, contract::as_bytes(text));
}

// Draws 32 random bytes, which make 43 base64url characters. The raw bytes sit in a wiping buffer,
// but the returned string is just as secret and is the caller's to wipe.
std::expected<std::string, IdentityErrorCode> new_enrollment_verifier() {
  SecureBuffer bytes(kVerifierBytes);
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(IdentityErrorCode::kCertServiceUnavailable);
  }
  return contract::base64url_encode(bytes.bytes());
}

// Hashes the verifier's characters as they stand, not the 32 bytes they encode, which is what
// PKCE's S256 method compares against.
std::string enrollment_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return contract::base64url_encode(digest);
}

}  // namespace lorq::identity
