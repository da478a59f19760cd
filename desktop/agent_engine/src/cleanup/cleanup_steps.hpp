#pragma once
// The cleanup of one Agent file, step by step, as the rule of our members reads: what is on
// disk now; for each member of ours (or pair of them) the decision, as data with its reason;
// the content those decisions leave; the mode that follows from the record, the file now and
// the secrets left. The write's hand-back of a member it stops owning takes the same decision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/platform/file_ops.hpp>
#include "models/model_state.hpp"

namespace lorq::agent_engine {

// --- The member decision ---------------------------------------------------------------

enum class MemberOutcome {
  kGiveBack,    // it gets its origin (goes when the origin had no value there)
  kKeepUsers,   // it stays as the user left it
  kRemoveOurs,  // ours goes, nothing comes back: the earlier value stays in a backup
};

enum class DecisionReason {
  kStillOurs,       // holds what our last write put there (or stayed absent as it left it)
  kChangedByUser,   // the user changed it since our last write
  kRemovedByUser,   // the user took it out since our last write
  kPartnerIsUsers,  // the member it is read with is the user's now
  kTakenAsItStood,  // a write took it as it stood beside the user's changed partner
};

// What is known of one member of ours when it is judged.
struct MemberFacts {
  bool present = false;     // the file holds a value there
  bool holds_ours = false;  // present and ours, or absent as our last write left it
  // The member it is read with, when that is owned too: whether it still holds ours.
  std::optional<bool> partner_holds_ours;
  std::string origin;  // the version its origin is (or kAbsentOrigin)
  // The version holding the value a write replaced when it took the member as it stood
  // (its origin is then absent): named, never given back.
  std::optional<std::string> replaced;
};

struct MemberDecision {
  std::string path;
  MemberOutcome outcome = MemberOutcome::kKeepUsers;
  DecisionReason reason = DecisionReason::kChangedByUser;
  // kGiveBack: the version given back. kRemoveOurs: the version that holds the earlier
  // value, whose backup the preview names; kAbsentOrigin when there was none.
  std::string version;
  bool operator==(const MemberDecision&) const = default;
};

// One member's decision: a member the user changed or removed stays theirs; one still ours
// gets its origin, unless the member it is read with is the user's now or a write took it
// as it stood beside that: then ours goes, never given a value that did not stand beside
// the user's, and its earlier value is left in its backup.
MemberDecision decide_member(std::string path, const MemberFacts& facts);

// The version a removed member's earlier value is in; nullopt when it had none.
std::optional<std::string> version_named(const MemberDecision& decision);

// --- The mode ----------------------------------------------------------------------------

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
