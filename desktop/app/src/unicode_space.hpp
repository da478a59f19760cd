#pragma once
// Unicode white space over UTF-8 text, for token splitting and trimming. Bytes that are
// not well-formed UTF-8 count as one non-space character each.

#include <cstddef>
#include <string_view>

namespace lorq::desktop {

// The length in bytes of the white-space character at the start of `text`, or 0.
std::size_t leading_space_length(std::string_view text);

// `text` without white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace lorq::desktop
