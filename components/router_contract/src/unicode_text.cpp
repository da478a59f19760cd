/*
 * Walks UTF-8 text one sequence at a time to validate it, repair it or trim Unicode white space
 * from its ends. One strict check classifies the lead byte, tests the bytes after it and reports
 * where a bad sequence breaks; the other helpers build on that answer. Repair turns the break
 * position into a number of bytes to skip, while validation and trimming only need a length, with
 * 0 meaning ill-formed. Callers pass an index inside the text, because the lead byte is read
 * without a bounds check.
 */
#include <lorq/contract/utf8_sequences.hpp>

namespace lorq::contract::detail {
namespace {

// Expected length of a sequence led by `lead` and the range its second byte must be in;
// length 0 for a byte that cannot lead one.
struct Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

Lead classify(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  // 0xC0 and 0xC1 fall through to length 0, since they could only spell ASCII in an overlong
  // two-byte form.
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  // A second byte below 0xA0 would encode a value under U+0800, which fits in two bytes.
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  // Has to come before the 0xE1 to 0xEF range, which contains 0xED; the cap of 0x9F keeps out the
  // surrogates U+D800 to U+DFFF.
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  // 0x8F as the highest second byte stops at U+10FFFF; leads from 0xF5 up get length 0.
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Bytes of the sequence at `i` that belong to it: the whole sequence when it is
// well-formed, else the maximal ill-formed subpart (at least one byte).
std::size_t scan(std::string_view text, std::size_t i, bool& valid) {
  const Utf8Sequence sequence = check_utf8_sequence(text, i);
  valid = sequence.valid;
  if (valid) return sequence.length;
  // For E2 82 41 at `i`, the fault is at i + 2, so two bytes form one bad unit and the 41 is read
  // afresh. A bad lead has its fault at `i` itself, and the 1 keeps the caller's loop moving.
  return sequence.fault > i ? sequence.fault - i : 1;
}

bool is_space(char32_t c) {
  switch (c) {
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

Utf8Sequence check_utf8_sequence(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const Lead lead = classify(at(i));
  if (lead.length == 0) return {1, false, i};
  if (lead.length == 1) return {1, true, 0};
  for (std::size_t k = 1; k < lead.length; ++k) {
    // A text that ends inside a sequence has its fault at the end, so scan takes all the remaining
    // bytes as one subpart.
    if (i + k >= text.size()) return {lead.length, false, text.size()};
    const unsigned char c = at(i + k);
    const unsigned char low = k == 1 ? lead.low : 0x80;
    const unsigned char high = k == 1 ? lead.high : 0xBF;
    if (c < low || c > high) return {lead.length, false, i + k};
  }
  return {lead.length, true, 0};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  bool valid = false;
  const std::size_t length = scan(text, i, valid);
  return valid ? length : 0;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// `length` must come from a successful utf8_sequence_length, as nothing is checked here and any
// value but 1 to 3 is read as four bytes. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t decode_scalar(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Scans forward once, noting the first non-space and the end of the latest one, so inner spaces
// stay. The result points into the caller's storage; a text of nothing but space gives an empty
// view.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = utf8_sequence_length(text, i);
    bool space = false;
    if (length == 0) {
      length = 1;  // an ill-formed byte is not white space
    } else {
      space = is_space(decode_scalar(text, i, length));
    }
    if (!space) {
      if (begin == std::string_view::npos) begin = i;
      end = i + length;
    }
    i += length;
  }
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, end - begin);
}

}  // namespace lorq::contract::detail

namespace lorq::contract {

std::string to_valid_utf8(std::string_view text) {
  using detail::is_valid_utf8;
  using detail::scan;
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid = false;
    const std::size_t length = scan(text, i, valid);
    if (valid) {
      out.append(text.substr(i, length));
    } else {
      // U+FFFD in UTF-8, written once per ill-formed subpart rather than once per byte.
      out.append("\xEF\xBF\xBD");
    }
    i += length;
  }
  return out;
}

}  // namespace lorq::contract

namespace lorq::contract {

bool is_well_formed_utf8(std::string_view text) { return detail::is_valid_utf8(text); }

std::string_view trim_unicode_white_space(std::string_view text) { return detail::trim_unicode_space(text); }

}  // namespace lorq::contract
