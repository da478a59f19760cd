#include "bridge_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <lorq/contract/json_numbers.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::shell::detail {

namespace {

// The place of `args` in the message: any value is taken there, and the value itself is
// moved out of the read node afterwards.
struct ArgsSlot {};

struct InvokeMessageRecord {
  std::uint64_t id = 0;
  std::string cmd;
  ArgsSlot args;
};

}  // namespace
}  // namespace lorq::shell::detail

template <>
struct lorq::contract::JsonCodec<lorq::shell::detail::ArgsSlot> {
  static Decoded<lorq::shell::detail::ArgsSlot> decode(const JsonNode& /*node*/, const codec::Source& /*source*/) {
    return lorq::shell::detail::ArgsSlot{};
  }
};

template <>
struct lorq::contract::Record<lorq::shell::detail::InvokeMessageRecord> {
  using T = lorq::shell::detail::InvokeMessageRecord;
  static constexpr std::string_view kName = "InvokeMessage";
  static constexpr bool kAllowArray = false;
  static constexpr auto kFields = std::make_tuple(field("id", &T::id), field("cmd", &T::cmd), field("args", &T::args));
};

namespace lorq::shell::detail {

namespace {

// Bridge messages are small JSON objects; anything deeper is not ours.
constexpr std::size_t kMaxMessageDepth = 64;

// Walks the top-level object of a message member by member. Only the object's own
// structure (names, colons, commas, its braces) has to be right; a value is stepped over by
// its quotes and brackets alone.
class MessageIdScan {
 public:
  explicit MessageIdScan(std::string_view text) : text_(text) {}

  std::optional<std::uint64_t> run() {
    if (!take('{')) return std::nullopt;
    std::optional<std::uint64_t> id;
    int ids = 0;
    if (!take('}')) {
      for (;;) {
        skip_space();
        if (!at('"')) return std::nullopt;
        const std::size_t name_begin = at_ + 1;
        if (!skip_string()) return std::nullopt;
        const std::string_view name = text_.substr(name_begin, at_ - 1 - name_begin);
        if (!take(':')) return std::nullopt;
        skip_space();
        const std::size_t value_begin = at_;
        if (!skip_value()) return std::nullopt;
        if (name == "id") {
          ++ids;
          id = unsigned_integer(text_.substr(value_begin, at_ - value_begin));
        }
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    // Two ids name no one call.
    if (ids != 1) return std::nullopt;
    return id;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  [[nodiscard]] bool at(char c) const { return at_ < text_.size() && text_[at_] == c; }
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  bool take(char c) {
    skip_space();
    if (!at(c)) return false;
    ++at_;
    return true;
  }

  // From the opening quote to just past the closing one; a backslash takes the byte after it
  // along, whatever it is.
  bool skip_string() {
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\') {
        ++at_;
      } else if (text_[at_] == '"') {
        ++at_;
        return true;
      }
    }
    return false;
  }

  // A string, an object or array to its matching depth (counted, not recursed into), or a
  // run of anything else up to the next space, comma or closing bracket.
  bool skip_value() {
    if (at_ >= text_.size()) return false;
    const char first = text_[at_];
    if (first == '"') return skip_string();
    if (first == '{' || first == '[') {
      std::size_t depth = 0;
      while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++at_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    const std::size_t begin = at_;
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']') {
      ++at_;
    }
    return at_ > begin;
  }

  // JSON's form of a non-negative integer (no sign, no leading zero) that fits.
  static std::optional<std::uint64_t> unsigned_integer(std::string_view token) {
    if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
    // An unsigned integer's reading takes digits alone: no sign, no point, no exponent.
    std::uint64_t value = 0;
    const auto [end, fault] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (fault != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The reader's fault as the page is told it: that the text is no JSON, and where (a string
// holding a lone surrogate names the argument that holds it).
std::string unreadable(const contract::JsonReadError& error) {
  if (error.kind == contract::JsonReadErrorKind::kTooDeep) return error.describe();
  std::string out = "not valid JSON";
  if (!error.pointer.empty()) out += " at " + error.pointer;
  return out + ": " + error.describe();
}

}  // namespace

std::optional<std::uint64_t> find_message_id(std::string_view text) { return MessageIdScan(text).run(); }

std::expected<InvokeMessage, InvokeMessageError> parse_invoke_message(std::string_view text) {
  auto refused = [&](std::string message) {
    return std::unexpected(InvokeMessageError{find_message_id(text), "invalid invoke message: " + message});
  };
  // The record codec's own reading of text (decode_json_text), with byte arrays packed: an
  // image of 20 MiB is one vector here, not 20 million nodes.
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  options.max_depth = kMaxMessageDepth;
  options.pack_byte_arrays = true;
  auto node = contract::read_json_node(text, options);
  if (!node) return refused(unreadable(node.error()));
  // The page's "-0" stays apart from 0, so readers whose integers take no sign can refuse it.
  contract::negative_zero_as_float(*node);
  auto decoded = contract::JsonCodec<InvokeMessageRecord>::decode(*node, contract::codec::Source{text, true});
  if (!decoded) return refused(std::move(decoded.error().message));
  // The record refuses a repeated or unknown member, so `args` is there exactly once.
  contract::JsonNode args;
  for (auto& [name, value] : node->members) {
    if (name == "args") args = std::move(value);
  }
  if (args.type != contract::JsonNode::Type::kObject) {
    return std::unexpected(InvokeMessageError{decoded->id, "invalid invoke message: args must be an object"});
  }
  return InvokeMessage{decoded->id, std::move(decoded->cmd), std::move(args)};
}

namespace {

constexpr std::string_view kBytesMark = "lorq-bytes:";

struct Pieces {
  std::string_view mark;  // "lorq-bytes:<nonce>:"
  std::vector<std::string_view> bytes;
  std::vector<bool> placed;
};

// Replaces each mark among `node` and its descendants by its piece; false at a mark of this
// call that names no piece, or one already placed.
bool place_pieces(contract::JsonNode& node, Pieces& pieces) {
  using Type = contract::JsonNode::Type;
  if (node.type == Type::kString) {
    if (!node.text.starts_with(pieces.mark)) return true;
    const std::string_view digits = std::string_view(node.text).substr(pieces.mark.size());
    std::size_t k = 0;
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    if (fault != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits.front() == '+' ||
        k >= pieces.bytes.size() || pieces.placed[k]) {
      return false;
    }
    pieces.placed[k] = true;
    const std::string_view piece = pieces.bytes[k];
    node.type = Type::kArray;
    node.packed = true;
    node.text.clear();
    node.bytes.assign(reinterpret_cast<const std::uint8_t*>(piece.data()),
                      reinterpret_cast<const std::uint8_t*>(piece.data()) + piece.size());
    return true;
  }
  for (auto& item : node.items) {
    if (!place_pieces(item, pieces)) return false;
  }
  for (auto& [name, member] : node.members) {
    if (!place_pieces(member, pieces)) return false;
  }
  return true;
}

bool is_nonce(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

}  // namespace

std::expected<InvokeMessage, InvokeMessageError> parse_ipc_message(std::string_view body) {
  auto refused = [](std::optional<std::uint64_t> id, std::string message) {
    return std::unexpected(InvokeMessageError{id, "invalid invoke message: " + std::move(message)});
  };
  const std::size_t line_end = body.find('\n');
  if (line_end == std::string_view::npos) return refused(std::nullopt, "the byte pieces' header has no end");
  std::string_view head = body.substr(0, line_end);
  std::string_view rest = body.substr(line_end + 1);

  const std::size_t space = head.find(' ');
  const std::string_view nonce = head.substr(0, space);
  if (!is_nonce(nonce)) return refused(std::nullopt, "the byte pieces' header has no nonce");
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (std::string_view left = space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
       !left.empty();) {
    const std::size_t next = left.find(' ');
    const std::string_view digits = left.substr(0, next);
    std::size_t size = 0;
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (digits.empty() || fault != std::errc() || end != digits.data() + digits.size() || size > rest.size() - total) {
      return refused(std::nullopt, "a byte piece's length is not a length of this body");
    }
    sizes.push_back(size);
    total += size;
    left = next == std::string_view::npos ? std::string_view() : left.substr(next + 1);
  }

  const std::string_view text = rest.substr(0, rest.size() - total);
  auto message = parse_invoke_message(text);
  if (!message) return message;
  std::string mark = std::string(kBytesMark) + std::string(nonce) + ":";
  Pieces pieces{mark, {}, std::vector<bool>(sizes.size(), false)};
  std::size_t at = text.size();
  for (std::size_t size : sizes) {
    pieces.bytes.push_back(rest.substr(at, size));
    at += size;
  }
  if (!place_pieces(message->args, pieces) || std::ranges::find(pieces.placed, false) != pieces.placed.end()) {
    return refused(message->id, "the byte pieces do not match their marks");
  }
  return message;
}

std::string format_reply(std::uint64_t id, bool ok, const contract::Json& value) {
  // Written around the value's own text, so a large answer is not copied into a reply object
  // first; the same text as the compact form of {"id","ok","value"}.
  std::string out = "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":");
  out += contract::to_compact(value);
  out += '}';
  return out;
}

std::string event_script(std::string_view event, const contract::Json& payload) {
  contract::Json message = contract::Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  // The event travels as one JSON string literal, which is also a valid script literal.
  return "window.__lorqEmit && window.__lorqEmit(" + contract::quote_json_string(contract::to_compact(message)) + ");";
}

}  // namespace lorq::shell::detail
