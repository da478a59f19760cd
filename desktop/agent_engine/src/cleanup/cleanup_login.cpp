// Codex's ChatGPT login in auth.json: one member, given back, kept or named, as the member
// decision says.
#include "cleanup/cleanup_login.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace lorq::agent_engine::cleanup_detail {

std::optional<LoginGroup> login_group(const ManagedAgentState& managed, const ManagedFileRecord& record,
                                      const Judging& judging, const std::vector<MemberDecision>& pair,
                                      const contract::Json& now) {
  LoginGroup login;
  std::set<std::string> names;
  std::string origin(kAbsentOrigin);
  if (managed.login_origins) {
    for (const auto& [name, version] : *managed.login_origins) {
      names.insert(name);
      origin = version;
    }
  } else {
    const auto paths = digest_paths(Agent::kCodex, record.role, managed.owned_paths);
    const auto origins_are = [&](const std::string& digest) {
      return std::all_of(paths.begin(), paths.end(),
                         [&](const std::string& member) { return judging.origin_of(member) == digest; });
    };
    const std::string first = paths.empty() ? std::string(kAbsentOrigin) : judging.origin_of(paths.front());
    std::optional<std::string> home;
    if (first != kAbsentOrigin && origins_are(first)) {
      home = first;
    } else if (record.source_mac) {
      home = *record.source_mac;
      login.facts.replaced = *record.source_mac;
    }
    if (const contract::Json* then = home ? judging.origins->json_document(*home) : nullptr) {
      for (const auto key : kCompetingCodexCredentials) {
        if (then->contains(std::string(key))) names.insert("auth." + std::string(key));
      }
    } else if (home && !judging.origins->backup_of(*home)) {
      // No backup holds that file any longer: whatever login it held cannot be given back,
      // and the preview names it so (`MemberOrigins::unreadable`), never silent.
      for (const auto key : kCompetingCodexCredentials) names.insert("auth." + std::string(key));
    }
    if (home && !login.facts.replaced) origin = *home;
  }
  // A login a write took as it stood beside the user's key or mode: named, never given back.
  for (const auto key : kCompetingCodexCredentials) {
    const std::string name = "auth." + std::string(key);
    const auto taken = managed.replaced_beside_pairs.find(name);
    if (taken == managed.replaced_beside_pairs.end()) continue;
    names.insert(name);
    login.facts.replaced = taken->second;
  }
  // A record that keeps the login's origin has the login as a member, none taken out too.
  if (names.empty() && !managed.login_origins) return std::nullopt;
  login.names.assign(names.begin(), names.end());
  for (const auto key : kCompetingCodexCredentials) {
    if (now.contains(std::string(key))) login.facts.found.emplace_back(key);
  }
  // Read with the key and its mode: the login comes back only beside both as we left them
  // (one a write took as it stood beside the other is ours still).
  login.facts.key_and_mode_ours = std::all_of(pair.begin(), pair.end(), [](const MemberDecision& decision) {
    return decision.outcome == MemberOutcome::kGiveBack || decision.reason == DecisionReason::kTakenAsItStood;
  });
  login.facts.origin = std::move(origin);
  return login;
}

void settle_login(OneFile& one, const LoginGroup& login, const MemberDecision& decision, const contract::Json& now) {
  MemberOrigins& origins = *one.origins;
  StrippedFile& stripped = one.content;
  if (decision.outcome == MemberOutcome::kKeepUsers) {
    for (const auto key : kCompetingCodexCredentials) {
      if (now.contains(std::string(key))) one.readings.kept.push_back("auth." + std::string(key));
    }
    return;
  }
  // Beside a login still ours the file holds no credential: what it holds of the login (the
  // time of a refresh) the user set, and it stays as they set it.
  std::set<std::string> users_own;
  for (const auto key : kCompetingCodexCredentials) {
    if (!now.contains(std::string(key))) continue;
    users_own.insert("auth." + std::string(key));
    one.readings.kept.push_back("auth." + std::string(key));
  }
  const std::string version = decision.outcome == MemberOutcome::kGiveBack
                                  ? decision.version
                                  : version_named(decision).value_or(std::string(kAbsentOrigin));
  if (version == kAbsentOrigin) return;
  std::map<std::string, contract::Json> values;
  for (const auto& name : login.names) {
    if (users_own.contains(name)) continue;
    if (auto value = origins.json_value(version, name)) values.emplace(name, std::move(*value));
  }
  const auto backup = origins.backup_of(version);
  if (values.empty() || !backup) return;
  if (decision.outcome == MemberOutcome::kRemoveOurs) {
    one.warnings.push_back(make_warning(warning_spec("login_in_backup"), {{"backup", lossy_text(*backup)}}));
    return;
  }
  contract::Json joined = one.readings.left.is_object() ? one.readings.left : contract::Json::object();
  for (const auto& [name, value] : values) joined[name.substr(5)] = value;
  const contract::Json* then = origins.json_document(version);
  const bool only_the_login_back = then != nullptr && same_data_as_read(*then, joined);
  std::optional<std::string> content;
  if (only_the_login_back) {
    if (auto file = find_file_version(one.keys.agent_file, one.agent, one.path, version, one.ops)) {
      content = std::string(file->bytes.view());
    }
  }
  if (!content) {
    auto encoded = encode_json_in_layout(joined, json_layout_of(one.read.content.view(), now));
    if (!encoded) {
      one.warnings.push_back(make_warning(warning_spec("login_in_backup"), {{"backup", lossy_text(*backup)}}));
      return;
    }
    content = std::move(*encoded);
  }
  contract::secure_wipe(stripped.content);
  stripped.content = std::move(*content);
  stripped.delete_file = false;
  for (const auto& [name, value] : values) {
    if (std::find(stripped.restored_paths.begin(), stripped.restored_paths.end(), name) ==
        stripped.restored_paths.end()) {
      stripped.restored_paths.push_back(name);
    }
  }
  std::sort(stripped.restored_paths.begin(), stripped.restored_paths.end());
  one.warnings.push_back(
      make_warning(only_the_login_back ? warning_spec("login_restored") : warning_spec("login_restored_yours_kept")));
}

}  // namespace lorq::agent_engine::cleanup_detail
