// The JSON encoders of the Agent files and the shared pieces of every renderer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <variant>

#include "base/file_reading.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using contract::Json;

// Appends `text` as a quoted JSON string. Only the quote, the backslash and bytes below 0x20 are
// escaped; everything from 0x80 up is copied byte for byte, so UTF-8 stays as it came and is not
// checked here.
void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // The unsigned copy is needed where char is signed: a UTF-8 byte such as 0xC3 would be
    // negative there, pass the test for control characters and index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Takes the shortest digits that read back to the same double and lays them out again: plain
// decimal from 1e-5 up to but not including 1e16, an exponent outside that range. Returns false
// with `out` untouched for NaN and the infinities, which JSON cannot spell.
bool write_float(std::string& out, double x) {
  if (!std::isfinite(x)) return false;
  // Negative zero compares equal to 0.0 as well, so its sign is dropped here. The digit code below
  // then never meets a zero.
  if (x == 0.0) {
    out += "0.0";
    return true;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that round-trips, at most 24
  // characters for a double, so the buffer has room to spare.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc{}) return false;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  // Splits the text at the exponent mark and drops the point: 1234.5 arrives as "1.2345e+03" and
  // leaves digits "12345" and exponent 3.
  const auto e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e_at + 1);
  // from_chars takes a minus sign but not a plus, so a leading plus is stepped over. Without that,
  // "+03" would not parse and the exponent would stay 0.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  if (negative) out.push_back('-');
  const double magnitude = std::fabs(x);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    // `point` is how many digits stand before the decimal point. 0.00012 has digits "12" and
    // exponent -4, so point is -3 and the text is "0." + "000" + "12". 1500 has digits "15" and
    // point 4, giving "15" + "00" + ".0". 1234.5 has point 4 and is cut into "1234" and "5".
    const int point = exponent + 1;
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return true;
  }
  // Outside the decimal range one digit goes before the point, and the exponent loses its plus
  // sign and zero padding: "1.5e-07" becomes 1.5e-7. A single digit gets no point, so 1e16 stays
  // 1e16, which the exponent still marks as a float.
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
  return true;
}

// Gives iterators into `object` rather than copies, so the object must outlive the result and not
// change while it is used. With name_order false they come in the object's own order.
std::vector<Json::const_iterator> sorted_members(const Json& object, bool name_order = true) {
  std::vector<Json::const_iterator> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) members.push_back(it);
  if (!name_order) return members;
  const auto by_name = [](const auto& a, const auto& b) { return a.key() < b.key(); };
  // A user's object read back is in order already; a merged one is mostly that order with
  // our members after it: only the rest is sorted, then merged in, so a large object is
  // not sorted whole for the few members a merge added.
  const auto in_order = std::is_sorted_until(members.begin(), members.end(), by_name);
  // For keys a, c, e, b, d the ordered run ends before b; the tail b, d is sorted and the two runs
  // are merged into a, b, c, d, e. inplace_merge needs both runs sorted already, hence the sort
  // first.
  if (in_order != members.end()) {
    std::sort(in_order, members.end(), by_name);
    std::inplace_merge(members.begin(), in_order, members.end(), by_name);
  }
  return members;
}

// Appends `value` recursively. `depth` is the level of the value itself: its children start at
// depth + 1 and its closing bracket goes back to depth. On false, `out` may already hold part of
// the text, so the caller has to drop it.
bool write_value(std::string& out, const Json& value, const JsonLayout& layout, std::size_t depth) {
  // Does nothing in a one-line layout, which together with the bare ":" below leaves no whitespace
  // between tokens.
  const auto newline = [&](std::size_t level) {
    if (!layout.multiline) return;
    out += layout.crlf ? "\r\n" : "\n";
    for (std::size_t i = 0; i < level; ++i) out += layout.indent;
  };
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float:
      return write_float(out, value.get<double>());
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return true;
    case Json::value_t::binary: {
      // A user's number, kept as written.
      const auto text = number_text_of(value);
      // A binary value is accepted only as the carrier of a number's text; any other binary has no
      // JSON form and fails the whole encoding.
      if (!text) return false;
      out += *text;
      return true;
    }
    case Json::value_t::array: {
      // An empty array, like an empty object below, is closed at once; the general path would put
      // a line break between its brackets in a multiline layout.
      if (value.empty()) {
        out += "[]";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        if (!write_value(out, item, layout, depth + 1)) return false;
      }
      newline(depth);
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return true;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& member : sorted_members(value, layout.name_order)) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, member.key());
        out += layout.multiline ? ": " : ":";
        if (!write_value(out, member.value(), layout, depth + 1)) return false;
      }
      newline(depth);
      out.push_back('}');
      return true;
    }
    default:
      return false;
  }
}

// Whether `read`, a value the reader that keeps numbers as written gave back, is `value`:
// every number as the text the encoder writes for it, members in ascending byte order (or
// in the value's order). Walked side by side, so no second tree is made.
bool same_as_read_back(const Json& read, const Json& value, bool name_order = true) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // `read` holds a number as its text while `value` holds it as a number, so the value is
      // encoded and the two texts are compared. A double 1.5 matches "1.5" but not "1.50",
      // although both are the same number.
      const auto text = number_text_of(read);
      if (!text) return false;
      std::string written;
      return write_value(written, value, JsonLayout{.multiline = false}, 0) && written == *text;
    }
    case Json::value_t::array: {
      if (!read.is_array() || read.size() != value.size()) return false;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!same_as_read_back(read[i], value[i], name_order)) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      // Equal sizes are what allow `at` to advance once for each member of `value` without running
      // past the end of `read`.
      if (!read.is_object() || read.size() != value.size()) return false;
      auto at = read.begin();
      for (const auto& member : sorted_members(value, name_order)) {
        if (at.key() != member.key() || !same_as_read_back(at.value(), member.value(), name_order)) return false;
        ++at;
      }
      return true;
    }
    default:
      // Strings, booleans and null are compared directly, and so are numbers that `value` itself
      // already carries as text.
      return read == value;
  }
}

// Whether `text` reads back as `value` with the readers of users' files, plain JSON and
// opencode's JSONC alike, every number to its last digit.
bool reads_back_as(std::string_view text, const Json& value, bool name_order) {
  // The reader has to follow the same order as the member walk in same_as_read_back, which pairs
  // members by position and not by looking names up.
  const auto read = [&](std::string_view bytes) {
    return name_order ? parse_json_object_as_written(bytes) : parse_json_object_in_file_order(bytes);
  };
  auto plain = read(text);
  if (!plain || !same_as_read_back(*plain, value, name_order)) return false;
  // What the encoders write has nothing to strip, which is told without a copy.
  if (jsonc_keeps_text(text)) return true;
  auto stripped = strip_jsonc(text);
  if (!stripped) return false;
  // Text without a comment or a trailing comma is the same to both readers.
  bool same = *stripped == text;
  // Stripping changed something, so the JSONC view is parsed on its own and has to give the same
  // document as the plain view.
  if (!same) {
    auto commented = read(*stripped);
    same = commented && *commented == *plain;
  }
  // The stripped copy repeats the file's content, so it is wiped whether or not the comparison
  // succeeded.
  contract::secure_wipe(*stripped);
  return same;
}

// The common path of the public JSON encoders: write, add the final newline, test the size, then
// read back. The newline comes before the other two steps so that both judge the exact bytes that
// are returned.
RenderResult encode(const Json& value, const JsonLayout& layout, ReadBack read_back) {
  std::string out;
  if (!write_value(out, value, layout, 0)) return std::unexpected(fragment_render_error());
  if (layout.final_newline) out += layout.crlf ? "\r\n" : "\n";
  // Past what the engine reads back it could never be verified: refused before the read-back.
  if (out.size() > kMaxAgentFileBytes) {
    contract::secure_wipe(out);
    return std::unexpected(operation_error(ErrorCode::kConfigInvalid, std::string(kAgentFileTooLarge)));
  }
  // An Agent file is an object; a text that would not read back as it is never replaces
  // the user's file.
  if (read_back == ReadBack::kVerify && value.is_object() && !reads_back_as(out, value, layout.name_order)) {
    return std::unexpected(operation_error(ErrorCode::kConfigInvalid,
                                           "Agent configuration would not read back as written; left unchanged"));
  }
  return out;
}

// Declared ahead because arrays and tables nest in each other: filling a table leads through
// set_json_as_toml and put_toml back to both fill functions.
void fill_toml_array(toml::array& array, const Json& items);
void fill_toml_table(toml::table& table, const Json& object) {
  for (const auto& [key, member] : object.items()) set_json_as_toml(table, key, member);
}

// Turns one JSON value into its TOML type and hands it to `put` exactly once; `put` decides
// whether it lands in a table or an array. It has to accept bool, int64_t, double, string, array
// and table alike, so callers pass a generic lambda.
template <typename Put>
void put_toml(const Json& value, Put&& put) {
  switch (value.type()) {
    case Json::value_t::boolean:
      put(value.get<bool>());
      break;
    case Json::value_t::number_integer:
      put(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // TOML integers are held as signed 64-bit here: 9223372036854775807 stays an integer, while
      // 9223372036854775808 is put as a float.
      if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
        put(static_cast<std::int64_t>(n));
      } else {
        put(static_cast<double>(n));
      }
      break;
    }
    case Json::value_t::number_float:
      put(value.get<double>());
      break;
    case Json::value_t::string:
      put(value.get<std::string>());
      break;
    case Json::value_t::array: {
      toml::array array;
      fill_toml_array(array, value);
      put(std::move(array));
      break;
    }
    case Json::value_t::object: {
      toml::table table;
      fill_toml_table(table, value);
      put(std::move(table));
      break;
    }
    default:
      // TOML has no null, so a null is kept as an empty string and its key or array position does
      // not disappear.
      put(std::string{});
      break;
  }
}

void fill_toml_array(toml::array& array, const Json& items) {
  for (const auto& item : items) {
    put_toml(item, [&](auto&& v) { array.push_back(std::forward<decltype(v)>(v)); });
  }
}

// A request's number text as TOML holds it: an integer (no fraction, no exponent) within 64
// bits as that integer ("-0" is 0); any other number as the float it reads as. An integer
// past 64 bits only where that float is the integer exactly; nullopt otherwise.
std::optional<std::variant<std::int64_t, double>> toml_number_of(std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  const bool integral = literal.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(first, last, n);
    // An integer that overflows does not return here; it falls through and is tried as a double.
    if (ec == std::errc{} && end == last) return n;
  }
  double x = 0;
  const auto [end, ec] = std::from_chars(first, last, x);
  // from_chars reports overflow and underflow with the same code. strtod tells them apart:
  // "1e-400" comes back as a tiny value or zero and is kept, while "1e400" becomes infinity and is
  // refused by the isfinite test.
  if (ec == std::errc::result_out_of_range) {
    // An underflow still has a value; strtod gives it.
    x = std::strtod(std::string(literal).c_str(), nullptr);
  } else if (ec != std::errc{} || end != last) {
    return std::nullopt;
  }
  if (!std::isfinite(x)) return std::nullopt;
  if (integral) {
    // Printed with no digits after the point a double is its exact value.
    char buffer[400];
    // 9223372036854775808 is a power of two, prints back unchanged and is accepted as a float.
    // 9223372036854775809 reads as that same double, prints with a final 8 and gives nullopt. The
    // largest double has 309 digits, so the buffer is long enough.
    const auto printed = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 0);
    if (printed.ec != std::errc{} || std::string_view(buffer, printed.ptr) != literal) return std::nullopt;
  }
  return x;
}

// The same mutual recursion as for Json values, this time over the strict values of a request,
// whose numbers are still text.
void fill_given_toml_array(toml::array& array, const lorq::agent::StrictJsonValue& items);
void fill_given_toml_table(toml::table& table, const lorq::agent::StrictJsonValue& object) {
  for (const auto& [key, member] : object.members) set_given_as_toml(table, key, member);
}

// The counterpart of put_toml for strict values, with the same single call of `put`. Numbers go
// through toml_number_of, so the spelling decides the type: "5" is put as an integer, "5.0" as a
// float.
template <typename Put>
void put_given_toml(const lorq::agent::StrictJsonValue& value, Put&& put) {
  using Kind = lorq::agent::StrictJsonValue::Kind;
  switch (value.kind) {
    case Kind::kBool:
      put(value.boolean);
      break;
    case Kind::kNumber: {
      const auto number = toml_number_of(value.text);
      if (!number) {
        // Refused before any render (integer_past_toml); kept as its text should one come.
        put(value.text);
      } else if (const auto* integer = std::get_if<std::int64_t>(&*number)) {
        put(*integer);
      } else {
        put(std::get<double>(*number));
      }
      break;
    }
    case Kind::kString:
      put(value.text);
      break;
    case Kind::kArray: {
      toml::array array;
      fill_given_toml_array(array, value);
      put(std::move(array));
      break;
    }
    case Kind::kObject: {
      toml::table table;
      fill_given_toml_table(table, value);
      put(std::move(table));
      break;
    }
    case Kind::kNull:
      put(std::string{});
      break;
  }
}

void fill_given_toml_array(toml::array& array, const lorq::agent::StrictJsonValue& items) {
  for (const auto& item : items.items) {
    put_given_toml(item, [&](auto&& v) { array.push_back(std::forward<decltype(v)>(v)); });
  }
}

// Walks depth first and records the path of the first number that toml_number_of refuses. In
// {"a":{"b":[1,9223372036854775809]}} that is "a.b[1]". A number past the range of a double, such
// as 1e400, is reported too.
void find_integer_past_toml(const lorq::agent::StrictJsonValue& value, const std::string& where,
                            std::optional<std::string>& found) {
  // Once a path is set it is not overwritten, so the first hit in document order wins.
  if (found) return;
  if (value.is_number()) {
    if (!toml_number_of(value.text)) found = where;
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.items.size() && !found; ++i) {
      find_integer_past_toml(value.items[i], where + "[" + std::to_string(i) + "]", found);
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.members) {
      find_integer_past_toml(member, where.empty() ? key : where + "." + key, found);
      if (found) return;
    }
  }
}

}  // namespace

// Compares in name order, so `read` has to come from a reader that yields its members in that
// order and keeps numbers as text.
bool same_data_as_read(const Json& read, const Json& value) { return same_as_read_back(read, value); }

OperationError fragment_render_error() {
  return operation_error(ErrorCode::kModelConfigInvalid, "Agent managed fragment could not be rendered");
}

RenderResult encode_pretty_json(const Json& value, ReadBack read_back) {
  return encode(value, JsonLayout{}, read_back);
}

RenderResult encode_json_in_layout(const Json& value, const JsonLayout& layout) {
  return encode(value, layout, ReadBack::kVerify);
}

// Derives from a file's text and its parsed document the layout that lets encode_json_in_layout
// write it back in a similar shape.
JsonLayout json_layout_of(std::string_view text, const Json& document) {
  JsonLayout layout;
  // A single CRLF anywhere selects CRLF for every line written, so a file with mixed endings comes
  // out uniform.
  layout.crlf = text.find("\r\n") != std::string_view::npos;
  // Spaces and tabs after the last line break are ignored: "}\n  " still counts as ending in a
  // newline.
  const auto last = text.find_last_not_of(" \t");
  layout.final_newline = last != std::string_view::npos && text[last] == '\n';
  // The indentation of the first line that opens with a member's name; none on one line.
  layout.multiline = false;
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    const auto start = at + 1;
    const auto first = text.find_first_not_of(" \t", start);
    if (first == std::string_view::npos) break;
    // Blank lines, comments and lines that open with a bracket say nothing about member
    // indentation and are passed over. If no line opens with a quote, the layout stays on one
    // line.
    if (text[first] != '"') continue;
    layout.multiline = true;
    layout.indent = std::string(text.substr(start, first - start));
    break;
  }
  // Members keep the file's order unless every object holds them in name order, where a
  // member put back takes its place by name too.
  const auto in_name_order = [](const auto& self, const Json& value) -> bool {
    // Arrays are searched as well, since one unordered object at any depth makes the whole
    // document keep its file order.
    if (value.is_array()) {
      return std::all_of(value.begin(), value.end(), [&](const Json& item) { return self(self, item); });
    }
    if (!value.is_object()) return true;
    const std::string* previous = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The comparison is by bytes, as in sorted_members: "B" comes before "a".
      if (previous != nullptr && !(*previous < it.key())) return false;
      previous = &it.key();
      if (!self(self, it.value())) return false;
    }
    return true;
  };
  layout.name_order = in_name_order(in_name_order, document);
  return layout;
}

// Converts a request's value to Json with each number stored as text, so integers of any length
// survive and floats get the encoder's own spelling.
Json json_of_given_value(const lorq::agent::StrictJsonValue& value) {
  using Kind = lorq::agent::StrictJsonValue::Kind;
  switch (value.kind) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return value.boolean;
    case Kind::kString:
      return value.text;
    case Kind::kNumber: {
      const std::string_view literal = value.text;
      // Integers are kept digit for digit. "-0" is sent through the double path instead and comes
      // out as "0.0".
      if (literal.find_first_of(".eE") == std::string_view::npos && literal != "-0") return json_number_text(literal);
      double number = 0;
      const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), number);
      std::string text;
      // Fractions and exponents are respelled by write_float: "1.50" becomes "1.5" and "1E2"
      // becomes "100.0". A number a double cannot hold, such as 1e400, keeps the text it was
      // given.
      if (ec != std::errc{} || end != literal.data() + literal.size() || !write_float(text, number)) {
        return json_number_text(literal);
      }
      return json_number_text(text);
    }
    case Kind::kArray: {
      Json array = Json::array();
      for (const auto& item : value.items) array.push_back(json_of_given_value(item));
      return array;
    }
    case Kind::kObject: {
      // Names are unique in a strict value.
      Json object = Json::object();
      // Members are appended straight to the list with no lookup by name, which is why this relies
      // on the names being unique.
      auto& members = json_member_list(object);
      members.reserve(value.members.size());
      for (const auto& [name, member] : value.members) members.emplace_back(name, json_of_given_value(member));
      return object;
    }
  }
  return nullptr;
}
RenderResult encode_compact_json(const Json& value) {
  return encode(value, JsonLayout{.multiline = false}, ReadBack::kVerify);
}

StrippedFile finish_stripped_file(std::string content, bool document_empty, std::vector<std::string> removed_paths) {
  // unique removes only neighbouring duplicates, so the paths have to be sorted first.
  std::sort(removed_paths.begin(), removed_paths.end());
  removed_paths.erase(std::unique(removed_paths.begin(), removed_paths.end()), removed_paths.end());
  // For an emptied document the content is dropped and the flag set, so callers must test the flag
  // and not write the empty string as a file.
  if (document_empty) return StrippedFile{{}, std::move(removed_paths), true};
  return StrippedFile{std::move(content), std::move(removed_paths), false};
}

// A value already stored under `key` is replaced, whatever its type was.
void set_json_as_toml(TomlTable& table, std::string_view key, const Json& value) {
  put_toml(value, [&](auto&& v) { table.insert_or_assign(key, std::forward<decltype(v)>(v)); });
}

void set_given_as_toml(TomlTable& table, std::string_view key, const lorq::agent::StrictJsonValue& value) {
  put_given_toml(value, [&](auto&& v) { table.insert_or_assign(key, std::forward<decltype(v)>(v)); });
}

// An empty optional means every number has a TOML form. Test the optional and not its text: a bare
// number at the top level is reported with an empty path.
std::optional<std::string> integer_past_toml(const lorq::agent::StrictJsonValue& value) {
  std::optional<std::string> found;
  find_integer_past_toml(value, "", found);
  return found;
}

}  // namespace lorq::agent_engine
