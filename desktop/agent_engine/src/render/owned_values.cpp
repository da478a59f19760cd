/*
 * Finds the configuration members an Agent's files hold under known paths and digests their
 * values, so that a later read can tell which are still as recorded. File text is parsed, each
 * path is looked up, and the value is put in a fixed form and passed with its path to the keyed
 * digest. `members_still_ours` then compares the recorded digests with the current ones. Codex
 * needs the most care, since its paths are split between a TOML file and a JSON one. The last
 * functions pick out members that hold credentials and compare two values directly.
 */
#include "render/owned_values.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <lorq/contract/secure_buffer.hpp>
#include "base/file_reading.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;

// Returns a pointer into `object`, valid only while the document lives unchanged. A missing name
// and a value that is not an object both give null, so callers can walk down without checking
// types.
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
  // The text may spell out an API key, so it is overwritten as soon as the digest exists.
  contract::secure_wipe(*text);
  return digest;
}

// A JSON number's text in one form for one value, as the Agents' readers see numbers:
// "1.0", "1", "1E0" and "10e-1" all become "1e0"; zero of either sign "0". The digits are
// kept whole, so two numbers that differ anywhere never share a form.
std::string canonical_number(std::string_view text) {
  // Traced on "12.50e1": the digits are 1250 with two before the point, and the exponent is 1.
  // Trailing zeros go, leaving 125, and 2 + 1 - 1 gives "1.25e2". For "0.05" the digits are 005
  // with one before the point; dropping two leading zeros moves the point to -1, which gives
  // "5e-2".
  std::string_view rest = text;
  const bool negative = rest.starts_with('-');
  if (negative || rest.starts_with('+')) rest.remove_prefix(1);
  std::string digits;
  std::int64_t point = 0;  // digits before the decimal point
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '.') {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (!seen_point) ++point;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    std::string_view power = rest.substr(i + 1);
    const bool down = power.starts_with('-');
    if (down || power.starts_with('+')) power.remove_prefix(1);
    for (const char c : power) {
      if (c < '0' || c > '9') break;
      // Past this the value is zero or not finite, which the readers refuse anyway.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (down) exponent = -exponent;
  }
  const auto first = digits.find_first_not_of('0');
  // Returned before the sign and exponent are used, so "-0.0" and "0e5" both give "0".
  if (first == std::string::npos) return "0";
  // Each leading zero removed moves the decimal point one place left relative to the digits that
  // remain, so `point` can become negative.
  point -= static_cast<std::int64_t>(first);
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  // The value is 0.DIGITS times ten to (point + exponent); written as D.IGITS e (that - 1).
  std::string out = negative ? "-" : "";
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(point + exponent - 1);
  return out;
}

// The value with every number in its canonical form (`canonical_number`).
contract::Json canonical_numbers(const contract::Json& value) {
  // A number kept as its source text is taken first, so its digits do not pass through a
  // floating-point value. Other numbers go through `dump`, and both end in the same form.
  if (const auto text = number_text_of(value)) return json_number_text(canonical_number(*text));
  if (value.is_number()) return json_number_text(canonical_number(value.dump()));
  if (value.is_object()) {
    // The encoder puts the members in byte order of their names. Appended to the list, not
    // looked up by name: the names of one object are distinct already, and a lookup for
    // each would be a pass over the members before it.
    contract::Json out = contract::Json::object();
    auto& members = json_member_list(out);
    members.reserve(value.size());
    for (const auto& [name, member] : value.items()) members.emplace_back(name, canonical_numbers(member));
    return out;
  }
  if (value.is_array()) {
    contract::Json out = contract::Json::array();
    for (const auto& item : value) out.push_back(canonical_numbers(item));
    return out;
  }
  return value;
}

// Whether a table is written inline is the file's layout, not its value.
void drop_inline_layout(toml::node& node) {
  // Goes through nested tables and arrays, because an inline table can sit at any depth and would
  // otherwise change the serialised text.
  if (auto* table = node.as_table()) {
    table->is_inline(false);
    for (auto&& [name, value] : *table) drop_inline_layout(value);
  } else if (auto* array = node.as_array()) {
    for (auto& item : *array) drop_inline_layout(item);
  }
}

}  // namespace

// Codex leaves the switch and gets the path in its sign-in file. The prefix before the first dot
// says where the member lives and is not always a real parent: "auth." stands for the file itself.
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

// Returns a pointer into `document`, or null when the path is not one known for the Agent or the
// member is absent. The two cases look the same to the caller.
const contract::Json* owned_json_value(Agent agent, const contract::Json& document, std::string_view path) {
  switch (agent) {
    case Agent::kClaude:
      if (!path.starts_with("env.")) return nullptr;
      // Only the "env." prefix is cut off. The rest is looked up as one name, so a dot inside it
      // is not taken as another level.
      if (const auto* env = member(document, "env")) return member(*env, path.substr(4));
      return nullptr;
    case Agent::kOpencode:
      if (path == "model") return member(document, "model");
      // The key lies inside the provider entry, so both paths share one walk: provider, our entry,
      // and for the key also options and apiKey.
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
      // The sign-in file has no "auth" object: "auth.tokens" is the root member "tokens".
      return member(document, path.substr(5));
  }
  return nullptr;
}

const contract::Json* opencode_address_in(const contract::Json& document) {
  const auto* entry = owned_json_value(Agent::kOpencode, document, kOpencodeProviderPath);
  const auto* options = entry == nullptr ? nullptr : member(*entry, "options");
  return options == nullptr ? nullptr : member(*options, "baseURL");
}

// Apart from our own provider entry, only root keys are found, since the path is looked up as one
// name. "auth." paths belong to the JSON file. The whole "model_providers" table gives null, as it
// can also hold providers that are not ours.
const toml::node* owned_toml_value(const TomlTable& document, std::string_view path) {
  if (path == kCodexProviderPath) {
    const auto* providers = document.get_as<toml::table>("model_providers");
    return providers == nullptr ? nullptr : providers->get(kRouterProviderId);
  }
  if (path.starts_with("auth.") || path == "model_providers") return nullptr;
  return document.get(path);
}

// Gives nothing when the value cannot be encoded; callers then leave the path out of their
// digests.
std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path,
                                              const contract::Json& value) {
  // The compact encoder writes members in byte order; numbers are compared by value, as the
  // Agents read them, so a file re-saved with "1" for "1.0" still holds what we wrote.
  auto text = encode_compact_json(canonical_numbers(value));
  return digest_of_text(mac, path, text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

// Unlike `owned_value_digest`, this tells "1.0" from "1". The two agree only where the value's
// spelling is already canonical, so a digest must be compared with one of the kind that was
// recorded.
std::optional<std::string> spelled_value_digest(const RevisionMac& mac, std::string_view path,
                                                const contract::Json& value) {
  // The compact encoder writes members in byte order and a number as the text it was read with.
  auto text = encode_compact_json(value);
  return digest_of_text(mac, path, text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

std::optional<std::string> owned_value_digest(const RevisionMac& mac, std::string_view path, const toml::node& value) {
  // The node as the one value of a document, written by our own TOML writer.
  TomlTable holder;
  // The visit hands over the node as its concrete type, which the insert needs. The fixed name "v"
  // keeps the member's own key out of the text; the path given to the digest identifies it
  // instead.
  value.visit([&](const auto& node) { holder.insert_or_assign("v", node); });
  drop_inline_layout(*holder.get("v"));
  auto text = serialize_toml_document(holder);
  return digest_of_text(mac, path, text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

// Codex paths are split by prefix: "auth.OPENAI_API_KEY" belongs to the role "auth" and "model" to
// the other one. For the other Agents the role is ignored.
bool owned_path_in_file(Agent agent, std::string_view role, std::string_view path) {
  if (agent != Agent::kCodex) return true;
  return path.starts_with("auth.") == (role == "auth");
}

std::vector<std::string> digest_paths(Agent agent, std::string_view role, const std::vector<std::string>& owned_paths) {
  std::vector<std::string> paths;
  for (const auto& path : owned_paths) {
    if (owned_path_in_file(agent, role, path)) paths.push_back(path);
  }
  // The key gets its own digest beside the provider's. If the user edits another part of the
  // provider entry, its digest changes, but the key can still be recognised as ours.
  if (agent == Agent::kOpencode && std::find(paths.begin(), paths.end(), kOpencodeProviderPath) != paths.end()) {
    paths.emplace_back(kOpencodeKeyPath);
  }
  return paths;
}

// A path whose member is absent or cannot be encoded gets no entry, so the result may be shorter
// than `owned_paths`. Readers must treat a missing entry as unknown, not as unchanged.
OwnedDigests owned_value_digests(const RevisionMac& mac, Agent agent, std::string_view role,
                                 const contract::Json& document, const std::vector<std::string>& owned_paths) {
  OwnedDigests digests;
  const auto paths = digest_paths(agent, role, owned_paths);
  for (const auto& path : paths) {
    const contract::Json* value = owned_json_value(agent, document, path);
    if (value == nullptr) continue;
    if (auto digest = owned_value_digest(mac, path, *value)) digests.emplace(path, std::move(*digest));
  }
  // The address inside our provider, so that one the user puts there is told from ours by
  // what we wrote, not by its look.
  if (agent == Agent::kOpencode && std::find(paths.begin(), paths.end(), kOpencodeProviderPath) != paths.end()) {
    // The address has its own path constant and is added here, not in `digest_paths`, so spelled
    // digests do not include it.
    if (const contract::Json* address = opencode_address_in(document)) {
      if (auto digest = owned_value_digest(mac, kOpencodeUrlPath, *address)) {
        digests.emplace(std::string(kOpencodeUrlPath), std::move(*digest));
      }
    }
  }
  return digests;
}

OwnedDigests spelled_value_digests(const RevisionMac& mac, Agent agent, std::string_view role,
                                   const contract::Json& document, const std::vector<std::string>& owned_paths) {
  OwnedDigests digests;
  for (const auto& path : digest_paths(agent, role, owned_paths)) {
    const contract::Json* value = owned_json_value(agent, document, path);
    if (value == nullptr) continue;
    if (auto digest = spelled_value_digest(mac, path, *value)) digests.emplace(path, std::move(*digest));
  }
  return digests;
}

OwnedDigests owned_value_digests(const RevisionMac& mac, const TomlTable& document,
                                 const std::vector<std::string>& owned_paths) {
  OwnedDigests digests;
  // The role is fixed to "config", which filters out the "auth." paths before the lookup.
  for (const auto& path : digest_paths(Agent::kCodex, "config", owned_paths)) {
    const toml::node* value = owned_toml_value(document, path);
    if (value == nullptr) continue;
    if (auto digest = owned_value_digest(mac, path, *value)) digests.emplace(path, std::move(*digest));
  }
  return digests;
}

// No result means the bytes could not be parsed; an empty map means they were parsed but none of
// the paths yielded a digest. Callers that decide on ownership need to keep the two apart.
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

// A path counts as ours only with a recorded digest that equals one of the current ones; an
// unrecorded path is never claimed. `spelled` is optional and adds a second chance to match, for a
// record made from values as they were spelled. It can add paths but not remove them.
std::set<std::string> members_still_ours(Agent agent, const std::vector<std::string>& paths,
                                         const OwnedDigests& recorded, const OwnedDigests& now,
                                         const OwnedDigests* spelled) {
  std::set<std::string> ours;
  for (const auto& path : paths) {
    const auto was = recorded.find(path);
    if (was == recorded.end()) continue;
    const auto is = now.find(path);
    if (is != now.end() && was->second == is->second) ours.insert(path);
    if (spelled == nullptr) continue;
    const auto spelt = spelled->find(path);
    if (spelt != spelled->end() && was->second == spelt->second) ours.insert(path);
  }
  const std::string key(api_key_path(agent));
  // The login mode goes with the key. If the file holds a key that is not ours, the mode is given
  // up even when its own digest matches, because it now serves someone else's key. With no key in
  // the file, the mode keeps its own result.
  if (agent == Agent::kCodex && now.contains(key) && !ours.contains(key)) ours.erase(std::string(kCodexLoginModePath));
  return ours;
}

// Pairs two members whose meaning depends on each other, and works from either side: Claude's
// address gives its token path and the token path gives the address. Codex pairs the key with the
// login mode. For opencode and other paths there is no partner.
std::optional<std::string_view> paired_member(Agent agent, std::string_view path) {
  static constexpr std::string_view kClaudeUrl = "env.ANTHROPIC_BASE_URL";
  const std::string_view key = api_key_path(agent);
  switch (agent) {
    case Agent::kClaude:
      if (path == kClaudeUrl) return key;
      if (path == key) return kClaudeUrl;
      break;
    case Agent::kCodex:
      if (path == key) return kCodexLoginModePath;
      if (path == kCodexLoginModePath) return key;
      break;
    case Agent::kOpencode:
      break;
  }
  return std::nullopt;
}

namespace {

// An env name that reads as a credential's.
bool secret_env_name(std::string_view name) {
  // Upper-cased first, ASCII only, so the match ignores case: "my_api_key" ends in KEY and counts,
  // while "TOKEN_COUNT" does not, because only the ending is tested. The custom headers variable
  // is named outright since it has none of these endings.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string_view text(upper);
  if (text == "ANTHROPIC_CUSTOM_HEADERS") return true;
  static constexpr std::array<std::string_view, 4> kEndings = {"KEY", "TOKEN", "SECRET", "PASSWORD"};
  return std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view end) { return text.ends_with(end); });
}

}  // namespace

// Looks at the whole document and not just at owned paths, so credentials the user put there are
// found too. The result is keyed by the same dotted paths as the lookups above. A root that is not
// an object gives an empty result.
SecretMembers secret_members(Agent agent, std::string_view role, const contract::Json& document) {
  SecretMembers found;
  if (!document.is_object()) return found;
  switch (agent) {
    case Agent::kClaude:
      if (const auto* env = member(document, "env"); env != nullptr && env->is_object()) {
        for (const auto& [name, value] : env->items()) {
          if (secret_env_name(name)) found.emplace("env." + name, value);
        }
      }
      break;
    case Agent::kOpencode:
      if (const auto* providers = member(document, "provider"); providers != nullptr && providers->is_object()) {
        for (const auto& [id, entry] : providers->items()) {
          // Each provider is searched, not only ours. `member` gives null for an entry that is not
          // an object, so a malformed one is skipped.
          const auto* options = member(entry, "options");
          if (options == nullptr) continue;
          for (const char* name : {"apiKey", "headers"}) {
            if (const auto* value = member(*options, name))
              found.emplace("provider." + id + ".options." + name, *value);
          }
        }
      }
      break;
    case Agent::kCodex:
      // Codex's config.toml is not searched here; these members are looked for only in its sign-in
      // file.
      if (role != "auth") break;
      for (const std::string_view name :
           {std::string_view("OPENAI_API_KEY"), std::string_view("tokens"), std::string_view("agent_identity"),
            std::string_view("personal_access_token"), std::string_view("bedrock_api_key")}) {
        if (const auto* value = member(document, name)) found.emplace("auth." + std::string(name), *value);
      }
      break;
  }
  return found;
}

// Compares by value: member order and number spelling do not count, so 1.0 equals 1. If either
// side cannot be encoded the answer is false, even for two identical values. Both texts are wiped
// because they may contain credentials.
bool same_member_value(const contract::Json& left, const contract::Json& right) {
  auto a = encode_compact_json(canonical_numbers(left));
  auto b = encode_compact_json(canonical_numbers(right));
  const bool same = a && b && *a == *b;
  if (a) contract::secure_wipe(*a);
  if (b) contract::secure_wipe(*b);
  return same;
}

}  // namespace lorq::agent_engine
