#include "render/owned_values.hpp"

#include <algorithm>

#include <lorq/contract/secure_buffer.hpp>
#include "base/file_reading.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;

const contract::Json* member(const contract::Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// The digest binds the value to its path, so one member's digest says nothing of another's.
std::optional<std::string> digest_of_text(const RevisionMac& mac, std::string_view path,
                                          std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto digest = mac(path, *text);
  contract::secure_wipe(*text);
  return digest;
}

// Whether a table is written inline is the file's layout, not its value.
void drop_inline_layout(toml::node& node) {
  if (auto* table = node.as_table()) {
    table->is_inline(false);
    for (auto&& [name, value] : *table) drop_inline_layout(value);
  } else if (auto* array = node.as_array()) {
    for (auto& item : *array) drop_inline_layout(item);
  }
}

}  // namespace

std::string_view api_key_path(Agent agent) {
  switch (agent) {
    case Agent::kClaude:
      return "env.ANTHROPIC_AUTH_TOKEN";
    case Agent::kOpencode:
      return kOpencodeKeyPath;
    case Agent::kCodex:
      break;
  }
  return "auth.OPENAI_API_KEY";
}

const contract::Json* owned_json_value(Agent agent, const contract::Json& document, std::string_view path) {
  switch (agent) {
    case Agent::kClaude:
      if (!path.starts_with("env.")) return nullptr;
      if (const auto* env = member(document, "env")) return member(*env, path.substr(4));
      return nullptr;
    case Agent::kOpencode:
      if (path == "model") return member(document, "model");
      if (path == kOpencodeProviderPath || path == kOpencodeKeyPath) {
        const auto* provider = member(document, "provider");
        const auto* entry = provider == nullptr ? nullptr : member(*provider, kRouterProviderId);
        if (entry == nullptr || path == kOpencodeProviderPath) return entry;
        const auto* options = member(*entry, "options");
        return options == nullptr ? nullptr : member(*options, "apiKey");
      }
      return nullptr;
    case Agent::kCodex:
      if (!path.starts_with("auth.")) return nullptr;
      return member(document, path.substr(5));
  }
  return nullptr;
}

const toml::node* owned_toml_value(const TomlTable& document, std::string_view path) {
  if (path == kCodexProviderPath) {
    const auto* providers = document.get_as<toml::table>("model_providers");
    return providers == nullptr ? nullptr : providers->get(kRouterProviderId);
  }
  if (path.starts_with("auth.") || path == "model_providers") return nullptr;
  return document.get(path);
}

std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path,
                                              const contract::Json& value) {
  // The compact encoder writes members in byte order and a number as the text it was read
  // with: one text for one value as our readers give it.
  auto text = encode_compact_json(value);
  return digest_of_text(mac, path, text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path, const toml::node& value) {
  // The node as the one value of a document, written by our own TOML writer.
  TomlTable holder;
  value.visit([&](const auto& node) { holder.insert_or_assign("v", node); });
  drop_inline_layout(*holder.get("v"));
  auto text = serialize_toml_document(holder);
  return digest_of_text(mac, path, text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

bool owned_path_in_file(Agent agent, std::string_view role, std::string_view path) {
  if (agent != Agent::kCodex) return true;
  return path.starts_with("auth.") == (role == "auth");
}

std::vector<std::string> digest_paths(Agent agent, std::string_view role, const std::vector<std::string>& owned_paths) {
  std::vector<std::string> paths;
  for (const auto& path : owned_paths) {
    if (owned_path_in_file(agent, role, path)) paths.push_back(path);
  }
  if (agent == Agent::kOpencode && std::find(paths.begin(), paths.end(), kOpencodeProviderPath) != paths.end()) {
    paths.emplace_back(kOpencodeKeyPath);
  }
  return paths;
}

OwnedDigests owned_value_digests(const RevisionMac& mac, Agent agent, std::string_view role,
                                 const contract::Json& document, const std::vector<std::string>& owned_paths) {
  OwnedDigests digests;
  for (const auto& path : digest_paths(agent, role, owned_paths)) {
    const contract::Json* value = owned_json_value(agent, document, path);
    if (value == nullptr) continue;
    if (auto digest = owned_value_digest(mac, path, *value)) digests.emplace(path, std::move(*digest));
  }
  return digests;
}

OwnedDigests owned_value_digests(const RevisionMac& mac, const TomlTable& document,
                                 const std::vector<std::string>& owned_paths) {
  OwnedDigests digests;
  for (const auto& path : digest_paths(Agent::kCodex, "config", owned_paths)) {
    const toml::node* value = owned_toml_value(document, path);
    if (value == nullptr) continue;
    if (auto digest = owned_value_digest(mac, path, *value)) digests.emplace(path, std::move(*digest));
  }
  return digests;
}

std::optional<OwnedDigests> owned_value_digests(const RevisionMac& mac, Agent agent, std::string_view role, bool jsonc,
                                                std::string_view bytes, const std::vector<std::string>& owned_paths) {
  if (agent == Agent::kCodex && role == "config") {
    auto table = parse_toml_document(bytes);
    if (!table) return std::nullopt;
    return owned_value_digests(mac, *table, owned_paths);
  }
  auto document = parse_agent_json_as_written(bytes, jsonc);
  if (!document) return std::nullopt;
  return owned_value_digests(mac, agent, role, *document, owned_paths);
}

std::set<std::string> members_still_ours(Agent agent, const std::vector<std::string>& paths,
                                         const OwnedDigests& recorded, const OwnedDigests& now) {
  std::set<std::string> ours;
  for (const auto& path : paths) {
    const auto was = recorded.find(path);
    const auto is = now.find(path);
    if (was != recorded.end() && is != now.end() && was->second == is->second) ours.insert(path);
  }
  const std::string key(api_key_path(agent));
  if (agent == Agent::kCodex && now.contains(key) && !ours.contains(key)) ours.erase(std::string(kCodexLoginModePath));
  return ours;
}

}  // namespace lorq::agent_engine
