#pragma once
// The revision digests one signing key gives, one per revision kind: what the apply, the
// recovery and the cleanup check file revisions with.

#include "base/file_revision.hpp"
#include "base/signing_key.hpp"

namespace lorq::agent_engine {

// The revision MACs of one signing key, one per revision kind.
struct RevisionKeys {
  RevisionMac agent_file;
  RevisionMac sidecar;
  RevisionMac journal_entry;
  RevisionMac backup_verification;
  // The values written under owned paths (the record's owned_values).
  RevisionMac owned_value;
};

RevisionKeys revision_keys_for(const TokenSigningKey& key);

}  // namespace lorq::agent_engine
