// The strict JSON reader: one pass over the text, no intermediate tokens.
//
// The router reads the identity state before every upstream connection, so the reader
// avoids per-byte work and allocations: runs of plain bytes are copied at once, a string
// is decoded straight into its node with room reserved for its raw length (so key
// material is never left behind in a grown and freed buffer), and the children of an open
// array or object wait on shared stacks until it closes, when they move into a vector of
// exactly their number. Nesting is followed on an explicit stack, not by recursion, so a
// generous depth limit cannot exhaust the thread's stack.
//
// Error positions follow one rule: a fault inside a token is reported at the byte that
// breaks it (the end of the text when it ends early), an unexpected token at its last byte.

#include <lorq/contract/json.hpp>

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_set>

#include <lorq/contract/json_scan.hpp>
#include <lorq/contract/utf8_sequences.hpp>
#include "json_objects.hpp"

namespace lorq::contract {
namespace {

constexpr std::size_t kNoError = static_cast<std::size_t>(-1);
// Objects with more members than this check repeated names through a hash set.
constexpr std::size_t kLinearNameCheck = 16;

using detail::append_utf8;
using detail::has_special_byte;
using detail::hex_value;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale, whatever locale the program has set; for the rare number
// that from_chars reports out of range (an underflow still has a value).
double c_locale_strtod(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Where a fault is reported in the document: at the value being read, or at the innermost
// open array or object.
enum class Site : std::uint8_t { kValue, kContainer };

struct Fault {
  std::size_t offset = kNoError;
  const char* message = nullptr;
  [[nodiscard]] bool failed() const { return offset != kNoError; }
};

class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options) : text_(text), options_(options) {}

  std::expected<JsonNode, JsonReadError> run() {
    if (!skip_bom()) return std::unexpected(std::move(*error_));
    if (!parse()) return std::unexpected(std::move(*error_));
    skip_space();
    if (pos_ < text_.size()) {
      // Whatever follows is reported at the end of its first token, as an unexpected one.
      fail(JsonReadErrorKind::kTrailingData, "trailing characters", token_fault(pos_).offset, Site::kValue);
      return std::unexpected(std::move(*error_));
    }
    return std::move(root_);
  }

 private:
  struct Frame {
    JsonNode node;
    std::size_t first_child = 0;
    // Children attached so far: the index of the element being read in an array.
    std::size_t count = 0;
    std::string pending_key;
    std::size_t pending_key_end = 0;
    // Names seen so far, once the object has too many members for a linear check.
    std::unique_ptr<std::unordered_set<std::string>> names;
  };

  [[nodiscard]] unsigned char at(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (pos_ < text_.size() && is_space(at(pos_))) ++pos_;
  }

  // The pointer of the innermost open container, or with `site` kValue of the value
  // being read in it. Built only when a read fails.
  [[nodiscard]] std::string pointer_of(Site site) const {
    std::string pointer;
    const std::size_t levels = frames_.size();
    for (std::size_t k = 0; k < levels; ++k) {
      if (k + 1 == levels && site == Site::kContainer) break;
      const Frame& frame = frames_[k];
      if (frame.node.type == JsonNode::Type::kArray) {
        pointer = json_pointer_append(pointer, std::to_string(frame.count));
      } else {
        pointer = json_pointer_append(pointer, frame.pending_key);
      }
    }
    return pointer;
  }

  void fail(JsonReadErrorKind kind, std::string message, std::size_t offset, Site site) {
    JsonReadError error;
    error.kind = kind;
    error.message = std::move(message);
    error.offset = offset;
    auto [line, column] = line_column(text_, std::min(offset + 1, text_.size()));
    error.line = line;
    error.column = column;
    error.pointer = pointer_of(site);
    error_ = std::move(error);
  }

  bool syntax(const char* message, std::size_t offset, Site site) {
    fail(JsonReadErrorKind::kSyntax, message, offset, site);
    return false;
  }

  // A fault found while scanning a token, or else the expectation that the token broke.
  bool unexpected(const char* expected, Site site) {
    Fault fault = token_fault(pos_);
    return syntax(fault.message != nullptr ? fault.message : expected, fault.offset, site);
  }

  bool skip_bom() {
    if (text_.empty() || at(0) != 0xEF) return true;
    if (text_.size() < 2) return syntax("invalid byte order mark", text_.size(), Site::kValue);
    if (at(1) != 0xBB) return syntax("invalid byte order mark", 1, Site::kValue);
    if (text_.size() < 3) return syntax("invalid byte order mark", text_.size(), Site::kValue);
    if (at(2) != 0xBF) return syntax("invalid byte order mark", 2, Site::kValue);
    if (options_.refuse_bom) {
      JsonReadError error;
      error.kind = JsonReadErrorKind::kByteOrderMark;
      error.message = "byte order mark is not allowed";
      error.line = 1;
      error.column = 1;
      error_ = std::move(error);
      return false;
    }
    pos_ = 3;
    return true;
  }

  // ---- tokens ----------------------------------------------------------------------

  // Where the token at `begin` is reported when it is not the one expected: the fault
  // inside it, or its last byte.
  Fault token_fault(std::size_t begin) {
    switch (at(begin)) {
      case '"': {
        std::size_t end = 0;
        Fault fault = scan_string(begin, nullptr, end);
        if (fault.failed()) return fault;
        return {end - 1, nullptr};
      }
      case 't':
        return literal_fault(begin, "true");
      case 'f':
        return literal_fault(begin, "false");
      case 'n':
        return literal_fault(begin, "null");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        std::size_t end = 0;
        bool integral = false;
        Fault fault = scan_number(begin, end, integral);
        if (fault.failed()) return fault;
        return {end - 1, nullptr};
      }
      case '{':
      case '}':
      case '[':
      case ']':
      case ',':
      case ':':
        return {begin, nullptr};
      default:
        return {begin, "expected value"};
    }
  }

  Fault literal_fault(std::size_t begin, std::string_view word) const {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (begin + k >= text_.size()) return {text_.size(), "EOF while parsing a value"};
      if (text_[begin + k] != word[k]) return {begin + k, "expected ident"};
    }
    return {begin + word.size() - 1, nullptr};
  }

  // Scans the string whose opening quote is at `begin`; with `out` it also decodes it.
  // On success `end` is just past the closing quote.
  Fault scan_string(std::size_t begin, std::string* out, std::size_t& end) const {
    const std::size_t size = text_.size();
    std::size_t i = begin + 1;
    while (true) {
      // A run of bytes that need no decoding.
      std::size_t run = plain_run_end(i);
      while (run < size) {
        const unsigned char c = at(run);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      if (out != nullptr && run > i) out->append(text_.data() + i, run - i);
      i = run;
      if (i >= size) return {size, "EOF while parsing a string"};
      const unsigned char c = at(i);
      if (c == '"') {
        end = i + 1;
        return {};
      }
      if (c < 0x20) return {i, "control character (\\u0000-\\u001F) found while parsing a string"};
      if (c == '\\') {
        Fault fault = scan_escape(i, out);
        if (fault.failed()) return fault;
        continue;
      }
      const detail::Utf8Sequence sequence = detail::check_utf8_sequence(text_, i);
      if (!sequence.valid) {
        if (sequence.fault >= size) return {size, "EOF while parsing a string"};
        return {sequence.fault, "invalid unicode code point"};
      }
      if (out != nullptr) out->append(text_.data() + i, sequence.length);
      i += sequence.length;
    }
  }

  // Skips whole eight-byte words of plain string bytes from `i`.
  [[nodiscard]] std::size_t plain_run_end(std::size_t i) const {
    while (i + 8 <= text_.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text_.data() + i, sizeof word);
      if (has_special_byte(word)) break;
      i += 8;
    }
    return i;
  }

  // Four hexadecimal digits at `i`.
  Fault read_hex4(std::size_t i, std::uint32_t& value) const {
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= text_.size()) return {text_.size(), "EOF while parsing a string"};
      const int digit = hex_value(at(i + k));
      if (digit < 0) return {i + k, "invalid escape"};
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return {};
  }

  // The escape whose backslash is at `i`; advances `i` past it.
  Fault scan_escape(std::size_t& i, std::string* out) const {
    const std::size_t size = text_.size();
    if (i + 1 >= size) return {size, "EOF while parsing a string"};
    char decoded = 0;
    switch (at(i + 1)) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (Fault fault = read_hex4(i + 2, cp); fault.failed()) return fault;
        std::size_t next = i + 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return {i + 5, "invalid unicode code point"};
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (next >= size) return {size, "EOF while parsing a string"};
          if (at(next) != '\\') return {next, "lone leading surrogate in hex escape"};
          if (next + 1 >= size) return {size, "EOF while parsing a string"};
          if (at(next + 1) != 'u') return {next + 1, "lone leading surrogate in hex escape"};
          std::uint32_t low = 0;
          if (Fault fault = read_hex4(next + 2, low); fault.failed()) return fault;
          if (low < 0xDC00 || low > 0xDFFF) return {next + 5, "lone leading surrogate in hex escape"};
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          next += 6;
        }
        if (out != nullptr) append_utf8(*out, cp);
        i = next;
        return {};
      }
      default:
        return {i + 1, "invalid escape"};
    }
    if (out != nullptr) out->push_back(decoded);
    i += 2;
    return {};
  }

  // The number at `begin`: on success `end` is just past it and `integral` tells whether
  // it has neither fraction nor exponent.
  Fault scan_number(std::size_t begin, std::size_t& end, bool& integral) const {
    const std::size_t size = text_.size();
    std::size_t i = begin;
    auto digit_at = [&](std::size_t k) { return k < size && is_digit(at(k)); };
    auto expected_digit = [&](std::size_t k) -> Fault {
      if (k >= size) return {size, "EOF while parsing a value"};
      return {k, "invalid number"};
    };
    if (at(i) == '-') ++i;
    if (i < size && at(i) == '0') {
      ++i;
    } else if (digit_at(i)) {
      while (digit_at(i)) ++i;
    } else {
      return expected_digit(i);
    }
    integral = true;
    if (i < size && at(i) == '.') {
      ++i;
      if (!digit_at(i)) return expected_digit(i);
      while (digit_at(i)) ++i;
      integral = false;
    }
    if (i < size && (at(i) == 'e' || at(i) == 'E')) {
      ++i;
      if (i < size && (at(i) == '+' || at(i) == '-')) ++i;
      if (!digit_at(i)) return expected_digit(i);
      while (digit_at(i)) ++i;
      integral = false;
    }
    end = i;
    return {};
  }

  // ---- values ----------------------------------------------------------------------

  bool read_number(JsonNode& node) {
    const std::size_t begin = pos_;
    std::size_t end = 0;
    bool integral = false;
    if (Fault fault = scan_number(begin, end, integral); fault.failed()) {
      return syntax(fault.message, fault.offset, Site::kValue);
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + end;
    node.text.assign(first, last);
    node.begin = begin;
    node.end = end;
    pos_ = end;
    if (integral) {
      if (*first == '-') {
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc{} && ptr == last) {
          // "-0" is the integer 0, as other JSON readers take it.
          node.type = value == 0 ? JsonNode::Type::kUnsigned : JsonNode::Type::kInteger;
          node.integer = value;
          node.unsigned_integer = 0;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc{} && ptr == last) {
          node.type = JsonNode::Type::kUnsigned;
          node.unsigned_integer = value;
          return true;
        }
      }
      // Beyond 64 bits: the number is kept as a floating point value.
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      value = c_locale_strtod(node.text);
    } else if (ec != std::errc{} || ptr != last) {
      return syntax("invalid number", end - 1, Site::kValue);
    }
    if (!std::isfinite(value)) {
      fail(JsonReadErrorKind::kNumberRange, "number out of range", end - 1, Site::kValue);
      return false;
    }
    node.type = JsonNode::Type::kFloat;
    node.floating = value;
    return true;
  }

  bool read_literal(JsonNode& node, std::string_view word) {
    Fault fault = literal_fault(pos_, word);
    if (fault.message != nullptr) return syntax(fault.message, fault.offset, Site::kValue);
    node.begin = pos_;
    pos_ += word.size();
    node.end = pos_;
    return true;
  }

  // Reserves the raw length of the string at pos_ (an upper bound of its decoded length)
  // so that decoding never reallocates.
  void reserve_string(std::string& out) const {
    std::size_t from = pos_ + 1;
    while (true) {
      const void* found = std::memchr(text_.data() + from, '"', text_.size() - from);
      if (found == nullptr) return;
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      std::size_t slashes = 0;
      while (quote - slashes > pos_ + 1 && text_[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        out.reserve(quote - pos_ - 1);
        return;
      }
      from = quote + 1;
    }
  }

  // `site` is kValue for a string value, kContainer for a member name.
  bool read_string(std::string& out, std::size_t& end, Site site) {
    reserve_string(out);
    Fault fault = scan_string(pos_, &out, end);
    if (fault.failed()) return syntax(fault.message, fault.offset, site);
    if (options_.max_string_bytes != 0 && out.size() > options_.max_string_bytes) {
      fail(JsonReadErrorKind::kStringTooLong, "string too long", end - 1, site);
      return false;
    }
    pos_ = end;
    return true;
  }

  // ---- byte arrays -----------------------------------------------------------------

  // Scans the array whose bracket is at `begin` as plain byte numbers into `out`, which has
  // room for `room`. Answers the offset just past its closing bracket, or 0 when it holds
  // anything else or more numbers (which the ordinary road then reads, and reports).
  [[nodiscard]] std::size_t scan_byte_array(std::size_t begin, std::uint8_t* out, std::size_t room,
                                            std::size_t& count) const {
    const char* p = text_.data() + begin + 1;
    const char* const last = text_.data() + text_.size();
    auto digit = [&] { return p < last && is_digit(static_cast<unsigned char>(*p)); };
    auto skip_space_at = [&] {
      while (p < last && is_space(static_cast<unsigned char>(*p))) ++p;
    };
    std::size_t n = 0;
    while (true) {
      skip_space_at();
      if (!digit()) return 0;
      unsigned value = static_cast<unsigned>(*p++ - '0');
      if (value != 0) {
        for (int k = 0; k < 2 && digit(); ++k) value = value * 10 + static_cast<unsigned>(*p++ - '0');
      }
      // A fourth digit, a leading zero, a fraction or an exponent: not a plain byte.
      if (value > 255 || digit() || (p < last && (*p == '.' || *p == 'e' || *p == 'E'))) return 0;
      if (n == room) return 0;
      out[n++] = static_cast<std::uint8_t>(value);
      skip_space_at();
      if (p == last) return 0;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return 0;
      count = n;
      return static_cast<std::size_t>(p + 1 - text_.data());
    }
  }

  // The array at pos_ packed into one node's bytes, made once at its size: a plain byte
  // array ends at the first bracket after it and holds one number more than the commas
  // before that, both found by a plain search. False, with nothing read, for any other array.
  bool read_byte_array() {
    const char* const open = text_.data() + pos_;
    const char* const end_of_text = text_.data() + text_.size();
    const char* p = open + 1;
    while (p < end_of_text && is_space(static_cast<unsigned char>(*p))) ++p;
    if (p == end_of_text || !is_digit(static_cast<unsigned char>(*p))) return false;
    const auto* close = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end_of_text - p)));
    if (close == nullptr) return false;
    JsonNode node;
    node.bytes.resize(static_cast<std::size_t>(std::count(p, close, ',')) + 1);
    std::size_t count = 0;
    const std::size_t end = scan_byte_array(pos_, node.bytes.data(), node.bytes.size(), count);
    if (end == 0 || count != node.bytes.size()) return false;
    node.type = JsonNode::Type::kArray;
    node.packed = true;
    node.begin = pos_;
    node.end = end;
    pos_ = end;
    attach(std::move(node));
    return true;
  }

  // ---- structure -------------------------------------------------------------------

  bool open(JsonNode::Type type) {
    if (frames_.size() + 1 > options_.max_depth) {
      fail(JsonReadErrorKind::kTooDeep, "recursion limit exceeded", pos_, Site::kValue);
      return false;
    }
    Frame& frame = frames_.emplace_back();
    frame.node.type = type;
    frame.node.begin = pos_;
    frame.first_child = type == JsonNode::Type::kArray ? items_.size() : members_.size();
    ++pos_;
    return true;
  }

  // Closes the innermost frame at its bracket (pos_) and answers its node.
  JsonNode close() {
    Frame& frame = frames_.back();
    JsonNode node = std::move(frame.node);
    node.end = ++pos_;
    const std::size_t first = frame.first_child;
    if (node.type == JsonNode::Type::kArray) {
      node.items.reserve(items_.size() - first);
      std::move(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end(), std::back_inserter(node.items));
      items_.resize(first);
    } else {
      node.members.reserve(members_.size() - first);
      node.key_ends.reserve(members_.size() - first);
      std::move(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(),
                std::back_inserter(node.members));
      node.key_ends.assign(key_ends_.begin() + static_cast<std::ptrdiff_t>(first), key_ends_.end());
      members_.resize(first);
      key_ends_.resize(first);
    }
    frames_.pop_back();
    return node;
  }

  // Hands a finished value to the innermost open container, or makes it the root.
  void attach(JsonNode&& node) {
    if (frames_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& frame = frames_.back();
    ++frame.count;
    if (frame.node.type == JsonNode::Type::kArray) {
      items_.push_back(std::move(node));
    } else {
      members_.emplace_back(std::move(frame.pending_key), std::move(node));
      key_ends_.push_back(frame.pending_key_end);
      frame.pending_key = std::string();
    }
  }

  [[nodiscard]] bool seen_name(Frame& frame, const std::string& name) {
    const std::size_t count = members_.size() - frame.first_child;
    if (frame.names == nullptr && count < kLinearNameCheck) {
      for (std::size_t m = frame.first_child; m < members_.size(); ++m) {
        if (members_[m].first == name) return true;
      }
      return false;
    }
    if (frame.names == nullptr) {
      frame.names = std::make_unique<std::unordered_set<std::string>>();
      for (std::size_t m = frame.first_child; m < members_.size(); ++m) frame.names->insert(members_[m].first);
    }
    return !frame.names->insert(name).second;
  }

  // A member name at pos_ (white space skipped), through its colon.
  bool read_key() {
    if (at_end()) return syntax("EOF while parsing an object", text_.size(), Site::kContainer);
    if (at(pos_) != '"') {
      if (at(pos_) == '}') return syntax("trailing comma", pos_, Site::kContainer);
      return unexpected("key must be a string", Site::kContainer);
    }
    Frame& frame = frames_.back();
    std::string name;
    std::size_t end = 0;
    if (!read_string(name, end, Site::kContainer)) return false;
    const bool repeated = options_.refuse_duplicate_keys && seen_name(frame, name);
    frame.pending_key = std::move(name);
    frame.pending_key_end = end;
    if (repeated) {
      // Reported at the repeated member itself.
      fail(JsonReadErrorKind::kDuplicateKey, "duplicate member name", end, Site::kValue);
      return false;
    }
    skip_space();
    if (at_end()) return syntax("EOF while parsing an object", text_.size(), Site::kContainer);
    if (at(pos_) != ':') return unexpected("expected `:`", Site::kContainer);
    ++pos_;
    return true;
  }

  // Reads values until the root is complete.
  bool parse() {
    while (true) {
      // A value starts here.
      skip_space();
      if (at_end()) return syntax("EOF while parsing a value", text_.size(), Site::kValue);
      const unsigned char c = at(pos_);
      if (c == '[' && options_.pack_byte_arrays && options_.max_array_items == 0 &&
          frames_.size() < options_.max_depth && read_byte_array()) {
        // Attached whole; what follows it is read below.
      } else if (c == '[' || c == '{') {
        const bool array = c == '[';
        if (!open(array ? JsonNode::Type::kArray : JsonNode::Type::kObject)) return false;
        skip_space();
        if (array) {
          // The first element is being read.
          if (at_end()) return syntax("EOF while parsing a list", text_.size(), Site::kValue);
          if (at(pos_) != ']') continue;
        } else {
          if (at_end()) return syntax("EOF while parsing an object", text_.size(), Site::kContainer);
          if (at(pos_) != '}') {
            if (!read_key()) return false;
            continue;
          }
        }
        attach(close());
      } else {
        JsonNode node;
        bool ok = true;
        switch (c) {
          case '"': {
            node.type = JsonNode::Type::kString;
            node.begin = pos_;
            ok = read_string(node.text, node.end, Site::kValue);
            break;
          }
          case 't':
            node.type = JsonNode::Type::kBoolean;
            node.boolean = true;
            ok = read_literal(node, "true");
            break;
          case 'f':
            node.type = JsonNode::Type::kBoolean;
            ok = read_literal(node, "false");
            break;
          case 'n':
            ok = read_literal(node, "null");
            break;
          default:
            if (c == '-' || is_digit(c)) {
              ok = read_number(node);
            } else {
              return unexpected("expected value", Site::kValue);
            }
        }
        if (!ok) return false;
        attach(std::move(node));
      }
      // After a value: close containers or move to the next element.
      while (true) {
        if (frames_.empty()) return true;
        skip_space();
        const bool array = frames_.back().node.type == JsonNode::Type::kArray;
        if (at_end()) {
          return syntax(array ? "EOF while parsing a list" : "EOF while parsing an object", text_.size(),
                        Site::kContainer);
        }
        const unsigned char next = at(pos_);
        if (next == static_cast<unsigned char>(array ? ']' : '}')) {
          attach(close());
          continue;
        }
        if (next != ',') return unexpected(array ? "expected `,` or `]`" : "expected `,` or `}`", Site::kContainer);
        ++pos_;
        skip_space();
        if (array) {
          if (!at_end() && at(pos_) == ']') return syntax("trailing comma", pos_, Site::kContainer);
          if (options_.max_array_items != 0 && frames_.back().count >= options_.max_array_items) {
            fail(JsonReadErrorKind::kArrayTooLong, "too many array elements", pos_, Site::kContainer);
            return false;
          }
        } else if (!read_key()) {
          return false;
        }
        break;
      }
    }
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  // Children of the open containers, innermost last.
  std::vector<JsonNode> items_;
  std::vector<std::pair<std::string, JsonNode>> members_;
  std::vector<std::size_t> key_ends_;
  JsonNode root_;
  std::optional<JsonReadError> error_;
};

}  // namespace

std::expected<JsonNode, JsonReadError> read_json_node(std::string_view text, const JsonReadOptions& options) {
  try {
    return Reader(text, options).run();
  } catch (const std::exception& ex) {
    // Only allocation can throw here.
    JsonReadError error;
    error.message = ex.what();
    return std::unexpected(std::move(error));
  }
}

std::expected<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
  auto node = read_json_node(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  try {
    return detail::json_of_node(*node, options.refuse_duplicate_keys);
  } catch (const std::exception& ex) {
    JsonReadError error;
    error.message = ex.what();
    return std::unexpected(std::move(error));
  }
}

}  // namespace lorq::contract
