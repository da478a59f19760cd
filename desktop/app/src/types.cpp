/*
 * Checks supervisor identities and RFC 3339 timestamps purely as text, without asking the
 * operating system whether a service exists. An identity is tested from the outside in: the size
 * of the list, the pairing of kind and scope, then each identifier's length, order and spelling,
 * and last the length of the whole record as compact JSON. The kind picks the spelling rule, and
 * the first failed test ends the check.
 */
#include <lorq/desktop/types.hpp>

namespace lorq::desktop {

namespace {

constexpr std::size_t kMaxIdentifiers = 16;
constexpr std::size_t kMaxIdentifierBytes = 256;
// One byte below the general limit, so a unit name of 256 bytes passes the general check and fails
// in valid_systemd_unit.
constexpr std::size_t kMaxSystemdUnitBytes = 255;
// Bounds the encoded record as a whole: 16 identifiers of 256 bytes are 4096 bytes before any JSON
// punctuation, so a list can pass each single limit and still be too long.
constexpr std::size_t kMaxSupervisorJsonBytes = 4096;
constexpr std::string_view kServiceSuffix = ".service";

bool scope_matches(SupervisorKind kind, SupervisorScope scope) {
  switch (kind) {
    case SupervisorKind::kWindowsService:
    case SupervisorKind::kSystemdSystem:
      return scope == SupervisorScope::kSystem;
    case SupervisorKind::kSystemdUser:
      return scope == SupervisorScope::kUser;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes the UTF-8 character at `at`; invalid bytes decode as themselves, which the checks
// below treat like any other non-ASCII character.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  // The cast matters where char is signed: a lead byte would otherwise be negative and miss the
  // range tests below.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07;
  }
  // A sequence cut off by the end of the text yields its lead byte and a step of one, so the
  // caller's loop still advances and nothing past the end is read.
  if (length == 1 || at + length > text.size()) {
    at += 1;
    return lead;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded on its
    // own next. In C3 22 the quote is still seen and refused.
    if ((byte & 0xC0) != 0x80) {
      at += 1;
      return lead;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  at += length;
  return value;
}

bool valid_windows_service(std::string_view identifier) {
  bool blank = true;
  for (const char c : identifier) {
    if (!is_blank_space(c)) blank = false;
  }
  // An empty identifier also ends up here, because the loop never clears the flag.
  if (blank) return false;
  for (std::size_t at = 0; at < identifier.size();) {
    const char32_t c = next_code_point(identifier, at);
    // The second range covers DEL and the C1 controls: C2 85 decodes to (2 << 6) | 5 = 0x85 and is
    // refused.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == U'"' || c == U',' || c == U'/' || c == U'\\') return false;
  }
  return true;
}

bool valid_systemd_unit(std::string_view identifier) {
  if (identifier.size() > kMaxSystemdUnitBytes) return false;
  // `<=` refuses a bare ".service", which would leave an empty name.
  if (identifier.size() <= kServiceSuffix.size() || !identifier.ends_with(kServiceSuffix)) return false;
  const std::string_view name = identifier.substr(0, identifier.size() - kServiceSuffix.size());
  bool seen_at = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_') continue;
    if (c == '\\') {
      // The bound is that of the name, so the suffix cannot supply the hex digits. The index stops
      // on the last digit and the loop's own step moves past it.
      if (i + 3 < name.size() && name[i + 1] == 'x' && is_hex(name[i + 2]) && is_hex(name[i + 3])) {
        i += 3;
        continue;
      }
      return false;
    }
    if (c == '@') {
      if (seen_at || i == 0) return false;
      seen_at = true;
      continue;
    }
    return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string serialize_occupant_supervisor(const OccupantSupervisor& supervisor) {
  return contract::to_compact(contract::encode_json(supervisor));
}

bool validate_supervisor_identity(const OccupantSupervisor& supervisor) {
  const auto& identifiers = supervisor.identifiers;
  if (identifiers.empty() || identifiers.size() > kMaxIdentifiers) return false;
  if (!scope_matches(supervisor.kind, supervisor.scope)) return false;
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    const std::string_view identifier = identifiers[i];
    if (identifier.empty() || identifier.size() > kMaxIdentifierBytes) return false;
    // Strictly ascending byte order also rules out duplicates, so one set of identifiers has one
    // accepted order.
    if (i > 0 && !(std::string_view(identifiers[i - 1]) < identifier)) return false;
    const bool valid = supervisor.kind == SupervisorKind::kWindowsService ? valid_windows_service(identifier)
                                                                          : valid_systemd_unit(identifier);
    if (!valid) return false;
  }
  return serialize_occupant_supervisor(supervisor).size() <= kMaxSupervisorJsonBytes;
}

bool is_rfc3339_timestamp(std::string_view text) {
  // Twenty characters is the shortest form, "2024-01-02T03:04:05Z"; the fixed indexes below rely
  // on that length.
  if (text.size() < 20) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 18}) {
    if (!is_digit(text[at])) return false;
  }
  // The tens digit of the seconds stops at 5, so 59 is the highest second accepted and a leap
  // second's 60 is refused.
  if (text[17] < '0' || text[17] > '5') return false;
  std::size_t rest = 19;
  if (text[rest] == '.') {
    std::size_t digits = 0;
    ++rest;
    while (rest < text.size() && is_digit(text[rest])) {
      ++rest;
      ++digits;
    }
    if (digits == 0) return false;
  }
  // Whatever is left must be the zone and nothing more, either "Z" or six characters such as
  // "+02:00".
  const std::string_view zone = text.substr(rest);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digit(zone[1]) && is_digit(zone[2]) &&
         zone[3] == ':' && is_digit(zone[4]) && is_digit(zone[5]);
}

}  // namespace lorq::desktop
