#include "history/member_decision.hpp"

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

}  // namespace lorq::agent_engine
