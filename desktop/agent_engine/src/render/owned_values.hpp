#pragma once
// The values a write puts under its owned paths, and their keyed digests: the record keeps
// a digest per owned path, never the value, so cleanup and the next write can tell a member
// that still holds what we wrote from one the user changed since. The digests are taken
// with the token-signing key, so a digest of the API key is no way to test guesses at it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/contract/json.hpp>
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"

namespace lorq::agent_engine {

// The owned path that holds the API key inside opencode's provider entry.
inline constexpr std::string_view kOpencodeKeyPath = "provider.lorq-router.options.apiKey";
// Codex's login mode in auth.json: it goes with the key beside it, ours or the user's.
inline constexpr std::string_view kCodexLoginModePath = "auth.auth_mode";

// The path of an Agent's files whose value is the API key when we wrote it.
std::string_view api_key_path(lorq::agent::Agent agent);

// The value under an owned path of an Agent's JSON document (Claude Code's "env.KEY",
// opencode's "model", "provider.lorq-router" and its key, Codex's "auth.KEY"); null when the
// document has none there.
const contract::Json* owned_json_value(lorq::agent::Agent agent, const contract::Json& document, std::string_view path);
// The node under an owned path of Codex's config.toml; null for none and for auth.json's paths.
const toml::node* owned_toml_value(const TomlTable& document, std::string_view path);

// The keyed digest of the value under `path`, over its canonical text; nullopt when it has
// none (a float that is not finite, a path the MAC refuses).
std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path,
                                              const contract::Json& value);
std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path, const toml::node& value);

// Whether `path` of the Agent's files lives in the file of `role` (Codex keeps "auth." in
// auth.json and the rest in config.toml; the others have one file).
bool owned_path_in_file(lorq::agent::Agent agent, std::string_view role, std::string_view path);

// The digest of each owned path of this file that holds a value in `bytes`, and of the API
// key inside opencode's provider; nullopt when the bytes do not read as the Agent's file.
std::optional<std::map<std::string, std::string>> owned_value_digests(const RevisionMac& mac, lorq::agent::Agent agent,
                                                                      std::string_view role, bool jsonc,
                                                                      std::string_view bytes,
                                                                      const std::vector<std::string>& owned_paths);

}  // namespace lorq::agent_engine
