#pragma once
// What the Agent commands share: the finish record, the agent names, the revision token
// rule and the decoding of the manager's Agent answers. Internal to the desktop library.

#include <cstddef>
#include <string>
#include <string_view>

#include "command_support.hpp"

namespace lorq::desktop {

inline constexpr std::size_t kMaxRevisionToken = 524'288;

// One "agent.finished" record of a successful operation, waited for.
void log_agent_finished(std::string_view operation, std::size_t count);

inline bool is_agent_name(std::string_view name) { return name == "claude" || name == "opencode" || name == "codex"; }

// Something besides white space, at most 524,288 bytes untrimmed.
bool revision_token_valid(std::string_view token);

// A manager answer decoded by `decode`; a refusal is "manager returned an invalid result".
template <class Decode>
auto decode_agent_result(ManagerOutcome reply, Decode decode)
    -> Typed<typename decltype(decode(contract::Json()))::value_type> {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto decoded = decode(reply->value);
  if (!decoded) return std::unexpected(invalid_result_response_error());
  return std::move(*decoded);
}

}  // namespace lorq::desktop
