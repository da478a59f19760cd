// The cleanup of one Agent file, step by step: what is on disk, whose it is, what each member's
// decision leaves, the mode, the file's plan; and the plan of the whole Agent, its token,
// preview and write set.
#include "cleanup/cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "cleanup/cleanup_backups.hpp"
#include "cleanup/cleanup_login.hpp"
#include "cleanup/cleanup_one_file.hpp"
#include "cleanup/cleanup_provider.hpp"
#include "cleanup/cleanup_steps.hpp"
#include "cleanup/cleanup_toml.hpp"

namespace lorq::agent_engine {
namespace cleanup_detail {
namespace {

std::string_view operation_text(FileOperation operation) { return lorq::agent::file_operation_name(operation); }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The rule of the refusal of a file that holds a member of ours more than once; its path is
// the file's.
constexpr std::string_view kMemberRepeatedRule = warning_spec("member_repeated").code;

// "a, b, c".
std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

CopyStoredRender stored_content(std::string content) {
  CopyStoredRender stored{contract::SecureBuffer(std::string_view(content))};
  contract::secure_wipe(content);
  return stored;
}

// Source and target are the recorded path; the backup and a rollback take it too.
void plan_in_place(FilePlan& change, const std::filesystem::path& path) {
  change.source_path = path;
  change.target_path = path;
  change.backup_source = path;
  change.restore_from = path;
}

std::expected<SavedConfig, OperationError> saved_config(Agent agent, const ManagedAgentState& managed) {
  auto saved = saved_section(agent, managed);
  if (!saved) return std::unexpected(failure(ErrorCode::kModelStateInvalid, "saved Agent model state is invalid"));
  return std::move(*saved);
}

// Whether the value under an owned path is still one we write, when the file changed
// since our write and the record keeps no digests. The address we wrote is not kept: it
// is ours when it is a router address. The key is ours only when it is `api_key`, the one
// in the desktop's credential store: with none saved, a key in a changed file is the
// user's, and the file stays owner-only (see `key_may_stay`).
bool holds_our_value(Agent agent, const contract::Json& document, std::string_view path, const contract::Json& value,
                     const SavedConfig& saved, std::string_view api_key, const RevisionMac& mac) {
  const auto text_is = [&](std::string_view expected) {
    return value.is_string() && value.get<std::string>() == expected;
  };
  switch (agent) {
    case Agent::kClaude: {
      const std::string key(path.substr(4));
      if (key == "ANTHROPIC_BASE_URL") return is_router_base_url(&value, false);
      if (key == "ANTHROPIC_AUTH_TOKEN") return is_stored_key(&value, api_key);
      if (!saved.config.claude) return true;
      const auto ours = claude_env_values(*saved.config.claude, "", "");
      const auto found = ours.find(key);
      return found == ours.end() || text_is(found->second);
    }
    case Agent::kOpencode:
      if (path == "model" && saved.config.opencode) {
        return text_is(std::string(kRouterProviderId) + "/" + saved.config.opencode->default_model);
      }
      if (path == kOpencodeProviderPath) return opencode_provider_is_ours(value, saved, api_key, mac);
      return true;
    case Agent::kCodex: {
      const std::string key_path(api_key_path(agent));
      if (path == kCodexLoginModePath) {
        // The login mode goes with the key beside it: beside a key of the user's it is theirs.
        const contract::Json* key = owned_json_value(agent, document, key_path);
        return text_is("apikey") && (key == nullptr || is_stored_key(key, api_key));
      }
      if (path == key_path) return is_stored_key(&value, api_key);
      return true;
    }
  }
  return true;
}

// What tells a member of ours in a version of this file (the file now, its backups): every
// value one of our writes wrote, by the record's digests; for a record that keeps none, its
// look (the stored key, a router address, what the saved section renders).
OursTest versions_test(Agent agent, std::string_view role, const ManagedAgentState& managed, const SavedConfig& saved,
                       std::string_view api_key, const RevisionKeys& keys) {
  const RevisionMac* mac = &keys.owned_value;
  if (managed.owned_values) {
    OursTest test = ours_by_digest(*mac, agent, role, managed.written_values, &*managed.owned_values);
    if (digests_by_spelling(managed)) {
      // That version took its digests over the numbers as the file spelled them.
      const auto* recorded = &*managed.owned_values;
      test.json = [by_value = test.json, recorded, mac](std::string_view path, const contract::Json& value,
                                                        const contract::Json& document) {
        if (by_value(path, value, document)) return true;
        const auto found = recorded->find(std::string(path));
        const auto spelled = spelled_value_digest(*mac, path, value);
        return found != recorded->end() && spelled && *spelled == found->second;
      };
    }
    return test;
  }
  OursTest test;
  test.paths = digest_paths(agent, role, managed.owned_paths);
  const SavedConfig* settings = &saved;
  test.json = [agent, settings, api_key, mac](std::string_view path, const contract::Json& value,
                                              const contract::Json& document) {
    return holds_our_value(agent, document, path, value, *settings, api_key, *mac);
  };
  test.toml = [settings](std::string_view path, const toml::node& value) {
    return holds_our_toml_value(path, value, *settings);
  };
  return test;
}

// The decision for each owned path of this file (and for the key inside opencode's
// provider), from what the file holds now and the record. `unchanged`: the file is exactly
// as our last write left it.
std::vector<MemberDecision> decide_members(Agent agent, std::string_view role, const contract::Json& document,
                                           bool unchanged, const ManagedAgentState& managed, const SavedConfig& saved,
                                           const Judging& judging) {
  const auto still_ours = judging.still_ours(agent, role, document);
  // One our write left absent, that stayed so.
  const auto absent_ours = [&](const std::string& path) {
    return left_absent_by_us(managed, path) && owned_path_in_file(agent, role, path);
  };
  const auto holds_ours = [&](const std::string& path) {
    const contract::Json* current = owned_json_value(agent, document, path);
    if (current == nullptr) return absent_ours(path);
    return unchanged ||
           (still_ours ? still_ours->contains(path)
                       : holds_our_value(agent, document, path, *current, saved, judging.api_key, *judging.mac));
  };
  const auto owned = [&](std::string_view path) {
    return std::find(managed.owned_paths.begin(), managed.owned_paths.end(), path) != managed.owned_paths.end();
  };
  const auto facts_of = [&](const std::string& path) {
    MemberFacts facts;
    facts.present = owned_json_value(agent, document, path) != nullptr;
    facts.holds_ours = holds_ours(path);
    if (const auto partner = paired_member(agent, path); partner && owned(*partner)) {
      facts.partner_holds_ours = holds_ours(std::string(*partner));
    }
    facts.origin = judging.origin_of(path);
    facts.replaced = judging.replaced_of(path);
    return facts;
  };
  std::vector<MemberDecision> decisions;
  for (const auto& path : managed.owned_paths) {
    if (owned_path_in_file(agent, role, path) && path != kOpencodeKeyPath) {
      decisions.push_back(decide_member(path, facts_of(path)));
    }
  }
  // The key inside opencode's provider is read with the provider's address: judged with
  // the provider it is in.
  if (agent == Agent::kOpencode && owned(kOpencodeProviderPath)) {
    const std::string key(kOpencodeKeyPath);
    MemberFacts facts;
    const contract::Json* current = owned_json_value(agent, document, key);
    facts.present = current != nullptr;
    facts.partner_holds_ours = holds_ours(std::string(kOpencodeProviderPath));
    // A key taken out follows the provider: nothing of the user's is left there to keep.
    facts.holds_ours = current == nullptr ? *facts.partner_holds_ours
                                          : unchanged || (still_ours ? still_ours->contains(key)
                                                                     : is_stored_key(current, judging.api_key));
    facts.origin = judging.origin_of(key);
    facts.replaced = judging.replaced_of(key);
    decisions.push_back(decide_member(key, facts));
    if (auto address = provider_address_decision(document, facts, *facts.partner_holds_ours, judging)) {
      decisions.push_back(std::move(*address));
    }
  }
  return decisions;
}

// The values the decisions give back, and the members they keep, as the remover takes
// them. `removed` receives the decisions that take ours out without giving anything back.
PathRestores restores_for(Agent agent, const std::vector<MemberDecision>& decisions, const contract::Json* original,
                          bool unchanged, const Judging& judging, std::vector<MemberDecision>& removed) {
  PathRestores restores;
  const MemberDecision* key_decision = nullptr;
  const MemberDecision* address_decision = nullptr;
  for (const auto& decision : decisions) {
    if (agent == Agent::kOpencode && decision.path == kOpencodeKeyPath) key_decision = &decision;
    if (agent == Agent::kOpencode && decision.path == kOpencodeUrlPath) address_decision = &decision;
  }
  for (const auto& decision : decisions) {
    const auto& path = decision.path;
    if (agent == Agent::kOpencode && (path == kOpencodeKeyPath || path == kOpencodeUrlPath)) continue;
    switch (decision.outcome) {
      case MemberOutcome::kKeepUsers:
        if (decision.reason == DecisionReason::kChangedByUser) restores.kept.push_back(path);
        continue;
      case MemberOutcome::kRemoveOurs:
        removed.push_back(decision);
        continue;
      case MemberOutcome::kGiveBack:
        break;
    }
    auto before = judging.origins->json_value(decision.version, path);
    if (!before) continue;
    // The provider comes back with the key inside it as the key's own decision says: an
    // earlier provider of the user's may have held a key of ours.
    if (path == kOpencodeProviderPath) {
      if (auto options = before->find("options"); options != before->end() && options->is_object()) {
        options->erase("apiKey");
        // The address comes from its own origin, which may be older than the provider's. An
        // address of ours there stood beside the user's key: it goes, as a member of a pair
        // the user changed the other of. One a write took as it stood there was ours as that
        // write judged it, whatever the record says of it now.
        options->erase("baseURL");
        const bool taken_as_it_stood = judging.managed->replaced_beside_pairs.contains(std::string(kOpencodeUrlPath));
        if (auto address =
                taken_as_it_stood ? std::nullopt : users_provider_address(judging, judging.address_origin())) {
          (*options)["baseURL"] = std::move(*address);
        }
        if (key_decision != nullptr && key_decision->outcome == MemberOutcome::kGiveBack) {
          if (auto key = judging.origins->json_value(key_decision->version, kOpencodeKeyPath)) {
            (*options)["apiKey"] = std::move(*key);
          }
        }
      }
    }
    restores.values[path] = std::move(*before);
  }
  if (key_decision != nullptr && key_decision->outcome == MemberOutcome::kRemoveOurs) {
    removed.push_back(*key_decision);
  }
  // A provider the user changed keeps their changes, but never our key.
  if (agent == Agent::kOpencode && !unchanged &&
      std::find(restores.kept.begin(), restores.kept.end(), kOpencodeProviderPath) != restores.kept.end()) {
    restores.remove_key_inside = key_decision != nullptr && key_decision->outcome == MemberOutcome::kRemoveOurs;
    // Our address beside it goes with ours, or gets the user's of before beside our key.
    if (address_decision != nullptr && address_decision->outcome != MemberOutcome::kKeepUsers) {
      restores.remove_url_inside = true;
      if (address_decision->outcome == MemberOutcome::kGiveBack) {
        restores.url_back = users_provider_address(judging, address_decision->version);
      } else {
        removed.push_back(*address_decision);
      }
    }
  }
  // Without a proven original the object counts as ours, as when we made the file.
  const char* parent = agent == Agent::kClaude ? "env" : agent == Agent::kOpencode ? "provider" : nullptr;
  if (original != nullptr && parent != nullptr && original->is_object()) {
    const auto found = original->find(parent);
    restores.keep_empty_parent = found != original->end() && found->is_object();
    restores.null_parent = found != original->end() && found->is_null();
  }
  return restores;
}

std::expected<StrippedFile, OperationError> strip_managed(Agent agent, std::string_view role, Format format,
                                                          std::string_view bytes, const ManagedAgentState& managed,
                                                          const SavedConfig& saved, const FileHistory& history,
                                                          Readings& readings) {
  // The original as the member origins read it when its backup was found.
  const auto original_version = [&]() -> std::optional<std::string> {
    if (!history.original || history.judging.origins == nullptr || history.judging.record == nullptr) {
      return std::nullopt;
    }
    return history.judging.record->source_mac;
  }();
  const contract::Json*& original = readings.original;
  if (original_version && !(agent == Agent::kCodex && role == "config")) {
    original = history.judging.origins->json_document(*original_version);
  }
  const auto restores = [&](const contract::Json& document) {
    const auto decisions = decide_members(agent, role, document, history.unchanged, managed, saved, history.judging);
    auto found = restores_for(agent, decisions, original, history.unchanged, history.judging, readings.unpaired);
    readings.decisions = decisions;
    found.keep_file = history.users_file;
    readings.kept = found.kept;
    return found;
  };
  switch (agent) {
    case Agent::kClaude: {
      // In the file's member order, which the rewrite keeps.
      auto object = parse_json_object_in_file_order(bytes);
      if (!object) {
        return std::unexpected(failure(ErrorCode::kConfigInvalid, "Claude Code configuration is not a JSON object"));
      }
      auto found = restores(*object);
      // What is left keeps the file's own layout.
      const JsonLayout layout = json_layout_of(bytes, *object);
      return remove_claude_env_fragment(std::move(*object), managed.owned_paths, found, &readings.left, layout);
    }
    case Agent::kOpencode: {
      std::optional<std::string> stripped;
      if (format == Format::kJsonc) {
        stripped = strip_jsonc(bytes);
        if (!stripped) {
          return std::unexpected(failure(ErrorCode::kConfigInvalid, "opencode configuration is invalid JSONC"));
        }
      }
      auto object = parse_json_object_in_file_order(stripped ? std::string_view(*stripped) : bytes);
      if (stripped) contract::secure_wipe(*stripped);
      if (!object) {
        return std::unexpected(failure(ErrorCode::kConfigInvalid, "opencode configuration is not a JSON object"));
      }
      const bool owns_model =
          std::find(managed.owned_paths.begin(), managed.owned_paths.end(), "model") != managed.owned_paths.end();
      if (const contract::Json* provider = owned_json_value(agent, *object, kOpencodeProviderPath)) {
        readings.provider_now = contract::sorted_copy(*provider);
      }
      auto found = restores(*object);
      const JsonLayout layout = json_layout_of(bytes, *object);
      return remove_opencode_provider_fragment(std::move(*object), owns_model, found, &readings.left, layout);
    }
    case Agent::kCodex:
      break;
  }
  if (role == "config") {
    if (!saved.config.codex) {
      return std::unexpected(failure(ErrorCode::kConfigInvalid, "saved Codex configuration is invalid"));
    }
    // An unreadable file is refused by the remover; an unreadable original gives nothing back.
    PathRestores restores;
    auto current = parse_toml_document(bytes);
    if (current) {
      const TomlTable*& before = readings.toml_original;
      if (original_version) before = history.judging.origins->toml_document(*original_version);
      restores = toml_restores_for(*current, before, history.unchanged, managed, saved, history.judging);
      readings.kept = restores.kept;
    }
    restores.keep_file = history.users_file;
    if (!current) return remove_codex_provider_fragment(bytes, *saved.config.codex, restores);
    readings.toml_left.emplace();
    return remove_codex_provider_fragment(std::move(*current), *saved.config.codex, restores, &*readings.toml_left);
  }
  auto object = parse_json_object_in_file_order(bytes);
  if (!object) {
    return std::unexpected(failure(ErrorCode::kConfigInvalid, "Codex auth configuration is not a JSON object"));
  }
  return remove_codex_auth_fragment(&*object, restores(*object), &readings.left, json_layout_of(bytes, *object));
}

// Whether the cleaned content holds exactly the data of the user's file before our first
// write; then that file's own bytes go back, comments, layout and all. Compared through
// the readings the cleanup made: the cleaned content reads back as what was left.
bool same_data_as_original(Agent agent, std::string_view role, std::string_view original, const Readings& readings) {
  if (agent == Agent::kCodex && role == "config") {
    return readings.toml_left && readings.toml_original && same_toml_data(*readings.toml_left, *readings.toml_original);
  }
  if (!readings.left.is_object()) return false;
  // An empty file was read as no settings at all, which is what is left.
  if (original.find_first_not_of(" \t\r\n") == std::string_view::npos) return readings.left.empty();
  return readings.original && same_data_as_read(*readings.original, readings.left);
}

// Whether the content left holds a secret (an API key or token of anyone's), and whether
// each one left is the value the file held when it had the mode the user last gave it.
struct SecretsLeft {
  bool left = false;
  bool held_at_users_last = false;
};
SecretsLeft secrets_held(Agent agent, const ManagedFileRecord& record, const FileVersion* original,
                         MemberOrigins& origins, std::string_view left, Format left_format, const Readings& readings) {
  if (agent == Agent::kCodex && record.role == "config") return {};
  const auto version = source_mode_version(record);
  // The removal's own rendering was read back as `readings.left` already.
  const bool rendered = readings.rendered && readings.rendered->view() == left;
  const auto document = rendered ? std::optional<contract::Json>(std::nullopt)
                                 : parse_agent_json_as_written(left, left_format == Format::kJsonc);
  const contract::Json* read = rendered ? &readings.left : document ? &*document : nullptr;
  if (read == nullptr) {
    // Bytes that go back as they were, to the mode they were kept at.
    return {true, version && original != nullptr && record.source_mac == version && left == original->bytes.view()};
  }
  const SecretMembers left_secrets = secret_members(agent, record.role, *read);
  if (left_secrets.empty()) return {};
  const contract::Json* then = version ? origins.json_document(*version) : nullptr;
  if (then == nullptr) return {true, false};
  const SecretMembers held = secret_members(agent, record.role, *then);
  return {true, std::all_of(left_secrets.begin(), left_secrets.end(), [&](const auto& secret) {
            const auto found = held.find(secret.first);
            return found != held.end() && same_member_value(secret.second, found->second);
          })};
}

// The user's opencode.jsonc created again from its backup, byte for byte and with its mode.
CleanupFile jsonc_put_back(Agent agent, const std::string& role, const FileVersion& original, std::uint32_t mode) {
  CleanupFile file;
  file.role = role;
  file.format = Format::kJsonc;
  file.operation = FileOperation::kCreate;
  file.warnings = {make_warning(warning_spec("jsonc_restored"))};
  FilePlan& change = file.change;
  change.scope = JournalScope::kAgent;
  change.agent = agent;
  change.role = role;
  change.format = Format::kJsonc;
  plan_in_place(change, original.file);
  change.source_revision = FileRevision::absent();
  change.target_revision = FileRevision::absent();
  change.source_mode = mode;
  change.target_mode = mode;
  change.exact_mode = true;
  change.backup_required = false;
  change.operation = FileOperation::kCreate;
  change.render_kind = CopyStoredRender{original.bytes};
  return file;
}

// Step: what is on disk now, its content, mode and identity. nullopt when the file is gone.
std::expected<bool, OperationError> look_at_file(OneFile& one) {
  const Agent agent = one.agent;
  const TargetPathState inspected = inspect_target_path(one.path, one.ops);
  auto has = [&](TargetPathReason reason) {
    return std::find(inspected.reasons.begin(), inspected.reasons.end(), reason) != inspected.reasons.end();
  };
  if (!inspected.exists && !has(TargetPathReason::kUnreadable)) return false;
  if (has(TargetPathReason::kNotWritable) || has(TargetPathReason::kParentUnavailable)) {
    return std::unexpected(
        failure(ErrorCode::kConfigNotWritable, display(agent) + " managed configuration is not writable"));
  }
  if (!inspected.reasons.empty()) {
    return std::unexpected(
        failure(ErrorCode::kConfigInvalid, display(agent) + " managed configuration path is unsafe"));
  }
  auto revision = read_file_revision(one.keys.agent_file, one.path, one.ops);
  if (!revision) {
    // A file past what the engine reads is named with the bound (file_bounds.hpp).
    if (auto bound = agent_file_bound_error(agent, one.path, one.format, one.ops)) return std::unexpected(*bound);
    return std::unexpected(
        failure(ErrorCode::kConfigInvalid, display(agent) + " managed configuration cannot be read"));
  }
  if (!revision->revision.exists) return false;
  one.read = std::move(*revision);
  if (!probe_path_ancestry(one.path, one.ops)) {
    return std::unexpected(failure(ErrorCode::kConfigNotWritable, "Agent configuration path is not writable"));
  }
  if (auto st = one.ops.lstat(one.path)) one.stat = *st;
  return true;
}

// A recorded file found gone: it must stay gone.
void plan_gone(CleanupPlan& plan, const OneFile& one) {
  plan.drifted = true;
  plan.drifted_files.push_back(lossy_text(one.path));
  CleanupFile gone;
  gone.role = one.record.role;
  gone.format = one.format;
  gone.operation = FileOperation::kDelete;
  plan_in_place(gone.change, one.path);
  gone.change.operation = FileOperation::kDelete;
  plan.file_claims.push_back(file_plan_claim(gone, {}));
  plan.guards.push_back(RevisionGuard{one.path, FileRevision::absent(), JournalScope::kAgent});
}

// Step: the file against our last write: whether it is as we left it, whose it is, the
// user's file before our first write, and where each member's origin lives.
std::expected<void, OperationError> judge_file(OneFile& one, const ManagedAgentState& managed,
                                               std::string_view api_key) {
  const Agent agent = one.agent;
  const ManagedFileRecord& record = one.record;
  const auto& keys = one.keys;
  FileHistory& history = one.history;
  history.unchanged = one.read.revision.digest == record.revision_mac;
  history.users_file = record.source_mac.has_value() && !record.created;
  // No member of ours in the file holds what we wrote: the user took it over whole, or
  // made it anew (an empty file too). Cleanup then deletes nothing of it, and cannot tell
  // an edit that left our mode from a file made anew at that mode: its mode is the narrower.
  if (managed.owned_values && !history.unchanged) {
    const auto judged = judge_members(keys.owned_value, agent, record.role, one.format == Format::kJsonc,
                                      one.read.content.view(), managed);
    const auto paths = digest_paths(agent, record.role, managed.owned_paths);
    const bool any_recorded = std::any_of(paths.begin(), paths.end(),
                                          [&](const auto& member) { return managed.owned_values->contains(member); });
    one.taken_whole = judged && any_recorded && judged->none_ours();
  }
  // opencode adds "$schema" to its file when it starts: that alone is no change of the user's.
  one.ours_as_written =
      history.unchanged || (agent == Agent::kOpencode &&
                            only_schema_added(keys.agent_file, one.path, one.read.content.view(), record.revision_mac));
  // A file the user made anew since our write, with anything changed, is theirs: it stays.
  // One made anew that holds exactly what our write left (a crash recovery put it back from
  // its backup as another inode) holds nothing of the user's: its content, not its identity,
  // says so. Its mode is still judged the narrower way (mode_for).
  if (one.taken_whole || (one.stat && made_anew_since(record, *one.stat) && !one.ours_as_written)) {
    history.users_file = true;
  }
  if (record.source_mac)
    one.original = find_file_version(keys.agent_file, agent, one.path, *record.source_mac, one.ops);
  one.origins = std::make_unique<MemberOrigins>(keys.agent_file, agent, record.role, one.path, one.ops);
  if (one.original) {
    history.original = one.original->bytes;
    history.original_format = recorded_format(agent, record.role, one.original->file);
    one.origins->add_version(*record.source_mac, *one.original);
  }
  history.judging.managed = &managed;
  history.judging.record = &record;
  history.judging.origins = one.origins.get();
  history.judging.mac = &keys.owned_value;
  history.judging.api_key = api_key;
  if (managed.owned_values) history.judging.recorded = &*managed.owned_values;
  // A member of ours written twice: the copies the Agent does not read go with the rewrite
  // when they hold only what we wrote; otherwise cleanup cannot tell which is the user's,
  // and says so.
  if (managed.owned_values && !one.is_toml()) {
    std::optional<std::string> stripped_text;
    if (one.format == Format::kJsonc) stripped_text = strip_jsonc(one.read.content.view());
    const std::string_view text = stripped_text ? std::string_view(*stripped_text) : one.read.content.view();
    const auto repeated = find_repeated_members(keys.owned_value, agent, record.role, text,
                                                digest_paths(agent, record.role, managed.owned_paths),
                                                *managed.owned_values, digests_by_spelling(managed));
    if (stripped_text) contract::secure_wipe(*stripped_text);
    if (repeated.unsafe_member) {
      // The page words it from the rule, naming the file.
      return std::unexpected(OperationError{
          ErrorCode::kConfigInvalid,
          display(agent) + " " + lossy_text(one.path.filename()) + " holds " + *repeated.unsafe_member +
              " more than once, and not only as our last write left it: keep the one you want, then clean up again",
          lossy_text(one.path), std::string(kMemberRepeatedRule)});
    }
    one.rewrite = repeated.repeated;
  }
  return {};
}

// Step: the mode of the file holding `left`, from the record, the file now and the secrets left.
std::optional<std::uint32_t> mode_for(OneFile& one, std::string_view left, Format left_format,
                                      bool key_may_stay = false) {
  const ManagedFileRecord& record = one.record;
  ModeFacts facts;
  facts.now = one.mode_now();
  facts.users_last = record.source_mode;
  facts.given_since = !one.stat || mode_given_since(record, *one.stat);
  facts.untouched = one.stat && untouched_since_written(record, *one.stat) && !record.source_mode_unproven;
  facts.taken_whole_unproven = one.taken_whole && !record.written_identity;
  facts.key_may_stay = key_may_stay;
  const auto held = secrets_held(one.agent, record, one.original ? &*one.original : nullptr, *one.origins, left,
                                 left_format, one.readings);
  facts.secret_left = held.left;
  facts.secrets_held_at_users_last = held.held_at_users_last;
  return cleanup_mode(facts);
}

// Step: each member's decision and the content it leaves, in the file's own layout; the
// Codex login and a migrated opencode.jsonc given back by the same decisions.
std::expected<void, OperationError> decide_content(OneFile& one, const ManagedAgentState& managed,
                                                   const SavedConfig& saved) {
  const Agent agent = one.agent;
  const ManagedFileRecord& record = one.record;
  const auto& original = one.original;
  auto stripped =
      strip_managed(agent, record.role, one.format, one.read.content.view(), managed, saved, one.history, one.readings);
  if (!stripped) return std::unexpected(stripped.error());
  one.content = std::move(*stripped);
  StrippedFile& content = one.content;
  if (!one.is_toml()) one.readings.rendered.emplace(std::string_view(content.content));
  // A file our write made that holds nothing of the user's by its data (re-saved in another
  // layout, or made anew with the same data) and gets nothing back goes, as one left as we
  // wrote it.
  one.nothing_of_users = holds_nothing_of_users(agent, record.role, one.format, one.read.content.view(), one.versions);
  if (one.nothing_of_users && record.created && !content.delete_file && content.restored_paths.empty() &&
      (!original || original->file == one.path)) {
    content.delete_file = true;
    contract::secure_wipe(content.content);
    content.content.clear();
  }
  // A "$schema" of the user's own choosing alone keeps a file our write made: it is named
  // as theirs.
  if (agent == Agent::kOpencode && !content.delete_file && one.readings.left.is_object() &&
      one.readings.left.size() == 1 && one.readings.left.contains("$schema") &&
      one.readings.left["$schema"] != kOpencodeSchemaUrl) {
    one.readings.kept.emplace_back("$schema");
  }
  // A byte order mark the user's editor saved the file with stays.
  const auto keep_byte_order_mark = [&] {
    if (one.format != Format::kToml && one.read.content.view().starts_with(kByteOrderMark) && !content.delete_file &&
        !std::string_view(content.content).starts_with(kByteOrderMark)) {
      content.content.insert(0, kByteOrderMark);
    }
  };
  keep_byte_order_mark();
  // A source that does not read as the Agent's file holds nothing of ours: it comes back
  // as the user left it.
  const bool unreadable_source =
      original && !(one.is_toml() ? one.readings.toml_original != nullptr : one.readings.original != nullptr);
  if (one.history.unchanged && original && original->file == one.path && !content.delete_file &&
      (unreadable_source || same_data_as_original(agent, record.role, original->bytes.view(), one.readings))) {
    contract::secure_wipe(content.content);
    content.content = std::string(original->bytes.view());
  }
  // The Codex login, a member of its own read with the key and its mode.
  if (agent == Agent::kCodex && record.role == "auth") {
    if (const auto now = parse_json_object_in_file_order(one.read.content.view())) {
      if (const auto login = login_group(managed, record, one.history.judging, one.readings.decisions, *now)) {
        settle_login(one, *login, decide_member("auth.login", login_member_facts(login->facts)), *now);
        keep_byte_order_mark();
      }
    }
  }
  if (original && original->file != one.path) {
    auto jsonc = one.ops.lstat(original->file);
    // The .jsonc comes back only where opencode.json is still ours alone and nothing took
    // the .jsonc's place; otherwise opencode.json keeps the user's values.
    if (one.ours_as_written && !jsonc && jsonc.error().is_not_found()) {
      one.put_back = jsonc_put_back(agent, record.role, *original,
                                    mode_for(one, original->bytes.view(), Format::kJsonc).value_or(0600));
      content.delete_file = true;
      contract::secure_wipe(content.content);
      content.content.clear();
      one.warnings = {make_warning(warning_spec("migration_undone"))};
    } else {
      one.warnings = {make_warning(warning_spec("migration_values_kept"), {{"backup", lossy_text(original->backup)}})};
    }
  }
  name_provider_members(one);
  return {};
}

// Step: the mode the file is left with. Owner-only while a key of ours may be left in it: a
// record from before the digests were kept cannot prove whose key a kept member holds.
void settle_mode(OneFile& one, const ManagedAgentState& managed) {
  const std::string key_path(api_key_path(one.agent));
  const auto& removed = one.content.removed_paths;
  const bool key_taken_out = std::find(removed.begin(), removed.end(), key_path) != removed.end();
  one.key_may_stay =
      !managed.owned_values && owned_path_in_file(one.agent, one.record.role, key_path) && !key_taken_out &&
      std::any_of(one.readings.kept.begin(), one.readings.kept.end(),
                  [&](const std::string& kept) { return key_path == kept || key_path.starts_with(kept + "."); });
  if (!one.content.delete_file || one.key_may_stay) {
    one.target_mode = mode_for(one, one.content.content, one.format, one.key_may_stay);
  }
}

// Step: the file plan, its warnings and its token claim, from the decisions.
void add_file_plan(CleanupPlan& plan, OneFile& one, const ManagedAgentState& managed) {
  const Agent agent = one.agent;
  const ManagedFileRecord& record = one.record;
  const std::filesystem::path& path = one.path;
  StrippedFile& content = one.content;
  std::vector<AgentWarning>& warnings = one.warnings;
  MemberOrigins& origins = *one.origins;
  // A member of ours removed rather than given back beside the user's own: the preview
  // names the backup that holds the value it had before.
  std::set<std::string> pair_backups;
  for (const auto& decision : one.readings.unpaired) {
    const auto version = version_named(decision);
    if (!version) continue;
    const bool had_value = decision.path == kOpencodeUrlPath
                               ? users_provider_address(one.history.judging, *version).has_value()
                               : origins.json_value(*version, decision.path).has_value();
    if (!had_value) continue;
    if (auto backup = origins.backup_of(*version)) pair_backups.insert(lossy_text(*backup));
  }
  // The router's address a write took as it stood beside the user's key in our provider:
  // the provider that comes back brings no address of ours, and the user's address of
  // before stays in its backup.
  if (const auto taken = managed.replaced_beside_pairs.find(std::string(kOpencodeUrlPath));
      taken != managed.replaced_beside_pairs.end()) {
    const bool provider_back =
        std::any_of(one.readings.decisions.begin(), one.readings.decisions.end(), [](const MemberDecision& decision) {
          return decision.path == kOpencodeProviderPath && decision.outcome == MemberOutcome::kGiveBack;
        });
    const contract::Json* then = provider_back ? origins.json_document(taken->second) : nullptr;
    const contract::Json* provider = then == nullptr ? nullptr : owned_json_value(agent, *then, kOpencodeProviderPath);
    const contract::Json* url = provider == nullptr ? nullptr : opencode_provider_address(*provider);
    if (url != nullptr && !provider_address_ours(one.keys.owned_value, managed, url)) {
      if (auto backup = origins.backup_of(taken->second)) pair_backups.insert(lossy_text(*backup));
    }
  }
  // Codex's login mode still as our write put it, beside a key the user put in since: it is
  // read with their key and stays, and the mode of the user's it had replaced (a ChatGPT
  // login's, say) is left in its backup, named.
  if (agent == Agent::kCodex && record.role == "auth") {
    const std::string mode(kCodexLoginModePath);
    const bool kept_as_users =
        std::any_of(one.readings.decisions.begin(), one.readings.decisions.end(), [&](const MemberDecision& decision) {
          return decision.path == mode && decision.outcome == MemberOutcome::kKeepUsers;
        });
    const contract::Json* now = owned_json_value(agent, one.readings.left, mode);
    if (kept_as_users && now != nullptr && holds_recorded_value(one.keys.owned_value, managed, mode, *now)) {
      // Looked at only where a backup holds it: no mode of ours is given back here, so none
      // is named as lost.
      const std::string origin = one.history.judging.origin_of(mode);
      if (auto backup = origins.backup_of(origin)) {
        if (const auto before = origins.json_value(origin, mode); before && *before != *now) {
          pair_backups.insert(lossy_text(*backup));
        }
      }
    }
  }
  for (const auto& backup : pair_backups) {
    warnings.push_back(make_warning(warning_spec("pair_in_backup"), {{"backup", backup}}));
  }
  plan.kept_paths.insert(plan.kept_paths.end(), one.readings.kept.begin(), one.readings.kept.end());
  if (!one.ours_as_written) {
    plan.drifted = true;
    plan.drifted_files.push_back(lossy_text(path));
  }
  const bool members_change = one.rewrite || !content.removed_paths.empty() || !content.restored_paths.empty();
  const bool mode_changes = !content.delete_file && one.target_mode && *one.target_mode != one.mode_now();
  // Members still ours whose earlier value no backup holds any longer (the user deleted or
  // changed it): what we wrote goes, nothing comes back, and the preview names them with
  // the backup looked for. The token binds them, so a backup that comes back or goes
  // before the write makes it stale.
  const std::set<std::string>& unreadable = origins.unreadable();
  if (!unreadable.empty()) {
    warnings.push_back(
        make_warning(warning_spec("origin_unreadable"),
                     {{"members", listed(unreadable)}, {"backup", lorq::agent::backup_pattern_for(lossy_text(path))}}));
  }
  // Every member of ours that is left the user changed: the file stays as they left it,
  // but for the mode it had before our key was in it.
  if (!members_change && !content.delete_file && !mode_changes) {
    note_named_backups(plan, warnings);
    if (!warnings.empty()) plan.notices.push_back(CleanupNotice{record.role, path, one.format, std::move(warnings)});
    return;
  }
  if (one.key_may_stay) warnings.push_back(make_warning(warning_spec("key_may_stay")));
  if (!members_change && !content.delete_file) {
    contract::secure_wipe(content.content);
    content.content = std::string(one.read.content.view());
  }
  // A file that holds nothing of the user's: the backup the cleanup takes of it goes with the
  // transaction, so none is promised. A file our write made says so in place of the
  // migration's own words; what cannot come back is still said.
  const bool backup_goes = one.nothing_of_users || (record.created && one.ours_as_written && content.delete_file);
  if (backup_goes) plan.ours_alone.push_back(path);
  if (backup_goes && record.created && content.delete_file) {
    std::erase_if(warnings, [](const AgentWarning& warning) { return warning.code == "migration_undone"; });
    warnings.insert(warnings.begin(), make_warning(one.put_back ? warning_spec("migration_undone_no_backup")
                                                                : warning_spec("ours_alone_no_backup")));
  }
  if (one.put_back) plan.files.push_back(std::move(*one.put_back));

  CleanupFile file;
  note_named_backups(plan, warnings);
  file.warnings = std::move(warnings);
  file.role = record.role;
  file.format = one.format;
  file.operation = content.delete_file ? FileOperation::kDelete : FileOperation::kReplace;
  FilePlan& change = file.change;
  change.scope = JournalScope::kAgent;
  change.agent = agent;
  change.role = record.role;
  change.format = one.format;
  plan_in_place(change, path);
  change.source_revision = one.read.revision;
  change.target_revision = one.read.revision;
  change.source_content = std::move(one.read.content);
  change.source_mode = one.read.write_mode;
  change.target_mode = one.read.write_mode;
  if (one.target_mode && !content.delete_file) {
    change.target_mode = *one.target_mode;
    change.exact_mode = true;
  }
  change.backup_required = true;
  change.backup_goes = backup_goes;
  change.operation = file.operation;
  if (!content.delete_file) change.render_kind = stored_content(std::move(content.content));
  plan.removed_paths_by_target[lossy_text(path)] = content.removed_paths;
  plan.restored_paths_by_target[lossy_text(path)] = content.restored_paths;
  // The token binds every path the cleanup changes, a restore as much as a removal, which
  // of them come back, and which cannot.
  std::vector<std::string> changed = content.removed_paths;
  changed.insert(changed.end(), content.restored_paths.begin(), content.restored_paths.end());
  std::sort(changed.begin(), changed.end());
  plan.file_claims.push_back(file_plan_claim(file, std::move(changed), content.restored_paths,
                                             std::vector<std::string>(unreadable.begin(), unreadable.end())));
  plan.files.push_back(std::move(file));
}

}  // namespace
}  // namespace cleanup_detail

CleanupFileClaim file_plan_claim(const CleanupFile& file, std::vector<std::string> removed_paths,
                                 std::vector<std::string> restored_paths, std::vector<std::string> unreadable_paths) {
  using namespace cleanup_detail;
  CleanupFileClaim claim;
  claim.role = file.role;
  claim.source_path = normalize_path_text(file.change.source_path);
  claim.target_path = normalize_path_text(file.change.target_path);
  claim.operation = std::string(operation_text(file.operation));
  claim.backup_required = file.change.backup_required;
  // In normal form like the paths: a recorded path with a doubled slash must still match
  // its own source path.
  if (file.change.backup_required) claim.backup_source = normalize_path_text(file.change.source_path);
  claim.source_revision = file.change.source_revision;
  claim.target_revision = file.change.target_revision;
  claim.removed_paths = std::move(removed_paths);
  claim.restored_paths = std::move(restored_paths);
  claim.unreadable_paths = std::move(unreadable_paths);
  return claim;
}

std::expected<CleanupPlan, OperationError> plan_agent_cleanup(const TokenSigningKey& key,
                                                              const std::filesystem::path& state_dir,
                                                              std::string_view key_generation, lorq::agent::Agent agent,
                                                              std::string_view api_key, platform::FileOps& ops) {
  using namespace cleanup_detail;
  const RevisionKeys keys = revision_keys_for(key);
  auto snapshot = read_model_state(keys.sidecar, state_dir, key_generation, ops);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto found = snapshot->state.agents.find(agent);
  if (found == snapshot->state.agents.end()) {
    return std::unexpected(failure(ErrorCode::kAgentNotManaged, display(agent) + " is not managed by VornelithRouter"));
  }
  const ManagedAgentState managed = found->second;
  auto saved = saved_config(agent, managed);
  if (!saved) return std::unexpected(saved.error());

  CleanupPlan plan;
  plan.agent = agent;
  plan.model_state_revision = snapshot->revision;

  for (const auto& record : managed.files) {
    for (const auto& dir : record.created_dirs) plan.created_dirs.emplace_back(dir);
    OneFile one(record, agent, keys, ops);
    one.versions = versions_test(agent, record.role, managed, *saved, api_key, keys);
    auto there = look_at_file(one);
    if (!there) return std::unexpected(there.error());
    if (!*there) {
      plan_gone(plan, one);
      plan_earlier_backups(plan, one, FileOperation::kDelete);
      continue;
    }
    if (auto judged = judge_file(one, managed, api_key); !judged) return std::unexpected(judged.error());
    if (auto decided = decide_content(one, managed, *saved); !decided) {
      // A file the content step could not read may be one nested past what the engine
      // reads: that bound is named. Looked for only then, so a file is read once.
      if (auto deep = agent_depth_error(agent, one.path, one.read.content.view(), one.format)) {
        return std::unexpected(*deep);
      }
      return std::unexpected(decided.error());
    }
    settle_mode(one, managed);
    add_file_plan(plan, one, managed);
    plan_earlier_backups(plan, one, FileOperation::kPreserve);
  }

  plan.model_state = std::move(snapshot->state);
  plan.model_state.agents.erase(agent);
  CleanupFile state;
  state.role = "state";
  state.format = Format::kJson;
  FilePlan& change = state.change;
  change.scope = JournalScope::kManagerState;
  change.agent = std::nullopt;
  change.role = "state";
  plan_in_place(change, state_dir / kModelStateFileName);
  change.source_revision = snapshot->revision;
  change.target_revision = snapshot->revision;
  change.source_content = std::move(snapshot->content);
  change.source_mode = snapshot->mode;
  change.target_mode = snapshot->mode;
  change.backup_required = true;
  if (plan.model_state.agents.empty()) {
    plan.state_operation = FileOperation::kDelete;
  } else {
    auto encoded = encode_model_state(plan.model_state);
    if (!encoded) return std::unexpected(encoded.error());
    if (encoded->size() > kMaxModelStateBytes) {
      return std::unexpected(failure(ErrorCode::kModelStateInvalid, "Agent model state could not be updated"));
    }
    plan.state_operation = FileOperation::kReplace;
    change.render_kind = stored_content(std::move(*encoded));
  }
  state.operation = plan.state_operation;
  change.operation = plan.state_operation;
  plan.files.push_back(std::move(state));
  return plan;
}

std::expected<std::string, OperationError> cleanup_revision_token(const TokenSigningKey& key, const CleanupPlan& plan) {
  using namespace cleanup_detail;
  CleanupClaims claims;
  claims.agent = plan.agent;
  claims.files = plan.file_claims;
  claims.state_operation = std::string(operation_text(plan.state_operation));
  claims.state_revision = plan.model_state_revision;
  claims.managed_config_drift = plan.drifted;
  for (const auto& backup : plan.earlier_ours_alone) {
    claims.removed_backups.push_back(normalize_path_text(backup.backup));
  }
  std::sort(claims.removed_backups.begin(), claims.removed_backups.end());
  claims.named_backups = plan.named_backups;
  std::sort(claims.named_backups.begin(), claims.named_backups.end());
  claims.named_backups.erase(std::unique(claims.named_backups.begin(), claims.named_backups.end()),
                             claims.named_backups.end());
  auto token = sign_cleanup_token(key, claims);
  if (!token) {
    return std::unexpected(failure(ErrorCode::kModelStateInvalid, "Agent cleanup revision token could not be created"));
  }
  return std::move(*token);
}

std::expected<lorq::agent::AgentCleanupPreview, OperationError> build_cleanup_preview(
    const TokenSigningKey& key, const std::filesystem::path& state_dir, const CleanupPlan& plan) {
  using namespace cleanup_detail;
  auto token = cleanup_revision_token(key, plan);
  if (!token) return std::unexpected(token.error());
  lorq::agent::AgentCleanupPreview preview;
  preview.revision_token = std::move(*token);
  preview.agent = plan.agent;
  preview.managed_config_drift = plan.drifted;

  const std::string state_path = lossy_text(state_dir / kModelStateFileName);
  lorq::agent::AgentFileEffect state;
  state.path = state_path;
  state.role = "state";
  state.format = Format::kJson;
  state.operation = plan.state_operation;
  state.backup_required = true;
  state.backup_sensitive = false;
  state.backup_pattern = lorq::agent::backup_pattern_for(state_path);
  preview.state_change = state;
  state.operation = FileOperation::kBackup;
  preview.state_backup = state;

  for (const auto& file : plan.files) {
    if (file.change.scope == JournalScope::kManagerState) continue;
    lorq::agent::AgentFileEffect effect;
    effect.agent = plan.agent;
    effect.path = lossy_text(file.change.target_path);
    effect.role = file.role;
    effect.format = file.format;
    effect.operation = file.operation;
    // A file put back where none is now needs no backup. One of ours alone is backed up
    // for the transaction only: that backup goes after the cleanup, so none is shown.
    const bool ours_alone =
        std::find(plan.ours_alone.begin(), plan.ours_alone.end(), file.change.target_path) != plan.ours_alone.end();
    const bool backup_kept = file.change.backup_required && !ours_alone;
    effect.backup_required = backup_kept;
    effect.backup_sensitive = backup_kept;
    if (backup_kept) {
      effect.backup_pattern = lorq::agent::backup_pattern_for(lossy_text(file.change.source_path));
    }
    lorq::agent::set_warnings(effect, file.warnings);
    preview.files.push_back(std::move(effect));
    auto removed = plan.removed_paths_by_target.find(lossy_text(file.change.target_path));
    if (removed != plan.removed_paths_by_target.end()) {
      preview.removed_paths.insert(preview.removed_paths.end(), removed->second.begin(), removed->second.end());
    }
    auto restored = plan.restored_paths_by_target.find(lossy_text(file.change.target_path));
    if (restored != plan.restored_paths_by_target.end()) {
      preview.restored_paths.insert(preview.restored_paths.end(), restored->second.begin(), restored->second.end());
    }
  }
  for (const auto& notice : plan.notices) {
    lorq::agent::AgentFileEffect effect;
    effect.agent = plan.agent;
    effect.path = lossy_text(notice.path);
    effect.role = notice.role;
    effect.format = notice.format;
    effect.operation = notice.operation;
    lorq::agent::set_warnings(effect, notice.warnings);
    preview.files.push_back(std::move(effect));
  }
  std::sort(preview.restored_paths.begin(), preview.restored_paths.end());
  preview.kept_paths = plan.kept_paths;
  preview.drifted_files = plan.drifted_files;
  std::sort(preview.kept_paths.begin(), preview.kept_paths.end());
  preview.kept_paths.erase(std::unique(preview.kept_paths.begin(), preview.kept_paths.end()), preview.kept_paths.end());
  std::sort(preview.removed_paths.begin(), preview.removed_paths.end());
  preview.removed_paths.erase(std::unique(preview.removed_paths.begin(), preview.removed_paths.end()),
                              preview.removed_paths.end());
  return preview;
}

void remove_created_dirs(std::vector<std::filesystem::path> dirs, platform::FileOps& ops) {
  std::sort(dirs.begin(), dirs.end(),
            [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& dir : dirs) {
    auto st = ops.lstat(dir);
    if (!st || st->type != platform::FileType::kDirectory || st->uid != platform::current_uid()) continue;
    // rmdir takes only an empty folder, so nothing put there since is lost.
    (void)::rmdir(dir.c_str());
  }
}

WriteSet cleanup_write_set(CleanupPlan& plan) {
  WriteSet set;
  set.agents = {plan.agent};
  for (auto& file : plan.files) set.files.push_back(std::move(file.change));
  set.revision_guards = plan.guards;
  set.backup_removals = plan.backup_removals;
  plan.files.clear();
  return set;
}

}  // namespace lorq::agent_engine
