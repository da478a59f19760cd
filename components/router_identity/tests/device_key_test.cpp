/*
 * Checks how device keys are generated, validated and used for signing, and how an enrollment
 * verifier and its challenge are formed. The helpers take keys and requests apart with OpenSSL and
 * the DER reader, which gives the tests a second view beside validate_device_key. DeviceKeyTest
 * generates a new key for each test; the negative cases copy it, change a part and expect a
 * refusal. Where the request's DER is damaged, csr_digest is computed again, so that a stale
 * digest cannot be the reason for the refusal.
 */
#include <lorq/identity/device_key.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/digest.hpp>
#include <lorq/identity/pem.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "der.hpp"
#include "openssl_util.hpp"

namespace lorq::identity {
namespace {

using contract::as_bytes;

// Also true for an empty text, so callers check the length separately.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts the URL-safe alphabet without '=' padding; an empty text passes here, too.
bool is_base64url_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Every line ends with CR LF and no base64 line is longer than 64 characters.
void expect_written_pem(const std::string& pem, std::string_view label) {
  ASSERT_TRUE(pem.ends_with("\r\n"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN " + std::string(label) + "-----\r\n"));
  EXPECT_TRUE(pem.ends_with("-----END " + std::string(label) + "-----\r\n"));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < pem.size()) {
    std::size_t feed = pem.find('\n', at);
    ASSERT_NE(feed, std::string::npos);
    // Keeps pem[feed - 1] within the current line; a line feed at the very start would otherwise
    // index before the text.
    ASSERT_GT(feed, at);
    ASSERT_EQ(pem[feed - 1], '\r') << "line without CR LF";
    lines.push_back(pem.substr(at, feed - 1 - at));
    at = feed + 1;
  }
  // The least possible is a BEGIN line, one body line and an END line.
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "body line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
  }
}

// Returns null when the PEM block cannot be read or its bytes do not decode as a request, so
// callers assert on the result first.
ossl::ReqPtr request_of(const DeviceKey& key) {
  auto block = read_first_pem_block(key.csr_pem);
  if (!block) return nullptr;
  // OpenSSL moves the pointer it is given past the decoded bytes, hence the separate cursor.
  const unsigned char* cursor = block->der.data();
  return ossl::ReqPtr(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(block->der.size())));
}

bool verifies(EVP_PKEY* public_key, std::string_view text, const std::string& signature) {
  // The signature text is base64url over the DER form, which is what EVP_DigestVerify expects for
  // ECDSA.
  auto der = contract::base64url_decode(signature);
  if (!der) return false;
  ossl::MdCtxPtr context(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, public_key) != 1) return false;
  // Only 1 means a match; a wrong signature gives 0 and other errors may give a negative value,
  // which would count as true in a plain test.
  return EVP_DigestVerify(context.get(), der->data(), der->size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

std::string pkcs8_pem_of(EVP_PKEY* key) {
  ossl::Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  // Because der is null, OpenSSL allocates the buffer and this function has to free it.
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  std::string pem = write_pem("PRIVATE KEY", {der, static_cast<std::size_t>(length)});
  // The buffer holds a private key, so it is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return pem;
}

class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = generate_device_key();
    ASSERT_TRUE(generated.has_value());
    key_ = *generated;
  }

  static bool valid(const DeviceKey& key) { return validate_device_key(key).has_value(); }

  DeviceKey key_;
};

TEST_F(DeviceKeyTest, GeneratedKeyIsValidWithLowerHexDigests) {
  EXPECT_TRUE(valid(key_));
  // SHA-256 yields 32 bytes, which are 64 hex digits.
  EXPECT_EQ(key_.csr_digest.size(), 64u);
  EXPECT_EQ(key_.spki_digest.size(), 64u);
  EXPECT_TRUE(is_lower_hex(key_.csr_digest));
  EXPECT_TRUE(is_lower_hex(key_.spki_digest));
  auto second = generate_device_key();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->spki_digest, key_.spki_digest);
}

TEST_F(DeviceKeyTest, PemTextsUseCrLfAnd64CharacterLines) {
  expect_written_pem(key_.private_key_pem, "PRIVATE KEY");
  expect_written_pem(key_.csr_pem, "CERTIFICATE REQUEST");
}

TEST_F(DeviceKeyTest, RequestHasTheProfile) {
  auto request = request_of(key_);
  ASSERT_TRUE(request);
  // In PKCS #10 the value 0 stands for version 1.
  EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
  const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_ecdsa_with_SHA256);
  // The get0 call lends a pointer that belongs to the request, so it is not freed here and must
  // not outlive it.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(request.get());
  ASSERT_NE(pub, nullptr);
  char group[64] = {};
  std::size_t length = 0;
  // OpenSSL reports the curve P-256 under the name prime256v1.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &length), 1);
  EXPECT_STREQ(group, "prime256v1");
  // The SubjectPublicKeyInfo ends with the uncompressed point: 0x04 and 64 bytes.
  auto block = read_first_pem_block(key_.csr_pem);
  auto spki = der::request_spki(block->der.bytes());
  ASSERT_TRUE(spki);
  // Without this check a shorter text would make the index below wrap around.
  ASSERT_GE(spki->size(), 65u);
  EXPECT_EQ((*spki)[spki->size() - 65], 0x04);
  // The digest covers the whole SubjectPublicKeyInfo, not just the point at its end.
  EXPECT_EQ(contract::sha256_hex(*spki), key_.spki_digest);
}

TEST_F(DeviceKeyTest, PrivateKeyDocumentCarriesThePublicPoint) {
  auto block = read_first_pem_block(key_.private_key_pem);
  ASSERT_TRUE(block);
  // PrivateKeyInfo { version, algorithm, privateKey OCTET STRING { ECPrivateKey } }
  auto outer = der::read(block->der.bytes());
  ASSERT_TRUE(outer);
  auto version = der::read(outer->content);
  auto algorithm = der::read(version->rest);
  auto octets = der::read(algorithm->rest);
  ASSERT_TRUE(octets);
  ASSERT_EQ(octets->tag, 0x04);
  auto ec_key = der::read(octets->content);
  ASSERT_TRUE(ec_key);
  bool has_public = false;
  // The public key is an optional element of ECPrivateKey with the context tag [1], encoded as
  // 0xA1. The loop steps from element to element through rest and ends when nothing more can be
  // read.
  for (auto at = der::read(ec_key->content); at; at = der::read(at->rest)) {
    if (at->tag == 0xA1) has_public = true;
  }
  EXPECT_TRUE(has_public);
}

TEST_F(DeviceKeyTest, SizeLimitIsInclusive) {
  // Pointers to members run the same steps over both PEM texts.
  for (std::string DeviceKey::*member : {&DeviceKey::private_key_pem, &DeviceKey::csr_pem}) {
    DeviceKey padded = key_;
    std::string& text = padded.*member;
    // Line feeds after the block are accepted, so size alone decides: exactly the limit passes,
    // one more byte fails.
    text.append(kMaxDeviceKeyPemBytes - text.size(), '\n');
    EXPECT_TRUE(valid(padded));
    text.push_back('\n');
    EXPECT_FALSE(valid(padded));
  }
}

// One change to the request's PEM text. The digests stay as they were, so an accepted row also
// shows that csr_digest covers the decoded request and not its text.
struct RequestTextCase {
  const char* name;
  std::string (*change)(const std::string& csr);
  bool accepted;
};

class RequestText : public DeviceKeyTest, public ::testing::WithParamInterface<RequestTextCase> {};

TEST_P(RequestText, SurroundingTextAndLineEnds) {
  DeviceKey changed = key_;
  changed.csr_pem = GetParam().change(key_.csr_pem);
  EXPECT_EQ(valid(changed), GetParam().accepted);
  if (!GetParam().accepted) {
    EXPECT_EQ(validate_device_key(changed).error(), IdentityErrorCode::kIdentityStateInvalid);
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Continues behind the inserted text. Otherwise a replacement that contains the search text,
  // like NEW CERTIFICATE REQUEST for CERTIFICATE REQUEST, would match again without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// White space around the block and bare line feeds are accepted; other text, a second block, a
// wrong label or a missing END line is not. BadBase64 relies on the body starting with MI, as
// base64 of a DER sequence of 128 bytes or more does, and puts a '*' in place of the I.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestText,
    ::testing::Values(
        RequestTextCase{"TrailingBreaksAndSpaces", [](const std::string& c) { return c + "\r\n\n  \t\f"; }, true},
        RequestTextCase{"LeadingWhiteSpaceLines", [](const std::string& c) { return "\n \t\r\n" + c; }, true},
        RequestTextCase{"LineFeedOnly", [](const std::string& c) { return replace_all(c, "\r\n", "\n"); }, true},
        RequestTextCase{"TrailingText", [](const std::string& c) { return c + "x"; }, false},
        RequestTextCase{"TrailingSecondBlock", [](const std::string& c) { return c + c; }, false},
        RequestTextCase{"LeadingText", [](const std::string& c) { return "comment\n" + c; }, false},
        RequestTextCase{
            "OtherLabel",
            [](const std::string& c) { return replace_all(c, "CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"); },
            false},
        RequestTextCase{
            "MismatchedEndLabel",
            [](const std::string& c) { return replace_all(c, "END CERTIFICATE REQUEST", "END CERTIFICATE"); }, false},
        RequestTextCase{"MissingEnd", [](const std::string& c) { return c.substr(0, c.find("-----END")); }, false},
        RequestTextCase{"BadBase64", [](const std::string& c) { return replace_all(c, "\r\nMI", "\r\nM*"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceKeyTest, DigestsCompareByteForByte) {
  // Upper case spells the same digest value, yet it is refused. Each digest is changed by itself,
  // so one check cannot cover for the other.
  DeviceKey upper = key_;
  std::transform(upper.csr_digest.begin(), upper.csr_digest.end(), upper.csr_digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_FALSE(valid(upper));
  upper = key_;
  std::transform(upper.spki_digest.begin(), upper.spki_digest.end(), upper.spki_digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_FALSE(valid(upper));
}

TEST_F(DeviceKeyTest, RequestOfAnotherKeyIsRefused) {
  auto other = generate_device_key();
  ASSERT_TRUE(other.has_value());
  // Each half is valid on its own; together the request is not for the private key.
  DeviceKey mixed = *other;
  // The request and both digests come from the other key and agree with each other; only the link
  // to the private key is broken.
  mixed.private_key_pem = key_.private_key_pem;
  EXPECT_FALSE(valid(mixed));
}

TEST_F(DeviceKeyTest, DamagedRequestIsRefused) {
  auto block = read_first_pem_block(key_.csr_pem);
  ASSERT_TRUE(block);
  contract::Bytes der(block->der.bytes().begin(), block->der.bytes().end());

  // A flipped byte inside the signature: the request still decodes but does not verify.
  contract::Bytes damaged = der;
  // The signature is the last part of a request, and the third byte from the end lies inside its
  // final integer, so the DER structure stays intact.
  damaged[damaged.size() - 3] ^= 0x01;
  DeviceKey changed = key_;
  changed.csr_pem = write_pem("CERTIFICATE REQUEST", damaged);
  // With a fresh digest the refusal has to come from the signature.
  changed.csr_digest = contract::sha256_hex(damaged);
  EXPECT_FALSE(valid(changed));

  // A byte after the DER request.
  contract::Bytes longer = der;
  // An OpenSSL decoder stops at the end of the structure without complaint, so validation has to
  // notice the extra byte itself.
  longer.push_back(0);
  changed = key_;
  changed.csr_pem = write_pem("CERTIFICATE REQUEST", longer);
  changed.csr_digest = contract::sha256_hex(longer);
  EXPECT_FALSE(valid(changed));
}

TEST_F(DeviceKeyTest, KeyOnAnotherCurveIsRefused) {
  ossl::PkeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1"));
  ASSERT_TRUE(p384);
  // The request still belongs to the first key, so validation may also fail over the mismatch;
  // signing has to refuse the key as well.
  DeviceKey other = key_;
  other.private_key_pem = pkcs8_pem_of(p384.get());
  EXPECT_EQ(validate_device_key(other).error(), IdentityErrorCode::kIdentityStateInvalid);
  auto signature = sign_with_device_key(other, "text");
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error(), IdentityErrorCode::kIdentityStateInvalid);
}

TEST_F(DeviceKeyTest, UnreadablePrivateKeyIsRefused) {
  // The third text keeps the key's bytes and changes only the label, which then names a different
  // key format than PKCS #8.
  for (const std::string& text :
       {std::string(), std::string("not a key"), replace_all(key_.private_key_pem, "PRIVATE KEY", "EC PRIVATE KEY")}) {
    DeviceKey other = key_;
    other.private_key_pem = text;
    EXPECT_FALSE(valid(other));
    auto signature = sign_with_device_key(other, "text");
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error(), IdentityErrorCode::kIdentityStateInvalid);
  }
}

TEST_F(DeviceKeyTest, SignaturesVerifyOverExactlyTheText) {
  const std::string text = "vornelith-router-revoke-v1\nhttps://enroll.test\n/enroll/device/revoke\n1\n";
  auto first = sign_with_device_key(key_, text);
  auto second = sign_with_device_key(key_, text);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // ECDSA takes a fresh random value for each signature, so signing the same text twice gives
  // different results, and both must verify.
  EXPECT_NE(*first, *second);
  for (const auto& signature : {*first, *second}) {
    // A DER signature on P-256 has at most 72 bytes, and 72 / 3 * 4 = 96 characters.
    EXPECT_LE(signature.size(), 96u);
    EXPECT_TRUE(is_base64url_text(signature));
  }

  auto request = request_of(key_);
  ASSERT_TRUE(request);
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
  EXPECT_TRUE(verifies(public_key, text, *first));
  EXPECT_TRUE(verifies(public_key, text, *second));
  // One line feed more or less is enough to break the signature.
  EXPECT_FALSE(verifies(public_key, text + "\n", *first));
  EXPECT_FALSE(verifies(public_key, text.substr(0, text.size() - 1), *first));
}

TEST(EnrollmentVerifier, IsUrlSafeAndThirtyTwoBytes) {
  auto first = new_enrollment_verifier();
  auto second = new_enrollment_verifier();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  for (const auto& verifier : {*first, *second}) {
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_TRUE(is_base64url_text(verifier));
    auto bytes = contract::base64url_decode(verifier);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    std::string challenge = enrollment_challenge(verifier);
    // The challenge is a SHA-256 digest, again 32 bytes and so 43 characters.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(is_base64url_text(challenge));
    // The challenge depends on the verifier alone, so it can be computed again at any time.
    EXPECT_EQ(challenge, enrollment_challenge(verifier));
  }
}

TEST(EnrollmentChallenge, MatchesTheS256Example) {
  // The example verifier and challenge of RFC 7636, appendix B.
  EXPECT_EQ(enrollment_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(kChallengeMethod, "S256");
}

}  // namespace
}  // namespace lorq::identity
