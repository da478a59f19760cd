/*
 * Compares keyed digests of what an Agent's file holds today with the digests the managed entry
 * keeps, and sorts the paths into those still ours and those still absent. Bytes are parsed as
 * TOML for Codex's config and as JSON otherwise, then both routes meet in `judgement`, which reads
 * `owned_values` without a check, so the entry must have them. opencode's provider gets a second
 * look when its digests fail: under an entry digested by spelling it is rendered again from the
 * saved section and compared by value, and failing that its router address alone is judged.
 */
#include "history/recorded_members.hpp"

#include <algorithm>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/model_config.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include "base/file_reading.hpp"
#include "base/router_url.hpp"
#include "history/member_decision.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;

// Whether opencode's provider entry is, by value, the one the entry's saved section renders
// with the router's address the entry holds and the key inside it, when that key is the one
// our write put there: what our write made of it, whatever spelling its numbers have now.
bool provider_is_rendered_one(const RevisionMac& owned_mac, const ManagedAgentState& managed,
                              const contract::Json& value) {
  if (!value.is_object()) return false;
  const auto options = value.find("options");
  if (options == value.end() || !options->is_object()) return false;
  const auto key = options->find("apiKey");
  const contract::Json* address = opencode_provider_address(value);
  // The rendering below takes the address and the key from the file itself, so the final
  // comparison can't show a change in either. That is why the address must look like a router's
  // and the key must match its own recorded digest first.
  if (key == options->end() || !key->is_string() || !is_router_address(address) ||
      !holds_recorded_value(owned_mac, managed, kOpencodeKeyPath, *key)) {
    return false;
  }
  const auto saved = saved_section(Agent::kOpencode, managed);
  if (!saved || !saved->config.opencode || !saved->opencode_as_given) return false;
  const contract::Json ours = opencode_provider_value(*saved->config.opencode, address->get_ref<const std::string&>(),
                                                      key->get_ref<const std::string&>(), &*saved->opencode_as_given);
  const auto now = owned_value_digest(owned_mac, kOpencodeProviderPath, value);
  const auto rendered = owned_value_digest(owned_mac, kOpencodeProviderPath, ours);
  // Two missing digests would compare equal as optionals, so both must exist before their texts
  // are compared.
  return now && rendered && *now == *rendered;
}

// `now`: today's digest of each of `paths` the file holds.
JudgedMembers judgement(Agent agent, const std::vector<std::string>& paths, const ManagedAgentState& managed,
                        const OwnedDigests& now, const OwnedDigests* spelled) {
  JudgedMembers judged;
  judged.ours = members_still_ours(agent, paths, *managed.owned_values, now, spelled);
  for (const auto& path : paths) {
    // A path that has a digest today is present, so it can't count as still absent whatever the
    // entry says of it.
    if (!now.contains(path) && left_absent_by_us(managed, path)) judged.absent.insert(path);
  }
  return judged;
}

}  // namespace

std::optional<SavedConfig> saved_section(Agent agent, const ManagedAgentState& managed) {
  // The entry keeps only the Agent's own section, while the decoders take a whole configuration.
  // The section is therefore wrapped under the Agent's name beside a version of 1 before it is
  // read.
  lorq::agent::StrictJsonValue document = lorq::agent::StrictJsonValue::object();
  document.set("version", lorq::agent::StrictJsonValue::number("1"));
  document.set(std::string(lorq::agent::agent_name(agent)), managed.model_config);
  std::string text;
  if (!lorq::agent::write_canonical_json(text, document)) return std::nullopt;
  auto decoded = lorq::agent::decode_model_config(text);
  if (!decoded) return std::nullopt;
  // The same text is read a second time because the two readers give different things: this one
  // the renderers' record, the one before it the opencode section as decoded.
  auto record = lorq::agent::desktop::deserialize_model_config_json(text);
  if (!record) return std::nullopt;
  return SavedConfig{std::move(*record), std::move(decoded->opencode)};
}

const contract::Json* opencode_provider_address(const contract::Json& provider) {
  if (!provider.is_object()) return nullptr;
  const auto options = provider.find("options");
  if (options == provider.end() || !options->is_object()) return nullptr;
  const auto address = options->find("baseURL");
  // The pointer leads into `provider`, so it holds only while the caller keeps that value alive
  // and unchanged.
  return address == options->end() ? nullptr : &*address;
}

bool is_router_address(const contract::Json* address) {
  return address != nullptr && address->is_string() && is_router_api_base_url(address->get_ref<const std::string&>());
}

bool provider_address_ours(const RevisionMac& owned_mac, const ManagedAgentState& managed,
                           const contract::Json* address) {
  if (address == nullptr) return false;
  // Left unset when the entry keeps no digest for the address. That differs from false, which
  // means a digest was kept and the value no longer matches it.
  std::optional<bool> recorded;
  if (managed.owned_values && managed.owned_values->contains(std::string(kOpencodeUrlPath))) {
    recorded = holds_recorded_value(owned_mac, managed, kOpencodeUrlPath, *address);
  }
  return address_is_ours(recorded, is_router_address(address));
}

bool left_absent_by_us(const ManagedAgentState& managed, std::string_view path) {
  if (!managed.owned_values || managed.owned_values->contains(std::string(path))) return false;
  // Where origins are kept, a path with neither digest nor origin is one the entry knows nothing
  // of, and the answer is false.
  return !managed.owned_origins || managed.owned_origins->contains(std::string(path));
}

bool holds_recorded_value(const RevisionMac& owned_mac, const ManagedAgentState& managed, std::string_view path,
                          const contract::Json& value) {
  if (!managed.owned_values) return false;
  const auto recorded = managed.owned_values->find(std::string(path));
  if (recorded == managed.owned_values->end()) return false;
  if (owned_value_digest(owned_mac, path, value) == recorded->second) return true;
  // The digest over the spelling is tried only for entries that took theirs that way; under other
  // entries a mismatch by value is final.
  return digests_by_spelling(managed) && spelled_value_digest(owned_mac, path, value) == recorded->second;
}

JudgedMembers judge_members(const RevisionMac& owned_mac, Agent agent, std::string_view role,
                            const ManagedAgentState& managed, const contract::Json& document) {
  const auto paths = digest_paths(agent, role, managed.owned_paths);
  const auto now = owned_value_digests(owned_mac, agent, role, document, managed.owned_paths);
  const bool spelling = digests_by_spelling(managed);
  const auto spelled =
      spelling ? spelled_value_digests(owned_mac, agent, role, document, managed.owned_paths) : OwnedDigests{};
  auto found = judgement(agent, paths, managed, now, spelling ? &spelled : nullptr);
  const std::string provider(kOpencodeProviderPath);
  // The second look needs the provider to be among the judged paths and not already found ours, so
  // it can add the provider to `ours` but never take it out.
  if (agent == Agent::kOpencode && !found.ours.contains(provider) &&
      std::find(paths.begin(), paths.end(), provider) != paths.end()) {
    const contract::Json* value = owned_json_value(agent, document, provider);
    if (spelling && value != nullptr && provider_is_rendered_one(owned_mac, managed, *value)) {
      found.ours.insert(provider);
    } else {
      // A provider that is gone from the file has no address left either, so the flag stays false
      // for a null value.
      found.router_address_left =
          value != nullptr && provider_address_ours(owned_mac, managed, opencode_provider_address(*value));
    }
  }
  return found;
}

JudgedMembers judge_members(const RevisionMac& owned_mac, const ManagedAgentState& managed, const TomlTable& document) {
  // TOML values were digested then as they are now.
  return judgement(Agent::kCodex, digest_paths(Agent::kCodex, "config", managed.owned_paths), managed,
                   owned_value_digests(owned_mac, document, managed.owned_paths), nullptr);
}

std::optional<JudgedMembers> judge_members(const RevisionMac& owned_mac, Agent agent, std::string_view role, bool jsonc,
                                           std::string_view bytes, const ManagedAgentState& managed) {
  // Codex's other role falls through to the JSON reading below; its config alone is TOML.
  if (agent == Agent::kCodex && role == "config") {
    auto table = parse_toml_document(bytes);
    if (!table) return std::nullopt;
    return judge_members(owned_mac, managed, *table);
  }
  auto document = parse_agent_json_as_written(bytes, jsonc);
  if (!document) return std::nullopt;
  return judge_members(owned_mac, agent, role, managed, *document);
}

}  // namespace lorq::agent_engine
