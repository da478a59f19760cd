// The write set: a write plan with what the new last-applied model state records, and the
// planned rewrite of that record as its last file.
#include <algorithm>
#include <set>

#include <lorq/contract/unicode_text.hpp>
#include "base/file_reading.hpp"
#include "history/member_decision.hpp"
#include "history/member_origins.hpp"
#include "history/recorded_members.hpp"
#include "models/model_state.hpp"
#include "plan/file_plan.hpp"
#include "plan/planning_rules.hpp"
#include "render/owned_values.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;

constexpr std::string_view kOpencodeModelPrefix = "lorq-router/";

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Step by step, the first planned opencode file whose content reads as an object decides.
bool write_owns_opencode_model(const WritePlan& plan, const ManagedAgentState* previous) {
  for (const auto& file : plan.files) {
    if (file.agent != Agent::kOpencode || file.scope != JournalScope::kAgent) continue;
    if (plan.render_inputs.replace_opencode_model || file.mode == AgentMode::kRebuild || !file.source_revision.exists) {
      return true;
    }
    std::string_view text = file.source_content.view();
    std::optional<std::string> stripped;
    if (file.source_path.extension() == ".jsonc") {
      stripped = strip_jsonc(text);
      if (!stripped) return false;
      text = *stripped;
    }
    // Only its "model" counts: the rest is read, not built.
    static const std::vector<std::string_view> kModel = {"model"};
    auto object = parse_json_members_as_written(text, kModel);
    // The stripped text may hold the API key of an earlier write.
    if (stripped) contract::secure_wipe(*stripped);
    if (!object || !object->is_object()) continue;
    const auto model = object->find("model");
    if (model == object->end()) return true;
    return model->is_string() && model->get_ref<const std::string&>().starts_with(kOpencodeModelPrefix) &&
           previous != nullptr && manages_opencode_model(*previous, file);
  }
  return false;
}

std::vector<std::string> owned_paths_of(Agent agent, const WritePlan& plan, const ManagedAgentState* previous) {
  const AgentRenderInputs& inputs = plan.render_inputs;
  std::vector<std::string> paths;
  switch (agent) {
    case Agent::kClaude:
      if (inputs.claude) {
        for (const auto& key : managed_claude_env_keys(*inputs.claude)) paths.push_back("env." + key);
      }
      break;
    case Agent::kCodex:
      paths = {"model_providers.lorq-router", "auth.auth_mode", "auth.OPENAI_API_KEY"};
      if (inputs.codex) {
        // Only the key names count, so the URL does not matter.
        for (auto& key : collect_table_keys(write_codex_model_settings(*inputs.codex, ""))) {
          if (key != "model_providers") paths.push_back(std::move(key));
        }
      }
      break;
    case Agent::kOpencode:
      paths.push_back("provider.lorq-router");
      if (write_owns_opencode_model(plan, previous)) paths.push_back("model");
      break;
  }
  return sorted_unique(std::move(paths));
}

// opencode reads opencode.jsonc whenever it exists, so a migration that left it beside the
// new opencode.json would write a file opencode never reads, and every later plan would
// refuse the pair. The migrated file is removed in the same transaction; its backup moves
// to that removal, so the rollback restores it from there.
void complete_opencode_migrations(std::vector<FilePlan>& files) {
  std::vector<FilePlan> removals;
  for (auto& file : files) {
    if (file.agent != Agent::kOpencode || file.scope != JournalScope::kAgent || !file.source_revision.exists ||
        file.source_path.native() == file.target_path.native()) {
      continue;
    }
    FilePlan removal;
    removal.agent = Agent::kOpencode;
    removal.role = file.role;
    removal.format = lorq::agent::Format::kJsonc;
    removal.source_path = removal.target_path = removal.backup_source = removal.restore_from = file.source_path;
    removal.source_revision = removal.target_revision = file.source_revision;
    removal.source_content = std::move(file.source_content);
    removal.source_mode = removal.target_mode = file.source_mode;
    removal.backup_required = true;
    removal.operation = FileOperation::kDelete;
    removal.mode = file.mode;
    file.backup_required = false;
    removals.push_back(std::move(removal));
  }
  for (auto& removal : removals) files.push_back(std::move(removal));
}

// The folders above `path` that do not exist yet, deepest first: the write makes them.
std::vector<std::string> missing_folders(const std::filesystem::path& path) {
  std::vector<std::string> missing;
  std::error_code ec;
  for (auto folder = path.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found) break;
    // A name the record cannot hold as it is stays, as a folder we did not make would.
    if (contract::to_valid_utf8(folder.native()) != folder.native()) break;
    missing.push_back(folder.native());
  }
  return missing;
}

// What the previous record says of one file's members, read against the file as this write
// finds it: which members still hold what our last write put there.
struct MembersFound {
  bool judged = false;  // the previous record keeps digests and the file reads as the Agent's
  std::set<std::string> ours;
  std::set<std::string> absent_ours;
  // No member of ours holds what we wrote (the router address left in opencode's provider
  // is one of ours): the user took the file over, or made it anew.
  bool none_ours = true;
  bool any_recorded = false;  // the previous record had members in this file
  // opencode's provider of ours points at an address of the user's (not the router's).
  bool provider_address_users = false;
  // It points at a router address, as our last write left it.
  bool provider_address_router = false;
  // Codex's other credentials auth.json holds (the user's login).
  std::set<std::string> logins;
};

MembersFound members_found(const RevisionKeys& keys, const FilePlan& file, const ManagedAgentState& previous,
                           std::string_view api_key) {
  MembersFound found;
  const Agent agent = *file.agent;
  const auto paths = digest_paths(agent, file.role, previous.owned_paths);
  found.any_recorded = !paths.empty();
  if (!file.source_revision.exists) return found;
  if (!previous.owned_values) {
    // A record from before the digests were kept: the file is ours while it points at the router.
    if (holds_router_settings(agent, file.role, file.format, file.source_content.view(), api_key)) {
      found.ours.insert(paths.begin(), paths.end());
    }
    found.none_ours = found.ours.empty();
    return found;
  }
  // Read once: the members, and beside them opencode's provider address and Codex's logins.
  std::optional<contract::Json> document;
  std::optional<JudgedMembers> judged;
  if (agent == Agent::kCodex && file.role == "config") {
    judged = judge_members(keys.owned_value, agent, file.role, false, file.source_content.view(), previous);
  } else {
    document = parse_agent_json_as_written(file.source_content.view(), file.format == lorq::agent::Format::kJsonc);
    if (document) judged = judge_members(keys.owned_value, agent, file.role, previous, *document);
  }
  // Bytes that do not read as the Agent's file are the user's, not an edit of ours.
  if (!judged) return found;
  found.judged = true;
  found.none_ours = judged->none_ours();
  found.ours = std::move(judged->ours);
  // A member our last write left absent is still ours while it stays absent; it says
  // nothing of whether the user made the file anew.
  found.absent_ours = std::move(judged->absent);
  if (agent == Agent::kOpencode) {
    // Whether our provider is there, and whether its address is a router's.
    const contract::Json* provider = owned_json_value(agent, *document, kOpencodeProviderPath);
    if (provider != nullptr && provider->is_object()) {
      found.provider_address_router =
          provider_address_ours(keys.owned_value, previous, opencode_provider_address(*provider));
      found.provider_address_users = !found.provider_address_router;
    }
  }
  // The time of a refresh alone is no login of the user's.
  if (agent == Agent::kCodex && file.role == "auth" && document->is_object()) {
    for (const auto key : kCompetingCodexCredentials) {
      if (document->contains(std::string(key))) found.logins.emplace(key);
    }
    if (std::none_of(found.logins.begin(), found.logins.end(),
                     [](const std::string& name) { return is_login_credential(name); })) {
      found.logins.clear();
    }
  }
  return found;
}

// Members read with a pair that no owned path names (Codex's other credentials, the address
// inside opencode's provider), found as our last write left them: beside the user's key or
// login mode this write takes them as they stand, and keeps the version that held the
// user's value before; a later write keeps it while the member stays as we left it. The
// file's origin (`source_mac`) may be the file as the user remade it since: that version
// is not looked at again.
struct BesidePairs {
  const RevisionKeys& keys;
  const FilePlan& file;
  const ManagedAgentState& previous;
  const ManagedFileRecord& before;
  const MembersFound& found;
  platform::FileOps& ops;
};
// Codex's other credentials (the user's login) in a JSON text: "auth." names. The time of
// a refresh alone is no login.
std::map<std::string, std::string> logins_in(std::string_view bytes, const std::string& version) {
  std::map<std::string, std::string> found;
  const auto document = parse_agent_json_as_written(bytes, false);
  if (!document || !document->is_object()) return found;
  bool credential = false;
  for (const auto key : kCompetingCodexCredentials) {
    if (!document->contains(std::string(key))) continue;
    found.emplace("auth." + std::string(key), version);
    credential = credential || is_login_credential(key);
  }
  if (!credential) found.clear();
  return found;
}

// The login our last write had taken out of auth.json, with its origin: as the record keeps
// it, or in a record from before it was kept, the credentials of the file the key and its
// mode were taken from (the file before our first write when they part).
std::map<std::string, std::string> previous_logins(const BesidePairs& at) {
  if (at.previous.login_origins) return *at.previous.login_origins;
  const Agent agent = *at.file.agent;
  const std::string key = member_origin(at.previous, at.before, api_key_path(agent));
  const bool shared = key != kAbsentOrigin && key == member_origin(at.previous, at.before, kCodexLoginModePath);
  const std::optional<std::string> home = shared ? std::optional<std::string>(key) : at.before.source_mac;
  if (!home) return {};
  auto version = find_file_version(at.keys.agent_file, agent, at.file.target_path, *home, at.ops);
  return version ? logins_in(version->bytes.view(), *home) : std::map<std::string, std::string>{};
}

template <typename Held>
void take_beside_pairs(const BesidePairs& at, const std::vector<std::string>& paths, const Held& held,
                       std::map<std::string, std::string>& out) {
  const Agent agent = *at.file.agent;
  const auto kept = [&](const std::string& name) {
    const auto found = at.previous.replaced_beside_pairs.find(name);
    if (found == at.previous.replaced_beside_pairs.end()) return false;
    out.insert_or_assign(name, found->second);
    return true;
  };
  // The login is one member: found with any credential of the user's in it, the write takes
  // it anew as it finds it, and no credential keeps what an earlier write had named.
  if (agent == Agent::kCodex && at.file.role == "auth" && at.found.logins.empty()) {
    // The login our write took out is in the file before our first write, while the
    // key and its mode are ours; beside the user's, it never comes back.
    const bool apart = !held(api_key_path(agent)) || !held(kCodexLoginModePath);
    const auto earlier = apart ? previous_logins(at) : std::map<std::string, std::string>{};
    for (const auto key : kCompetingCodexCredentials) {
      const std::string name = "auth." + std::string(key);
      if (kept(name) || !apart) continue;
      if (const auto version = earlier.find(name); version != earlier.end())
        out.insert_or_assign(name, version->second);
    }
  }
  if (agent == Agent::kOpencode && std::find(paths.begin(), paths.end(), kOpencodeProviderPath) != paths.end()) {
    // The router's address beside a key of the user's: what it replaced is where the
    // address's origin was until now.
    const std::string name(kOpencodeUrlPath);
    if (!at.found.provider_address_router || kept(name) || held(kOpencodeKeyPath)) return;
    const std::string origin = provider_address_origin(at.previous, at.before);
    if (origin != kAbsentOrigin) out.insert_or_assign(name, origin);
  }
}

// The address inside opencode's provider still ours (as the previous record judges it),
// found as our last write left it: it keeps its origin, even where the user changed
// something else of the provider and this write takes the provider from the file as it
// finds it (our address in it, beside our key or theirs). Recorded only where it differs
// from the provider's and is not taken as it stood beside the user's key (`take_beside_pairs`).
void keep_provider_address_origin(const ManagedAgentState& previous, const ManagedFileRecord& before,
                                  const MembersFound& found, std::map<std::string, std::string>& origins,
                                  const std::map<std::string, std::string>& beside_pairs) {
  const std::string name(kOpencodeUrlPath);
  const auto provider = origins.find(std::string(kOpencodeProviderPath));
  if (provider == origins.end() || !found.provider_address_router || beside_pairs.contains(name)) {
    return;
  }
  std::string origin = provider_address_origin(previous, before);
  if (origin != provider->second) origins.insert_or_assign(name, std::move(origin));
}

// Whether the write finds the file as our last write left it (opencode's own "$schema" added
// aside).
bool found_as_last_written(const RevisionMac& agent_file_mac, Agent agent, const FilePlan& file,
                           const ManagedFileRecord& before) {
  return file.source_revision.digest == before.revision_mac ||
         (agent == Agent::kOpencode &&
          only_schema_added(agent_file_mac, file.target_path, file.source_content.view(), before.revision_mac));
}

// The versions of the file that held only what our writes wrote, after this write (see
// `ManagedFileRecord::ours_alone_versions`): the ones named so far stay named, whatever
// this write finds (a backup holding such bytes holds nothing of the user's); the version
// this write finds joins them when our last write left ours alone and the file is as it
// was left (opencode's own "$schema" added aside); and what this write leaves does when it
// made the file, or found ours alone.
std::vector<std::string> ours_alone_after(const RevisionMac& agent_file_mac, Agent agent, const FilePlan& file,
                                          const ManagedFileRecord* before, const std::string& written) {
  std::vector<std::string> versions;
  bool found_ours_alone = false;
  if (before != nullptr) {
    versions = before->ours_alone_versions;
    const bool last_ours_alone = std::find(versions.begin(), versions.end(), before->revision_mac) != versions.end();
    const bool in_place = file.source_path.native() == file.target_path.native();
    if (last_ours_alone && in_place && file.source_revision.exists) {
      found_ours_alone = found_as_last_written(agent_file_mac, agent, file, *before);
      if (found_ours_alone) versions.push_back(file.source_revision.digest);
    }
  }
  const bool made_here = !file.source_revision.exists && !file.target_revision.exists;
  if (made_here || found_ours_alone) versions.push_back(written);
  // Each once, and the newest kept.
  std::vector<std::string> unique;
  for (auto& version : versions) {
    if (std::find(unique.begin(), unique.end(), version) == unique.end()) unique.push_back(std::move(version));
  }
  if (unique.size() > kMaxOursAloneVersions) {
    unique.erase(unique.begin(), unique.end() - static_cast<std::ptrdiff_t>(kMaxOursAloneVersions));
  }
  return unique;
}

}  // namespace

OperationError model_state_creation_error() {
  return operation_error(ErrorCode::kModelStateInvalid, "Agent model state could not be created");
}

bool manages_opencode_model(const ManagedAgentState& previous, const FilePlan& plan) {
  if (std::find(previous.owned_paths.begin(), previous.owned_paths.end(), "model") == previous.owned_paths.end()) {
    return false;
  }
  if (plan.role != "config") return false;
  const std::string source = normalize_path_text(plan.source_path);
  return std::any_of(previous.files.begin(), previous.files.end(), [&](const ManagedFileRecord& record) {
    return record.role == "config" && normalize_path_text(record.path) == source;
  });
}

std::expected<WriteSet, OperationError> build_write_set(const RevisionKeys& keys,
                                                        const std::filesystem::path& state_dir,
                                                        std::string_view key_generation, WritePlan plan,
                                                        std::string_view api_key, platform::FileOps& ops) {
  ManagedModelState state = plan.model_state;
  for (const Agent agent : plan.agents) {
    std::optional<ManagedAgentState> previous;
    if (auto found = state.agents.find(agent); found != state.agents.end()) previous = found->second;

    auto config = render_inputs_config_value(plan.render_inputs);
    if (!config) return std::unexpected(model_state_creation_error());
    const lorq::agent::StrictJsonValue* section = config->find(lorq::agent::agent_name(agent));
    if (section == nullptr) return std::unexpected(model_state_creation_error());

    ManagedAgentState record;
    record.model_config = *section;
    record.owned_paths = owned_paths_of(agent, plan, previous ? &*previous : nullptr);
    std::map<std::string, std::string> owned_values;
    std::map<std::string, std::string> owned_origins;
    std::map<std::string, std::string> replaced_origins;
    std::map<std::string, std::string> replaced_beside_pairs;
    std::optional<std::map<std::string, std::string>> login_origins;
    bool values_known = true;
    for (auto& file : plan.files) {
      if (file.agent != agent || file.scope != JournalScope::kAgent) continue;
      // Rendered once, here: the apply writes these bytes, so the user's tree moves into them.
      auto content = render_planned_file_once(file, plan.render_inputs, api_key);
      if (!content) {
        return std::unexpected(
            operation_error(ErrorCode::kWriteFailed, "could not render an Agent configuration file"));
      }
      auto revision = revision_of_content(keys.agent_file, content->view(), planned_write_mode(file), file.target_path);
      if (!revision) return std::unexpected(model_state_creation_error());
      // What this write puts under each owned path, read back from the bytes it writes with
      // the reader cleanup uses.
      if (file.operation != FileOperation::kDelete) {
        auto digests =
            owned_value_digests(keys.owned_value, agent, file.role, file.format == lorq::agent::Format::kJsonc,
                                content->view(), record.owned_paths);
        if (digests) {
          owned_values.merge(*digests);
        } else {
          values_known = false;
        }
      }
      // The apply writes exactly these bytes: rendered once.
      if (file.operation != FileOperation::kDelete) file.rendered = std::move(*content);
      ManagedFileRecord made{file.role, contract::to_valid_utf8(file.target_path.native()), std::move(revision->digest),
                             std::nullopt, std::nullopt};
      made.written_mode = planned_write_mode(file);
      const ManagedFileRecord* before = nullptr;
      if (previous) {
        for (const auto& old : previous->files) {
          if (old.role == made.role && normalize_path_text(old.path) == normalize_path_text(file.target_path)) {
            before = &old;
          }
        }
      }
      const MembersFound found = before != nullptr ? members_found(keys, file, *previous, api_key) : MembersFound{};
      // The origin of each member this write puts a value under: kept while the member still
      // holds ours, else the file as this write finds it (whose backup the write takes).
      const std::string found_version =
          file.source_revision.exists ? file.source_revision.digest : std::string(kAbsentOrigin);
      if (file.operation != FileOperation::kDelete) {
        // Members the write leaves absent (a name it no longer writes) have one as well: it
        // removes the user's value there, which cleanup gives back.
        const auto held = [&](std::string_view path) {
          return found.ours.contains(std::string(path)) || found.absent_ours.contains(std::string(path));
        };
        const auto paths = digest_paths(agent, file.role, record.owned_paths);
        for (const auto& path : paths) {
          std::string origin = found_version;
          std::optional<std::string> replaced;
          if (before != nullptr && held(path)) {
            origin = member_origin(*previous, *before, path);
            replaced = replaced_origin(*previous, path);
            // A pair the user changed one member of is theirs as it is: the member still
            // ours beside it has no value of the user's to get back, and goes at cleanup;
            // the backup that holds what it replaced is named then.
            const auto partner = paired_member(agent, path);
            bool apart = partner && std::find(paths.begin(), paths.end(), *partner) != paths.end() && !held(*partner);
            // opencode sends the key inside our provider to the provider's address.
            if (agent == Agent::kOpencode && path == kOpencodeKeyPath) {
              apart = !held(kOpencodeProviderPath) && found.provider_address_users;
            }
            if (found.judged && apart) {
              if (origin != kAbsentOrigin) replaced = origin;
              origin = std::string(kAbsentOrigin);
            }
          }
          if (replaced && origin == kAbsentOrigin) replaced_origins.insert_or_assign(path, *replaced);
          owned_origins.insert_or_assign(path, std::move(origin));
        }
        if (before != nullptr && found.judged) {
          take_beside_pairs(BesidePairs{keys, file, *previous, *before, found, ops}, paths, held,
                            replaced_beside_pairs);
          keep_provider_address_origin(*previous, *before, found, owned_origins, replaced_beside_pairs);
        }
        if (agent == Agent::kCodex && file.role == "auth") {
          // The login as one member: a write that finds none of it, as our writes leave the
          // file, keeps its origin; one that finds the user's own takes it as found.
          auto& logins = login_origins.emplace();
          if (file.source_revision.exists) logins = logins_in(file.source_content.view(), found_version);
          if (before != nullptr && file.source_revision.exists && logins.empty()) {
            logins = previous_logins(BesidePairs{keys, file, *previous, *before, found, ops});
          }
          for (const auto& [name, version] : replaced_beside_pairs) logins.erase(name);
        }
      }
      const std::uint32_t found_mode = file.source_revision.mode & 0777;
      // The mode the file has is the user's last when they gave it one since our last write
      // (a chmod, to the same mode too) or made the file anew, whatever it holds.
      bool mode_is_users = false;
      bool made_anew = false;
      // Anything but our last write changed the file since (nothing proves otherwise).
      bool touched = false;
      if (before != nullptr && file.source_revision.exists) {
        mode_is_users = before->written_mode && found_mode != *before->written_mode;
        touched = true;
        if (file.source_path.native() == file.target_path.native()) {
          auto st = ops.lstat(file.target_path);
          mode_is_users = !st || mode_given_since(*before, *st);
          made_anew = st && made_anew_since(*before, *st);
          touched = !st || !untouched_since_written(*before, *st);
        }
      }
      // A file the user made anew (a copy of ours with anything changed), or one none of whose
      // members of ours holds what we wrote (the router address left in opencode's provider is
      // ours), or that does not read as the Agent's file: the user's own, as before a first write.
      // One made anew that holds exactly what our last write left (a crash recovery put it
      // back from its backup; opencode's own "$schema" added aside) is judged by that content,
      // as cleanup judges it.
      const bool as_written = before != nullptr && file.source_revision.exists &&
                              found_as_last_written(keys.agent_file, agent, file, *before);
      const bool remade = before != nullptr && file.source_revision.exists &&
                          ((made_anew && !as_written) || (found.none_ours && (found.any_recorded || !found.judged)));
      if (before != nullptr && file.source_revision.exists && !remade) {
        // Still ours, in some members at least: what the file was before stays with it, and
        // the user's last mode with the version it was seen on.
        made.source_mac = before->source_mac;
        made.source_mode = before->source_mode;
        made.source_mode_mac = before->source_mode ? source_mode_version(*before) : std::nullopt;
        made.source_mode_unproven = before->source_mode && (before->source_mode_unproven || touched);
        if (mode_is_users) {
          made.source_mode = found_mode;
          made.source_mode_mac = file.source_revision.digest;
          made.source_mode_unproven = false;
        }
        made.created = before->created;
        made.created_dirs = before->created_dirs;
      } else {
        if (file.source_revision.exists) {
          // For a migrated opencode.jsonc the digest is taken at the .jsonc's path, so cleanup
          // finds it among that file's backups and knows the original was the .jsonc.
          made.source_mac = file.source_revision.digest;
          made.source_mode = found_mode;
          made.source_mode_mac = file.source_revision.digest;
          if (remade && !mode_is_users && before->source_mode) {
            if (before->written_identity) {
              // Our file, edited in place into one wholly the user's: the mode is still the
              // one we left, and the user's last is the one they gave before.
              made.source_mode = before->source_mode;
              made.source_mode_mac = source_mode_version(*before);
              made.source_mode_unproven = true;
            } else if (before->written_mode && found_mode == *before->written_mode) {
              // Without the identity an edit in place cannot be told from a file made anew
              // at the mode we left: it keeps the narrower.
              made.source_mode = found_mode & *before->source_mode;
            }
          }
        }
        if (!file.target_revision.exists) {
          made.created = true;
          made.created_dirs = missing_folders(file.target_path);
          // Folders an earlier write made that are still there stay ours.
          if (before != nullptr && before->created) {
            for (const auto& dir : before->created_dirs) {
              if (std::find(made.created_dirs.begin(), made.created_dirs.end(), dir) == made.created_dirs.end()) {
                made.created_dirs.push_back(dir);
              }
            }
          }
        }
      }
      if (file.operation != FileOperation::kDelete) {
        made.ours_alone_versions = ours_alone_after(keys.agent_file, agent, file, before, made.revision_mac);
      }
      record.files.push_back(std::move(made));
    }
    if (values_known) {
      record.owned_values = std::move(owned_values);
      record.owned_origins = std::move(owned_origins);
      record.replaced_origins = std::move(replaced_origins);
      record.replaced_beside_pairs = std::move(replaced_beside_pairs);
      record.login_origins = std::move(login_origins);
    }
    state.agents[agent] = std::move(record);
  }
  state.version = 1;
  state.key_generation = std::string(key_generation);
  state.key_id = signing_key_id(keys.sidecar);
  auto encoded = encode_model_state(state);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (encoded->size() > kMaxModelStateBytes) return std::unexpected(model_state_creation_error());
  plan.model_state = std::move(state);
  plan.stamp_written_files = true;
  complete_opencode_migrations(plan.files);

  const std::filesystem::path record_path = state_dir / kModelStateFileName;
  const bool exists = plan.model_state_revision.exists;
  FilePlan entry;
  entry.source_path = record_path;
  entry.target_path = record_path;
  entry.backup_source = record_path;
  entry.restore_from = record_path;
  entry.source_revision = plan.model_state_revision;
  entry.target_revision = plan.model_state_revision;
  entry.source_content = plan.model_state_content;
  entry.role = "state";
  entry.render_kind = CopyStoredRender{contract::SecureBuffer(*encoded)};
  entry.source_mode = plan.model_state_mode;
  entry.target_mode = exists ? plan.model_state_mode : 0600;
  entry.backup_required = exists;
  entry.operation = exists ? FileOperation::kReplace : FileOperation::kCreate;
  entry.scope = JournalScope::kManagerState;
  entry.agent = std::nullopt;
  entry.format = lorq::agent::Format::kJson;
  entry.mode = AgentMode::kMerge;
  entry.companion_exists = false;
  plan.files.push_back(std::move(entry));
  return plan;
}

}  // namespace lorq::agent_engine
