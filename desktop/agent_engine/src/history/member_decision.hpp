#pragma once
// The decision for one member of ours, as data with its reason: the cleanup takes it for each
// member and pair of a file, and a write for each member it stops owning, so that the two
// never judge one member two ways.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_state.hpp"

namespace lorq::agent_engine {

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

// Codex's ChatGPT login in auth.json (the credentials our key takes out) as one member: it
// holds ours while none of its credentials is there, as our writes leave the file, and is
// read with the API key and its login mode. `last_refresh` is no credential: the time Codex
// last refreshed the login's tokens, which the user may set or Codex may leave behind. Alone
// it does not make the login the user's; it stays as the user left it beside the login that
// comes back.
bool is_login_credential(std::string_view name);  // a name of auth.json, "tokens"
struct LoginFacts {
  std::vector<std::string> found;       // the login's members in the file now (auth.json names)
  bool key_and_mode_ours = false;       // the key and its mode both still hold what we wrote
  std::string origin;                   // the version that held the login (or kAbsentOrigin)
  std::optional<std::string> replaced;  // taken as it stood beside the user's key or mode
};
MemberFacts login_member_facts(const LoginFacts& login);

// The address inside opencode's provider where the user kept the provider as theirs, read
// with the key beside it. It is ours when one of our writes wrote it: the record's digest
// says so (`recorded`); only a record that keeps no digest of it goes by its look, a router
// address (`router_look`). A loopback address the user put there is theirs.
bool address_is_ours(std::optional<bool> recorded, bool router_look);
struct ProviderAddressFacts {
  bool ours = false;  // address_is_ours
  bool key_present = false;
  bool key_ours = false;                // the key beside it holds what our last write put there
  std::string origin;                   // its own, or the provider's (`provider_address_origin`)
  std::optional<std::string> replaced;  // taken as it stood beside the user's key
};
MemberFacts provider_address_member_facts(const ProviderAddressFacts& address);

// One member's decision: a member the user changed or removed stays theirs; one still ours
// gets its origin, unless the member it is read with is the user's now or a write took it
// as it stood beside that: then ours goes, never given a value that did not stand beside
// the user's, and its earlier value is left in its backup.
MemberDecision decide_member(std::string path, const MemberFacts& facts);

// The version a removed member's earlier value is in; nullopt when it had none.
std::optional<std::string> version_named(const MemberDecision& decision);

}  // namespace lorq::agent_engine
