#pragma once
// The device key pair, its certificate request, request signatures and the sign-in verifier
// with its S256 challenge.
//
// Every function is a pure function of its arguments and the system random source; none
// touches a file or the network, and all may run on any thread. Temporary copies of key
// bytes and verifier bytes are wiped before they are released. A `DeviceKey` holds the
// private key in the clear; its holder wipes it (the identity store does).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <lorq/contract/record.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::identity {

inline constexpr std::size_t kMaxDeviceKeyPemBytes = 8192;
inline constexpr std::string_view kChallengeMethod = "S256";
// Common name of every request's subject; nothing reads it.
inline constexpr std::string_view kRequestCommonName = "VornelithRouter device";

struct DeviceKey {
  // ECDSA P-256 key pair as PKCS #8, one PEM block "PRIVATE KEY".
  std::string private_key_pem;
  // PKCS #10 request for that key, one PEM block "CERTIFICATE REQUEST".
  std::string csr_pem;
  // sha256_hex of the request's DER bytes.
  std::string csr_digest;
  // sha256_hex of the DER SubjectPublicKeyInfo of the key (the request carries the same).
  std::string spki_digest;

  bool operator==(const DeviceKey&) const = default;
};

// A new key pair with its request; kCertServiceUnavailable when randomness, key generation
// or an encoding fails.
std::expected<DeviceKey, IdentityErrorCode> generate_device_key();

// kIdentityStateInvalid unless every rule holds: both PEM texts at most 8,192 bytes; the
// private key a PKCS #8 P-256 key; the request one "CERTIFICATE REQUEST" block with only
// white space around it, exact DER and a valid self-signature; both digests lower-case and
// matching the request, and the request's key the private key's.
std::expected<void, IdentityErrorCode> validate_device_key(const DeviceKey& key);

// ECDSA P-256 / SHA-256 over exactly `text`, DER, in unpadded base64url (at most 96
// characters). Randomized: two calls give two different valid signatures.
// kIdentityStateInvalid for a key that does not read or is no P-256 key,
// kCertServiceUnavailable when signing fails.
std::expected<std::string, IdentityErrorCode> sign_with_device_key(const DeviceKey& key,
                                                                   std::span<const std::uint8_t> text);
std::expected<std::string, IdentityErrorCode> sign_with_device_key(const DeviceKey& key, std::string_view text);

// 32 random bytes in unpadded base64url (43 characters); kCertServiceUnavailable when the
// random source fails.
std::expected<std::string, IdentityErrorCode> new_enrollment_verifier();

// The S256 challenge: unpadded base64url of the SHA-256 of the verifier's text bytes.
std::string enrollment_challenge(std::string_view verifier);

}  // namespace lorq::identity

template <>
struct lorq::contract::Record<lorq::identity::DeviceKey> {
  using T = lorq::identity::DeviceKey;
  static constexpr std::string_view kName = "DeviceKey";
  static constexpr auto kFields =
      std::make_tuple(field("private_key_pem", &T::private_key_pem), field("csr_pem", &T::csr_pem),
                      field("csr_digest", &T::csr_digest), field("spki_digest", &T::spki_digest));
  static constexpr bool kAllowArray = false;
};
