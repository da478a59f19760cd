#pragma once
// What the shell's fuzz targets do with one input, shared with the replay of their seed
// corpora in shell_tests. Each answers whether its reader took the bytes.
#include <cstdlib>
#include <string_view>

#include <lorq/contract/json.hpp>

#include "bridge_protocol.hpp"
#include "update_manifest.hpp"

namespace lorq::shell::fuzz {

// One message of the page's bridge script, then its arguments as the commands see them. The
// same bytes are also read as the body of an ipc request (a call that carries bytes).
inline bool bridge_message_steps(std::string_view bytes) {
  if (auto carried = detail::parse_ipc_message(bytes)) (void)contract::json_from_node(carried->args);
  auto message = detail::parse_invoke_message(bytes);
  if (!message) return false;
  // The finder of a refused message's id reads an accepted one as the strict reader does
  // (or finds nothing, for a name written with escapes): it never names another call.
  if (auto found = detail::find_message_id(bytes); found && *found != message->id) std::abort();
  (void)contract::json_from_node(message->args);
  (void)detail::format_reply(message->id, true, contract::json_from_node(message->args));
  return true;
}

// The release host's update manifest, for this build's platform.
inline bool update_manifest_steps(std::string_view bytes) {
  return detail::parse_update_manifest(bytes, "linux-x86_64").has_value();
}

}  // namespace lorq::shell::fuzz
