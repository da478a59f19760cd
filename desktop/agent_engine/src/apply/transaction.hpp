#pragma once
// The journaled apply of Agent file changes, its rollback and the recovery of a journal
// left on disk by a crash.
//
// The apply backs up every file it will change (verified, owner-only), writes the journal
// with every entry pending before it touches a target, changes and verifies one target
// after the other, records progress after each, commits and removes the journal. A
// failure undoes what was done; whatever cannot be proven undone is ROLLBACK_FAILED
// "Agent transaction recovery could not prove restoration", and the journal then stays
// for the next start. Files are never restored from a backup whose content is not proven
// by its length and digest, and backups are never deleted once a journal names them.
//
// The recovery acts only on a journal and backups owned by this user, whose entries name
// target paths the caller lists (the Agents' files detection knows and the model-state
// record) and backups beside them under this system's backup names; anything else leaves
// the journal as it was. Callers hold the Agent operation lock for the whole call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/file_ops.hpp>
#include "apply/journal.hpp"
#include "apply/operation_lock.hpp"
#include "base/file_revision.hpp"
#include "plan/file_plan.hpp"
#include "tokens/revision_keys.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kRecoveryUnproven = "Agent transaction recovery could not prove restoration";

// What the apply and the rollback call and wait with. `on_step` is told the name of each
// step before it runs ("backup", "journal", "change", "verify", "progress", "commit",
// "remove-backup" before each backup the journal removes, "remove-journal"), so a test can stop the process at any of
// them.
struct TransactionEnv {
  platform::FileOps* ops = &platform::system_file_ops();
  const contract::Clock* clock = &contract::system_clock();
  Deadline deadline;
  std::function<void(std::string_view step)> on_step;
};

struct AgentApplyStatus {
  lorq::agent::Agent agent = lorq::agent::Agent::kClaude;
  bool success = false;
  std::vector<std::string> changed;
  std::vector<std::string> backups;
};

struct ApplyOutcome {
  std::string transaction_id;
  std::vector<AgentApplyStatus> agents;
  std::optional<std::string> state_change_path;
  std::optional<JournalOperation> state_change_operation;
  std::optional<std::string> state_backup_path;
  // The backups the committed transaction removed (holding nothing of the user's).
  std::vector<std::string> removed_backups;
};

std::expected<ApplyOutcome, OperationError> apply_agent_transaction(const RevisionKeys& keys,
                                                                    const std::filesystem::path& state_dir,
                                                                    std::string_view key_generation,
                                                                    WriteSet& write_set, std::string_view api_key,
                                                                    const TransactionEnv& env = {});

// Restores every entry of `journal`, newest first, storing it after each change, and
// deletes the journal when every target is proven back at its pre-write revision.
// `keys` is empty when no signing key could be loaded (only version 1 works then).
std::expected<void, OperationError> roll_back_journal_entries(const std::optional<RevisionKeys>& keys,
                                                              const std::filesystem::path& state_dir,
                                                              TransactionJournal& journal,
                                                              const TransactionEnv& env = {});

// Recovers the journal in `state_dir`, if any: a committed one has its removals finished and
// is deleted, another is rolled back. `allowed_targets` are the only target paths its
// entries may name, and its removals only backups of them. The journal's own temporaries a
// killed write left in `state_dir` go first (only the holder of the lock writes them).
std::expected<void, OperationError> recover_agent_journal(const std::optional<RevisionKeys>& keys,
                                                          std::string_view expected_generation,
                                                          const std::filesystem::path& state_dir,
                                                          const std::vector<std::filesystem::path>& allowed_targets,
                                                          const TransactionEnv& env = {});

// The journal's temporaries (`.agent-write-journal.json-<32 hex>`, regular files of this
// user's) that a write killed while writing its journal left in `state_dir`. Only the holder
// of the Agent operation lock writes the journal, so one found by a holder is a leftover.
void remove_journal_temporaries(const std::filesystem::path& state_dir,
                                platform::FileOps& ops = platform::system_file_ops());

OperationError recovery_unproven_error();

}  // namespace lorq::agent_engine
