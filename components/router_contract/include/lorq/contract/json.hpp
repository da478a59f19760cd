#pragma once
// The one JSON layer of the system.
//
// `Json` is nlohmann's ordered_json: members keep the order they were inserted in, which
// is the order records declare them. Every piece of outside JSON text goes through
// `read_json` (or the record codec in record.hpp, which uses the same reader); nothing
// calls `Json::parse` on outside input.
//
// The reader is strict by default: no byte-order mark, no repeated member names, at most
// 127 levels of nesting, only JSON white space (space, tab, line feed, carriage return)
// after the value, valid UTF-8 only. None of its functions throw.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorq::contract {

using Json = nlohmann::ordered_json;

// Compact form: no white space between tokens. Invalid UTF-8 in strings is replaced by
// U+FFFD rather than throwing.
std::string to_compact(const Json& value);
// Two-space indented form, "name": value, as a human reads it.
std::string to_pretty(const Json& value);
// Compact form with the members of every object in ascending byte order of their names.
std::string to_sorted(const Json& value);
// A copy of `value` whose objects list their members in ascending byte order.
Json sorted_copy(const Json& value);

// JSON string literal of `text` (with quotes), escaped the standard way.
std::string quote_json_string(std::string_view text);

struct JsonReadOptions {
  bool refuse_bom = true;
  // When false the reader keeps both members (see JsonNode); `read_json` then keeps the last.
  bool refuse_duplicate_keys = true;
  // Arrays and objects nest at most this many levels, the outermost value counting as one.
  std::size_t max_depth = 127;
  // When not zero: an array holds at most this many elements (kArrayTooLong).
  std::size_t max_array_items = 0;
  // When not zero: a decoded string or member name holds at most this many bytes
  // (kStringTooLong).
  std::size_t max_string_bytes = 0;
  // An array of plain byte numbers ("0" to "255": no sign, fraction or exponent) is kept in
  // `JsonNode::bytes` instead of one node per element. Any other array is read as usual, with
  // the usual faults. Ignored when `max_array_items` is set.
  bool pack_byte_arrays = false;
};

enum class JsonReadErrorKind : std::uint8_t {
  kSyntax,         // not JSON (also invalid UTF-8 and end of input)
  kByteOrderMark,  // leading EF BB BF
  kDuplicateKey,   // a member name given twice in one object
  kTooDeep,        // nesting beyond max_depth
  kTrailingData,   // something other than white space after the value
  kNumberRange,    // a number whose magnitude overflows a double
  kArrayTooLong,   // more elements than max_array_items
  kStringTooLong,  // a string longer than max_string_bytes
};

struct JsonReadError {
  JsonReadErrorKind kind = JsonReadErrorKind::kSyntax;
  std::string message;     // a short English description without position
  std::size_t offset = 0;  // byte offset where the fault was found
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based column of the last byte read, 0 before any
  // JSON Pointer of the place at fault: the value being read, or the enclosing array or
  // object for a fault of its brackets, commas, colons or member names (a repeated name
  // points at the member); "" is the whole text.
  std::string pointer;

  // "message at line L column C"
  [[nodiscard]] std::string describe() const;
};

// A parsed value that keeps what `Json` loses: the text of every number, repeated member
// names, and the byte positions the record codec uses for "at line L column C".
struct JsonNode {
  enum class Type : std::uint8_t { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

  // Out of line: clang cannot make the implicit ones while `members` names this type
  // incomplete.
  JsonNode();
  JsonNode(const JsonNode&);
  JsonNode(JsonNode&&) noexcept;
  JsonNode& operator=(const JsonNode&);
  JsonNode& operator=(JsonNode&&) noexcept;
  ~JsonNode();

  Type type = Type::kNull;
  bool boolean = false;
  // An array read with `pack_byte_arrays`: its elements are `bytes`, and `items` is empty.
  bool packed = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  // A string's value, or a number's text exactly as written.
  std::string text;
  std::vector<JsonNode> items;
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::string, JsonNode>> members;
  // Byte offset just after each member's name (parallel to `members`); empty when the node
  // was not read from text.
  std::vector<std::size_t> key_ends;
  // Byte offsets of the value's first byte and just after its last; both zero when the node
  // was made from a Json value.
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] bool is_number() const {
    return type == Type::kInteger || type == Type::kUnsigned || type == Type::kFloat;
  }
};

// Strictly reads one JSON text into a Json value.
std::expected<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options = {});

// Strictly reads one JSON text into a node tree with number texts and positions.
std::expected<JsonNode, JsonReadError> read_json_node(std::string_view text, const JsonReadOptions& options = {});

// The node form of a Json value. With `sort_members` objects list their members in
// ascending byte order, the order a decoder visits a value's members in.
JsonNode node_from_json(const Json& value, bool sort_members = true);

// The Json value of a node; of repeated names the last one wins.
Json json_from_node(const JsonNode& node);

// Turns a node read from text into the node of its Json value, as `node_from_json` would make
// it: members in ascending byte order of their names, a repeated name keeping its last value,
// no positions. Packed byte arrays stay packed.
void normalize_as_value(JsonNode& node);

// The elements of a packed array as ordinary nodes (a copy of `node` otherwise).
JsonNode unpacked(const JsonNode& node);

// `parent` followed by "/" and `token` with "~" written "~0" and "/" written "~1".
std::string json_pointer_append(std::string_view parent, std::string_view token);

// 1-based line and column of the byte just before `offset` in `text` (the last byte read).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

}  // namespace lorq::contract
