#include "bridge_protocol.hpp"

#include <lorq/contract/json_numbers.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::shell::detail {

namespace {

struct InvokeMessageRecord {
  std::uint64_t id = 0;
  std::string cmd;
  contract::Json args;
};

}  // namespace
}  // namespace lorq::shell::detail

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

std::optional<std::uint64_t> salvage_id(std::string_view text) {
  auto value = contract::read_json(text, {.max_depth = kMaxMessageDepth});
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("id");
  if (it == value->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::expected<InvokeMessage, InvokeMessageError> parse_invoke_message(std::string_view text) {
  auto decoded = [&]() -> contract::Decoded<InvokeMessageRecord> {
    contract::JsonReadOptions options;
    options.refuse_duplicate_keys = false;
    options.max_depth = kMaxMessageDepth;
    auto node = contract::read_json_node(text, options);
    if (!node) return std::unexpected(contract::DecodeError{node.error().describe(), true});
    // The page's "-0" stays apart from 0, so readers whose integers take no sign can refuse it.
    contract::negative_zero_as_float(*node);
    return contract::JsonCodec<InvokeMessageRecord>::decode(*node, contract::codec::Source{text, true});
  }();
  if (!decoded) {
    return std::unexpected(InvokeMessageError{salvage_id(text), "invalid invoke message: " + decoded.error().message});
  }
  if (!decoded->args.is_object()) {
    return std::unexpected(InvokeMessageError{decoded->id, "invalid invoke message: args must be an object"});
  }
  return InvokeMessage{decoded->id, std::move(decoded->cmd), std::move(decoded->args)};
}

std::string format_reply(std::uint64_t id, bool ok, const contract::Json& value) {
  contract::Json reply = contract::Json::object();
  reply["id"] = id;
  reply["ok"] = ok;
  reply["value"] = value;
  return contract::to_compact(reply);
}

std::string event_script(std::string_view event, const contract::Json& payload) {
  contract::Json message = contract::Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  // The event travels as one JSON string literal, which is also a valid script literal.
  return "window.__lorqEmit && window.__lorqEmit(" + contract::quote_json_string(contract::to_compact(message)) + ");";
}

}  // namespace lorq::shell::detail
