/*
 * Words JSON decode errors in the style of Rust's serde: what was found, what was expected and
 * where. invalid_type and invalid_value describe the node, take a position from found_offset and
 * hand both to error_at. That function adds line and column only when the source was read from
 * text.
 */
#include <lorq/contract/record.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lorq::contract::codec {
namespace {

// Rust's Display of an f64 as serde shows it: shortest round-trip digits, never an
// exponent, and ".0" added to a whole number.
std::string float_text(double value) {
  // Infinities and NaN have no exponent part, so std::stoi below would throw on them; they must
  // leave here.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return std::to_string(value);
  // "d.ddde±x": spread the shortest digits out in positional form.
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // std::stoi accepts the sign and leading zero of an exponent such as "+02".
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  int point = exponent + 1;  // digits before the decimal point
  std::string text;
  if (point <= 0) {
    // 0.0015 is "1.5e-03": point is -2, so two zeros go between "0." and "15".
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 150 is "1.5e+02": point is 3 with two digits, so one zero is added and the text is "150.0".
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // 12.5 is "1.25e+01": point is 2, which splits "125" into "12" and "5".
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + text : text;
}

}  // namespace

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: in a signed char, bytes from 0x80 up are negative and would pass
  // the c < 0x20 test, breaking UTF-8 characters into escapes.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_found(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::kNull:
      return "unit value";
    case JsonNode::Type::kBoolean:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Type::kInteger:
      return "integer `" + std::to_string(node.integer) + "`";
    case JsonNode::Type::kUnsigned:
      return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case JsonNode::Type::kFloat:
      return "floating point `" + float_text(node.floating) + "`";
    case JsonNode::Type::kString:
      return "string " + debug_string(node.text);
    case JsonNode::Type::kArray:
      return "sequence";
    case JsonNode::Type::kObject:
      return "map";
  }
  // Reached only when type holds none of the values above; it then reads like null.
  return "unit value";
}

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`"; an empty list gives a fixed
// sentence instead.
std::string one_of(const std::vector<std::string_view>& names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

DecodeError error_at(const Source& source, std::size_t offset, std::string message) {
  if (source.from_text) {
    auto [line, column] = line_column(source.text, offset);
    message += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return DecodeError{std::move(message), false, line, column};
  }
  // With no source text there is no position: line and column are 0 and the message stays as it
  // came.
  return DecodeError{std::move(message), false, 0, 0};
}

// A scalar is placed at its end, where a streaming reader stands once it has read the value; an
// array or object is placed at its opening bracket.
std::size_t found_offset(const JsonNode& node) {
  bool container = node.type == JsonNode::Type::kArray || node.type == JsonNode::Type::kObject;
  return container ? node.begin : node.end;
}

DecodeError invalid_type(const Source& source, const JsonNode& node, std::string_view expected) {
  return error_at(source, found_offset(node),
                  "invalid type: " + describe_found(node) + ", expected " + std::string(expected));
}

DecodeError invalid_value(const Source& source, const JsonNode& node, std::string_view expected) {
  return error_at(source, found_offset(node),
                  "invalid value: " + describe_found(node) + ", expected " + std::string(expected));
}

}  // namespace lorq::contract::codec
