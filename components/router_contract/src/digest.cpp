/*
 * Hashes bytes with OpenSSL's one-shot SHA-256 call and gives lower-case hex; a failed call
 * throws.
 */
#include <lorq/contract/digest.hpp>

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include <lorq/contract/codec.hpp>

namespace lorq::contract {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  // Room for the largest OpenSSL digest; only the `length` bytes written, 32 here, are encoded.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  return hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

}  // namespace lorq::contract
