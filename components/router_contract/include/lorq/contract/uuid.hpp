#pragma once
// Version-4 UUIDs from OpenSSL's random source.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorq::contract {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated form: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
  [[nodiscard]] std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

// A fresh random version-4 UUID; nullopt only when the random source fails.
std::optional<Uuid> new_uuid_v4();

// The hyphenated text of a fresh UUID; "" when the random source fails.
std::string new_uuid_text();

// Reads the hyphenated, simple (32 digits), braced ("{...}") and URN ("urn:uuid:...")
// forms, in either case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace lorq::contract
