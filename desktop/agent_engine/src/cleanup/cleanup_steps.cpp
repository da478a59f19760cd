#include "cleanup/cleanup_steps.hpp"

namespace lorq::agent_engine {

MemberDecision decide_member(std::string path, const MemberFacts& facts) {
  MemberDecision decision;
  decision.path = std::move(path);
  if (!facts.holds_ours) {
    decision.outcome = MemberOutcome::kKeepUsers;
    decision.reason = facts.present ? DecisionReason::kChangedByUser : DecisionReason::kRemovedByUser;
    return decision;
  }
  if (facts.partner_holds_ours == false) {
    decision.outcome = MemberOutcome::kRemoveOurs;
    decision.reason = DecisionReason::kPartnerIsUsers;
    decision.version = facts.replaced ? *facts.replaced : facts.origin;
    return decision;
  }
  if (facts.replaced) {
    decision.outcome = MemberOutcome::kRemoveOurs;
    decision.reason = DecisionReason::kTakenAsItStood;
    decision.version = *facts.replaced;
    return decision;
  }
  decision.outcome = MemberOutcome::kGiveBack;
  decision.reason = DecisionReason::kStillOurs;
  decision.version = facts.origin;
  return decision;
}

std::optional<std::string> version_named(const MemberDecision& decision) {
  if (decision.outcome != MemberOutcome::kRemoveOurs || decision.version == kAbsentOrigin || decision.version.empty()) {
    return std::nullopt;
  }
  return decision.version;
}

std::optional<std::uint32_t> cleanup_mode(const ModeFacts& facts) {
  if (facts.key_may_stay) return 0600;
  if (facts.given_since) return facts.now;
  std::optional<std::uint32_t> mode = facts.users_last;
  if (facts.taken_whole_unproven) mode = mode ? (*mode & facts.now) : facts.now;
  if (!mode) return std::nullopt;
  const bool wider = (*mode & ~facts.now) != 0;
  if (!wider || !facts.secret_left) return mode;
  if (facts.untouched && facts.secrets_held_at_users_last) return mode;
  return *mode & facts.now;
}

}  // namespace lorq::agent_engine
