/*
 * Rules that change planning applies to one detected Agent at a time: whether a broken
 * configuration may be rebuilt, which managed keys are left over, which opencode file to read and
 * write, which files drifted and which entries collide. They work from detection's state, the
 * last-applied model state and the disk, which is reached through the given file operations and
 * only inspected here. Eligibility and opencode's location can refuse with CONFIG_INVALID; the
 * other rules return plain lists, where empty means nothing to report. The collision rules come in
 * pairs, a text form that parses and a document form that decides, so an already parsed document
 * gets the same answer.
 */
#include "plan/planning_rules.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include <lorq/contract/secure_buffer.hpp>
#include "base/file_reading.hpp"
#include "base/toml_document.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::AgentRecoveryReason;
using lorq::agent::AgentState;
using lorq::agent::Format;
using platform::FileType;

OperationError config_invalid(std::string message) {
  return operation_error(ErrorCode::kConfigInvalid, std::move(message));
}

// The text is joined straight onto the display name, so it has to begin with a space.
OperationError agent_config_invalid(Agent agent, std::string_view text) {
  return config_invalid(std::string(lorq::agent::agent_display_name(agent)) + std::string(text));
}

struct ExpectedFile {
  std::string_view role;
  std::string path;
  Format format;
};

// The order matters: check_rebuild_eligibility compares these with the recovery files index by
// index, so Codex's config must come before its auth file.
std::vector<ExpectedFile> expected_recovery_files(const AgentState& state) {
  if (state.agent == Agent::kCodex) {
    return {{"config", state.path, Format::kToml}, {"auth", state.auth_path, Format::kJson}};
  }
  return {{"config", state.path, state.format}};
}

// An empty list passes too, so callers that need at least one syntax error must check for it
// separately.
bool all_syntax_invalid(const std::vector<AgentRecoveryReason>& reasons) {
  return std::all_of(reasons.begin(), reasons.end(),
                     [](AgentRecoveryReason reason) { return reason == AgentRecoveryReason::kSyntaxInvalid; });
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Tells whether the file differs from what was recorded by nothing but an added "$schema". It
// removes that member, encodes the rest again and compares the mark with the recorded one:
// {"$schema": kOpencodeSchemaUrl, "model": "x"} is marked as {"model": "x"}. Because the text is
// re-encoded, whitespace changes made along with the schema are forgiven as well. Any other schema
// value, or a failure to parse, encode or mark, gives false.
bool only_schema_added(const RevisionMac& mac, const std::filesystem::path& path, std::string_view content,
                       std::string_view recorded) {
  auto document = parse_agent_json_as_written(content, has_jsonc_extension(path));
  if (!document || !document->is_object()) return false;
  const auto schema = document->find("$schema");
  if (schema == document->end() || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kOpencodeSchemaUrl) {
    return false;
  }
  document->erase(schema);
  auto text = encode_pretty_json(*document);
  if (!text) return false;
  const auto mark = mac(normalize_path_text(path), *text);
  // The encoded text repeats the user's configuration, so it is wiped once the mark is taken and
  // before either result returns.
  contract::secure_wipe(*text);
  return mark && *mark == recorded;
}

std::map<Agent, AgentState> index_agent_states(const std::vector<AgentState>& states) {
  std::map<Agent, AgentState> index;
  // If an Agent appears twice, the later state replaces the earlier one.
  for (const auto& state : states) index.insert_or_assign(state.agent, state);
  return index;
}

// Lets a rebuild go ahead only when detection's recovery record matches the state exactly: same
// files, same order, same formats, and syntax errors as the sole reason. Any mismatch refuses,
// since a rebuild discards what the broken file held.
std::expected<void, OperationError> check_rebuild_eligibility(const AgentState& state) {
  const Agent agent = state.agent;
  if (!state.detected || !state.invalid || !state.recovery.eligible) {
    return std::unexpected(agent_config_invalid(agent, " configuration is not eligible for rebuild"));
  }
  const auto expected = expected_recovery_files(state);
  const auto& files = state.recovery.files;
  // Must precede the loop, which indexes both lists with the same i.
  if (files.size() != expected.size())
    return std::unexpected(agent_config_invalid(agent, " recovery metadata is invalid"));
  if (!all_syntax_invalid(state.recovery.reasons))
    return std::unexpected(agent_config_invalid(agent, " recovery metadata is unsafe"));
  bool any_syntax_invalid = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (file.role != expected[i].role || file.format != expected[i].format ||
        normalize_path_text(file.path) != normalize_path_text(expected[i].path)) {
      return std::unexpected(agent_config_invalid(agent, " recovery metadata is invalid"));
    }
    if (!all_syntax_invalid(file.reasons))
      return std::unexpected(agent_config_invalid(agent, " recovery metadata is unsafe"));
    // A file without reasons is acceptable beside a broken one, for example a sound Codex auth
    // file next to an unparsable config.toml, but at least one file must have a reason.
    if (!file.reasons.empty()) any_syntax_invalid = true;
  }
  if (!any_syntax_invalid) return std::unexpected(agent_config_invalid(agent, " configuration is not syntax-invalid"));
  return {};
}

// Env keys recorded as owned that the new section no longer manages. With "env.A" and "env.B"
// owned and only A managed now, the result is "B", without the prefix. No recorded entry or no
// section gives an empty list.
std::vector<std::string> stale_claude_env_keys(const ManagedModelState& model_state,
                                               const lorq::agent::desktop::ClaudeConfig* section) {
  std::vector<std::string> stale;
  const auto entry = model_state.agents.find(Agent::kClaude);
  if (entry == model_state.agents.end() || section == nullptr) return stale;
  const auto managed = managed_claude_env_keys(*section);
  for (const auto& owned : entry->second.owned_paths) {
    if (!owned.starts_with("env.")) continue;
    std::string key = owned.substr(4);
    if (!contains(managed, key)) stale.push_back(std::move(key));
  }
  return stale;
}

std::vector<std::string> stale_codex_model_keys(const ManagedModelState& model_state,
                                                const lorq::agent::desktop::CodexConfig* section,
                                                std::string_view api_base_url) {
  std::vector<std::string> stale;
  const auto entry = model_state.agents.find(Agent::kCodex);
  if (entry == model_state.agents.end() || section == nullptr) return stale;
  // The new settings are rendered and their keys collected, so the comparison follows what would
  // really be written.
  const auto managed = collect_table_keys(write_codex_model_settings(*section, api_base_url));
  for (const auto& owned : entry->second.owned_paths) {
    // Only root keys go stale: a dotted path such as "model_providers.lorq-router" names
    // an entry inside a table the new settings still write.
    if (owned.find('.') != std::string::npos) continue;
    // The underscore is part of the test: "model" itself is never reported, while an owned
    // "model_x" is, once the new settings lack it.
    if (owned.size() >= 6 && owned.starts_with("model_") && !contains(managed, owned)) stale.push_back(owned);
  }
  return stale;
}

// The match is case-sensitive, and a file named just ".jsonc" has no extension by the standard
// library's rules.
bool has_jsonc_extension(const std::filesystem::path& path) { return path.extension() == ".jsonc"; }

// Picks the file to read and the file to write. They differ only when a .jsonc found without an
// explicit path moves to opencode.json beside it; an explicit .jsonc is read and written in place.
std::expected<OpencodeLocation, OperationError> choose_opencode_location(const AgentState& state,
                                                                         platform::FileOps& ops) {
  OpencodeLocation location;
  const std::filesystem::path path = state.path;
  location.jsonc_source = has_jsonc_extension(path);
  location.source = path;
  location.target = path;
  if (!location.jsonc_source) {
    location.format = state.format;
    return location;
  }
  location.format = Format::kJson;
  if (state.explicit_path) return location;

  location.target = (path.has_parent_path() ? path.parent_path() : path) / "opencode.json";
  auto source = ops.lstat(location.source);
  if (source) {
    // Migrating must never clobber: the target may not exist in any form.
    auto target = ops.lstat(location.target);
    // Only a definite "not found" lets the migration go on; a target that cannot be inspected is
    // refused like an existing one.
    if (target || !target.error().is_not_found()) {
      return std::unexpected(config_invalid("opencode JSONC migration target already exists"));
    }
    return location;
  }
  if (!source.error().is_not_found())
    return std::unexpected(config_invalid("opencode JSONC source cannot be inspected"));

  // The .jsonc file is gone: an earlier migration may have left opencode.json, which is
  // then merged; with neither file the target is created.
  auto fd = ops.open(location.target, O_PATH | O_CLOEXEC, 0);
  if (!fd) {
    // Neither file exists, so source still names the missing .jsonc while target names the file to
    // create.
    if (fd.error().is_not_found()) return location;
    return std::unexpected(config_invalid("opencode target cannot be inspected"));
  }
  // The type is read from the open descriptor, so it describes the very object that was opened.
  auto target = ops.fstat(fd->get());
  if (!target || target->type != FileType::kRegular) {
    return std::unexpected(config_invalid("opencode target cannot be inspected"));
  }
  location.source = location.target;
  return location;
}

// Recorded files whose present mark differs from the recorded one. A file that cannot be read
// counts as drifted, since nothing shows it is unchanged.
std::vector<std::filesystem::path> drifted_managed_files(const RevisionMac& agent_file_mac, Agent agent,
                                                         const ManagedAgentState& entry, platform::FileOps& ops) {
  std::vector<std::filesystem::path> drifted;
  for (const auto& record : entry.files) {
    auto read = read_file_revision(agent_file_mac, record.path, ops);
    if (read) {
      // "absent" stands in for the digest of a missing file, so one recorded as absent and still
      // missing has not drifted.
      const std::string mark = read->revision.exists ? read->revision.digest : std::string("absent");
      if (mark == record.revision_mac) continue;
      if (agent == Agent::kOpencode && read->revision.exists &&
          only_schema_added(agent_file_mac, record.path, read->content.view(), record.revision_mac)) {
        continue;
      }
    }
    drifted.push_back(record.path);
  }
  return drifted;
}

std::vector<lorq::agent::ManagedCollision> claude_env_collisions(std::string_view source_content,
                                                                 const lorq::agent::desktop::ClaudeConfig& section,
                                                                 const std::vector<std::string>& owned_paths) {
  const auto document = parse_json_object(source_content);
  // Text that does not parse yields no collisions; refusing a broken file is not decided here.
  if (!document) return {};
  return claude_env_document_collisions(*document, section, owned_paths);
}

std::vector<lorq::agent::ManagedCollision> claude_env_document_collisions(
    const contract::Json& document, const lorq::agent::desktop::ClaudeConfig& section,
    const std::vector<std::string>& owned_paths) {
  std::vector<lorq::agent::ManagedCollision> collisions;
  if (!document.is_object()) return collisions;
  const auto env = document.find("env");
  if (env == document.end() || !env->is_object()) return collisions;
  // One pass over env's members, however many the user keeps there.
  const auto managed = managed_claude_env_keys(section);
  // Both sets hold views into strings owned by managed and document, so neither may change while
  // the sets are in use.
  const std::unordered_set<std::string_view> wanted(managed.begin(), managed.end());
  std::unordered_set<std::string_view> present;
  for (const auto& [name, value] : env->items()) {
    if (wanted.contains(name)) present.insert(name);
  }
  // Walking the managed keys rather than env keeps the result in managed order, whatever order the
  // user's file has.
  for (const auto& key : managed) {
    // A key already recorded as ours is no collision: "/env/A" is reported only if "env.A" is not
    // in owned_paths.
    if (present.contains(key) && !contains(owned_paths, "env." + key)) {
      collisions.push_back({Agent::kClaude, "/env/" + key});
    }
  }
  return collisions;
}

std::vector<lorq::agent::ManagedCollision> opencode_entry_collisions(std::string_view source_content,
                                                                     const std::filesystem::path& source_path) {
  std::optional<std::string> stripped;
  if (has_jsonc_extension(source_path)) stripped = strip_jsonc(source_content);
  const auto document = parse_json_object(stripped ? std::string_view(*stripped) : source_content);
  // Wiped only after parsing, because the parser reads this buffer through a view.
  if (stripped) contract::secure_wipe(*stripped);
  if (!document) return {};
  return opencode_document_collisions(*document);
}

// Unlike the Claude rule, this takes no owned paths, so it also reports entries an earlier write
// left there.
std::vector<lorq::agent::ManagedCollision> opencode_document_collisions(const contract::Json& document) {
  std::vector<lorq::agent::ManagedCollision> collisions;
  if (!document.is_object()) return collisions;
  // Each member the write replaces, by its own path: the root model may stand alone.
  if (document.contains("model")) collisions.push_back({Agent::kOpencode, "/model"});
  const auto provider = document.find("provider");
  if (provider != document.end() && provider->is_object() && provider->contains(std::string(kRouterProviderId))) {
    collisions.push_back({Agent::kOpencode, "/provider/" + std::string(kRouterProviderId)});
  }
  return collisions;
}

}  // namespace lorq::agent_engine
