/*
 * Reads JSON text into node trees that keep byte positions and number spellings, converts between
 * those trees and Json values, and writes Json as text. For reading, nlohmann's SAX parser pulls
 * bytes through CountingIterator and reports events to NodeBuilder. Both share one cursor, which
 * lets the builder work out a value's byte range while its event fires. The builder keeps open
 * containers on a stack, attaches each finished value to its parent and records a failure, which
 * read_json_node returns as the error.
 */
#include <lorq/contract/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_set>

namespace lorq::contract {
namespace {

using nlohmann::detail::error_handler_t;

// Invalid UTF-8 is written as U+FFFD instead of making dump throw. An indent of -1 puts everything
// on one line.
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, error_handler_t::replace);
}

// An input iterator over a byte range whose position is shared by all copies, so the
// reader's handler can tell how many bytes nlohmann's lexer has consumed at each event.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char** cursor) : cursor_(cursor) {}
  // Makes the end marker. It has no shared cursor, so it may be compared but must not be
  // incremented.
  explicit CountingIterator(const char* fixed) : fixed_(fixed) {}

  reference operator*() const { return *pos(); }
  CountingIterator& operator++() {
    ++*cursor_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return pos() == other.pos(); }
  bool operator!=(const CountingIterator& other) const { return pos() != other.pos(); }

 private:
  [[nodiscard]] const char* pos() const { return cursor_ != nullptr ? *cursor_ : fixed_; }
  const char** cursor_ = nullptr;
  const char* fixed_ = nullptr;
};

// Accepts each byte that can occur in a JSON number; add_number uses it to spot the byte read
// ahead and to walk back to the number's start.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class NodeBuilder {
 public:
  // `cursor` must be the pointer that the parser's iterators advance. The text and the options are
  // not copied, so both must outlive the builder.
  NodeBuilder(std::string_view text, const char** cursor, const JsonReadOptions& options)
      : text_(text), cursor_(cursor), options_(options) {}

  bool null() { return add_scalar(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode node;
    node.type = JsonNode::Type::kBoolean;
    node.boolean = value;
    return add_scalar(std::move(node));
  }
  bool number_integer(std::int64_t value) {
    JsonNode node;
    node.type = JsonNode::Type::kInteger;
    node.integer = value;
    return add_number(std::move(node));
  }
  bool number_unsigned(std::uint64_t value) {
    JsonNode node;
    node.type = JsonNode::Type::kUnsigned;
    node.unsigned_integer = value;
    return add_number(std::move(node));
  }
  // The parser's own text is ignored because add_number takes the spelling from the input.
  bool number_float(double value, const std::string& /*text*/) {
    JsonNode node;
    node.type = JsonNode::Type::kFloat;
    node.floating = value;
    return add_number(std::move(node));
  }
  bool string(std::string& value) {
    JsonNode node;
    node.type = JsonNode::Type::kString;
    node.text = std::move(value);
    return add_scalar(std::move(node));
  }
  bool binary(nlohmann::ordered_json::binary_t& /*value*/) { return false; }

  bool start_object(std::size_t /*size*/) { return open(JsonNode::Type::kObject); }
  bool start_array(std::size_t /*size*/) { return open(JsonNode::Type::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The name waits in the frame, with its end position, until attach pairs it with its value. An
  // object is open whenever this fires, so the stack is not empty.
  bool key(std::string& name) {
    Frame& frame = stack_.back();
    if (options_.refuse_duplicate_keys && !frame.names.insert(name).second) {
      fail(JsonReadErrorKind::kDuplicateKey, "duplicate member name", consumed());
      return false;
    }
    frame.pending_key = std::move(name);
    frame.pending_key_end = consumed();
    last_event_end_ = consumed();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    if (error_.has_value()) return false;
    std::string what = ex.what();
    // nlohmann's text is "[json.exception...] parse error at line L, column C: reason".
    auto colon = what.find(": ", what.find("column"));
    // Without "column" in the text the search starts at npos and finds nothing, so the whole
    // message is kept.
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    // `position` counts the bytes read, including the offending one, so the zero-based offset is
    // one less; zero is kept to avoid wrapping around.
    std::size_t offset = position == 0 ? 0 : position - 1;
    // The root is already complete here, so the parser was looking for the end of the input and
    // found more, as in "{} {}".
    if (done_) {
      fail(JsonReadErrorKind::kTrailingData, "trailing characters", offset);
    } else {
      fail(JsonReadErrorKind::kSyntax, reason, offset);
    }
    return false;
  }

  [[nodiscard]] bool done() const { return done_; }
  std::optional<JsonReadError>& error() { return error_; }
  JsonNode& root() { return root_; }

 private:
  // One open container, with the object name still waiting for its value and the names already
  // seen.
  struct Frame {
    JsonNode node;
    std::string pending_key;
    std::size_t pending_key_end = 0;
    std::unordered_set<std::string> names;
  };

  // Holds only because the cursor starts at the beginning of the same text.
  [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // First byte of the value whose event fires now: skip the separators after the last event.
  [[nodiscard]] std::size_t value_begin() const {
    // In {"a": true} the key ends at 4; skipping the colon and the space gives 6, where the
    // literal starts.
    std::size_t at = last_event_end_;
    while (at < text_.size()) {
      char c = text_[at];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
        ++at;
      } else {
        break;
      }
    }
    return at;
  }

  bool add_number(JsonNode node) {
    // The lexer has read one byte past a number unless the input ended there.
    std::size_t end = consumed();
    // In "[7]" the parser has consumed 3 bytes when the number fires. The "]" is no number
    // character, so the end moves back to 2, and the walk below stops at 1, giving "7".
    if (end > 0 && !is_number_char(text_[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && is_number_char(text_[begin - 1])) --begin;
    node.text.assign(text_.substr(begin, end - begin));
    // The parser delivers "-0" as the integer 0, so only the spelling still shows the sign.
    if (node.type == JsonNode::Type::kInteger && node.text == "-0") {
      // Negative zero is no integer; it reads as the floating point value -0.0.
      node.type = JsonNode::Type::kFloat;
      node.floating = -0.0;
    }
    node.begin = begin;
    node.end = end;
    last_event_end_ = end;
    return attach(std::move(node));
  }

  bool add_scalar(JsonNode node) {
    // value_begin scans from last_event_end_, so it must run before that field moves on below.
    node.begin = value_begin();
    node.end = consumed();
    last_event_end_ = node.end;
    return attach(std::move(node));
  }

  bool open(JsonNode::Type type) {
    // The stack holds the containers already open, so the new one is added to the count. With a
    // limit of 127 the 127th nested array passes and the 128th fails. Scalars do not count.
    if (stack_.size() + 1 > options_.max_depth) {
      fail(JsonReadErrorKind::kTooDeep, "recursion limit exceeded", consumed() == 0 ? 0 : consumed() - 1);
      return false;
    }
    Frame frame;
    frame.node.type = type;
    // The event fires right after the opening bracket is consumed, so the bracket is the byte
    // before the cursor.
    frame.node.begin = consumed() - 1;
    last_event_end_ = consumed();
    stack_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    JsonNode node = std::move(stack_.back().node);
    // The frame must be popped before attach runs, or the node would be attached to itself instead
    // of to its parent.
    stack_.pop_back();
    node.end = consumed();
    last_event_end_ = node.end;
    return attach(std::move(node));
  }

  // Gives a finished node to the innermost open container. With none open the node is the root,
  // and done_ makes any later parse failure count as trailing data.
  bool attach(JsonNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      done_ = true;
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.node.type == JsonNode::Type::kArray) {
      parent.node.items.push_back(std::move(node));
    } else {
      parent.node.members.emplace_back(std::move(parent.pending_key), std::move(node));
      // Grows in step with members, so key_ends[i] is where the name of members[i] ends.
      parent.node.key_ends.push_back(parent.pending_key_end);
    }
    return true;
  }

  void fail(JsonReadErrorKind kind, std::string message, std::size_t offset) {
    JsonReadError error;
    error.kind = kind;
    error.message = std::move(message);
    error.offset = offset;
    // line_column counts the bytes before a position, so the added 1 makes the column one-based:
    // offset 0 in "x" gives column 1. The clamp keeps errors at the end of the input inside the
    // text, so empty text gives column 0.
    auto [line, column] = line_column(text_, std::min(offset + 1, text_.size()));
    error.line = line;
    error.column = column;
    error_ = std::move(error);
  }

  std::string_view text_;
  const char** cursor_;
  const JsonReadOptions& options_;
  std::vector<Frame> stack_;
  JsonNode root_;
  bool done_ = false;
  // Where the last key, value or bracket ended; value_begin skips separators from here.
  std::size_t last_event_end_ = 0;
  std::optional<JsonReadError> error_;
};

}  // namespace

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }

// Orders members by name at every depth, while arrays keep their order. It works because Json
// objects keep insertion order, so adding the members sorted is enough.
Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    // Pointers save copying whole subtrees for the sort; they stay valid because `value` is not
    // changed meanwhile.
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [name, member] : members) out[name] = sorted_copy(*member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  return value;
}

std::string to_sorted(const Json& value) { return dump(sorted_copy(value), -1); }
std::string to_sorted_pretty(const Json& value) { return dump(sorted_copy(value), 2); }

std::string quote_json_string(std::string_view text) { return dump(Json(std::string(text)), -1); }

std::string JsonReadError::describe() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

std::expected<JsonNode, JsonReadError> read_json_node(std::string_view text, const JsonReadOptions& options) {
  // This must come before parsing, because nlohmann skips a leading byte order mark without
  // reporting it.
  if (options.refuse_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    JsonReadError error;
    error.kind = JsonReadErrorKind::kByteOrderMark;
    error.message = "byte order mark is not allowed";
    error.line = 1;
    error.column = 1;
    return std::unexpected(std::move(error));
  }
  // Iterator and builder both hold the address of this variable, so it has to live until the parse
  // is over.
  const char* cursor = text.data();
  NodeBuilder builder(text, &cursor, options);
  bool ok = false;
  try {
    // The `true` demands the end of the input after the value, which is what exposes trailing
    // data; the `false` keeps comments a syntax error.
    ok = Json::sax_parse(CountingIterator(&cursor), CountingIterator(text.data() + text.size()), &builder,
                         nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    // An error the builder has recorded carries a kind and a position, so the exception text does
    // not replace it.
    if (!builder.error().has_value()) {
      JsonReadError error;
      error.message = ex.what();
      builder.error() = std::move(error);
    }
    ok = false;
  }
  // A failure that left no error behind is reported as an early end, placed at the end of the
  // text.
  if (!ok || !builder.done()) {
    if (builder.error().has_value()) return std::unexpected(std::move(*builder.error()));
    JsonReadError error;
    error.message = "EOF while parsing a value";
    error.offset = text.size();
    auto [line, column] = line_column(text, text.size());
    error.line = line;
    error.column = column;
    return std::unexpected(std::move(error));
  }
  return std::move(builder.root());
}

// Positions and number spellings are lost here: a float read from "1.50" keeps only its value.
Json json_from_node(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::kNull:
      return nullptr;
    case JsonNode::Type::kBoolean:
      return node.boolean;
    case JsonNode::Type::kInteger:
      return node.integer;
    case JsonNode::Type::kUnsigned:
      return node.unsigned_integer;
    case JsonNode::Type::kFloat:
      return node.floating;
    case JsonNode::Type::kString:
      return node.text;
    case JsonNode::Type::kArray: {
      Json out = Json::array();
      for (const auto& item : node.items) out.push_back(json_from_node(item));
      return out;
    }
    case JsonNode::Type::kObject: {
      Json out = Json::object();
      // A repeated name overwrites the earlier value, so {"a":1,"a":2} ends up with 2.
      for (const auto& [name, member] : node.members) out[name] = json_from_node(member);
      return out;
    }
  }
  return nullptr;
}

std::expected<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
  auto node = read_json_node(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  return json_from_node(*node);
}

// There is no source text, so positions and key_ends are not filled in. Binary and discarded
// values give the same default node as null.
JsonNode node_from_json(const Json& value, bool sort_members) {
  JsonNode node;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      node.type = JsonNode::Type::kBoolean;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      node.type = JsonNode::Type::kInteger;
      node.integer = value.get<std::int64_t>();
      node.text = std::to_string(node.integer);
      break;
    case Json::value_t::number_unsigned:
      node.type = JsonNode::Type::kUnsigned;
      node.unsigned_integer = value.get<std::uint64_t>();
      node.text = std::to_string(node.unsigned_integer);
      break;
    case Json::value_t::number_float:
      node.type = JsonNode::Type::kFloat;
      node.floating = value.get<double>();
      // dump writes a non-finite number as null, so that becomes the node's text.
      node.text = dump(value, -1);
      break;
    case Json::value_t::string:
      node.type = JsonNode::Type::kString;
      node.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      node.type = JsonNode::Type::kArray;
      for (const auto& item : value) node.items.push_back(node_from_json(item, sort_members));
      break;
    case Json::value_t::object:
      node.type = JsonNode::Type::kObject;
      for (const auto& [name, member] : value.items()) {
        node.members.emplace_back(name, node_from_json(member, sort_members));
      }
      if (sort_members) {
        std::stable_sort(node.members.begin(), node.members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      break;
    case Json::value_t::binary:
      break;
  }
  return node;
}

}  // namespace lorq::contract
