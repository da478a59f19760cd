/*
 * Picks a file's permission bits through ordered early returns, so a key that may stay outranks
 * even the user's later chmod.
 */
#include "cleanup/cleanup_steps.hpp"

namespace lorq::agent_engine {

std::optional<std::uint32_t> cleanup_mode(const ModeFacts& facts) {
  if (facts.key_may_stay) return 0600;
  if (facts.given_since) return facts.now;
  std::optional<std::uint32_t> mode = facts.users_last;
  if (facts.taken_whole_unproven) mode = mode ? (*mode & facts.now) : facts.now;
  if (!mode) return std::nullopt;
  // Wider means any extra bit: 0604 against 0640 now counts, and narrowing gives 0600.
  const bool wider = (*mode & ~facts.now) != 0;
  if (!wider || !facts.secret_left) return mode;
  if (facts.untouched && facts.secrets_held_at_users_last) return mode;
  return *mode & facts.now;
}

}  // namespace lorq::agent_engine
