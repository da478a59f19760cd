#pragma once
// UTF-8 sequence helpers shared by the text functions of the contract and platform layers
// (redaction, paths, command errors).

#include <cstddef>
#include <string>
#include <string_view>

#include <lorq/contract/unicode_text.hpp>

namespace lorq::contract::detail {

using ::lorq::contract::to_valid_utf8;

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes well-formed UTF-8 one scalar at a time: calls `fn(char32_t)` for each and answers
// false, without calling it further, at the first ill-formed sequence.
template <class Fn>
bool for_each_scalar(std::string_view text, Fn&& fn);

// The sequence starting at `text[i]`: its length, and for an ill-formed one the offset of
// the byte that breaks it (`text.size()` when the text ends inside it). The maximal
// ill-formed subpart runs from `i` to that byte, or is the lead byte alone when it is the
// lead that breaks it.
struct Utf8Sequence {
  std::size_t length = 0;
  bool valid = false;
  std::size_t fault = 0;
};
Utf8Sequence check_utf8_sequence(std::string_view text, std::size_t i);

// Length of the well-formed sequence starting at `text[i]`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The scalar of the well-formed sequence of `length` bytes at `text[i]`.
char32_t decode_scalar(std::string_view text, std::size_t i, std::size_t length);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

template <class Fn>
bool for_each_scalar(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    fn(decode_scalar(text, i, length));
    i += length;
  }
  return true;
}

}  // namespace lorq::contract::detail
