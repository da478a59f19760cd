/*
 * Builds the five digest functions of one signing key, one sub-key per kind.
 */
#include "tokens/revision_keys.hpp"

#include "tokens/token.hpp"

namespace lorq::agent_engine {

RevisionKeys revision_keys_for(const TokenSigningKey& key) {
  // The initialisers are positional, so they must keep the order of the struct's fields.
  return RevisionKeys{revision_mac_for(key, kRevisionKindAgentFile), revision_mac_for(key, kRevisionKindModelState),
                      revision_mac_for(key, kRevisionKindJournalEntry), revision_mac_for(key, kRevisionKindBackup),
                      revision_mac_for(key, kRevisionKindOwnedValue)};
}

}  // namespace lorq::agent_engine
