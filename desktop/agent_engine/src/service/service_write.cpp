/*
 * Plans, previews and applies changes to Agent configuration files. A preview gives out a plan
 * with a revision token; preparation and the write each plan the request again and compare the new
 * plan's token with the one presented, so a change in between refuses the request. Preparation can
 * leave its parsed files in two handoffs for the write's planning to take up. The write then
 * checks recovery state, deadline and file revisions, in that order, before it applies the
 * transaction. Plans hold a placeholder for the API key; the real key goes only to the write set
 * and the transaction.
 */
#include <algorithm>

#include <lorq/contract/error_code.hpp>
#include <lorq/contract/unicode_text.hpp>
#include "apply/journal.hpp"
#include "base/router_url.hpp"
#include "models/model_state.hpp"
#include "plan/planning.hpp"
#include "plan/planning_rules.hpp"
#include "plan/preview.hpp"
#include "plan/revision_token.hpp"
#include "render/render.hpp"
#include "service/service_operations.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using lorq::agent::AgentRecoveryReason;
using lorq::agent::WriteMode;

// Takes the claims apart: what is not listed here, such as the Agents, does not reach the caller.
// The values are positional, so they must follow the member order of CertifiedCatalog.
CertifiedCatalog certified_of(CatalogClaims claims) {
  return CertifiedCatalog{std::move(claims.owner), std::move(claims.router_base_url), std::move(claims.deployment_id),
                          std::move(claims.protocol_version), std::move(claims.models)};
}

// One error serves both a detection that failed and an Agent that lost its eligibility; the caller
// cannot tell them apart.
OperationError recovery_changed() {
  return operation_error(ErrorCode::kPreviewStale, "Agent recovery state changed after preview");
}

// Eligible again once the pending journal's reason is taken away: the Agent's reasons are
// exactly a syntax error, and every file reason is one.
void drop_pending_journal_reason(lorq::agent::AgentState& state) {
  auto& reasons = state.recovery.reasons;
  // Has to go before the comparison below, which wants the list to be exactly one syntax error.
  // For example, a pending transaction plus a syntax error becomes the syntax error alone and can
  // pass.
  std::erase(reasons, AgentRecoveryReason::kTransactionRecoveryPending);
  bool any_file_reason = false;
  bool only_syntax = true;
  for (const auto& file : state.recovery.files) {
    any_file_reason = any_file_reason || !file.reasons.empty();
    for (auto reason : file.reasons) only_syntax = only_syntax && reason == AgentRecoveryReason::kSyntaxInvalid;
  }
  // With no file reason at all `only_syntax` is still true, so `any_file_reason` is what refuses
  // that case. A file with a syntax error and one more reason clears `only_syntax` and refuses
  // too.
  state.recovery.eligible = reasons == std::vector<AgentRecoveryReason>{AgentRecoveryReason::kSyntaxInvalid} &&
                            any_file_reason && only_syntax;
}

}  // namespace

// The configuration is checked along with the token, but only the claims go back. The write is
// given the token again and repeats this check in its own frame, so nothing returned here stands
// in for it.
std::expected<CertifiedCatalog, OperationError> agent_service_validate_catalog(
    AgentService& service, const std::vector<lorq::agent::Agent>& agents, std::string_view catalog_token,
    std::string_view model_config, Deadline deadline) {
  return service.run(OperationFrame{.deadline = deadline},
                     [&](AgentServiceState& state) -> std::expected<CertifiedCatalog, OperationError> {
                       if (auto read = read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops);
                           !read) {
                         return std::unexpected(std::move(read.error()));
                       }
                       auto verified = check_write_catalog(state, agents, catalog_token, model_config);
                       if (!verified) return std::unexpected(std::move(verified.error()));
                       return certified_of(std::move(verified->claims));
                     });
}

std::expected<void, OperationError> check_recovery_state_unchanged(AgentServiceState& state,
                                                                   const AgentModeList& modes) {
  // Only a rebuild depends on it: a merge needs no second detection of every file.
  if (std::none_of(modes.begin(), modes.end(), [](const auto& entry) { return entry.first == WriteMode::kRebuild; })) {
    return {};
  }
  // A detection separate from the one the plan was made from, so that a file repaired or damaged
  // since then shows up here.
  auto snapshot = agent_detection_snapshot(state);
  if (!snapshot) return std::unexpected(recovery_changed());
  // With writes disabled the pending reason stays in place and counts against the Agent as
  // detection reported it.
  if (!state.writes_disabled && agent_journal_exists(state.state_dir, *state.lock_env.ops)) {
    for (auto& one : *snapshot) drop_pending_journal_reason(one);
  }
  for (const auto& [mode, agent] : modes) {
    if (mode != WriteMode::kRebuild) continue;
    auto found = std::find_if(snapshot->begin(), snapshot->end(),
                              [agent](const lorq::agent::AgentState& one) { return one.agent == agent; });
    // An Agent that detection no longer lists counts as changed. The end test must come first,
    // since the second half dereferences the iterator.
    if (found == snapshot->end() || !check_rebuild_eligibility(*found)) return std::unexpected(recovery_changed());
  }
  return {};
}

// ---- agent.preview and the write's preparation and the write itself -----------------
namespace {

constexpr std::string_view kConfigurationChanged = "Agent configuration changed after preview";
constexpr std::string_view kTargetChanged = "Agent configuration target changed after preview";

OperationError stale(std::string_view message) {
  return operation_error(ErrorCode::kPreviewStale, std::string(message));
}

// Checks the modes against the requested Agents and, if given, the rebuild approvals against the
// modes. A preview passes null because nothing has been approved yet; preparation and the write
// pass the request's list.
std::expected<AgentModeList, OperationError> checked_modes(const std::vector<lorq::agent::Agent>& agents,
                                                           const std::map<lorq::agent::Agent, WriteMode>& modes,
                                                           const std::vector<lorq::agent::Agent>* approve_rebuild) {
  auto list = check_agent_modes(agents, modes);
  if (!list) return std::unexpected(std::move(list.error()));
  if (approve_rebuild != nullptr) {
    if (auto approved = check_rebuild_approval(*list, *approve_rebuild); !approved) {
      return std::unexpected(std::move(approved.error()));
    }
  }
  return list;
}

// The request planned as a write would plan it: the catalog checked, the router's API
// address derived, and the placeholder in place of the key (a write renders the real key
// apart, so neither the plan nor its token ever holds it).
std::expected<WritePlan, OperationError> plan_request(AgentServiceState& state, AgentModeList modes,
                                                      const std::vector<lorq::agent::Agent>& agents,
                                                      std::string_view catalog_token, std::string_view model_config,
                                                      TomlHandoff* codex_config = nullptr,
                                                      JsonHandoff* agent_json = nullptr) {
  auto verified = check_write_catalog(state, agents, catalog_token, model_config);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // Reads the claims before the last call moves them into the plan; the router address is needed
  // both here and for the render inputs.
  auto api_base_url = parse_catalog_router_url(verified->claims.router_base_url);
  if (!api_base_url) return std::unexpected(std::move(api_base_url.error()));
  auto inputs = make_render_inputs(verified->config, verified->claims.router_base_url, std::move(*api_base_url),
                                   std::string(kRedactedApiKey), true);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return plan_agents_for_write(state, std::move(modes), std::move(*inputs), std::move(verified->claims),
                               std::move(verified->canonical_config), codex_config, agent_json);
}

// The presented token is not taken apart: the new plan is signed and the two texts are compared.
// That works only while equal plans give equal text, so nothing that varies from call to call,
// such as a time, may enter the token.
std::expected<void, OperationError> check_token(const TokenSigningKey& key, const WritePlan& plan,
                                                std::string_view presented) {
  auto fresh = create_revision_token(key, plan);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!token_text_equal(*fresh, presented)) return std::unexpected(stale(kConfigurationChanged));
  return {};
}

std::expected<void, OperationError> check_codex_approval(const WritePlan& plan, bool approved) {
  // Must match both ways: an approval the plan does not need is refused just like a missing one,
  // since either shows that the request and the plan disagree.
  if (plan.requires_codex_auth_approval != approved) {
    return std::unexpected(
        operation_error(ErrorCode::kInvalidParams, "Codex authentication approval does not match preview"));
  }
  return {};
}

// The plan's config.toml and JSON files as it read and parsed them, for a later step of
// the same write; the plan is spent.
void keep_readings(WritePlan& plan, TomlHandoff* codex_config, JsonHandoff* agent_json) {
  for (auto& file : plan.files) {
    // A file that did not exist when the plan was made, or one with no render kind, has no earlier
    // reading worth keeping.
    if (!file.render_kind || !file.source_revision.exists) continue;
    if (auto* toml = std::get_if<CodexConfigMergeRender>(&*file.render_kind)) {
      // The parse is optional, and bytes without one would save the write nothing, so both are
      // kept together or not at all.
      if (codex_config != nullptr && file.role == "config" && toml->parsed) {
        codex_config->keep(std::move(file.source_content), std::move(*toml->parsed));
      }
    } else if (auto* claude = std::get_if<ClaudeMergeRender>(&*file.render_kind)) {
      // Each handoff may be null on its own; the file is then passed over and the write reads it
      // afresh.
      if (agent_json != nullptr) agent_json->keep(std::move(file.source_content), false, std::move(claude->existing));
    } else if (auto* opencode = std::get_if<OpencodeMergeRender>(&*file.render_kind)) {
      if (agent_json != nullptr) {
        agent_json->keep(std::move(file.source_content), opencode->stripped, std::move(opencode->existing));
      }
    }
  }
}

// Every planned file still has the revision the plan saw.
std::expected<void, OperationError> check_planned_revisions(const RevisionKeys& keys, const WritePlan& plan,
                                                            platform::FileOps& ops) {
  for (const auto& file : plan.files) {
    // Manager state and Agent files have separate MAC keys. A revision has to be checked under the
    // key it was made with, or an unchanged file would look changed.
    const RevisionMac& mac = file.scope == JournalScope::kManagerState ? keys.sidecar : keys.agent_file;
    if (!check_file_revision(mac, file.source_path, file.source_revision, ops)) {
      return std::unexpected(stale(kConfigurationChanged));
    }
    // When the two paths are the same text, the check above has already covered the file. When
    // they differ, the target can change while the source does not, so it is compared with its own
    // revision and has its own message.
    if (file.target_path.native() != file.source_path.native() &&
        !check_file_revision(mac, file.target_path, file.target_revision, ops)) {
      return std::unexpected(stale(kTargetChanged));
    }
  }
  return {};
}

}  // namespace

std::expected<WritePlan, OperationError> plan_agents_for_write(AgentServiceState& state, AgentModeList modes,
                                                               AgentRenderInputs render_inputs, CatalogClaims claims,
                                                               std::string canonical_config, TomlHandoff* earlier,
                                                               JsonHandoff* agent_json) {
  // Detection's parses of the Agents' files go on to the planning, which takes them for
  // the same bytes.
  TomlHandoff own_toml;
  // Falls back to a local handoff, so detection and planning share their parses even when the
  // caller passes none, as the preview and the preparation do. The locals must outlive the
  // planning call, which gets pointers to them.
  TomlHandoff& codex_config = earlier != nullptr ? *earlier : own_toml;
  JsonHandoff own_json;
  JsonHandoff& json = agent_json != nullptr ? *agent_json : own_json;
  // The plan looks at the planned Agents' records alone, and reads the record itself below.
  std::vector<lorq::agent::Agent> planned;
  for (const auto& [mode, agent] : modes) planned.push_back(agent);
  auto snapshot = agent_planning_snapshot(state, planned, codex_config, json);
  if (!snapshot) {
    return std::unexpected(operation_error(ErrorCode::kAgentNotFound, "could not detect supported Agents"));
  }
  // Comes before the record is read, because the MAC that the record is read with is derived from
  // this key.
  if (!state.trust.key) return std::unexpected(model_trust_state_invalid());
  const TokenSigningKey& key = *state.trust.key;
  platform::FileOps& ops = *state.lock_env.ops;
  auto model_state = read_model_state(revision_mac_for(key, kRevisionKindModelState), state.state_dir,
                                      state.trust.key_generation, ops);
  if (!model_state) return std::unexpected(std::move(model_state.error()));
  return plan_agent_changes(key, *snapshot, std::move(*model_state), std::move(modes), std::move(render_inputs),
                            std::move(claims), std::move(canonical_config), ops, &codex_config, &json);
}

// Gives back the plan as a preview and keeps nothing for a later step: preparation and the write
// plan again from the request and from the files as they are then.
std::expected<lorq::agent::AgentPreview, OperationError> agent_service_preview(AgentService& service,
                                                                               const AgentConfigRequest& request,
                                                                               Deadline deadline) {
  return service.run(
      OperationFrame{.deadline = deadline, .check_deadline = true},
      [&](AgentServiceState& state) -> std::expected<lorq::agent::AgentPreview, OperationError> {
        if (auto read = read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops); !read) {
          return std::unexpected(std::move(read.error()));
        }
        auto modes = checked_modes(request.agents, request.modes, nullptr);
        if (!modes) return std::unexpected(std::move(modes.error()));
        auto plan = plan_request(state, std::move(*modes), request.agents, request.catalog_token, request.model_config);
        if (!plan) return std::unexpected(std::move(plan.error()));
        // A file name may hold bytes that are not valid UTF-8, while the preview carries the path
        // as text.
        const std::string sidecar = contract::to_valid_utf8((state.state_dir / kModelStateFileName).native());
        if (!state.trust.key) return std::unexpected(model_trust_state_invalid());
        // The token maker is handed over as a function, the same one check_token uses, so the
        // preview's token and the later ones are made alike.
        return build_agent_preview(*state.trust.key, state.environment, sidecar, *plan, create_revision_token);
      });
}

// Lets a stale or unapproved request fail before the manager goes on to its catalog request. The
// handoffs are only filled here, not consulted: this step's planning is called without them. The
// API key is not looked at until the write.
std::expected<void, OperationError> agent_service_prepare_write(AgentService& service, const AgentWriteRequest& request,
                                                                Deadline deadline, TomlHandoff* codex_config,
                                                                JsonHandoff* agent_json) {
  return service.run(
      OperationFrame{.deadline = deadline}, [&](AgentServiceState& state) -> std::expected<void, OperationError> {
        if (auto read = read_token_signing_key(state.state_dir, state.trust, *state.lock_env.ops); !read) {
          return std::unexpected(std::move(read.error()));
        }
        auto modes = checked_modes(request.agents, request.modes, &request.approve_rebuild);
        if (!modes) return std::unexpected(std::move(modes.error()));
        auto plan = plan_request(state, std::move(*modes), request.agents, request.catalog_token, request.model_config);
        if (!plan) return std::unexpected(std::move(plan.error()));
        if (!state.trust.key) return std::unexpected(model_trust_state_invalid());
        // The token is compared before the approvals, the reverse of the write's order. A request
        // that is both stale and wrongly approved is therefore stale here, but gets the approval
        // error there.
        if (auto same = check_token(*state.trust.key, *plan, request.revision_token); !same) {
          return std::unexpected(std::move(same.error()));
        }
        // Refuses when the two agree, because one says "no drift" and the other "drift approved".
        // No drifted Agent with approval gives true == true and is refused; one drifted Agent with
        // approval gives false == true and passes; one without approval gives false == false and
        // is refused.
        if (plan->drifted_agents.empty() == request.approve_managed_overwrite) {
          return std::unexpected(operation_error(ErrorCode::kManagedConfigDrift,
                                                 "managed Agent configuration drift approval does not match preview"));
        }
        if (auto approval = check_codex_approval(*plan, request.approve_codex_auth_change); !approval) {
          return std::unexpected(std::move(approval.error()));
        }
        // Must stay last: it moves file contents out of the plan that the checks above still read.
        // It also means a refused request leaves nothing in the handoffs.
        keep_readings(*plan, codex_config, agent_json);
        return {};
      });
}

std::expected<ApplyOutcome, OperationError> agent_service_write(AgentService& service, const AgentWriteRequest& request,
                                                                Deadline deadline, TomlHandoff* codex_config,
                                                                JsonHandoff* agent_json) {
  return service.run(
      OperationFrame{.deadline = deadline, .user_files_lock = true},
      [&](AgentServiceState& state) -> std::expected<ApplyOutcome, OperationError> {
        // A journal nobody recovered yet (another process's) refuses the write as a failed
        // recovery does: a second transaction must not stack on it.
        if (auto allowed = check_writes_allowed(state); !allowed) return std::unexpected(std::move(allowed.error()));
        // Both are needed further down, the token for the comparison and the key for the write
        // set, so an empty one is refused before any planning is done.
        if (request.api_key.empty() || request.revision_token.empty()) {
          return std::unexpected(operation_error(ErrorCode::kInvalidParams, "API key and revision token are required"));
        }
        auto modes = checked_modes(request.agents, request.modes, &request.approve_rebuild);
        if (!modes) return std::unexpected(std::move(modes.error()));
        platform::FileOps& ops = *state.lock_env.ops;
        if (auto loaded = load_model_trust_state(state.state_dir, state.trust, ops); !loaded) {
          return std::unexpected(std::move(loaded.error()));
        }
        // Planned again although preparation has passed, since files, records or trust state may
        // have changed between the two frames, which do not share a lock.
        auto plan = plan_request(state, std::move(*modes), request.agents, request.catalog_token, request.model_config,
                                 codex_config, agent_json);
        if (!plan) return std::unexpected(std::move(plan.error()));
        if (plan->drifted_agents.empty() == request.approve_managed_overwrite) {
          return std::unexpected(
              operation_error(ErrorCode::kManagedConfigDrift, "managed Agent configuration drift requires approval"));
        }
        if (auto approval = check_codex_approval(*plan, request.approve_codex_auth_change); !approval) {
          return std::unexpected(std::move(approval.error()));
        }
        if (!state.trust.key) return std::unexpected(model_trust_state_invalid());
        // Refers into `state.trust`, so the trust state must not be loaded or reset again while
        // `key` is in use.
        const TokenSigningKey& key = *state.trust.key;
        if (auto same = check_token(key, *plan, request.revision_token); !same) {
          return std::unexpected(std::move(same.error()));
        }
        // Takes the modes from the plan, because the local list was moved into planning.
        if (auto unchanged = check_recovery_state_unchanged(state, plan->modes); !unchanged) {
          return std::unexpected(std::move(unchanged.error()));
        }
        // Planning and a possible second detection may have used up the time. This stops the write
        // while no change has been prepared; from here on the transaction carries the deadline
        // itself.
        if (deadline_passed(state, deadline)) return std::unexpected(deadline_exceeded_error());
        const RevisionKeys keys = revision_keys_for(key);
        // The token covers the files as planning read them, and they may have changed on disk
        // since. Without this look the write could replace content that the preview never showed.
        // It must come before the next call, which consumes the plan.
        if (auto unchanged = check_planned_revisions(keys, *plan, ops); !unchanged) {
          return std::unexpected(std::move(unchanged.error()));
        }
        // The first place where the real API key is used: the plan was rendered with the
        // placeholder, so the final contents are made here.
        auto write_set = build_write_set(keys, state.state_dir, state.trust.key_generation, std::move(*plan),
                                         request.api_key.view(), ops);
        if (!write_set) return std::unexpected(std::move(write_set.error()));
        TransactionEnv env;
        env.ops = &ops;
        env.clock = state.lock_env.clock;
        env.deadline = deadline;
        return apply_agent_transaction(keys, state.state_dir, state.trust.key_generation, *write_set,
                                       request.api_key.view(), env);
      });
}

}  // namespace lorq::agent_engine
