#pragma once
// Small text rules shared by the model configuration and the agent records.

#include <cstdint>
#include <string_view>

namespace lorq::agent {

// True for U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control_code_point(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// True when `text` holds a control character (bytes that are no UTF-8 count as none).
bool has_control_character(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The model text rule: 1 to 256 bytes, no control character, no Unicode white space at
// either end.
bool validate_model_text(std::string_view text);

}  // namespace lorq::agent
