// opencode's provider: whether it is still ours, the address inside it read with the key beside
// it, and how the preview names what comes back or goes of it.
#include "cleanup/cleanup_provider.hpp"

#include <algorithm>
#include <utility>

namespace lorq::agent_engine::cleanup_detail {
namespace {

// opencode's provider given back from a version that held only our provider with the user's
// key in it (a write took it so): what comes back of the user's is that key, not a provider,
// and our address in it goes. `was` and `left` are the provider before and after.
void relist_provider_given_back(OneFile& one, const contract::Json& was, const contract::Json& left) {
  StrippedFile& content = one.content;
  const std::string provider(kOpencodeProviderPath);
  const auto restored = std::find(content.restored_paths.begin(), content.restored_paths.end(), provider);
  if (restored == content.restored_paths.end()) return;
  const auto bare = [](contract::Json value) {
    if (auto options = value.find("options"); options != value.end() && options->is_object()) {
      options->erase("apiKey");
      options->erase("baseURL");
      if (options->empty()) value.erase("options");
    }
    return value;
  };
  // Where the provider that comes back holds nothing of the user's but its key or address
  // (all else of it was ours, or the user gave only those), what comes back is those.
  const contract::Json bare_left = bare(left);
  if (!same_data_as_read(bare(was), bare_left) && !(bare_left.is_object() && bare_left.empty())) return;
  content.restored_paths.erase(restored);
  if (owned_json_value(one.agent, one.readings.left, kOpencodeKeyPath) != nullptr) {
    content.restored_paths.emplace_back(kOpencodeKeyPath);
  }
  const contract::Json* address = opencode_provider_address(left);
  if (address != nullptr) {
    const contract::Json* before = opencode_provider_address(was);
    if (before == nullptr || *before != *address) content.restored_paths.emplace_back(kOpencodeUrlPath);
  } else if (provider_address_ours(one.keys.owned_value, *one.history.judging.managed,
                                   opencode_provider_address(was))) {
    content.removed_paths.emplace_back(kOpencodeUrlPath);
  }
  std::sort(content.restored_paths.begin(), content.restored_paths.end());
  std::sort(content.removed_paths.begin(), content.removed_paths.end());
}

// The API key in opencode's provider entry `provider`.
const contract::Json* opencode_provider_key(const contract::Json& provider) {
  const auto options = provider.find("options");
  if (options == provider.end() || !options->is_object()) return nullptr;
  const auto key = options->find("apiKey");
  return key == options->end() ? nullptr : &*key;
}

// The key and the address taken out of opencode's provider while the provider stays (kept
// as the user's, or given back its earlier value): named with the rest the cleanup removes.
void name_removed_inside_provider(OneFile& one, const contract::Json& before, const contract::Json& after) {
  std::vector<std::string>& removed = one.content.removed_paths;
  if (one.content.delete_file || std::find(removed.begin(), removed.end(), kOpencodeProviderPath) != removed.end()) {
    return;
  }
  using Find = const contract::Json* (*)(const contract::Json&);
  for (const auto& [member, find] : {std::pair<std::string_view, Find>{kOpencodeKeyPath, opencode_provider_key},
                                     std::pair<std::string_view, Find>{kOpencodeUrlPath, opencode_provider_address}}) {
    if (find(before) != nullptr && find(after) == nullptr &&
        std::find(removed.begin(), removed.end(), member) == removed.end()) {
      removed.emplace_back(member);
    }
  }
  std::sort(removed.begin(), removed.end());
}

}  // namespace

bool opencode_provider_is_ours(const contract::Json& value, const SavedConfig& saved, std::string_view api_key,
                               const RevisionMac& mac) {
  // Anything but an object is refused by the remover, as it always was.
  if (!saved.config.opencode || !value.is_object()) return true;
  const contract::Json* held = nullptr;
  std::string address;
  if (const auto options = value.find("options"); options != value.end() && options->is_object()) {
    if (const auto found = options->find("apiKey"); found != options->end()) held = &*found;
  }
  if (const contract::Json* found = opencode_provider_address(value); is_router_address(found)) {
    address = found->get<std::string>();
  }
  if (held != nullptr && !is_stored_key(held, api_key)) return false;
  contract::Json ours = opencode_provider_value(*saved.config.opencode, address, api_key,
                                                saved.opencode_as_given ? &*saved.opencode_as_given : nullptr);
  if (held == nullptr) ours["options"].erase("apiKey");
  const auto now = owned_value_digest(mac, kOpencodeProviderPath, value);
  const auto written = owned_value_digest(mac, kOpencodeProviderPath, ours);
  return now && written && *now == *written;
}

std::optional<MemberDecision> provider_address_decision(const contract::Json& document, const MemberFacts& key,
                                                        bool provider_ours, const Judging& judging) {
  const contract::Json* provider = owned_json_value(Agent::kOpencode, document, kOpencodeProviderPath);
  const contract::Json* address = provider == nullptr ? nullptr : opencode_provider_address(*provider);
  if (provider_ours || address == nullptr) return std::nullopt;
  ProviderAddressFacts facts;
  facts.ours = provider_address_ours(*judging.mac, *judging.managed, address);
  facts.key_present = key.present;
  facts.key_ours = key.holds_ours;
  facts.origin = judging.address_origin();
  if (const auto taken = judging.managed->replaced_beside_pairs.find(std::string(kOpencodeUrlPath));
      taken != judging.managed->replaced_beside_pairs.end()) {
    facts.replaced = taken->second;
  }
  return decide_member(std::string(kOpencodeUrlPath), provider_address_member_facts(facts));
}

std::optional<contract::Json> users_provider_address(const Judging& judging, const std::string& version) {
  const contract::Json* then = judging.origins->json_document(version);
  const contract::Json* provider =
      then == nullptr ? nullptr : owned_json_value(Agent::kOpencode, *then, kOpencodeProviderPath);
  const contract::Json* address = provider == nullptr ? nullptr : opencode_provider_address(*provider);
  if (address == nullptr || provider_address_ours(*judging.mac, *judging.managed, address)) return std::nullopt;
  return *address;
}

void name_provider_members(OneFile& one) {
  if (one.agent != Agent::kOpencode) return;
  const contract::Json* was = one.readings.provider_now ? &*one.readings.provider_now : nullptr;
  const contract::Json* left = owned_json_value(one.agent, one.readings.left, kOpencodeProviderPath);
  if (was == nullptr || left == nullptr || !was->is_object() || !left->is_object()) return;
  relist_provider_given_back(one, *was, *left);
  name_removed_inside_provider(one, *was, *left);
}

}  // namespace lorq::agent_engine::cleanup_detail
