// Planned Agent files: render inputs, plans read from disk, fragments and planned content.
#include "plan/file_plan.hpp"

#include <algorithm>
#include <type_traits>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/contract/unicode_text.hpp>
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::AgentFragment;
using lorq::agent::Format;

// The one error for a configuration that cannot be carried between the manager's form and the
// record form, whichever conversion failed; render_plan also returns it when a render kind needs a
// section the inputs lack.
OperationError canonical_config_invalid() {
  return operation_error(ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid");
}

// Only for a plan that reaches render_plan with no render kind; a renderer that fails keeps its
// own error.
OperationError render_failed() {
  return operation_error(ErrorCode::kWriteFailed, "could not render an Agent configuration file");
}

// The renderers give plain strings; their bytes move into a wiping buffer at once.
contract::SecureBuffer into_secure(std::string& text) {
  contract::SecureBuffer out(text);
  // The zeros go in before clear(), which need only reset the length and may leave the old bytes
  // in the string's storage.
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
  return out;
}

// Takes the result by value, so the string that into_secure empties is the one held here; an error
// passes on unchanged.
std::expected<contract::SecureBuffer, OperationError> secured(RenderResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return into_secure(*result);
}

// Absolute, and no C0 control, DEL or C1 control (U+0080 to U+009F, C2 80 to C2 9F).
bool safe_target_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // C1 controls are matched as their two UTF-8 bytes: C2 85 is refused, C2 A0 (a no-break space)
    // passes. The bound on `i` keeps a C2 that ends the path from reading past it.
    if (byte == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// A configuration that cannot be converted counts as 0 rather than failing, so the total in
// render_agent_fragments then holds the fragments alone.
std::size_t canonical_config_length(const AgentRenderInputs& inputs) {
  auto value = render_inputs_config_value(inputs);
  if (!value) return 0;
  auto text = lorq::agent::canonical_json_bytes(*value);
  return text ? text->size() : 0;
}

// Borrowed from `inputs`, so valid only as long as they live; null when no section was kept as
// given.
const lorq::agent::OpenCodeConfig* opencode_given(const AgentRenderInputs& inputs) {
  return inputs.opencode_as_given ? &*inputs.opencode_as_given : nullptr;
}

const lorq::agent::StrictJsonValue* codex_given_extra(const AgentRenderInputs& inputs) {
  return inputs.codex_as_given ? &inputs.codex_as_given->extra : nullptr;
}

}  // namespace

// Looks at the record sections, not the as-given copies, because the renderers are called with the
// record sections dereferenced.
bool AgentRenderInputs::has_section(Agent agent) const {
  switch (agent) {
    case Agent::kClaude:
      return claude.has_value();
    case Agent::kOpencode:
      return opencode.has_value();
    case Agent::kCodex:
      return codex.has_value();
  }
  return false;
}

// Keeps two forms side by side: the record sections read back from the canonical text, and the
// opencode and Codex sections copied straight from `config`. The renderers get the second form
// through opencode_given and codex_given_extra. Claude has no such copy.
std::expected<AgentRenderInputs, OperationError> make_render_inputs(const lorq::agent::ModelConfig& config,
                                                                    std::string router_base_url,
                                                                    std::string api_base_url, std::string api_key,
                                                                    bool replace_opencode_model) {
  // The renderers work on the record form; the canonical text is the one both forms read.
  auto text = lorq::agent::canonical_model_config_text(config);
  if (!text) return std::unexpected(canonical_config_invalid());
  auto sections = lorq::agent::desktop::deserialize_model_config_json(*text);
  if (!sections) return std::unexpected(canonical_config_invalid());
  AgentRenderInputs inputs;
  inputs.claude = std::move(sections->claude);
  inputs.opencode = std::move(sections->opencode);
  inputs.codex = std::move(sections->codex);
  inputs.opencode_as_given = config.opencode;
  inputs.codex_as_given = config.codex;
  if (inputs.codex_as_given) {
    // Checked on the settings as given, before any inputs are returned, so the refusal can name
    // the place of the setting instead of surfacing later as a failed render.
    if (auto place = integer_past_toml(inputs.codex_as_given->extra)) {
      return std::unexpected(
          operation_error(ErrorCode::kModelConfigInvalid,
                          "Codex extra setting \"" + *place + "\" is an integer outside TOML's 64-bit range"));
    }
  }
  inputs.router_base_url = std::move(router_base_url);
  inputs.api_base_url = std::move(api_base_url);
  inputs.api_key = std::move(api_key);
  inputs.replace_opencode_model = replace_opencode_model;
  return inputs;
}

// Only the three record sections take part: the URLs, the key, the opencode model flag and the
// as-given copies leave no trace in the value. canonical_config_length measures this same value.
std::expected<lorq::agent::StrictJsonValue, OperationError> render_inputs_config_value(
    const AgentRenderInputs& inputs) {
  lorq::agent::desktop::ModelConfig sections;
  sections.claude = inputs.claude;
  sections.opencode = inputs.opencode;
  sections.codex = inputs.codex;
  // Through the manager's reader, so the value is exactly the one a request decodes to.
  auto config = lorq::agent::decode_model_config(lorq::agent::desktop::serialize_model_config_json(sections));
  if (!config) return std::unexpected(canonical_config_invalid());
  auto value = lorq::agent::model_config_to_strict_value(*config);
  if (!value) return std::unexpected(canonical_config_invalid());
  return std::move(*value);
}

// Returns nullptr when nothing matches. The pointer leads into `plans`, so adding to or destroying
// that vector ends its use. An entry without an Agent never matches, since an empty optional
// equals no Agent.
const FilePlan* find_file_plan(const std::vector<FilePlan>& plans, Agent agent, std::string_view role) {
  for (const auto& plan : plans) {
    if (plan.agent == agent && plan.role == role) return &plan;
  }
  return nullptr;
}

// A single read supplies revision, content and mode, and source and target share them because both
// are `path`. Agent, role, format and render kind keep their defaults until the caller sets them;
// without a render kind the plan cannot be rendered unless it becomes a delete.
std::expected<FilePlan, OperationError> plan_file_as_read(const RevisionMac& agent_file_mac,
                                                          const std::filesystem::path& path, platform::FileOps& ops) {
  auto read = read_file_revision(agent_file_mac, path, ops);
  if (!read) return std::unexpected(std::move(read.error()));
  FilePlan plan;
  plan.source_path = path;
  plan.target_path = path;
  plan.backup_source = path;
  plan.restore_from = path;
  plan.source_revision = read->revision;
  plan.target_revision = read->revision;
  plan.source_content = std::move(read->content);
  plan.source_mode = read->write_mode;
  plan.target_mode = read->write_mode;
  plan.backup_required = read->revision.exists;
  plan.operation = read->revision.exists ? FileOperation::kReplace : FileOperation::kCreate;
  return plan;
}

// Decided by exclusion: a render kind counts as holding the key unless it is one of the three
// named here. A kind added to RenderKind therefore gets the strict 0600 mode until it is listed. A
// delete, or a plan with no render kind, has no content to hold a key.
bool plan_holds_api_key(const FilePlan& plan) {
  if (!plan.render_kind || plan.operation == FileOperation::kDelete) return false;
  return !std::holds_alternative<CodexConfigMergeRender>(*plan.render_kind) &&
         !std::holds_alternative<CodexConfigNewRender>(*plan.render_kind) &&
         !std::holds_alternative<CopyStoredRender>(*plan.render_kind);
}

// The key test comes first, so neither the old file's mode nor `exact_mode` can widen a file with
// the key in it. With a target mode of 0644, an existing auth.json is written 0600 and an existing
// config.toml 0644; a new config.toml gets 0600 unless `exact_mode` is set.
std::uint32_t planned_write_mode(const FilePlan& plan) {
  if (plan_holds_api_key(plan)) return 0600;
  if (!plan.target_revision.exists && !plan.exact_mode) return 0600;
  // The mask keeps the nine permission bits and drops setuid, setgid and sticky: 04755 becomes
  // 0755.
  return plan.target_mode & 0777;
}

// All or nothing: the first Agent that fails ends the call with its error, and the fragments made
// before it are dropped.
std::expected<std::vector<AgentFragment>, OperationError> render_agent_fragments(
    const std::vector<Agent>& agents, const std::vector<std::pair<Agent, AgentTargetPaths>>& target_paths,
    const AgentRenderInputs& inputs) {
  // The configuration is counted first and leaves less room for the rest: one of 97,152 bytes
  // leaves 2,000,000 for the paths and contents of all fragments together.
  std::size_t total = canonical_config_length(inputs);
  std::vector<AgentFragment> fragments;
  for (const Agent agent : agents) {
    const auto found = std::find_if(target_paths.begin(), target_paths.end(),
                                    [agent](const auto& entry) { return entry.first == agent; });
    if (found == target_paths.end()) {
      return std::unexpected(operation_error(ErrorCode::kConfigInvalid, "Agent target paths are unavailable"));
    }
    const AgentTargetPaths& paths = found->second;
    // An empty auth_path is let through, while an empty config_path fails, since safe_target_path
    // refuses the empty string.
    if (!safe_target_path(paths.config_path) || (!paths.auth_path.empty() && !safe_target_path(paths.auth_path))) {
      return std::unexpected(
          operation_error(ErrorCode::kConfigInvalid, "Agent target path contains unsafe characters"));
    }
    // Has to come before the switch, whose branches dereference the section without looking.
    if (!inputs.has_section(agent)) return std::unexpected(fragment_render_error());

    // Fragments are shown, so they never carry a key, whatever the inputs hold. Codex has
    // two files: its config.toml, then auth.json.
    const std::string_view shown_key = lorq::agent::kRedactedApiKey;
    std::vector<std::pair<std::string, RenderResult>> rendered;
    switch (agent) {
      case Agent::kClaude:
        rendered.emplace_back("config", render_claude_fragment(*inputs.claude, inputs.router_base_url, shown_key));
        break;
      case Agent::kOpencode:
        rendered.emplace_back("config", render_opencode_fragment(*inputs.opencode, inputs.api_base_url, shown_key,
                                                                 opencode_given(inputs)));
        break;
      case Agent::kCodex:
        rendered.emplace_back(
            "config", render_codex_config_fragment(*inputs.codex, inputs.api_base_url, codex_given_extra(inputs)));
        // With nullptr for the existing object, the fragment is built without anything from the
        // user's auth.json.
        rendered.emplace_back("auth", render_codex_auth_fragment(shown_key, nullptr));
        break;
    }
    std::vector<AgentFragment> made;
    for (auto& [role, content] : rendered) {
      if (!content) return std::unexpected(std::move(content.error()));
      const bool auth = role == "auth";
      const Format format = agent == Agent::kCodex && !auth ? Format::kToml : Format::kJson;
      // The content is made valid UTF-8 before its size is taken below, so the limit counts the
      // text as it will be shown, replacements included.
      made.push_back(AgentFragment{agent, role, auth ? paths.auth_path : paths.config_path, format,
                                   contract::to_valid_utf8(*content)});
    }
    for (auto& fragment : made) {
      total += fragment.path.size() + fragment.content.size();
      // Tested after each addition, with equality allowed: a total of exactly 2,097,152 bytes
      // passes, and one byte more fails the whole call.
      if (total > kMaxRenderOutputBytes) {
        return std::unexpected(
            operation_error(ErrorCode::kModelConfigInvalid, "Agent render output exceeds the size limit"));
      }
      fragments.push_back(std::move(fragment));
    }
  }
  return fragments;
}

namespace {

// A merge's parsed user file: copied from a plan that is rendered again, moved out of one
// rendered for the last time.
template <class Tree>
decltype(auto) tree_of(Tree& tree) {
  // The constness of the plan picks the branch. render_planned_file passes a const plan, so `Tree`
  // is deduced const and the merge gets an lvalue it has to copy; the two callers with a mutable
  // plan yield an rvalue. decltype(auto) keeps these references, where plain auto would build a
  // new tree.
  if constexpr (std::is_const_v<Tree>) {
    return tree;
  } else {
    return std::move(tree);
  }
}

// The shared body of the three render calls below, instantiated for a const and a mutable
// FilePlan. It picks the renderer by the alternative held in the render kind, and the text of each
// renderer goes through secured() into a wiping buffer. `api_key` is used as passed;
// `inputs.api_key` is not looked at here.
template <class Plan>
std::expected<contract::SecureBuffer, OperationError> render_plan(Plan& plan, const AgentRenderInputs& inputs,
                                                                  std::string_view api_key, ReadBack read_back) {
  // Tested before the render kind, so a delete needs none and gives an empty buffer.
  if (plan.operation == FileOperation::kDelete) return contract::SecureBuffer();
  if (!plan.render_kind) return std::unexpected(render_failed());
  auto& kind = *plan.render_kind;
  const bool claude = std::holds_alternative<ClaudeMergeRender>(kind) || std::holds_alternative<ClaudeNewRender>(kind);
  const bool opencode =
      std::holds_alternative<OpencodeMergeRender>(kind) || std::holds_alternative<OpencodeNewRender>(kind);
  const bool codex_config =
      std::holds_alternative<CodexConfigMergeRender>(kind) || std::holds_alternative<CodexConfigNewRender>(kind);
  // The branches below dereference their section unchecked, so a missing one has to stop here. The
  // Codex auth and stored-bytes kinds use no section and are not tested.
  if ((claude && !inputs.claude) || (opencode && !inputs.opencode) || (codex_config && !inputs.codex)) {
    return std::unexpected(canonical_config_invalid());
  }
  if (auto* merge = std::get_if<ClaudeMergeRender>(&kind)) {
    return secured(merge_claude_env(tree_of(merge->existing), *inputs.claude, inputs.router_base_url, api_key,
                                    merge->stale_env_keys, read_back));
  }
  if (std::holds_alternative<ClaudeNewRender>(kind)) {
    return secured(render_claude_fragment(*inputs.claude, inputs.router_base_url, api_key));
  }
  if (auto* merge = std::get_if<OpencodeMergeRender>(&kind)) {
    return secured(merge_opencode_provider(tree_of(merge->existing), *inputs.opencode, inputs.api_base_url, api_key,
                                           merge->replace_model, opencode_given(inputs), read_back));
  }
  if (std::holds_alternative<OpencodeNewRender>(kind)) {
    return secured(render_opencode_fragment(*inputs.opencode, inputs.api_base_url, api_key, opencode_given(inputs)));
  }
  if (auto* merge = std::get_if<CodexConfigMergeRender>(&kind)) {
    // The parsed table wins over the raw bytes. plan_codex_merge fills only `parsed` and leaves
    // `existing` empty, so its plans take this branch; the one after it is for a plan that carries
    // the file as text, and `read_back` is not passed on there.
    if (merge->parsed) {
      return secured(merge_codex_provider(tree_of(*merge->parsed), *inputs.codex, inputs.api_base_url,
                                          merge->stale_root_keys, merge->legacy_configuration,
                                          codex_given_extra(inputs), read_back));
    }
    return secured(merge_codex_provider(merge->existing, *inputs.codex, inputs.api_base_url, merge->stale_root_keys,
                                        merge->legacy_configuration, codex_given_extra(inputs)));
  }
  if (std::holds_alternative<CodexConfigNewRender>(kind)) {
    return secured(render_codex_config_fragment(*inputs.codex, inputs.api_base_url, codex_given_extra(inputs)));
  }
  if (const auto* merge = std::get_if<CodexAuthMergeRender>(&kind)) {
    // The object goes in by pointer and is never moved, not even in the last render; null means
    // there was no auth.json.
    return secured(render_codex_auth_fragment(api_key, merge->existing ? &*merge->existing : nullptr));
  }
  if (std::holds_alternative<CodexAuthNewRender>(kind)) return secured(render_codex_auth_fragment(api_key, nullptr));
  // The eight other alternatives have returned by now, so CopyStoredRender is what remains. A
  // const plan has its bytes copied, a mutable one gives them up.
  return contract::SecureBuffer(tree_of(std::get<CopyStoredRender>(kind).bytes));
}

}  // namespace

std::expected<void, OperationError> check_planned_file_size(FilePlan& plan, const AgentRenderInputs& inputs) {
  // Nothing to measure for the model-state entry, which has no Agent, for a plan without a render
  // kind, or for stored bytes.
  if (!plan.agent || !plan.render_kind || std::holds_alternative<CopyStoredRender>(*plan.render_kind)) return {};
  // Only its size counts here: the write renders it again and reads that text back.
  auto content = render_plan(plan, inputs, inputs.api_key, ReadBack::kSkip);
  // No length is compared here: a text past its limit shows up as an error of the render, so any
  // text that comes back has passed.
  if (content) {
    content->clear();
    return {};
  }
  // The two size errors are recognized by their message, so both constants must stay the very
  // texts the renderers report. The Codex one already says enough and goes out as it is; the
  // general one is reworded below to name the Agent and the file.
  if (content.error().message == kCodexConfigTooLarge) return std::unexpected(std::move(content.error()));
  if (content.error().message != kAgentFileTooLarge) return {};
  return std::unexpected(
      operation_error(ErrorCode::kConfigInvalid, std::string(lorq::agent::agent_display_name(*plan.agent)) + " " +
                                                     contract::to_valid_utf8(plan.target_path.filename().native()) +
                                                     " would exceed the 16 MiB limit of an Agent file"));
}

std::expected<contract::SecureBuffer, OperationError> render_planned_file(const FilePlan& plan,
                                                                          const AgentRenderInputs& inputs,
                                                                          std::string_view api_key,
                                                                          ReadBack read_back) {
  // The const plan selects the copying side of tree_of, which is what leaves the plan fit to be
  // rendered again.
  return render_plan(plan, inputs, api_key, read_back);
}

std::expected<contract::SecureBuffer, OperationError> render_planned_file_once(FilePlan& plan,
                                                                               const AgentRenderInputs& inputs,
                                                                               std::string_view api_key) {
  // The mutable plan selects the moving side of tree_of. Afterwards a merge plan still has its
  // render kind, but the tree inside is moved from.
  return render_plan(plan, inputs, api_key, ReadBack::kVerify);
}

}  // namespace lorq::agent_engine
