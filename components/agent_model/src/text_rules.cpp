#include <lorq/agent/text_rules.hpp>

#include <lorq/contract/unicode_text.hpp>

namespace lorq::agent {
namespace {

// The code point of the UTF-8 sequence at `i` and its length; an ill-formed byte is
// taken alone as a code point no rule matches.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return {0xFFFFFFFF, 1};
  std::uint32_t cp = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  return {cp, length};
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = decode_at(text, i);
    if (is_control_code_point(cp)) return true;
    i += length;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) { return contract::trim_unicode_white_space(text); }

bool is_valid_utf8(std::string_view text) { return contract::is_well_formed_utf8(text); }

bool validate_model_text(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (has_control_character(text)) return false;
  return trim_white_space(text).size() == text.size();
}

}  // namespace lorq::agent
