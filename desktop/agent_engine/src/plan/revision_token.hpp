#pragma once
// The revision token of a write plan: what a preview hands out and a write recomputes
// from its own fresh plan. Its claims come from the plan alone (the modes, the canonical
// configuration, the catalog it was verified against, the last-applied record's revision,
// drift and the Codex approval, and each Agent file's claim view), so the same request on
// the same disk gives the same text, and any change to what the preview showed gives
// another.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent_engine/error.hpp>
#include "plan/file_plan.hpp"
#include "tokens/token.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kRevisionTokenFailed = "Agent revision token could not be created";

// One claim per Agent file of `files`, in their order, with normalised path texts; the
// model-state entry gets none (the sidecar revision binds it).
std::vector<FilePlanClaim> file_plan_claims(const std::vector<FilePlan>& files);

// The claims of `plan` as the signer takes them (it sorts them and fills in the rest).
RevisionClaims revision_claims_of(const WritePlan& plan);

// MODEL_STATE_INVALID "Agent revision token could not be created" for any refusal.
std::expected<std::string, OperationError> create_revision_token(const TokenSigningKey& key, const WritePlan& plan);

}  // namespace lorq::agent_engine
