#pragma once
// SHA-256 in hexadecimal: the digest that records in several libraries are keyed and
// checked with.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lorq::contract {

// SHA-256 as 64 lower-case hexadecimal digits. Throws std::runtime_error only when OpenSSL
// cannot compute it at all (it could not allocate its context).
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace lorq::contract
