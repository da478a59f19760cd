#pragma once
// Text codecs of bytes: lower-case hex, standard padded base64, unpadded base64url and
// RFC 4648 base32. Decoders are strict: they refuse any character outside the alphabet,
// wrong padding and (for base64url) non-zero trailing bits, so every text has one form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::contract {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts lower- and upper-case digits; refuses an odd length.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet without "=". The decoder refuses "=", a length of 1 modulo 4 and
// non-zero bits after the last whole byte.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

// RFC 4648 base32 (upper-case alphabet, "=" padding).
std::string base32_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base32_decode(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace lorq::contract
