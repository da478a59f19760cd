#pragma once
// The values a write puts under its owned paths, and their keyed digests: the record keeps
// a digest per owned path, never the value, so cleanup and the next write can tell a member
// that still holds what we wrote from one the user changed since. The digests are taken
// with the token-signing key, so a digest of the API key is no way to test guesses at it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/contract/json.hpp>
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"

namespace lorq::agent_engine {

// Our provider entries, as owned paths.
inline constexpr std::string_view kOpencodeProviderPath = "provider.lorq-router";
inline constexpr std::string_view kCodexProviderPath = "model_providers.lorq-router";
// The owned path that holds the API key inside opencode's provider entry.
inline constexpr std::string_view kOpencodeKeyPath = "provider.lorq-router.options.apiKey";
// The address inside opencode's provider entry, which the key there is sent to. Judged
// with the provider and the key beside it; the record keeps the digest of the address our
// last write put there beside the provider's, and names it in `replaced_beside_pairs`.
inline constexpr std::string_view kOpencodeUrlPath = "provider.lorq-router.options.baseURL";
// Codex's login mode in auth.json: it goes with the key beside it, ours or the user's.
inline constexpr std::string_view kCodexLoginModePath = "auth.auth_mode";

// The path of an Agent's files whose value is the API key when we wrote it.
std::string_view api_key_path(lorq::agent::Agent agent);

// The value under an owned path of an Agent's JSON document (Claude Code's "env.KEY",
// opencode's "model", "provider.lorq-router" and its key, Codex's "auth.KEY"); null when the
// document has none there.
const contract::Json* owned_json_value(lorq::agent::Agent agent, const contract::Json& document, std::string_view path);
// The address inside our provider entry in an opencode document; null when it has none.
const contract::Json* opencode_address_in(const contract::Json& document);
// The node under an owned path of Codex's config.toml; null for none and for auth.json's paths.
const toml::node* owned_toml_value(const TomlTable& document, std::string_view path);

// The keyed digest of the value under `path`, over its canonical text; nullopt when it has
// none (a float that is not finite, a path the MAC refuses).
std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path,
                                              const contract::Json& value);
std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path, const toml::node& value);
// The digest the version before this one took of a JSON value: over its text with every
// number as the file spells it, so that "1.0" and "1" differ. Only the records that version
// wrote (`digests_by_spelling`) are judged by it; TOML values were digested as they are now.
std::optional<std::string> spelled_value_digest(const RevisionMac& mac, std::string_view path,
                                                const contract::Json& value);

// Whether `path` of the Agent's files lives in the file of `role` (Codex keeps "auth." in
// auth.json and the rest in config.toml; the others have one file).
bool owned_path_in_file(lorq::agent::Agent agent, std::string_view role, std::string_view path);

// Owned path to the keyed digest of the value under it.
using OwnedDigests = std::map<std::string, std::string>;

// The paths of this file that digests are kept for: its owned paths, and the API key inside
// opencode's provider when the provider is owned.
std::vector<std::string> digest_paths(lorq::agent::Agent agent, std::string_view role,
                                      const std::vector<std::string>& owned_paths);

// The digest of each of `digest_paths` that holds a value in the file; the bytes' form is
// nullopt when they do not read as the Agent's file.
std::optional<OwnedDigests> owned_value_digests(const RevisionMac& mac, lorq::agent::Agent agent, std::string_view role,
                                                bool jsonc, std::string_view bytes,
                                                const std::vector<std::string>& owned_paths);
OwnedDigests owned_value_digests(const RevisionMac& mac, lorq::agent::Agent agent, std::string_view role,
                                 const contract::Json& document, const std::vector<std::string>& owned_paths);
OwnedDigests owned_value_digests(const RevisionMac& mac, const TomlTable& document,
                                 const std::vector<std::string>& owned_paths);
// The same paths' digests as `spelled_value_digest` takes them.
OwnedDigests spelled_value_digests(const RevisionMac& mac, lorq::agent::Agent agent, std::string_view role,
                                   const contract::Json& document, const std::vector<std::string>& owned_paths);

// Those of `paths` that hold in `now` what `recorded` says our write put there, or in
// `spelled` (the same values' digests by spelling, for a record that took them so) when
// given. Codex's login mode describes the key beside it: beside a key of the user's it is
// the user's too.
std::set<std::string> members_still_ours(lorq::agent::Agent agent, const std::vector<std::string>& paths,
                                         const OwnedDigests& recorded, const OwnedDigests& now,
                                         const OwnedDigests* spelled = nullptr);

// The other member of the pair `path` belongs to, when it belongs to one: members an Agent
// reads together, which cleanup gives back together or not at all. Claude Code sends
// ANTHROPIC_AUTH_TOKEN to ANTHROPIC_BASE_URL; Codex reads auth_mode as the kind of the login
// whose key is OPENAI_API_KEY. opencode keeps its baseURL and apiKey in one owned member,
// the provider entry, which is judged whole already.
std::optional<std::string_view> paired_member(lorq::agent::Agent agent, std::string_view path);

// The members of an Agent's JSON file that hold an API key or a token, ours or the user's,
// by a path of their own: Claude Code's env entries whose names end in KEY, TOKEN, SECRET or
// PASSWORD, and its custom headers; every opencode provider's apiKey and headers; Codex's
// API key and logins in auth.json. Codex's config.toml holds none of ours.
using SecretMembers = std::map<std::string, contract::Json>;
SecretMembers secret_members(lorq::agent::Agent agent, std::string_view role, const contract::Json& document);

// Whether two values hold the same data as the Agents read them: members in any order,
// numbers by value.
bool same_member_value(const contract::Json& left, const contract::Json& right);

}  // namespace lorq::agent_engine
