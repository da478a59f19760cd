#include "bridge_protocol.hpp"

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

// Only from text that reads as JSON without a repeated name anywhere. Byte arrays stay packed:
// a refused message may still carry an image.
std::optional<std::uint64_t> salvage_id(std::string_view text) {
  auto value = contract::read_json_node(text, {.max_depth = kMaxMessageDepth, .pack_byte_arrays = true});
  if (!value || value->type != contract::JsonNode::Type::kObject) return std::nullopt;
  for (const auto& [name, member] : value->members) {
    if (name == "id") {
      if (member.type != contract::JsonNode::Type::kUnsigned) return std::nullopt;
      return member.unsigned_integer;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<InvokeMessage, InvokeMessageError> parse_invoke_message(std::string_view text) {
  auto refused = [&](std::string message) {
    return std::unexpected(InvokeMessageError{salvage_id(text), "invalid invoke message: " + message});
  };
  // The record codec's own reading of text (decode_json_text), with byte arrays packed: an
  // image of 20 MiB is one vector here, not 20 million nodes.
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  options.max_depth = kMaxMessageDepth;
  options.pack_byte_arrays = true;
  auto node = contract::read_json_node(text, options);
  if (!node) return refused(node.error().describe());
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
