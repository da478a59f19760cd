/*
 * Makes random version 4 UUIDs, prints them in lower-case hyphenated form and parses the common
 * spellings back. Parsing strips a wrapper first, then reduces the rest to 32 digits for the hex
 * decoder.
 */
#include <lorq/contract/uuid.hpp>

#include <openssl/rand.h>

#include <lorq/contract/codec.hpp>

namespace lorq::contract {

std::string Uuid::to_string() const {
  std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<Uuid> new_uuid_v4() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) return std::nullopt;
  // The high half of byte 6 becomes 4, the version digit that opens the third group.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string new_uuid_text() {
  auto id = new_uuid_v4();
  // A failed random source shows up as an empty string, which callers have to check for.
  return id ? id->to_string() : std::string();
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // 45 is the 9-character prefix plus the 36-character form, so a wrapped UUID must carry its
  // hyphens; a prefix in mixed case is refused.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at these four places and a hyphen anywhere else.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  auto bytes = hex_decode(digits);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Uuid id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

}  // namespace lorq::contract
