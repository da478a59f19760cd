#pragma once
// A number literal read in the C locale, whatever locale the process runs in: the fallback
// for the literals std::from_chars finds out of range (an underflow reads as zero, an
// overflow as infinity).

#include <locale.h>

#include <cstdlib>
#include <string>

namespace lorq::agent::detail {

inline double c_locale_strtod(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace lorq::agent::detail
