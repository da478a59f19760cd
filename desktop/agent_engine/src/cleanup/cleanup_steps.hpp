#pragma once
// The mode the cleanup of one Agent file leaves, one function of the record, the file now and
// the secrets left. The other steps (what is on disk, the content, the plan) are in
// cleanup.cpp, the login, the provider, TOML values and backups in their own files beside it,
// and the member decisions in history/member_decision.hpp.

#include <cstdint>
#include <optional>

namespace lorq::agent_engine {

// What the mode the cleanup leaves is decided from.
struct ModeFacts {
  std::uint32_t now = 0;  // the file's permission bits now
  // The mode the user last gave the file before our write took it (the record's); nullopt
  // when the record keeps none.
  std::optional<std::uint32_t> users_last;
  // The user gave the file its mode since our last write (a chmod, a file made anew).
  bool given_since = false;
  // Nothing changed the file since our write: the record keeps its identity and the file's
  // device, inode and change time are those.
  bool untouched = false;
  // The record keeps no identity, and the user took the file over whole (no member of ours
  // left in it): an edit in place cannot be told from a remake at our mode.
  bool taken_whole_unproven = false;
  // The content left holds a secret (an API key or token, ours or the user's), and whether
  // each is the value the file held at `users_last`.
  bool secret_left = false;
  bool secrets_held_at_users_last = false;
  // A record without digests leaves a key that may still be ours: owner-only.
  bool key_may_stay = false;
};

// The mode: the one the user gave since our write stays; otherwise the user's last (the
// narrower of it and the mode now where the file was taken over whole without a proven
// identity). A file left holding a secret gets a mode wider than it has now only when
// nothing changed it since our write and each secret is the value it held at that mode;
// else the narrower of the two. nullopt: the mode stays as it is.
std::optional<std::uint32_t> cleanup_mode(const ModeFacts& facts);

}  // namespace lorq::agent_engine
