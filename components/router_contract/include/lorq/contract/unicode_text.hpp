#pragma once
// Text from bytes that should be UTF-8 but may not be (paths, process names, log files).

#include <string>
#include <string_view>

namespace lorq::contract {

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement for each
// maximal ill-formed subpart (the substitution most decoders make: "\xE2\x82" cut short is
// one replacement, "\xFF\xFF" two). Well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_well_formed_utf8(std::string_view text);

// `text` without leading and trailing Unicode White_Space; ill-formed bytes are not space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace lorq::contract
