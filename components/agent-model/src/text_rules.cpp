/*
 * Answers questions about UTF-8 text: whether it is well formed, holds a control character, has
 * white space at its ends, or can serve as model text. The control and white-space scans step
 * through code points with one lenient decoder that takes a bad byte alone, while the strict check
 * walks the raw bytes by itself. The model text rule combines the two scans.
 */
#include <lorq/agent/text_rules.hpp>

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
  // The mask keeps the lead's payload bits: for E3 80 80 it leaves 3, and two six-bit shifts give
  // 0x3000.
  std::uint32_t cp = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  return {cp, length};
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // `end` must be above zero, or the subtraction wraps.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

}  // namespace

bool is_unicode_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = decode_at(text, i);
    if (is_control_code_point(cp)) return true;
    i += length;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, length] = decode_at(text, begin);
    if (!is_unicode_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    auto [cp, length] = decode_at(text, start);
    // A sequence that stops short of `end` means a stray byte follows it: for a space and then
    // 0x80, length 1 does not reach 2, so both stay.
    if (start + length != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80 in overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // Only the second byte's range narrows: E0 and F0 bar overlong forms, ED bars surrogates (ED
      // A0 80 would be 0xD800), F4 bars values above 0x10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > size) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool validate_model_text(std::string_view text) {
  // The limit counts bytes, not code points.
  if (text.empty() || text.size() > 256) return false;
  if (has_control_character(text)) return false;
  // Trimming only shortens the view, so equal sizes mean neither end had white space.
  return trim_white_space(text).size() == text.size();
}

}  // namespace lorq::agent
