/*
 * Turns what is known of one owned member into a decision, from facts alone and with no file
 * access. The login and the provider address are first brought into the general MemberFacts form,
 * so that decide_member judges them by the same rules as a plain member. version_named then takes
 * from the decision the version to name.
 */
#include "history/member_decision.hpp"

#include <algorithm>

namespace lorq::agent_engine {

MemberDecision decide_member(std::string path, const MemberFacts& facts) {
  MemberDecision decision;
  decision.path = std::move(path);
  if (!facts.holds_ours) {
    decision.outcome = MemberOutcome::kKeepUsers;
    decision.reason = facts.present ? DecisionReason::kChangedByUser : DecisionReason::kRemovedByUser;
    return decision;
  }
  // An unset optional is not equal to false, so a member with no owned partner goes on to the next
  // test.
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

bool is_login_credential(std::string_view name) { return name != "last_refresh"; }

MemberFacts login_member_facts(const LoginFacts& login) {
  MemberFacts facts;
  facts.present = !login.found.empty();
  // none_of is true for an empty list, so a login that is gone is ours with present false; a list
  // of only last_refresh gives present and ours both true.
  facts.holds_ours = std::none_of(login.found.begin(), login.found.end(),
                                  [](const std::string& name) { return is_login_credential(name); });
  facts.partner_holds_ours = login.key_and_mode_ours;
  facts.origin = login.origin;
  facts.replaced = login.replaced;
  return facts;
}

MemberFacts provider_address_member_facts(const ProviderAddressFacts& address) {
  MemberFacts facts;
  facts.present = true;
  facts.holds_ours = address.ours;
  // A missing key counts as the user's, whatever key_ours says.
  facts.partner_holds_ours = address.key_present && address.key_ours;
  facts.origin = address.origin;
  facts.replaced = address.replaced;
  return facts;
}

bool address_is_ours(std::optional<bool> recorded, bool router_look) { return recorded ? *recorded : router_look; }

std::optional<std::string> version_named(const MemberDecision& decision) {
  if (decision.outcome != MemberOutcome::kRemoveOurs || decision.version == kAbsentOrigin || decision.version.empty()) {
    return std::nullopt;
  }
  return decision.version;
}

}  // namespace lorq::agent_engine
