/*
 * Recognises and trims white space in UTF-8 text one character at a time. A decoder yields a code
 * point and its byte length, and a fixed set of code points decides whether those bytes are
 * skipped.
 */
#include "unicode_space.hpp"

#include <cstdint>

namespace lorq::desktop {

namespace {

bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the first character; length 1 and a non-space value for ill-formed bytes.
std::size_t decode_first(std::string_view text, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  std::size_t len = 0;
  char32_t value = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    value = b0 & 0x07;
  } else {
    out = 0xFFFD;
    return 1;
  }
  if (text.size() < len) {
    out = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits: E3 80 80 goes from 3 to 0xC0 to 0x3000, a space three
    // bytes long.
    value = (value << 6) | (b & 0x3F);
  }
  out = value;
  return len;
}

}  // namespace

std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  char32_t c = 0;
  const std::size_t len = decode_first(text, c);
  return is_space_code_point(c) ? len : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  // From the end: find the last character that is not white space by walking forward.
  std::size_t keep = 0;
  // `pos` passes over everything, while `keep` moves only to the end of a non-space character. For
  // "a b " it goes from 1 to 3, so the inner space stays and the last one is cut.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t n = leading_space_length(text.substr(pos));
    if (n == 0) {
      char32_t c = 0;
      pos += decode_first(text.substr(pos), c);
      keep = pos;
    } else {
      pos += n;
    }
  }
  return text.substr(0, keep);
}

}  // namespace lorq::desktop
