#pragma once
// opencode's provider: whether it is still ours, the address inside it read with the key beside
// it, and how the preview names what comes back or goes of it.

#include <optional>
#include <string>
#include <string_view>

#include "cleanup/cleanup_one_file.hpp"

namespace lorq::agent_engine::cleanup_detail {

// Whether opencode's provider entry is still the one we write: the key inside it the stored
// key (or gone), the rest what the saved section renders today with the router's address
// the entry holds. Compared as the digests compare values: members in any order, numbers
// by value.
bool opencode_provider_is_ours(const contract::Json& value, const SavedConfig& saved, std::string_view api_key,
                               const RevisionMac& mac);

// The address inside opencode's provider where the user kept the provider as theirs: ours
// when one of our writes wrote it (`provider_address_ours`), read as a pair with the key
// beside it (`key`, what is known of that key). Ours beside our key gets its origin; beside
// the user's key, or none, ours goes; the user's own stays. nullopt where the provider comes
// back whole or holds no address.
std::optional<MemberDecision> provider_address_decision(const contract::Json& document, const MemberFacts& key,
                                                        bool provider_ours, const Judging& judging);

// The user's address inside opencode's provider in the version `version` names: nullopt
// when it had none there, or only an address of ours (as the record judges it).
std::optional<contract::Json> users_provider_address(const Judging& judging, const std::string& version);

// The preview lists of opencode's provider, from the provider as the file holds it now and
// as the cleanup leaves it, read once for both.
void name_provider_members(OneFile& one);

}  // namespace lorq::agent_engine::cleanup_detail
