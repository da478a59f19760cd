#pragma once
// The texts that cross between the page's bridge script and native code.
//
// Page to native: one JSON object {"id": n, "cmd": "name", "args": {...}} per call; a call
// that carries bytes adds them after its text (parse_ipc_message).
// Native to page: {"id": n, "ok": true|false, "value": ...} per answer, and
// {"event": "name", "payload": ...} per event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>

namespace lorq::shell::detail {

struct InvokeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  // Always an object, as read from the text: members in document order, byte arrays packed
  // (contract::JsonReadOptions::pack_byte_arrays). Its Json value is contract::json_from_node.
  contract::JsonNode args;
};

struct InvokeMessageError {
  // The call's id when the text carried a usable one, so the page's promise can be rejected.
  std::optional<std::uint64_t> id;
  std::string message;
};

// Strict: unknown members, repeated members, a missing member, or args that are not an
// object are refused. One pass over the text: no Json value is made of the arguments. A
// refusal carries the id that find_message_id finds.
[[nodiscard]] std::expected<InvokeMessage, InvokeMessageError> parse_invoke_message(std::string_view text);

// The id of a message, for answering it when the strict reader refuses it: the value of the
// one member "id" of the top-level object, when that value is an unsigned integer. Strings
// are stepped over without being judged (a lone surrogate or an unknown escape in them is
// no obstacle), and so are nested values, whatever members of their own they hold. nullopt
// when the text does not start with an object whose members run to its closing brace, when
// it has no "id" or two, or when the id is not an unsigned integer.
[[nodiscard]] std::optional<std::uint64_t> find_message_id(std::string_view text);

// A call that carries bytes, as the body of the page's ipc request:
//
//   <nonce> <length of piece 0> ... <length of piece n-1>\n<JSON text><piece 0>...<piece n-1>
//
// The JSON text is read as parse_invoke_message reads it; each string "lorq-bytes:<nonce>:<k>"
// among the arguments becomes the packed byte array of piece k (JsonNode::bytes), and every
// piece is placed exactly once. A string with another nonce stays a string.
[[nodiscard]] std::expected<InvokeMessage, InvokeMessageError> parse_ipc_message(std::string_view body);

[[nodiscard]] std::string format_reply(std::uint64_t id, bool ok, const contract::Json& value);

// The script that hands one event to the bridge's isolated world of the page.
[[nodiscard]] std::string event_script(std::string_view event, const contract::Json& payload);

}  // namespace lorq::shell::detail
