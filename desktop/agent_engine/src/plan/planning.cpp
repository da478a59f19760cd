/*
 * Turns the detected state of each chosen Agent, with its mode, into the WritePlan of one write.
 * plan_agent_changes moves the loaded model state and the render inputs into the plan, then plans
 * Agent by Agent: a rebuild, which keeps nothing of the old file in its render kind, or one of
 * three merges, which check the paths again, read and parse the files and store the parsed trees
 * in the render kinds. Once every file is planned, a second pass looks for drift and collisions
 * and the Codex approval is worked out, both from those stored trees where there are any. The
 * first error ends the whole plan.
 */
#include "plan/planning.hpp"

#include <algorithm>
#include <set>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/unicode_text.hpp>
#include "base/file_bounds.hpp"
#include "base/file_reading.hpp"
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"
#include "history/member_origins.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using contract::Json;
using lorq::agent::Agent;
using lorq::agent::AgentState;
using lorq::agent::FileOperation;
using lorq::agent::Format;
using lorq::agent::make_warning;
using lorq::agent::warning_spec;
using lorq::agent::WriteMode;

OperationError invalid(std::string_view message) {
  return operation_error(ErrorCode::kConfigInvalid, std::string(message));
}
OperationError not_writable() {
  return operation_error(ErrorCode::kConfigNotWritable, std::string(kNotWritableMessage));
}

// `text` has to bring its own leading space, as " is not detected" does.
std::string with_agent_name(Agent agent, std::string_view text) {
  return std::string(lorq::agent::agent_display_name(agent)) + std::string(text);
}

// Looked at again now, not taken from detection: a link, a folder, FIFO, socket or device
// at a target is never read, written, backed up or deleted through, and a file the user
// may not write (or another user's) is never replaced.
std::expected<void, OperationError> check_target_path(Agent agent, const std::filesystem::path& path,
                                                      platform::FileOps& ops) {
  const TargetPathState inspected = inspect_target_path(path, ops);
  bool not_ours = false;
  // A missing write permission is only remembered while the loop goes on, so a link, a non-regular
  // file or an unreadable one wins wherever it stands in the list. The two outcomes carry
  // different codes, and plan_agent_changes tells them apart by kConfigInvalid.
  for (auto reason : inspected.reasons) {
    if (reason == TargetPathReason::kLink || reason == TargetPathReason::kNonRegular ||
        reason == TargetPathReason::kUnreadable) {
      return std::unexpected(
          operation_error(ErrorCode::kConfigInvalid, with_agent_name(agent, " managed configuration path is unsafe")));
    }
    not_ours = not_ours || reason == TargetPathReason::kNotWritable;
  }
  if (not_ours) {
    return std::unexpected(operation_error(ErrorCode::kConfigNotWritable,
                                           with_agent_name(agent, " managed configuration is not writable")));
  }
  return {};
}

// Members a write stops owning whose earlier value no backup holds any longer: what we
// wrote goes and nothing comes back; the preview names them with the backup looked for.
void warn_unreadable_origins(FilePlan& plan, const std::set<std::string>& unreadable) {
  // The set holds each member once and in sorted order, so the same members give the same text
  // whatever order they were found in: b and a read "a, b".
  if (unreadable.empty()) return;
  std::string members;
  for (const auto& member : unreadable) members += (members.empty() ? "" : ", ") + member;
  plan.warnings.push_back(
      make_warning(warning_spec("origin_unreadable"),
                   {{"members", std::move(members)},
                    {"backup", lorq::agent::backup_pattern_for(contract::to_valid_utf8(plan.target_path.native()))}}));
}

// A plan of one file whose source and target are the same path, as read now; nullopt
// when it cannot be read.
std::optional<FilePlan> plan_as_read(Agent agent, const std::filesystem::path& path, std::string_view role,
                                     Format format, const RevisionMac& mac, platform::FileOps& ops) {
  // The read error itself is dropped here; each caller reports the failure in its own words.
  auto plan = plan_file_as_read(mac, path, ops);
  if (!plan) return std::nullopt;
  plan->agent = agent;
  plan->role = std::string(role);
  plan->format = format;
  return std::move(*plan);
}

// Runs from the path checks through one read and one parse to the hand-back, and then moves the
// parsed settings into the render kind. An absent file is merged into an empty object. The model
// state says which env keys the last write owned, so that those the new configuration no longer
// sets can be handed back or removed.
std::expected<std::vector<FilePlan>, OperationError> plan_claude_merge(const AgentState& state, const RevisionMac& mac,
                                                                       const RevisionMac& owned_mac,
                                                                       const ManagedModelState& model_state,
                                                                       const AgentRenderInputs& inputs,
                                                                       platform::FileOps& ops, JsonHandoff* handoff) {
  const std::filesystem::path path = state.path;
  if (auto checked = check_target_path(Agent::kClaude, path, ops); !checked) return std::unexpected(checked.error());
  if (!probe_path_ancestry(path, ops)) return std::unexpected(not_writable());
  auto plan = plan_as_read(Agent::kClaude, path, "config", Format::kJson, mac, ops);
  if (!plan) return std::unexpected(invalid("Claude Code configuration cannot be read"));
  Json existing = Json::object();
  if (plan->source_revision.exists) {
    // An earlier step's reading serves only these same bytes.
    std::optional<Json> parsed;
    // The flag tells take() how the bytes were read: false for plain JSON, the way the parse below
    // reads them. When it has nothing for these bytes, the file is parsed here.
    if (handoff != nullptr) parsed = handoff->take(plan->source_content.view(), false);
    if (!parsed) parsed = parse_json_object_as_written(plan->source_content.view());
    if (!parsed) return std::unexpected(invalid("Claude Code configuration is not a JSON object"));
    // The merge cannot keep an env that is not an object: refused now, not at the write.
    if (auto env = parsed->find("env"); env != parsed->end() && !env->is_null() && !env->is_object()) {
      return std::unexpected(invalid("Claude Code env setting is not an object"));
    }
    existing = std::move(*parsed);
  }
  plan->preserves = {make_warning(warning_spec("keeps_non_env_fields"))};
  // Members the last write owned and this one does not go back to the user's values.
  std::vector<std::string> stale;
  // The stale keys come as bare names, while hand_back_members takes member paths, so each gets
  // the prefix "env." for that call: FOO becomes env.FOO.
  for (auto& key : stale_claude_env_keys(model_state, inputs.claude ? &*inputs.claude : nullptr)) {
    stale.push_back("env." + key);
  }
  std::set<std::string> unreadable;
  // Has to run while `existing` is still here, before the tree moves into the render kind. The
  // list it returns replaces the one passed in, and members whose earlier value could not be found
  // are gathered in `unreadable` for the warning.
  stale = hand_back_members(HandBack{mac, owned_mac, ops}, Agent::kClaude, model_state, path, existing,
                            std::move(stale), &unreadable);
  warn_unreadable_origins(*plan, unreadable);
  // Takes off the four characters of "env." again, env.FOO back to FOO, because ClaudeMergeRender
  // holds bare names. This counts on each returned path still having the prefix.
  for (auto& key : stale) key.erase(0, 4);
  plan->render_kind = RenderKind{ClaudeMergeRender{std::move(stale), std::move(existing)}};
  std::vector<FilePlan> plans;
  plans.push_back(std::move(*plan));
  return plans;
}

// Plans both Codex files in one go, because the sign-in policy is judged on the two together. Both
// paths are checked before either file is read, so a bad auth.json path stops the plan before
// config.toml is opened. The result holds the config plan first, then the auth plan.
std::expected<std::vector<FilePlan>, OperationError> plan_codex_merge(const AgentState& state, const RevisionMac& mac,
                                                                      const RevisionMac& owned_mac,
                                                                      const ManagedModelState& model_state,
                                                                      const AgentRenderInputs& inputs,
                                                                      platform::FileOps& ops, TomlHandoff* handoff) {
  const std::filesystem::path config_path = state.path;
  const std::filesystem::path auth_path = state.auth_path;
  for (const auto* path : {&config_path, &auth_path}) {
    if (auto checked = check_target_path(Agent::kCodex, *path, ops); !checked) return std::unexpected(checked.error());
  }
  if (!probe_path_ancestry(config_path, ops) || !probe_path_ancestry(auth_path, ops)) {
    return std::unexpected(not_writable());
  }
  auto config = plan_as_read(Agent::kCodex, config_path, "config", Format::kToml, mac, ops);
  if (!config) return std::unexpected(invalid("Codex configuration cannot be read"));
  // Stays an empty table when there is no config.toml; the policy check and the hand-back run on
  // it all the same.
  TomlTable table;
  if (config->source_revision.exists) {
    // Detection's reading serves when it read these same bytes.
    auto parsed = handoff != nullptr ? handoff->parse(config->source_content.view())
                                     : parse_toml_document(config->source_content.view());
    if (!parsed) return std::unexpected(invalid("Codex configuration is invalid TOML"));
    table = std::move(*parsed);
  }
  auto auth = plan_as_read(Agent::kCodex, auth_path, "auth", Format::kJson, mac, ops);
  if (!auth) return std::unexpected(invalid("Codex auth configuration cannot be read"));
  // Left empty for an absent auth.json, which the render is told as a null pointer. Only the
  // policy check gets an empty object in its place.
  std::optional<Json> auth_object;
  if (auth->source_revision.exists) {
    auth_object = parse_json_object_as_written(auth->source_content.view());
    if (!auth_object) return std::unexpected(invalid("Codex auth configuration is invalid JSON"));
  }
  // Judged on the table as the user has it, before the hand-back below. A refusal ends the plan;
  // otherwise the `legacy_configuration` found here travels in the render kind to the merge.
  auto policy = check_codex_auth_policy(table, auth_object ? *auth_object : Json::object());
  if (!policy) return std::unexpected(policy.error());

  config->preserves = {make_warning(warning_spec("keeps_unrelated_toml"))};
  // The table is written back without the user's comments and layout; say so.
  if (config->source_revision.exists) config->warnings.push_back(make_warning(warning_spec("codex_comments_dropped")));
  // Only a warning, unlike a Claude env or an opencode provider of the wrong type, which stop the
  // plan.
  if (const auto* providers = table.get("model_providers"); providers != nullptr && !providers->is_table()) {
    config->warnings.push_back(make_warning(warning_spec("codex_providers_replaced")));
  }
  config->companion_exists = auth->source_revision.exists;
  std::set<std::string> unreadable;
  // Comes after the policy check and before the table is moved into the render kind. The API base
  // URL goes into the choice of stale keys along with the Codex section.
  auto stale = hand_back_members(
      HandBack{mac, owned_mac, ops}, model_state, config_path, table,
      stale_codex_model_keys(model_state, inputs.codex ? &*inputs.codex : nullptr, inputs.api_base_url), &unreadable);
  warn_unreadable_origins(*config, unreadable);
  // The first member, the raw text, is left empty on purpose: render_plan prefers the parsed table
  // and does not look at the text when there is one.
  config->render_kind =
      RenderKind{CodexConfigMergeRender{{}, std::move(table), std::move(stale), policy->legacy_configuration}};
  auth->companion_exists = config->source_revision.exists;
  auth->render_kind = RenderKind{CodexAuthMergeRender{std::move(auth_object)}};
  std::vector<FilePlan> plans;
  plans.push_back(std::move(*config));
  plans.push_back(std::move(*auth));
  return plans;
}

// Source and target can be two files here, JSONC read from one and JSON written to the other, so
// the plan is put together by hand instead of by plan_as_read, which takes a single path. No model
// state is passed in: this merge hands no members back.
std::expected<std::vector<FilePlan>, OperationError> plan_opencode_merge(const AgentState& state,
                                                                         const RevisionMac& mac,
                                                                         const AgentRenderInputs& inputs,
                                                                         platform::FileOps& ops, JsonHandoff* handoff) {
  auto location = choose_opencode_location(state, ops);
  if (!location) return std::unexpected(location.error());
  for (const auto* path : {&location->source, &location->target}) {
    if (auto checked = check_target_path(Agent::kOpencode, *path, ops); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (!probe_path_ancestry(location->source, ops) || !probe_path_ancestry(location->target, ops)) {
    return std::unexpected(not_writable());
  }
  auto source = read_file_revision(mac, location->source, ops);
  if (!source) return std::unexpected(invalid("opencode configuration cannot be read"));
  Json existing = Json::object();
  if (source->revision.exists) {
    // An earlier step's reading serves only these same bytes, read the same way.
    std::optional<Json> parsed;
    if (handoff != nullptr) parsed = handoff->take(source->content.view(), location->jsonc_source);
    if (!parsed) {
      // Filled only for a JSONC source; plain JSON is parsed straight from the file's bytes. The
      // parse reads the stripped text through a view, so the wipe has to wait until the parse is
      // done.
      std::optional<std::string> stripped;
      if (location->jsonc_source) {
        stripped = strip_jsonc(source->content.view());
        if (!stripped) return std::unexpected(invalid("opencode JSONC configuration is invalid"));
      }
      parsed = parse_json_object_as_written(stripped ? std::string_view(*stripped) : source->content.view());
      // The stripped text may hold the API key of an earlier write.
      if (stripped) contract::secure_wipe(*stripped);
    }
    if (!parsed) return std::unexpected(invalid("opencode configuration is not a JSON object"));
    // As with Claude's env, a missing or null provider passes and any other non-object is refused
    // before a merge is planned.
    if (auto provider = parsed->find("provider");
        provider != parsed->end() && !provider->is_null() && !provider->is_object()) {
      return std::unexpected(invalid("opencode provider field is not an object"));
    }
    existing = std::move(*parsed);
  }
  // Read on its own even when it is the same path as the source, because the target's revision and
  // mode describe what the write replaces, not what it reads.
  auto target = read_file_revision(mac, location->target, ops);
  if (!target) return std::unexpected(invalid("opencode target cannot be read"));

  std::vector<lorq::agent::AgentWarning> warnings;
  // A JSONC file at an explicit path gets the normalized warning, one whose JSON goes to another
  // path the migrated warning. JSONC rewritten in place without an explicit path gets neither, nor
  // does a source that does not exist.
  if (location->jsonc_source && source->revision.exists) {
    if (state.explicit_path) {
      warnings.push_back(make_warning(warning_spec("jsonc_normalized")));
    } else if (location->source != location->target) {
      warnings.push_back(make_warning(warning_spec("jsonc_migrated")));
    }
  }
  FilePlan plan;
  plan.agent = Agent::kOpencode;
  plan.source_path = location->source;
  plan.target_path = location->target;
  plan.backup_source = location->source;
  plan.restore_from = location->source;
  plan.role = "config";
  plan.format = location->format;
  // The root `model` is ours to set when the write replaces it or the file has none.
  const bool sets_model = inputs.replace_opencode_model || !existing.contains("model");
  plan.preserves = {sets_model ? make_warning(warning_spec("keeps_other_root_fields_not_model"))
                               : make_warning(warning_spec("keeps_other_root_fields")),
                    make_warning(warning_spec("keeps_other_providers"))};
  plan.warnings = std::move(warnings);
  plan.source_revision = source->revision;
  plan.target_revision = target->revision;
  plan.source_mode = source->write_mode;
  plan.target_mode = target->write_mode;
  // The backup follows the source and the operation follows the target. In a migration from an
  // existing JSONC file to a JSON file not there yet, a backup is required although the operation
  // is kCreate.
  plan.backup_required = source->revision.exists;
  plan.operation = target->revision.exists ? FileOperation::kReplace : FileOperation::kCreate;
  // Moved only now, since the handoff and the parse above worked on views of this buffer.
  plan.source_content = std::move(source->content);
  plan.render_kind =
      RenderKind{OpencodeMergeRender{std::move(existing), inputs.replace_opencode_model, location->jsonc_source}};
  std::vector<FilePlan> plans;
  plans.push_back(std::move(plan));
  return plans;
}

// Plans each file named by the recovery state from a fresh read. The new-file render kinds hold
// nothing of the old content; that content stays in `source_content`, where the backup and the
// policy check below find it.
std::expected<std::vector<FilePlan>, OperationError> plan_rebuild(const AgentState& state, const RevisionMac& mac,
                                                                  platform::FileOps& ops) {
  if (auto eligible = check_rebuild_eligibility(state); !eligible) return std::unexpected(eligible.error());
  std::vector<FilePlan> plans;
  for (const auto& file : state.recovery.files) {
    // opencode is planned as JSON whatever format the recovery entry names; the other Agents keep
    // the format of the entry.
    const Format format = state.agent == Agent::kOpencode ? Format::kJson : file.format;
    auto plan = plan_as_read(state.agent, file.path, file.role, format, mac, ops);
    // A file that appeared or vanished since the recovery state was taken fails the plan, so a
    // rebuild does not act on a picture that no longer holds.
    if (!plan || plan->source_revision.exists != file.exists) {
      return std::unexpected(invalid(with_agent_name(state.agent, " recovery state is unavailable")));
    }
    plan->warnings = {make_warning(warning_spec("rebuild_replaces_all"))};
    switch (state.agent) {
      case Agent::kClaude:
        plan->render_kind = RenderKind{ClaudeNewRender{}};
        break;
      case Agent::kOpencode:
        plan->render_kind = RenderKind{OpencodeNewRender{}};
        break;
      case Agent::kCodex:
        // One assignment per alternative: g++ 12 takes a moved variant whose alternative
        // it cannot tell (a `?:` of two) for one whose members may be uninitialized.
        if (file.role == "config") {
          plan->render_kind = RenderKind{CodexConfigNewRender{}};
        } else {
          plan->render_kind = RenderKind{CodexAuthNewRender{}};
        }
        break;
    }
    plans.push_back(std::move(*plan));
  }
  // The size test guards the two indexes; with just one Codex file planned, both the companion
  // flags and the policy check are passed over.
  if (state.agent == Agent::kCodex && plans.size() == 2) {
    plans[0].companion_exists = plans[1].source_revision.exists;
    plans[1].companion_exists = plans[0].source_revision.exists;
    // A rebuild replaces config.toml whole, so a policy that forces ChatGPT sign-in would
    // be dropped with it: refused as a merge refuses it. A config.toml that does not parse
    // cannot say so.
    if (const FilePlan* config = find_file_plan(plans, Agent::kCodex, "config")) {
      if (auto table = parse_toml_document(config->source_content.view())) {
        // An empty object stands in for auth.json, so only what config.toml itself says can refuse
        // the rebuild.
        if (auto policy = check_codex_auth_policy(*table, Json::object()); !policy) {
          return std::unexpected(policy.error());
        }
      }
    }
  }
  return plans;
}

// Appends the Agent to `drifted` when its managed files changed since the last apply or
// its files already hold managed entries we do not own.
void check_drift_and_collisions(WritePlan& plan, Agent agent, const RevisionMac& mac, platform::FileOps& ops) {
  // Called once for each merged Agent, after all files are planned. An Agent with a record in the
  // model state is first compared with what was last applied. opencode and Codex stop there, while
  // Claude Code goes on, since its env keys are checked one by one against the paths it owns. An
  // Agent without a record goes straight to the collision search.
  const auto entry = plan.model_state.agents.find(agent);
  const std::vector<std::string>* owned = nullptr;
  if (entry != plan.model_state.agents.end()) {
    auto drifted = drifted_managed_files(mac, agent, entry->second, ops);
    // Claude Code can be added here and again in the collision search, so the list may hold it
    // twice when plan_agent_changes passes it to agents_in_canonical_order.
    if (!drifted.empty()) plan.drifted_agents.push_back(agent);
    for (auto& path : drifted) plan.drifted_files.push_back(path.string());
    // opencode's and Codex's managed entries are ours once applied.
    if (agent != Agent::kClaude) return;
    owned = &entry->second.owned_paths;
  }
  // Stands in for the owned paths when the Agent has no record, so that every managed env key
  // found is compared with an empty list.
  static const std::vector<std::string> kNoneOwned;
  for (const auto& file : plan.files) {
    // `files` holds the plans of all Agents in the write, so those of the others are skipped; a
    // file that does not exist has nothing to collide with.
    if (file.agent != agent || !file.source_revision.exists) continue;
    std::vector<lorq::agent::ManagedCollision> found;
    const std::string_view content = file.source_content.view();
    // A merge plan holds the file as its planning parsed it: read once.
    const RenderKind* kind = file.render_kind ? &*file.render_kind : nullptr;
    switch (agent) {
      case Agent::kClaude:
        if (plan.render_inputs.claude) {
          const auto& owned_now = owned ? *owned : kNoneOwned;
          if (const auto* merge = kind ? std::get_if<ClaudeMergeRender>(kind) : nullptr) {
            found = claude_env_document_collisions(merge->existing, *plan.render_inputs.claude, owned_now);
          } else {
            found = claude_env_collisions(content, *plan.render_inputs.claude, owned_now);
          }
        }
        break;
      case Agent::kOpencode: {
        const auto* merge = kind ? std::get_if<OpencodeMergeRender>(kind) : nullptr;
        found = merge ? opencode_document_collisions(merge->existing)
                      : opencode_entry_collisions(content, file.source_path);
        break;
      }
      case Agent::kCodex:
        // auth.json is not searched for collisions; only config.toml can hold a provider entry of
        // ours.
        if (file.role == "config") {
          const auto* merge = kind ? std::get_if<CodexConfigMergeRender>(kind) : nullptr;
          std::optional<TomlTable> read;
          if (merge == nullptr || !merge->parsed) read = parse_toml_document(content);
          // Takes the table the merge holds, else the one just parsed, else null. Text that does
          // not parse gives no collision, and neither does a failed policy check below.
          const TomlTable* table = merge != nullptr && merge->parsed ? &*merge->parsed : read ? &*read : nullptr;
          if (table != nullptr) {
            auto policy = check_codex_auth_policy(*table, Json::object());
            if (policy && policy->provider_conflict) found.push_back({Agent::kCodex, "model_providers.lorq-router"});
          }
        }
        break;
    }
    // The first file with a collision ends the search, so the collisions of one Agent come from a
    // single file.
    if (!found.empty()) {
      plan.drifted_agents.push_back(agent);
      for (auto& collision : found) plan.managed_collisions.push_back(std::move(collision));
      return;
    }
  }
}

// Whether the Codex change needs `approve_codex_auth_change`; a policy failure leaves it
// unset (merge planning has already refused a forbidding policy).
bool codex_auth_approval(const std::vector<FilePlan>& files) {
  // Without a planned auth file the write does not touch Codex sign-in, and no approval is asked.
  const FilePlan* auth = find_file_plan(files, Agent::kCodex, "auth");
  if (auth == nullptr) return false;
  // Merge plans hold both files as parsed; a rebuild's are read here.
  static const TomlTable kNoTable;
  // `table` points at the empty default, at the tree inside the merge plan or at `read_table`;
  // `object` below works the same way. Nothing is copied, so the local optionals have to live
  // until the policy check at the end.
  const TomlTable* table = &kNoTable;
  std::optional<TomlTable> read_table;
  if (const FilePlan* config = find_file_plan(files, Agent::kCodex, "config")) {
    const auto* merge = config->render_kind ? std::get_if<CodexConfigMergeRender>(&*config->render_kind) : nullptr;
    if (merge != nullptr && merge->parsed) {
      table = &*merge->parsed;
    } else {
      read_table = parse_toml_document(config->source_content.view());
      if (read_table) table = &*read_table;
    }
  }
  static const Json kNoObject = Json::object();
  const Json* object = &kNoObject;
  std::optional<Json> read_object;
  const auto* merge = auth->render_kind ? std::get_if<CodexAuthMergeRender>(&*auth->render_kind) : nullptr;
  if (merge != nullptr) {
    // A merge without an object means auth.json was absent, so the empty default stays and the
    // content is not parsed again.
    if (merge->existing) object = &*merge->existing;
  } else {
    read_object = parse_json_object(auth->source_content.view());
    if (read_object) object = &*read_object;
  }
  auto policy = check_codex_auth_policy(*table, *object);
  return policy && policy->approval_required;
}

}  // namespace

// Copies member by member, the API key included. A member added to AgentRenderInputs has to be
// added here as well, or the copy silently keeps that member's default.
AgentRenderInputs clone_render_inputs(const AgentRenderInputs& inputs) {
  AgentRenderInputs copy;
  copy.claude = inputs.claude;
  copy.opencode = inputs.opencode;
  copy.codex = inputs.codex;
  copy.opencode_as_given = inputs.opencode_as_given;
  copy.codex_as_given = inputs.codex_as_given;
  copy.router_base_url = inputs.router_base_url;
  copy.api_base_url = inputs.api_base_url;
  copy.api_key = inputs.api_key;
  copy.replace_opencode_model = inputs.replace_opencode_model;
  return copy;
}

// `modes` sets the order in which Agents are planned and so the order of `plan.files`. The two
// handoffs may be null, in which case the files are parsed here. A merge takes its content from
// its own read at planning time; `states` gives the paths, whether an Agent was detected, whether
// its files are invalid, and the recovery entries.
std::expected<WritePlan, OperationError> plan_agent_changes(
    const TokenSigningKey& key, const std::vector<AgentState>& states, ModelStateSnapshot model_state,
    std::vector<AgentModePair> modes, AgentRenderInputs render_inputs, CatalogClaims catalog_claims,
    std::string canonical_config, platform::FileOps& ops, TomlHandoff* codex_config, JsonHandoff* agent_json) {
  // One section of any Agent is enough to pass. A chosen Agent whose own section is missing is not
  // refused here; render_plan reports it when a file that needs the section is rendered.
  if (!render_inputs.claude && !render_inputs.opencode && !render_inputs.codex) {
    return std::unexpected(operation_error(ErrorCode::kInvalidParams, "canonical model configuration is required"));
  }
  const auto index = index_agent_states(states);
  // Two MACs from one signing key, separated by kind: the first is for the revisions of Agent
  // files, the second goes only to hand_back_members for owned values.
  const RevisionMac mac = revision_mac_for(key, kRevisionKindAgentFile);
  const RevisionMac owned_mac = revision_mac_for(key, kRevisionKindOwnedValue);

  WritePlan plan;
  plan.modes = std::move(modes);
  for (const auto& [mode, agent] : plan.modes) plan.agents.push_back(agent);
  // From here on the code has to read `plan.render_inputs`, `plan.modes` and `plan.model_state`,
  // as the parameters they came from have been moved out.
  plan.render_inputs = std::move(render_inputs);
  plan.catalog_claims = std::move(catalog_claims);
  plan.canonical_config = std::move(canonical_config);
  plan.model_state = std::move(model_state.state);
  plan.model_state_revision = model_state.revision;
  plan.model_state_content = std::move(model_state.content);
  plan.model_state_mode = model_state.mode;

  for (const auto& [mode, agent] : plan.modes) {
    const auto found = index.find(agent);
    if (found == index.end() || !found->second.detected) {
      return std::unexpected(operation_error(ErrorCode::kAgentNotFound, with_agent_name(agent, " is not detected")));
    }
    const AgentState& state = found->second;
    std::expected<std::vector<FilePlan>, OperationError> made;
    // Tested before `invalid`, because the branch for invalid files always ends in an error: the
    // other way round, no Agent with a broken file could be rebuilt.
    if (mode == WriteMode::kRebuild) {
      made = plan_rebuild(state, mac, ops);
    } else if (state.invalid) {
      // A path that is not a regular file (or cannot be looked at) is named as unsafe, as it
      // is when it turns so after detection, rather than as a file with invalid content.
      for (const auto& file : state.recovery.files) {
        auto checked = check_target_path(agent, file.path, ops);
        // A file that is merely not writable is passed over here, so the user hears about the
        // invalid content instead. Only kConfigInvalid, the code of an unsafe path, ends the plan
        // at this point.
        if (!checked && checked.error().code == ErrorCode::kConfigInvalid) return std::unexpected(checked.error());
      }
      // A file past what the engine reads is named with the bound, not as broken content.
      for (const auto& file : state.recovery.files) {
        const auto has = [&file](lorq::agent::AgentRecoveryReason reason) {
          return std::find(file.reasons.begin(), file.reasons.end(), reason) != file.reasons.end();
        };
        // Only files marked oversized or with broken syntax are measured against the bound. When
        // none turns out to be past it, the general "configuration is invalid" error below is what
        // remains.
        if (!has(lorq::agent::AgentRecoveryReason::kOversized) &&
            !has(lorq::agent::AgentRecoveryReason::kSyntaxInvalid)) {
          continue;
        }
        if (auto bound = agent_file_bound_error(agent, file.path, file.format, ops)) return std::unexpected(*bound);
      }
      return std::unexpected(invalid(with_agent_name(agent, " configuration is invalid")));
    } else if (agent == Agent::kClaude) {
      made = plan_claude_merge(state, mac, owned_mac, plan.model_state, plan.render_inputs, ops, agent_json);
    } else if (agent == Agent::kCodex) {
      made = plan_codex_merge(state, mac, owned_mac, plan.model_state, plan.render_inputs, ops, codex_config);
    } else {
      made = plan_opencode_merge(state, mac, plan.render_inputs, ops, agent_json);
    }
    if (!made) return std::unexpected(made.error());
    // The planners leave mode and scope at their defaults; they are set here for every file of the
    // Agent, whichever planner made it.
    for (auto& file : *made) {
      file.mode = mode;
      file.scope = JournalScope::kAgent;
      if (file.role.empty()) file.role = "config";
      plan.files.push_back(std::move(file));
    }
  }
  // A loop of its own, so an Agent that cannot be planned ends the call before any file is
  // compared for drift. Rebuilds are left out: neither drift nor collisions are recorded for an
  // Agent whose files are replaced whole.
  for (const auto& [mode, agent] : plan.modes) {
    if (mode == WriteMode::kMerge) check_drift_and_collisions(plan, agent, mac, ops);
  }
  // Runs over the files of both modes, since merge and rebuild plans of auth.json can each need
  // the approval.
  plan.requires_codex_auth_approval = codex_auth_approval(plan.files);
  // The auth file's warning names the approval the write asks for: only when it asks for it.
  if (plan.requires_codex_auth_approval) {
    for (auto& file : plan.files) {
      if (file.agent == Agent::kCodex && file.role == "auth") {
        file.warnings.push_back(make_warning(warning_spec("codex_auth_change")));
      }
    }
  }
  // The Agents were added in the order of `modes`; `drifted_files` and `managed_collisions` keep
  // the order in which they were found.
  plan.drifted_agents = agents_in_canonical_order(plan.drifted_agents);
  return plan;
}

}  // namespace lorq::agent_engine
