#include "base/toml_document.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>

#include <lorq/contract/codec.hpp>

namespace lorq::agent_engine {
namespace {

// ---- The gate in front of the reader ----

constexpr std::string_view kTomlNotUtf8 = "TOML is not valid UTF-8";
constexpr std::string_view kTomlInputTooLarge = "TOML input exceeds limit";
constexpr std::string_view kTomlStrayCharacter = "TOML holds a non-ASCII character outside strings and comments";
constexpr std::string_view kTomlHeaderWithoutKey = "TOML table header does not start with a key";
constexpr std::string_view kTomlMissingValue = "TOML value is missing";
constexpr std::string_view kTomlBadValue = "TOML value is not a number, date, time or boolean";
constexpr std::string_view kTomlBackslashNotAtLineEnd =
    "TOML backslash before white space is not the last character on its line";

bool is_value_end(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
}

bool is_dec_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) { return is_dec_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_oct_digit(unsigned char c) { return c >= '0' && c <= '7'; }
bool is_bin_digit(unsigned char c) { return c == '0' || c == '1'; }

// A cursor over one bare value for the matchers below; each takes what it matches.
class BareToken {
 public:
  explicit BareToken(std::string_view text) : text_(text) {}
  [[nodiscard]] bool done() const { return at_ == text_.size(); }
  [[nodiscard]] bool at(bool (*is)(unsigned char)) const {
    return at_ < text_.size() && is(static_cast<unsigned char>(text_[at_]));
  }
  [[nodiscard]] bool at_one_of(std::string_view set) const {
    return at_ < text_.size() && set.find(text_[at_]) != std::string_view::npos;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool take_one_of(std::string_view set) {
    if (!at_one_of(set)) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }
  // D(_?D)*: digits with single underscores between them.
  bool grouped(bool (*is)(unsigned char)) {
    if (!at(is)) return false;
    ++at_;
    while (true) {
      if (at(is)) {
        ++at_;
      } else if (at_ + 1 < text_.size() && text_[at_] == '_' && is(static_cast<unsigned char>(text_[at_ + 1]))) {
        at_ += 2;
      } else {
        return true;
      }
    }
  }
  // Exactly `count` decimal digits.
  bool digits(std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      if (!at(is_dec_digit)) return false;
      ++at_;
    }
    return true;
  }
  // One decimal digit or more.
  bool digit_run() {
    if (!at(is_dec_digit)) return false;
    while (at(is_dec_digit)) ++at_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// [+-]?(0|[1-9](_?[0-9])*)
bool take_decimal_integer(BareToken& t) {
  t.take_one_of("+-");
  if (t.take('0')) return true;
  return !t.at_one_of("_0") && t.grouped(is_dec_digit);
}

// [eE][+-]?[0-9](_?[0-9])*
bool take_exponent(BareToken& t) {
  if (!t.take_one_of("eE")) return false;
  t.take_one_of("+-");
  return t.grouped(is_dec_digit);
}

// HH:MM:SS(\.[0-9]+)?
bool take_time(BareToken& t) {
  if (!t.digits(2) || !t.take(':') || !t.digits(2) || !t.take(':') || !t.digits(2)) return false;
  return !t.take('.') || t.digit_run();
}

// ([Zz]|[+-]HH:MM)?, then the end.
bool offset_to_end(BareToken& t) {
  if (t.take_one_of("Zz")) return t.done();
  if (t.take_one_of("+-")) return t.digits(2) && t.take(':') && t.digits(2) && t.done();
  return t.done();
}

bool take_date(BareToken& t) { return t.digits(4) && t.take('-') && t.digits(2) && t.take('-') && t.digits(2); }

// The reader sorts a bare value by its characters and then parses it assuming that sort was
// right; for a malformed value the assumption fails. So a bare value must be well formed
// before the reader sees it: a boolean, an integer (decimal, 0x, 0o or 0b, single
// underscores between digits), a float, inf or nan, a date with an optional time and
// offset, or a local time. A date, one space and a time are one value.
bool is_bare_value(std::string_view token) {
  if (const auto space = token.find(' '); space != std::string_view::npos) {
    BareToken date(token.substr(0, space));
    BareToken time(token.substr(space + 1));
    return take_date(date) && date.done() && take_time(time) && offset_to_end(time);
  }
  if (token == "true" || token == "false") return true;
  const auto whole = [token](auto&& match) {
    BareToken t(token);
    return match(t) && t.done();
  };
  if (whole(take_decimal_integer)) return true;
  if (whole([](BareToken& t) { return t.take_word("0x") && t.grouped(is_hex_digit); }) ||
      whole([](BareToken& t) { return t.take_word("0o") && t.grouped(is_oct_digit); }) ||
      whole([](BareToken& t) { return t.take_word("0b") && t.grouped(is_bin_digit); })) {
    return true;
  }
  if (whole([](BareToken& t) {
        if (!take_decimal_integer(t)) return false;
        if (t.take('.')) return t.grouped(is_dec_digit) && (!t.at_one_of("eE") || take_exponent(t));
        return take_exponent(t);
      })) {
    return true;
  }
  if (whole([](BareToken& t) {
        t.take_one_of("+-");
        return t.take_word("inf") || t.take_word("nan");
      })) {
    return true;
  }
  if (whole([](BareToken& t) {
        if (!take_date(t)) return false;
        if (!t.take_one_of("Tt")) return true;
        return take_time(t) && offset_to_end(t);
      })) {
    return true;
  }
  return whole(take_time);
}

bool is_bare_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One pass over the text as the reader will see it, without building anything. The reader
// recurses once per key segment and per array or inline table, so deep input is refused
// here: every key segment and every array or inline table has a level, its depth in the
// tree (a section's keys start below its header's segments, an inline table's below its
// key), and none may pass kMaxTomlDepth. For a header that passes through an array of
// tables the level is one short per such array; the parsed tree is measured exactly
// afterwards. Its white-space test also reaches an unreachable branch for many non-ASCII
// characters, so none may stand where it looks: outside strings and comments (where TOML
// allows none anyway) and after a backslash. A line-ending backslash in a multi-line basic
// string trims the white space after it; where the first character kept is not ASCII, the
// trim is done here (`drops`, a whole run of such backslashes at once: after the reader's own
// trim of one, the next would meet that character), which leaves the string's value as it was.
class Prescan {
 public:
  explicit Prescan(std::string_view in) : in_(in) {}

  std::optional<std::string_view> run() {
    if (in_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    std::size_t depth = 0;
    std::size_t dots = 0;
    bool line_start = true;
    // Open brackets: 'h' of a table header, '[' of an array, '{' of an inline table; with
    // the level of the array or table.
    std::vector<Open> open;
    // The level of the current section (a header's segments, one more for an array of
    // tables), and of the node named by the last key.
    std::size_t section_level = 0;
    std::size_t key_level = 0;
    bool in_header_key = false;
    // The level of the next key segment's parent.
    const auto key_base = [&]() -> std::size_t {
      if (open.empty()) return section_level;
      return open.back().kind == 'h' ? 0 : open.back().level;
    };
    // The level of an array or inline table opened here: a key's value, or an element.
    const auto value_level = [&]() -> std::size_t {
      return !open.empty() && open.back().kind == '[' ? open.back().level + 1 : key_level;
    };
    bool expect_value = false;
    bool after_equals = false;
    while (i_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[i_]);
      if (c >= 0x80) return kTomlStrayCharacter;
      const bool header = c == '[' && line_start && depth == 0;
      // A missing value: the reader starts on a value there without looking.
      if (expect_value && (c == ',' || c == '}' || (after_equals && (c == ']' || c == '#' || c == '\n')))) {
        return kTomlMissingValue;
      }
      if (expect_value && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '#' && c != '"' && c != '\'' &&
          c != '[' && c != '{' && c != ']' && c != '}' && c != ',') {
        if (auto refused = bare_value()) return refused;
        expect_value = false;
        line_start = false;
        continue;
      }
      if (c != ' ' && c != '\t') after_equals = c == '=';
      switch (c) {
        case '=':
          key_level = key_base() + dots + 1;
          if (key_level > kMaxTomlDepth) return kTomlTooDeep;
          expect_value = true;
          break;
        case '[':
          if (header || (!open.empty() && open.back().kind == 'h' && in_[i_ - 1] == '[')) {
            in_header_key = true;
            open.push_back({'h', 0});
          } else {
            open.push_back({'[', value_level()});
            if (open.back().level > kMaxTomlDepth) return kTomlTooDeep;
          }
          expect_value = open.back().kind == '[';
          break;
        case ',':
          expect_value = !open.empty() && open.back().kind == '[';
          break;
        case '{':
          open.push_back({'{', value_level()});
          if (open.back().level > kMaxTomlDepth) return kTomlTooDeep;
          expect_value = false;
          break;
        case ']':
        case '}':
          if (in_header_key && !open.empty() && open.back().kind == 'h') {
            // An array of tables holds its tables one level further down.
            const bool array_of_tables = open.size() > 1 && open[open.size() - 2].kind == 'h';
            section_level = dots + 1 + (array_of_tables ? 1 : 0);
            in_header_key = false;
            if (section_level > kMaxTomlDepth) return kTomlTooDeep;
          }
          if (!open.empty()) open.pop_back();
          expect_value = false;
          break;
        case '\n':
          if (open.empty() || open.back().kind != '[') expect_value = false;
          break;
        case ' ':
        case '\t':
        case '\r':
        case '#':
          break;
        default:
          expect_value = false;
          break;
      }
      if (c == '\n') {
        line_start = true;
      } else if (c != ' ' && c != '\t') {
        line_start = false;
      }
      // The reader takes what follows a header's brackets for a key without looking.
      if (header && !header_starts_with_key()) return kTomlHeaderWithoutKey;
      switch (c) {
        case '#':
          while (i_ < in_.size() && in_[i_] != '\n') ++i_;
          dots = 0;
          continue;
        case '"':
          if (!string_may_open()) break;
          if (auto refused = basic_string()) return refused;
          continue;
        case '\'':
          if (!string_may_open()) break;
          literal_string();
          continue;
        case '[':
        case '{':
          if (++depth > kMaxTomlDepth) return kTomlTooDeep;
          dots = 0;
          break;
        case ']':
        case '}':
          if (depth > 0) --depth;
          dots = 0;
          break;
        case '.':
          if (key_base() + ++dots + 1 > kMaxTomlDepth) return kTomlTooDeep;
          break;
        case ' ':
        case '\t':
          break;
        default:
          if (!is_bare_key_char(c)) dots = 0;
          break;
      }
      ++i_;
    }
    return std::nullopt;
  }

  const std::vector<std::pair<std::size_t, std::size_t>>& drops() const { return drops_; }

 private:
  struct Open {
    char kind;
    std::size_t level;
  };

  unsigned char at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : 0; }

  // A quote opens a string only where the reader would start one; right after a bare value
  // (`2"""`) the reader takes it as part of the value and reads on, outside any string.
  bool string_may_open() const {
    if (i_ == 0) return true;
    switch (in_[i_ - 1]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '=':
      case '[':
      case '{':
      case ',':
      case '.':
        return true;
      default:
        return i_ == 3 && in_.starts_with("\xEF\xBB\xBF");
    }
  }

  // A bare value from i_ on, up to the next space, comma, bracket or comment; a date takes
  // one space and a time with it.
  std::optional<std::string_view> bare_value() {
    std::size_t end = i_;
    const auto run_to_end = [&] {
      while (end < in_.size() && !is_value_end(static_cast<unsigned char>(in_[end]))) ++end;
    };
    run_to_end();
    if (end - i_ == 10 && at(end) == ' ' && at(end + 1) >= '0' && at(end + 1) <= '9' && at(i_ + 4) == '-') {
      ++end;
      run_to_end();
    }
    const std::string_view token = in_.substr(i_, end - i_);
    if (std::any_of(token.begin(), token.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
      return kTomlStrayCharacter;
    }
    if (!is_bare_value(token)) return kTomlBadValue;
    i_ = end;
    return std::nullopt;
  }

  // At a header's first '[': whether a key, a quote, the closing bracket or the end follows.
  bool header_starts_with_key() const {
    std::size_t j = i_ + 1;
    if (at(j) == '[') ++j;
    while (at(j) == ' ' || at(j) == '\t') ++j;
    const unsigned char next = at(j);
    return j >= in_.size() || is_bare_key_char(next) || next == '"' || next == '\'' || next == ']';
  }

  // The number of `quote` characters from i_ on.
  std::size_t run_of(char quote) const {
    std::size_t n = 0;
    while (i_ + n < in_.size() && in_[i_ + n] == quote) ++n;
    return n;
  }

  std::optional<std::string_view> basic_string() {
    const bool multi = in_.substr(i_, 3) == "\"\"\"";
    i_ += multi ? 3 : 1;
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '\\') {
        if (auto refused = escape(multi)) return refused;
        continue;
      }
      if (c == '"') {
        if (!multi) {
          ++i_;
          return std::nullopt;
        }
        const std::size_t n = run_of('"');
        i_ += n;
        if (n >= 3) return std::nullopt;
        continue;
      }
      if (c == '\n' && !multi) return std::nullopt;  // unterminated: the reader refuses it
      ++i_;
    }
    return std::nullopt;
  }

  void literal_string() {
    const bool multi = in_.substr(i_, 3) == "'''";
    i_ += multi ? 3 : 1;
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '\'') {
        if (!multi) {
          ++i_;
          return;
        }
        const std::size_t n = run_of('\'');
        i_ += n;
        if (n >= 3) return;
        continue;
      }
      if (c == '\n' && !multi) return;
      ++i_;
    }
  }

  std::optional<std::string_view> escape(bool multi) {
    const std::size_t start = i_;
    const unsigned char next = at(i_ + 1);
    if (next >= 0x80) return kTomlStrayCharacter;
    if (!multi || (next != ' ' && next != '\t' && next != '\r' && next != '\n')) {
      i_ = std::min(i_ + 2, in_.size());
      return std::nullopt;
    }
    std::size_t j = i_ + 1;
    while (at(j) == ' ' || at(j) == '\t') ++j;
    if (at(j) == '\r' && at(j + 1) == '\n') ++j;
    // Not at a line's end: refused here, for a trim dropped after it would bring a character
    // the reader's white-space test cannot take right behind it.
    if (at(j) != '\n') return kTomlBackslashNotAtLineEnd;
    // A run of line-ending backslashes, with white space between, trims as one.
    for (;;) {
      while (at(j) == ' ' || at(j) == '\t' || at(j) == '\r' || at(j) == '\n') ++j;
      if (at(j) != '\\' || !line_ending_backslash(j)) break;
      ++j;
    }
    if (at(j) >= 0x80) drops_.emplace_back(start, j);
    i_ = j;
    return std::nullopt;
  }

  // Whether the backslash at `j` has nothing but spaces or tabs after it on its line.
  bool line_ending_backslash(std::size_t j) const {
    ++j;
    while (at(j) == ' ' || at(j) == '\t') ++j;
    if (at(j) == '\r' && at(j + 1) == '\n') ++j;
    return at(j) == '\n';
  }

  std::string_view in_;
  std::size_t i_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> drops_;
};

// Whether every key and every array or table below `node`, which lies at `level`, lies at
// most kMaxTomlDepth deep: the gate's bound, measured on the tree.
bool within_depth(const toml::node& node, std::size_t level) {
  if (const auto* table = node.as_table()) {
    for (auto&& [key, value] : *table) {
      if (level + 1 > kMaxTomlDepth || !within_depth(value, level + 1)) return false;
    }
  } else if (const auto* array = node.as_array()) {
    for (const auto& item : *array) {
      if (!item.is_table() && !item.is_array()) continue;
      if (level + 1 > kMaxTomlDepth || !within_depth(item, level + 1)) return false;
    }
  }
  return true;
}

// ---- The writer ----

bool is_bare_key(std::string_view key) {
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return is_bare_key_char(static_cast<unsigned char>(c)); });
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void put_basic_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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
        if (is_control(c)) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void put_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    put_basic_string(out, key);
  }
}

// A literal string, as the files were written before, where it can hold the text: no
// apostrophe and no control character other than tab. Else a basic string with escapes.
void put_string(std::string& out, std::string_view text) {
  const bool literal = std::none_of(text.begin(), text.end(), [](char ch) {
    return ch == '\'' || (is_control(static_cast<unsigned char>(ch)) && ch != '\t');
  });
  if (!literal) {
    put_basic_string(out, text);
    return;
  }
  out.push_back('\'');
  out += text;
  out.push_back('\'');
}

void put_integer(std::string& out, const toml::value<std::int64_t>& node) {
  const std::int64_t n = node.get();
  int base = 10;
  const auto flags = node.flags();
  if (n >= 0) {
    if ((flags & toml::value_flags::format_as_hexadecimal) == toml::value_flags::format_as_hexadecimal) {
      base = 16;
      out += "0x";
    } else if ((flags & toml::value_flags::format_as_octal) == toml::value_flags::format_as_octal) {
      base = 8;
      out += "0o";
    } else if ((flags & toml::value_flags::format_as_binary) == toml::value_flags::format_as_binary) {
      base = 2;
      out += "0b";
    }
  }
  char buffer[72];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, n, base);
  out.append(buffer, done.ptr);
}

// The shortest text that reads back to the same bits; always a float to the reader.
void put_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(done.ptr - buffer));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void put_digits(std::string& out, unsigned value, int width) {
  char buffer[16];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (auto n = static_cast<int>(done.ptr - buffer); n < width; ++n) out.push_back('0');
  out.append(buffer, done.ptr);
}

void put_date(std::string& out, const toml::date& date) {
  put_digits(out, date.year, 4);
  out.push_back('-');
  put_digits(out, date.month, 2);
  out.push_back('-');
  put_digits(out, date.day, 2);
}

void put_time(std::string& out, const toml::time& time) {
  put_digits(out, time.hour, 2);
  out.push_back(':');
  put_digits(out, time.minute, 2);
  out.push_back(':');
  put_digits(out, time.second, 2);
  if (time.nanosecond == 0) return;
  std::string fraction;
  put_digits(fraction, time.nanosecond, 9);
  while (fraction.back() == '0') fraction.pop_back();
  out.push_back('.');
  out += fraction;
}

void put_date_time(std::string& out, const toml::date_time& value) {
  put_date(out, value.date);
  out.push_back('T');
  put_time(out, value.time);
  if (!value.offset) return;
  int minutes = value.offset->minutes;
  if (minutes == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(minutes < 0 ? '-' : '+');
  minutes = std::abs(minutes);
  put_digits(out, static_cast<unsigned>(minutes / 60), 2);
  out.push_back(':');
  put_digits(out, static_cast<unsigned>(minutes % 60), 2);
}

constexpr std::size_t kIndentColumns = 4;
constexpr std::size_t kLineWrapColumns = 120;

void put_indent(std::string& out, int indent) {
  out.append(static_cast<std::size_t>(std::max(indent, 0)) * kIndentColumns, ' ');
}

void put_value(std::string& out, const toml::node& node, bool may_wrap, int indent);

void put_inline_table(std::string& out, const toml::table& table) {
  if (table.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (auto&& [key, value] : table) {
    if (!first) out += ", ";
    first = false;
    put_key(out, key.str());
    out += " = ";
    // An inline table stays on one line.
    put_value(out, value, false, 0);
  }
  out += " }";
}

void put_array(std::string& out, const toml::array& array, bool may_wrap, int indent) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  const std::size_t start = static_cast<std::size_t>(std::max(indent, 0)) * kIndentColumns;
  // On one line when it fits: tried element by element only until the line is full, so a
  // long array is not written whole once for nothing at each level of its nesting.
  const std::size_t mark = out.size();
  out += "[ ";
  bool fits = true;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += ", ";
    put_value(out, array[i], false, 0);
    if (may_wrap && out.size() - mark + 2 + start >= kLineWrapColumns) {
      fits = false;
      break;
    }
  }
  if (fits) {
    out += " ]";
    return;
  }
  out.resize(mark);
  const int inner = std::max(indent, 0) + 1;
  out.push_back('[');
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('\n');
    put_indent(out, inner);
    put_value(out, array[i], true, inner);
  }
  out.push_back('\n');
  put_indent(out, indent);
  out.push_back(']');
}

void put_value(std::string& out, const toml::node& node, bool may_wrap, int indent) {
  switch (node.type()) {
    case toml::node_type::table:
      put_inline_table(out, *node.as_table());
      break;
    case toml::node_type::array:
      put_array(out, *node.as_array(), may_wrap, indent);
      break;
    case toml::node_type::string:
      put_string(out, node.as_string()->get());
      break;
    case toml::node_type::integer:
      put_integer(out, *node.as_integer());
      break;
    case toml::node_type::floating_point:
      put_float(out, node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      out += node.as_boolean()->get() ? "true" : "false";
      break;
    case toml::node_type::date:
      put_date(out, node.as_date()->get());
      break;
    case toml::node_type::time:
      put_time(out, node.as_time()->get());
      break;
    case toml::node_type::date_time:
      put_date_time(out, node.as_date_time()->get());
      break;
    case toml::node_type::none:
      break;
  }
}

bool is_section(const toml::node& node) {
  const auto* table = node.as_table();
  return table != nullptr && !table->is_inline();
}

bool is_section_array(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr || array->empty()) return false;
  if (!std::all_of(array->begin(), array->end(), [](const toml::node& item) { return item.is_table(); })) {
    return false;
  }
  return !(*array)[0].as_table()->is_inline();
}

// A table as pairs, then its tables as [sections], then its arrays of tables as [[sections]],
// each group in key order. A table holding only sections gets no header of its own.
class TableWriter {
 public:
  std::string take() { return std::move(out_); }

  void table(const toml::table& table, int indent) {
    for (auto&& [key, value] : table) {
      if (is_section(value) || is_section_array(value)) continue;
      put_indent(out_, indent);
      put_key(out_, key.str());
      out_ += " = ";
      put_value(out_, value, true, indent);
      out_.push_back('\n');
    }
    for (auto&& [key, value] : table) {
      if (!is_section(value)) continue;
      const auto& child = *value.as_table();
      const bool only_sections = !child.empty() && std::all_of(child.begin(), child.end(), [](const auto& member) {
        return is_section(member.second) || is_section_array(member.second);
      });
      path_.push_back(key.str());
      int child_indent = indent;
      if (!only_sections) {
        child_indent = indent + 1;
        header(child_indent, "[", "]");
      }
      this->table(child, child_indent);
      path_.pop_back();
    }
    for (auto&& [key, value] : table) {
      if (!is_section_array(value)) continue;
      path_.push_back(key.str());
      for (const auto& item : *value.as_array()) {
        header(indent + 1, "[[", "]]");
        this->table(*item.as_table(), indent + 1);
      }
      path_.pop_back();
    }
  }

 private:
  void header(int indent, std::string_view open, std::string_view close) {
    if (!out_.empty()) out_.push_back('\n');
    put_indent(out_, indent);
    out_ += open;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) out_.push_back('.');
      put_key(out_, path_[i]);
    }
    out_ += close;
    out_.push_back('\n');
  }

  std::string out_;
  std::vector<std::string_view> path_;
};

}  // namespace

std::expected<TomlTable, std::string> read_toml_document(std::string_view bytes) {
  if (bytes.size() > kMaxTomlInputBytes) return std::unexpected(std::string(kTomlInputTooLarge));
  // The reader does not look inside comments, where a stray byte would survive a rewrite.
  if (!contract::is_valid_utf8(bytes)) return std::unexpected(std::string(kTomlNotUtf8));
  Prescan scan(bytes);
  if (auto refused = scan.run()) return std::unexpected(std::string(*refused));
  std::string trimmed;
  if (!scan.drops().empty()) {
    std::size_t from = 0;
    for (const auto& [start, end] : scan.drops()) {
      trimmed.append(bytes.substr(from, start - from));
      from = end;
    }
    trimmed.append(bytes.substr(from));
    bytes = trimmed;
  }
  try {
    TomlTable table = toml::parse(bytes);
    if (!within_depth(table, 0)) return std::unexpected(std::string(kTomlTooDeep));
    return table;
  } catch (const toml::parse_error& error) {
    return std::unexpected(std::string(error.description()));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<TomlTable> parse_toml_document(std::string_view bytes) {
  auto table = read_toml_document(bytes);
  if (!table) return std::nullopt;
  return std::move(*table);
}

void TomlHandoff::keep(contract::SecureBuffer bytes, TomlTable table) {
  bytes_ = std::move(bytes);
  table_ = std::move(table);
}

std::optional<TomlTable> TomlHandoff::parse(std::string_view bytes) {
  std::optional<TomlTable> kept = std::move(table_);
  table_.reset();
  const bool same = kept && bytes_.view() == bytes;
  bytes_.clear();
  if (same) return kept;
  return parse_toml_document(bytes);
}

bool same_toml_data(const toml::node& left, const toml::node& right) {
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case toml::node_type::table: {
      const auto& a = *left.as_table();
      const auto& b = *right.as_table();
      if (a.size() != b.size()) return false;
      for (auto&& [key, value] : a) {
        const toml::node* other = b.get(key.str());
        if (other == nullptr || !same_toml_data(value, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& a = *left.as_array();
      const auto& b = *right.as_array();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_toml_data(a[i], b[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      const double a = left.as_floating_point()->get();
      const double b = right.as_floating_point()->get();
      return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    }
    case toml::node_type::string:
      return left.as_string()->get() == right.as_string()->get();
    case toml::node_type::integer:
      return left.as_integer()->get() == right.as_integer()->get();
    case toml::node_type::boolean:
      return left.as_boolean()->get() == right.as_boolean()->get();
    case toml::node_type::date:
      return left.as_date()->get() == right.as_date()->get();
    case toml::node_type::time:
      return left.as_time()->get() == right.as_time()->get();
    case toml::node_type::date_time:
      return left.as_date_time()->get() == right.as_date_time()->get();
    case toml::node_type::none:
      return false;
  }
  return false;
}

std::expected<std::string, std::string> render_toml_document(const TomlTable& table) {
  TableWriter writer;
  writer.table(table, -1);
  std::string text = writer.take();
  if (text.size() > kMaxTomlOutputBytes) return std::unexpected(std::string(kTomlOutputTooLarge));
  return text;
}

std::expected<std::string, std::string> serialize_toml_document(const TomlTable& table) {
  auto text = render_toml_document(table);
  if (!text) return text;
  auto again = read_toml_document(*text);
  if (!again || !same_toml_data(table, *again)) return std::unexpected(std::string(kTomlReadBackDiffers));
  return text;
}

std::vector<std::string> collect_table_keys(const TomlTable& table) {
  std::vector<std::string> keys;
  keys.reserve(table.size());
  for (const auto& [key, value] : table) keys.emplace_back(key.str());
  return keys;
}

}  // namespace lorq::agent_engine
