#pragma once
// Which members of one Agent file still hold what the record says our last write put there,
// as the write between two writes, its hand-back and the cleanup judge them.
//
// An entry of the version before numbers were digested by value (`digests_by_spelling`)
// took a digest over each number's spelling in the file. Judged by today's digests alone,
// every member of its that holds a number, such as opencode's provider with the options of
// its models, would read as the user's after any change to the file. So such an entry's
// members hold ours when either digest matches, and opencode's provider also when it is, by
// value, what the entry's saved section renders with the router's address it holds and the
// key our write put inside it.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/model_config.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/contract/json.hpp>
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"
#include "models/model_state.hpp"
#include "render/owned_values.hpp"

namespace lorq::agent_engine {

// The saved section of the Agent as a whole model configuration: checked as a write would
// check it, and read into the renderers' record.
struct SavedConfig {
  lorq::agent::desktop::ModelConfig config;
  // The opencode section as decoded, for the numbers of its free objects as the write gave them.
  std::optional<lorq::agent::OpenCodeConfig> opencode_as_given;
};
// nullopt when the section does not pass those checks.
std::optional<SavedConfig> saved_section(lorq::agent::Agent agent, const ManagedAgentState& managed);

// The address inside an opencode provider entry (its `options.baseURL`); null when the
// entry has none.
const contract::Json* opencode_provider_address(const contract::Json& provider);
// Whether `address` is a router address, as our writes put in that entry.
bool is_router_address(const contract::Json* address);
// Whether `address` inside our provider holds what one of our writes put there
// (`address_is_ours`): by the digest `managed` keeps of it, by its look under a record that
// keeps none. A version of the file before a write of ours is judged the same way.
bool provider_address_ours(const RevisionMac& owned_mac, const ManagedAgentState& managed,
                           const contract::Json* address);

struct JudgedMembers {
  std::set<std::string> ours;    // those that still hold what our last write put there
  std::set<std::string> absent;  // those our last write left absent and that are absent still
  // opencode's provider of ours changed, with the address our write put in it left:
  // that address is still ours, so the user has not taken the file over whole.
  bool router_address_left = false;
  [[nodiscard]] bool none_ours() const { return ours.empty() && !router_address_left; }
};

// The digest paths of the file of `role` judged against `managed`, which keeps digests.
JudgedMembers judge_members(const RevisionMac& owned_mac, lorq::agent::Agent agent, std::string_view role,
                            const ManagedAgentState& managed, const contract::Json& document);
JudgedMembers judge_members(const RevisionMac& owned_mac, const ManagedAgentState& managed, const TomlTable& document);
// The same of a file's bytes; nullopt when they do not read as the Agent's file.
std::optional<JudgedMembers> judge_members(const RevisionMac& owned_mac, lorq::agent::Agent agent,
                                           std::string_view role, bool jsonc, std::string_view bytes,
                                           const ManagedAgentState& managed);

// Whether `value` under the digest path `path` holds the digest `managed` keeps for it.
bool holds_recorded_value(const RevisionMac& owned_mac, const ManagedAgentState& managed, std::string_view path,
                          const contract::Json& value);

// Whether our last write left the digest path `path` absent: it has an origin but no
// digest, or under an entry that kept no origins, no digest.
bool left_absent_by_us(const ManagedAgentState& managed, std::string_view path);

}  // namespace lorq::agent_engine
