/*
 * Writes a JSON value as canonical bytes: no whitespace, members ordered by UTF-16 code units,
 * numbers in shortest round-trip digits laid out as ECMAScript prints them. write_value walks the
 * tree recursively and appends to one shared string, handing text to write_canonical_string and
 * numbers to write_canonical_double. Numbers are the one source of failure, and the first failure
 * ends the walk. What was appended before it stays in the caller's string, while
 * canonical_json_bytes drops it and returns just the error.
 */
#include <lorq/agent/canonical_json.hpp>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "c_locale_number.hpp"

namespace lorq::agent {
namespace {

JsonFinding number_finding() { return json_finding("", kRuleNumber); }

// The code point starting at `i`; ill-formed bytes stand for themselves, which keeps the
// order total for text built in code.
std::uint32_t code_point_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) return lead;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    cp = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    cp = lead & 0x07u;
  } else {
    return lead;
  }
  // A sequence cut short by the end of the text falls back to its lead byte, as does one with a
  // bad continuation byte below.
  if (i + length > text.size()) return lead;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return lead;
    // Each continuation byte adds six bits: E2 84 AA starts at 0x2, becomes 0x84, then 0x212A.
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  return cp;
}

// The first UTF-16 unit of a code point.
std::uint32_t first_unit(std::uint32_t cp) { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; }

std::expected<void, JsonFinding> write_number(std::string& out, std::string_view literal) {
  double x = 0.0;
  const char* first = literal.data();
  const char* last = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(first, last, x);
  // from_chars moves ptr past a number even when it is out of range, so trailing characters, as in
  // "1x", are refused before the fallback can ignore them. An empty literal leaves ptr equal to
  // last and needs its own test.
  if (ptr != last || literal.empty()) return std::unexpected(number_finding());
  // from_chars leaves x at 0.0 here, so without the second reading 1e400 would be written as 0
  // instead of being refused as infinite.
  if (ec == std::errc::result_out_of_range) {
    // An underflow reads as zero, an overflow as infinity.
    x = detail::c_locale_strtod(std::string(literal));
  } else if (ec != std::errc{}) {
    return std::unexpected(number_finding());
  }
  return write_canonical_double(out, x);
}

std::expected<void, JsonFinding> write_value(std::string& out, const StrictJsonValue& value) {
  switch (value.kind) {
    case StrictJsonValue::Kind::kNull:
      out.append("null");
      return {};
    case StrictJsonValue::Kind::kBool:
      out.append(value.boolean ? "true" : "false");
      return {};
    case StrictJsonValue::Kind::kString:
      write_canonical_string(out, value.text);
      return {};
    case StrictJsonValue::Kind::kNumber:
      return write_number(out, value.text);
    case StrictJsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.items) {
        if (!first) out.push_back(',');
        first = false;
        if (auto written = write_value(out, item); !written) return written;
      }
      out.push_back(']');
      return {};
    }
    case StrictJsonValue::Kind::kObject: {
      // Pointers are sorted, so no member is copied and the input keeps its order.
      std::vector<const StrictJsonValue::Member*> order;
      order.reserve(value.members.size());
      for (const auto& member : value.members) order.push_back(&member);
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return utf16_key_less(a->first, b->first); });
      out.push_back('{');
      bool first = true;
      for (const auto* member : order) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical_string(out, member->first);
        out.push_back(':');
        if (auto written = write_value(out, member->second); !written) return written;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<void, JsonFinding> write_canonical_double(std::string& out, double x) {
  if (!std::isfinite(x)) return std::unexpected(number_finding());
  // Negative zero compares equal too, so both zeros are written as "0" without a sign.
  if (x == 0.0) {
    out.push_back('0');
    return {};
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  digits.reserve(e_at);
  for (std::size_t k = 0; k < e_at; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  // from_chars accepts a leading minus but not a plus, so the plus is stripped before the call.
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  // n is where the decimal point falls within the digits, counted from their start. For 1.2345e+02
  // the digits are 12345, so k is 5 and n is 3, which gives 123.45.
  const int n = exponent + 1;
  // Whole numbers of up to 21 places are padded with zeros: 1e20 has k 1 and n 21, so 20 zeros
  // follow the 1. 1e21 has n 22 and is written as 1e+21.
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 1e-6 has n -5, giving five zeros after the point: 0.000001. 1e-7 has n -6 and falls through
    // to exponent form.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out.append(std::to_string(n - 1 >= 0 ? n - 1 : 1 - n));
  }
  return {};
}

// Plain byte order differs from UTF-16 order for characters above U+FFFF: U+E000 has the smaller
// first byte, yet U+10000 starts with unit D800 and must sort before it.
bool utf16_key_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  // One key is a prefix of the other, so the shorter sorts first; equal keys give false, as
  // std::sort requires.
  if (i == common) return a.size() < b.size();
  // Back to the start of the code point that differs; the prefix before it is shared.
  while (i > 0 && (static_cast<std::uint8_t>(a[i]) & 0xC0) == 0x80) --i;
  const std::uint32_t ca = code_point_at(a, i);
  const std::uint32_t cb = code_point_at(b, i);
  const std::uint32_t ua = first_unit(ca);
  const std::uint32_t ub = first_unit(cb);
  // Equal first units with different code points mean a shared high surrogate, where code point
  // order is also the order of the low surrogates.
  if (ua != ub) return ua < ub;
  return ca < cb;
}

void write_canonical_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes gathered since the last escape; bytes from 0x7F up are among them,
    // so UTF-8 text is copied unchanged.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::expected<void, JsonFinding> write_canonical_json(std::string& out, const StrictJsonValue& value) {
  return write_value(out, value);
}

std::expected<std::string, JsonFinding> canonical_json_bytes(const StrictJsonValue& value) {
  std::string out;
  if (auto written = write_value(out, value); !written) return std::unexpected(std::move(written.error()));
  return out;
}

}  // namespace lorq::agent
