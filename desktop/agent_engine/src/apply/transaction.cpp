#include "apply/transaction.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <lorq/agent/strict_json.hpp>
#include <lorq/contract/digest.hpp>
#include <lorq/contract/unicode_text.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/platform/access_list.hpp>
#include "apply/atomic_file.hpp"
#include "apply/temporaries.hpp"
#include "base/file_reading.hpp"
#include "models/model_state.hpp"

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using platform::FileType;

std::unexpected<OperationError> transaction_failure(ErrorCode code, std::string_view message) {
  return std::unexpected(operation_error(code, std::string(message)));
}

std::unexpected<OperationError> unproven() { return std::unexpected(recovery_unproven_error()); }

void step(const TransactionEnv& env, std::string_view name) {
  if (env.on_step) env.on_step(name);
}

JournalOperation journal_operation_of(FileOperation operation) {
  switch (operation) {
    case FileOperation::kCreate:
      return JournalOperation::kCreate;
    case FileOperation::kReplace:
      return JournalOperation::kReplace;
    case FileOperation::kDelete:
      return JournalOperation::kDelete;
    case FileOperation::kPreserve:
      return JournalOperation::kPreserve;
    case FileOperation::kBackup:
      return JournalOperation::kBackup;
  }
  return JournalOperation::kReplace;
}

bool past_deadline(const TransactionEnv& env) { return env.deadline && env.clock->monotonic_now() >= *env.deadline; }

const RevisionMac& kind_of(const RevisionKeys& keys, JournalScope scope) {
  return scope == JournalScope::kAgent ? keys.agent_file : keys.sidecar;
}

std::string path_text(const std::filesystem::path& path) { return contract::to_valid_utf8(path.native()); }

// ---- rollback -------------------------------------------------------------------------

// The current file against a recorded revision: plain SHA-256 for version 1, keyed from
// version 2 (which needs the key).
std::expected<void, OperationError> check_journal_entry_revision(const std::optional<RevisionKeys>& keys,
                                                                 std::uint64_t version,
                                                                 const std::filesystem::path& path,
                                                                 const FileRevision& expected, platform::FileOps& ops) {
  if (version == 1) {
    auto read = read_plain_file_revision(path, ops);
    if (!read) return std::unexpected(read.error());
    if (read->revision != expected) {
      return transaction_failure(ErrorCode::kPreviewStale, "Agent configuration changed after preview");
    }
    return {};
  }
  if (!keys) return unproven();
  return check_file_revision(keys->journal_entry, path, expected, ops);
}

std::expected<RevisionRead, OperationError> read_entry_file(const std::optional<RevisionKeys>& keys,
                                                            std::uint64_t version, const std::filesystem::path& path,
                                                            platform::FileOps& ops) {
  if (version == 1) return read_plain_file_revision(path, ops);
  if (!keys) return unproven();
  return read_file_revision(keys->journal_entry, path, ops);
}

// The backup's bytes, proven to be the target's content before the transaction.
std::expected<contract::SecureBuffer, OperationError> proven_backup(const std::optional<RevisionKeys>& keys,
                                                                    std::uint64_t version, const JournalEntry& entry,
                                                                    platform::FileOps& ops) {
  auto bytes = read_file_capped(entry.backup_path, ops);
  if (!bytes || bytes->size() != entry.pre_revision.size) return unproven();
  if (version == 1) {
    if (contract::sha256_hex(bytes->view()) != entry.pre_revision.digest) return unproven();
    return std::move(*bytes);
  }
  if (!keys) return unproven();
  auto revision =
      revision_of_content(keys->backup_verification, bytes->view(), entry.backup_revision.mode, entry.backup_path);
  if (!revision || *revision != entry.backup_revision) return unproven();
  return std::move(*bytes);
}

// Undoes one entry whose target shows the transaction's change.
std::expected<void, OperationError> undo_entry(const std::optional<RevisionKeys>& keys,
                                               const std::filesystem::path& state_dir, TransactionJournal& journal,
                                               JournalEntry& entry, const TransactionEnv& env) {
  platform::FileOps& ops = *env.ops;
  const std::filesystem::path target = entry.target_path;
  auto current = read_entry_file(keys, journal.version, target, ops);
  if (!current) return std::unexpected(current.error());
  if (current->revision.exists && entry.rollback_backup_path.empty()) {
    step(env, "rollback-backup");
    auto backup = create_verified_backup(target, current->content.view(), rollback_label(journal.transaction_id), ops,
                                         *env.clock);
    current->content.clear();
    if (!backup) return unproven();
    entry.rollback_backup_path = path_text(*backup);
    if (auto stored = persist_agent_journal(state_dir, journal, ops); !stored) return stored;
  }
  current->content.clear();
  step(env, "restore");
  if (entry.pre_revision.exists) {
    auto bytes = proven_backup(keys, journal.version, entry, ops);
    if (!bytes) return std::unexpected(bytes.error());
    // The mode proven below, also for a journal of an older build that recorded another.
    auto written = write_file_with_mode(target, bytes->view(), entry.pre_revision.mode & 0777, ops);
    bytes->clear();
    if (!written) return unproven();
  } else if (!remove_journal_file(target, ops)) {
    return unproven();
  }
  if (auto back = check_journal_entry_revision(keys, journal.version, target, entry.pre_revision, ops); !back) {
    return back;
  }
  entry.progress = JournalProgress::kRestored;
  return persist_agent_journal(state_dir, journal, ops);
}

// ---- recovery checks ------------------------------------------------------------------

bool owned_regular_file(const std::filesystem::path& path, platform::FileOps& ops) {
  auto st = ops.lstat(path);
  return st && st->type == FileType::kRegular && st->uid == platform::current_uid();
}

// A backup this system made of `target`: beside it, named after it with `label`, owned
// by this user when it exists.
bool is_backup_of(const std::string& backup, const std::string& target, const std::string& label,
                  platform::FileOps& ops) {
  const std::filesystem::path b = normalize_path_text(backup);
  const std::filesystem::path t = normalize_path_text(target);
  if (b.parent_path() != t.parent_path()) return false;
  if (!b.filename().native().starts_with(t.filename().native() + "." + label + "-")) return false;
  auto st = ops.lstat(b);
  if (!st) return st.error().is_not_found();
  return st->type == FileType::kRegular && st->uid == platform::current_uid();
}

// Whether the backup at `path` still has `revision` (the backup-verification kind).
bool backup_has_revision(const RevisionKeys& keys, const std::filesystem::path& path, const FileRevision& revision,
                         platform::FileOps& ops) {
  auto bytes = read_file_capped(path, ops);
  if (!bytes) return false;
  auto now = revision_of_content(keys.backup_verification, bytes->view(), revision.mode, path);
  bytes->clear();
  return now && *now == revision;
}

// Removes the backup `removal` names while it still has its revision: one gone already is
// done, one changed since (or not this user's regular file) stays.
bool remove_unchanged_backup(const std::optional<RevisionKeys>& keys, const JournalRemoval& removal,
                             platform::FileOps& ops) {
  auto st = ops.lstat(removal.path);
  if (!st) return false;
  if (st->type != FileType::kRegular || st->uid != platform::current_uid() || !keys) return false;
  if (!backup_has_revision(*keys, removal.path, removal.revision, ops)) return false;
  return static_cast<bool>(ops.unlink(removal.path));
}

void remove_journaled_backups(const std::optional<RevisionKeys>& keys, const TransactionJournal& journal,
                              std::vector<std::string>* removed, const TransactionEnv& env) {
  for (const auto& removal : journal.removals) {
    step(env, "remove-backup");
    if (remove_unchanged_backup(keys, removal, *env.ops) && removed != nullptr) removed->push_back(removal.path);
  }
}

void remove_journal_temporaries_in(const std::filesystem::path& state_dir, platform::FileOps& ops) {
  std::error_code ec;
  std::filesystem::directory_iterator it(state_dir, ec);
  std::vector<std::filesystem::path> found;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (is_temporary_of(it->path().filename().native(), kJournalFileName)) found.push_back(it->path());
  }
  for (const auto& path : found) {
    if (owned_regular_file(path, ops)) (void)ops.unlink(path);
  }
}

// Every entry names a known target, and only backups of it.
bool names_only_known_files(const TransactionJournal& journal, const std::vector<std::filesystem::path>& allowed,
                            platform::FileOps& ops) {
  auto known = [&](const std::string& path) {
    const std::string normal = normalize_path_text(path);
    for (const auto& candidate : allowed) {
      if (normalize_path_text(candidate) == normal) return true;
    }
    return false;
  };
  for (const auto& entry : journal.entries) {
    if (!known(entry.target_path)) return false;
    if (!entry.restore_from.empty() && !known(entry.restore_from)) return false;
    // The backup holds the source's content and lies beside it under its name.
    const std::string& source = entry.restore_from.empty() ? entry.target_path : entry.restore_from;
    if (!entry.backup_path.empty() && !is_backup_of(entry.backup_path, source, "bak", ops)) return false;
    if (!entry.rollback_backup_path.empty() &&
        !is_backup_of(entry.rollback_backup_path, entry.target_path, rollback_label(journal.transaction_id), ops)) {
      return false;
    }
  }
  // A removal is a backup of a known file, under this system's name.
  for (const auto& removal : journal.removals) {
    const bool of_known = std::any_of(allowed.begin(), allowed.end(), [&](const std::filesystem::path& target) {
      return is_backup_of(removal.path, path_text(target), "bak", ops);
    });
    if (!of_known) return false;
  }
  return true;
}

// ---- apply ----------------------------------------------------------------------------

struct SeenKey {
  std::string path;
  JournalScope scope;
  auto operator<=>(const SeenKey&) const = default;
};
using SeenMap = std::map<SeenKey, FileRevision>;

std::expected<void, OperationError> check_unchanged_since_preview(SeenMap& seen, const RevisionKeys& keys,
                                                                  const std::filesystem::path& path,
                                                                  const FileRevision& expected, JournalScope scope,
                                                                  platform::FileOps& ops) {
  SeenKey key{normalize_path_text(path), scope};
  if (auto found = seen.find(key); found != seen.end()) {
    if (found->second != expected)
      return transaction_failure(ErrorCode::kPreviewStale, "Agent configuration changed after preview");
    return {};
  }
  seen.emplace(std::move(key), expected);
  return check_file_revision(kind_of(keys, scope), path, expected, ops);
}

std::expected<void, OperationError> check_revision_guards(const RevisionKeys& keys,
                                                          const std::vector<RevisionGuard>& guards,
                                                          platform::FileOps& ops) {
  for (const auto& guard : guards) {
    if (auto checked = check_file_revision(kind_of(keys, guard.scope), guard.path, guard.revision, ops); !checked) {
      return checked;
    }
  }
  return {};
}

// Before the journal is durable: the backups this apply made go again, newest first.
OperationError discard_transaction_backups(const std::vector<std::filesystem::path>& made, OperationError failure,
                                           platform::FileOps& ops) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (!remove_journal_file(*it, ops)) return recovery_unproven_error();
  }
  return failure;
}

// The Agent files as the transaction found them, by entry: none for the record's entry and
// for a file that was not there.
using FoundFiles = std::vector<std::optional<platform::FileStat>>;

// After a rollback that put the files back: the restore made each one anew, so a file the
// record says our write left, and that the transaction found unchanged in that sense, is
// ours again as the restore left it. Without this a rolled-back write or cleanup would read
// as the user's remake. A record that does not read, or that another process changed, stays
// as it is: the files are then taken for the user's, the narrower way.
void carry_written_identities(const std::filesystem::path& state_dir, const TransactionJournal& journal,
                              const FoundFiles& found, platform::FileOps& ops) {
  const std::filesystem::path record_path = state_dir / kModelStateFileName;
  auto bytes = read_file_capped(record_path, ops);
  if (!bytes || bytes->view().empty()) return;
  auto value = lorq::agent::decode_json_value(bytes->view());
  if (!value) return;
  auto state = decode_model_state(*value);
  if (!state) return;
  auto canonical = encode_model_state(*state);
  if (!canonical || *canonical != bytes->view()) return;
  bool carried = false;
  for (std::size_t i = 0; i < journal.entries.size() && i < found.size(); ++i) {
    const JournalEntry& entry = journal.entries[i];
    if (entry.scope != JournalScope::kAgent || !found[i]) continue;
    auto now = ops.lstat(entry.target_path);
    if (!now || now->type != FileType::kRegular) continue;
    const auto identity = written_identity_of(*now);
    if (!identity || identity == written_identity_of(*found[i])) continue;
    const std::string target = normalize_path_text(entry.target_path);
    for (auto& [agent, record] : state->agents) {
      for (auto& file : record.files) {
        if (!file.written_identity || normalize_path_text(file.path) != target) continue;
        if (mode_given_since(file, *found[i])) continue;
        file.written_identity = identity;
        carried = true;
      }
    }
  }
  if (!carried) return;
  auto encoded = encode_model_state(*state);
  if (!encoded || encoded->size() > kMaxModelStateBytes) return;
  (void)write_file_atomically(record_path, *encoded, 0600, true, ops);
}

OperationError abort_agent_transaction(const RevisionKeys& keys, const std::filesystem::path& state_dir,
                                       TransactionJournal& journal, OperationError failure, bool touched,
                                       const FoundFiles& found, const TransactionEnv& env) {
  if (!touched) {
    if (!remove_journal_file(state_dir / kJournalFileName, *env.ops)) return recovery_unproven_error();
    return failure;
  }
  if (!roll_back_journal_entries(std::optional<RevisionKeys>(keys), state_dir, journal, env)) {
    return recovery_unproven_error();
  }
  carry_written_identities(state_dir, journal, found, *env.ops);
  return failure;
}

// The record to write with the identity of every Agent file of the write's Agents that the
// apply renamed into place; nullopt when it cannot be encoded within its limit, and the
// record is written as planned.
std::optional<std::string> stamped_record(const WriteSet& write_set,
                                          const std::map<std::string, WrittenIdentity>& written) {
  ManagedModelState state = write_set.model_state;
  for (const auto agent : write_set.agents) {
    const auto found = state.agents.find(agent);
    if (found == state.agents.end()) continue;
    for (auto& file : found->second.files) {
      const auto identity = written.find(normalize_path_text(file.path));
      if (identity == written.end()) {
        file.written_identity.reset();
      } else {
        file.written_identity = identity->second;
      }
    }
  }
  auto encoded = encode_model_state(state);
  if (!encoded || encoded->size() > kMaxModelStateBytes) return std::nullopt;
  return std::move(*encoded);
}

AgentApplyStatus* status_of(ApplyOutcome& outcome, const std::optional<lorq::agent::Agent>& agent) {
  if (!agent) return nullptr;
  for (auto& status : outcome.agents) {
    if (status.agent == *agent) return &status;
  }
  return nullptr;
}

}  // namespace

OperationError recovery_unproven_error() {
  return operation_error(ErrorCode::kRollbackFailed, std::string(kRecoveryUnproven));
}

std::expected<void, OperationError> roll_back_journal_entries(const std::optional<RevisionKeys>& keys,
                                                              const std::filesystem::path& state_dir,
                                                              TransactionJournal& journal, const TransactionEnv& env) {
  platform::FileOps& ops = *env.ops;
  bool unproven_entry = false;
  std::vector<bool> settled(journal.entries.size(), false);
  for (std::size_t index = journal.entries.size(); index-- > 0;) {
    JournalEntry& entry = journal.entries[index];
    const std::filesystem::path target = entry.target_path;
    if (check_journal_entry_revision(keys, journal.version, target, entry.pre_revision, ops)) {
      entry.progress = JournalProgress::kRestored;
      if (auto stored = persist_agent_journal(state_dir, journal, ops); !stored) return stored;
      continue;
    }
    if (check_journal_entry_revision(keys, journal.version, target, entry.post_revision, ops)) {
      if (auto undone = undo_entry(keys, state_dir, journal, entry, env); !undone) return undone;
      continue;
    }
    // A pending entry was never written by this transaction (each target is replaced in one
    // rename, after its entry is recorded): what is there now is someone else's content,
    // not ours to restore. The entry is settled with no restore.
    if (entry.progress == JournalProgress::kPending) {
      settled[index] = true;
      continue;
    }
    // Someone changed the file since we wrote it: it is left alone and the rollback stays
    // unproven.
    unproven_entry = true;
  }
  if (std::find(settled.begin(), settled.end(), true) != settled.end()) {
    std::vector<JournalEntry> kept;
    for (std::size_t index = 0; index < journal.entries.size(); ++index) {
      if (!settled[index]) kept.push_back(std::move(journal.entries[index]));
    }
    journal.entries = std::move(kept);
    if (auto stored = persist_agent_journal(state_dir, journal, ops); !stored) return stored;
  }
  if (unproven_entry) return unproven();
  for (const auto& entry : journal.entries) {
    if (auto back = check_journal_entry_revision(keys, journal.version, entry.target_path, entry.pre_revision, ops);
        !back) {
      return back;
    }
  }
  step(env, "remove-journal");
  if (!remove_journal_file(state_dir / kJournalFileName, ops)) return unproven();
  return {};
}

void remove_journal_temporaries(const std::filesystem::path& state_dir, platform::FileOps& ops) {
  remove_journal_temporaries_in(state_dir, ops);
}

std::expected<void, OperationError> recover_agent_journal(const std::optional<RevisionKeys>& keys,
                                                          std::string_view expected_generation,
                                                          const std::filesystem::path& state_dir,
                                                          const std::vector<std::filesystem::path>& allowed_targets,
                                                          const TransactionEnv& env) {
  platform::FileOps& ops = *env.ops;
  remove_journal_temporaries(state_dir, ops);
  const std::filesystem::path path = state_dir / kJournalFileName;
  auto seen = ops.lstat(path);
  if (!seen) {
    if (seen.error().is_not_found()) return {};
    return unproven();
  }
  // Only our own journal is ever acted on.
  if (!owned_regular_file(path, ops)) return unproven();
  auto bytes = read_file_capped(path, ops);
  if (!bytes) return unproven();
  auto decoded = decode_journal(bytes->view());
  bytes->clear();
  if (!decoded || !journal_is_valid(*decoded)) return unproven();
  TransactionJournal journal = std::move(*decoded);
  if (journal.version < 3) {
    for (auto& entry : journal.entries) entry.operation = JournalOperation::kReplace;
  }
  if (!names_only_known_files(journal, allowed_targets, ops)) return unproven();
  if (journal.version >= 2 && (!keys || journal.key_generation != expected_generation)) return unproven();

  if (journal.committed) {
    // What the transaction removes once committed is finished before its journal goes.
    remove_journaled_backups(keys, journal, nullptr, env);
    step(env, "remove-journal");
    if (!remove_journal_file(path, ops)) return unproven();
    return {};
  }
  if (journal.version >= 2) {
    for (const auto& entry : journal.entries) {
      for (const std::string* backup : {&entry.backup_path, &entry.rollback_backup_path}) {
        if (backup->empty()) continue;
        // A backup named but gone cannot be proven; the restore step says so.
        if (!ops.lstat(*backup)) continue;
        if (!platform::restrict_to_current_user(*backup, false, ops)) return unproven();
      }
    }
  }
  if (auto rolled = roll_back_journal_entries(keys, state_dir, journal, env); !rolled) return rolled;
  return {};
}

std::expected<ApplyOutcome, OperationError> apply_agent_transaction(const RevisionKeys& keys,
                                                                    const std::filesystem::path& state_dir,
                                                                    std::string_view key_generation,
                                                                    WriteSet& write_set, std::string_view api_key,
                                                                    const TransactionEnv& env) {
  platform::FileOps& ops = *env.ops;
  if (auto prepared = prepare_transaction_dir(state_dir, ops); !prepared) return std::unexpected(prepared.error());

  auto uuid = contract::new_uuid_v4();
  if (!uuid) std::abort();
  ApplyOutcome outcome;
  outcome.transaction_id = hex_digest(uuid->bytes);
  for (auto agent : write_set.agents) outcome.agents.push_back(AgentApplyStatus{agent, false, {}, {}});
  for (const auto& file : write_set.files) {
    if (file.scope != JournalScope::kManagerState) continue;
    outcome.state_change_path = path_text(file.target_path);
    outcome.state_change_operation = journal_operation_of(file.operation);
    break;
  }
  TransactionJournal journal;
  journal.version = kJournalVersion;
  journal.key_generation = std::string(key_generation);
  journal.transaction_id = outcome.transaction_id;

  std::vector<std::filesystem::path> made;
  auto before_journal = [&](OperationError failure) {
    return std::unexpected(discard_transaction_backups(made, std::move(failure), ops));
  };
  const auto timeout = operation_error(ErrorCode::kOperationTimeout, "Agent operation deadline exceeded");

  // Preparation: backups, then each entry's revisions. Each new content is taken from the
  // write set (or rendered here) once, and kept (in wiping buffers) until its file is
  // replaced.
  std::vector<contract::SecureBuffer> contents;
  contents.reserve(write_set.files.size());
  FoundFiles found;
  found.reserve(write_set.files.size());
  for (auto& file : write_set.files) {
    if (past_deadline(env)) return before_journal(timeout);
    found.emplace_back();
    if (file.scope == JournalScope::kAgent) {
      if (auto st = ops.lstat(file.target_path); st && st->type == FileType::kRegular) found.back() = *st;
    }
    const RevisionMac& kind = kind_of(keys, file.scope);
    if (file.backup_required) {
      if (!check_file_revision(kind, file.source_path, file.source_revision, ops)) {
        return before_journal(operation_error(ErrorCode::kPreviewStale, "Agent configuration changed before backup"));
      }
      if (file.target_path.native() != file.source_path.native() &&
          !check_file_revision(kind, file.target_path, file.target_revision, ops)) {
        return before_journal(
            operation_error(ErrorCode::kPreviewStale, "Agent configuration target changed before backup"));
      }
      step(env, "backup");
      auto backup =
          create_verified_backup(file.backup_source, file.source_content.view(), kBackupLabel, ops, *env.clock);
      if (!backup) {
        return before_journal(
            operation_error(ErrorCode::kBackupFailed, "could not create an Agent configuration backup"));
      }
      made.push_back(*backup);
      file.backup_path = path_text(*backup);
      if (file.scope == JournalScope::kManagerState) {
        outcome.state_backup_path = file.backup_path;
      } else if (auto* status = status_of(outcome, file.agent)) {
        status->backups.push_back(file.backup_path);
      }
    }
    JournalEntry entry;
    entry.scope = file.scope;
    entry.agent = file.scope == JournalScope::kAgent ? file.agent : std::nullopt;
    entry.target_path = path_text(file.target_path);
    const bool remove = file.operation == FileOperation::kDelete;
    // A planned create is journaled as a replace of an absent file.
    entry.operation = remove ? JournalOperation::kDelete : JournalOperation::kReplace;
    if (!remove) {
      // The write set holds what it rendered for the fingerprint; else rendered here.
      auto content = file.rendered ? std::expected<contract::SecureBuffer, OperationError>(std::move(*file.rendered))
                                   : render_planned_file_once(file, write_set.render_inputs, api_key);
      file.rendered.reset();
      if (!content) {
        return before_journal(operation_error(ErrorCode::kWriteFailed, "could not render an Agent configuration file"));
      }
      auto post = revision_of_content(keys.journal_entry, content->view(), planned_write_mode(file), file.target_path);
      if (!post) return before_journal(post.error());
      entry.post_revision = std::move(*post);
      contents.push_back(std::move(*content));
    } else {
      contents.emplace_back();
    }
    auto pre = read_file_revision(keys.journal_entry, file.target_path, ops);
    if (!pre) {
      return before_journal(operation_error(ErrorCode::kWriteFailed, "could not snapshot Agent transaction state"));
    }
    entry.pre_revision = pre->revision;
    if (!file.backup_path.empty()) {
      auto backup_revision =
          revision_of_content(keys.backup_verification, file.source_content.view(), file.source_mode, file.backup_path);
      if (!backup_revision) {
        return before_journal(
            operation_error(ErrorCode::kModelStateInvalid, "Agent backup revision could not be created"));
      }
      entry.backup_revision = std::move(*backup_revision);
    }
    entry.backup_path = file.backup_path;
    entry.restore_from = path_text(file.restore_from);
    // The mode a restore gives the target is the one it had before: a cleanup gives the
    // user's file back a wider mode than the managed file holding the key, and restoring
    // that file with the cleanup's mode would open the key to others and fail the proof.
    entry.target_mode = (entry.pre_revision.exists ? entry.pre_revision.mode : file.target_mode) & 0777;
    journal.entries.push_back(std::move(entry));
  }
  if (past_deadline(env)) return before_journal(timeout);

  // Nothing may have changed since the plan: one look per file and scope.
  SeenMap seen;
  const auto stale =
      operation_error(ErrorCode::kPreviewStale, "Agent configuration changed before transaction journal");
  for (const auto& file : write_set.files) {
    if (!check_unchanged_since_preview(seen, keys, file.source_path, file.source_revision, file.scope, ops)) {
      return before_journal(stale);
    }
    if (file.target_path.native() != file.source_path.native() &&
        !check_unchanged_since_preview(seen, keys, file.target_path, file.target_revision, file.scope, ops)) {
      return before_journal(stale);
    }
  }
  for (const auto& guard : write_set.revision_guards) {
    if (!check_unchanged_since_preview(seen, keys, guard.path, guard.revision, guard.scope, ops)) {
      return before_journal(stale);
    }
  }
  // The backups that go once committed: the earlier ones as planned (still so, or the plan
  // is stale), then those this apply took of files holding nothing of the user's.
  for (const auto& removal : write_set.backup_removals) {
    if (!backup_has_revision(keys, removal.path, removal.revision, ops)) return before_journal(stale);
    journal.removals.push_back(JournalRemoval{path_text(removal.path), removal.revision});
  }
  for (std::size_t i = 0; i < write_set.files.size(); ++i) {
    if (write_set.files[i].backup_goes && !journal.entries[i].backup_path.empty()) {
      journal.removals.push_back(JournalRemoval{journal.entries[i].backup_path, journal.entries[i].backup_revision});
    }
  }

  step(env, "journal");
  if (!persist_agent_journal(state_dir, journal, ops)) {
    if (!remove_journal_file(state_dir / kJournalFileName, ops)) return std::unexpected(recovery_unproven_error());
    return before_journal(operation_error(ErrorCode::kWriteFailed, "could not persist Agent transaction journal"));
  }

  bool touched = false;
  auto after_journal = [&](OperationError failure) {
    return std::unexpected(abort_agent_transaction(keys, state_dir, journal, std::move(failure), touched, found, env));
  };
  // The identity of each Agent file as this apply left it, read after its rename.
  std::map<std::string, WrittenIdentity> written;
  for (std::size_t i = 0; i < write_set.files.size(); ++i) {
    FilePlan& file = write_set.files[i];
    JournalEntry& entry = journal.entries[i];
    const RevisionMac& kind = kind_of(keys, file.scope);
    if (past_deadline(env)) return after_journal(timeout);
    const auto changed = operation_error(ErrorCode::kPreviewStale, "Agent configuration changed while writing");
    if (!check_file_revision(kind, file.source_path, file.source_revision, ops)) return after_journal(changed);
    if (file.target_path.native() != file.source_path.native() &&
        !check_file_revision(kind, file.target_path, file.target_revision, ops)) {
      return after_journal(
          operation_error(ErrorCode::kPreviewStale, "Agent configuration target changed while writing"));
    }
    if (!check_revision_guards(keys, write_set.revision_guards, ops)) return after_journal(changed);

    const auto apply_failed =
        operation_error(ErrorCode::kWriteFailed, "could not apply an Agent configuration file change");
    if (file.scope == JournalScope::kManagerState && write_set.stamp_written_files &&
        file.operation != FileOperation::kDelete) {
      // The entry is still pending: its new content and revision are recorded before the
      // record is touched, so a recovery tells ours from what was there.
      if (auto stamped = stamped_record(write_set, written)) {
        auto post = revision_of_content(keys.journal_entry, *stamped, planned_write_mode(file), file.target_path);
        if (!post) return after_journal(post.error());
        contents[i] = contract::SecureBuffer(std::string_view(*stamped));
        entry.post_revision = std::move(*post);
        if (!persist_agent_journal(state_dir, journal, ops)) return after_journal(apply_failed);
      }
    }
    step(env, "change");
    if (file.operation == FileOperation::kDelete) {
      // An absent target here means someone else removed it: not ours to count.
      if (!ops.unlink(file.target_path)) return after_journal(apply_failed);
    } else {
      contract::SecureBuffer& content = contents[i];
      // A file holding the API key is made owner-only whatever the old one allowed.
      const bool holds_key = plan_holds_api_key(file);
      const bool owner_only = holds_key || !file.target_revision.exists;
      auto written =
          file.exact_mode && !holds_key
              ? write_file_with_mode(file.target_path, content.view(), planned_write_mode(file), ops)
              : write_file_atomically(file.target_path, content.view(), planned_write_mode(file), owner_only, ops);
      content.clear();
      if (!written) return after_journal(apply_failed);
    }
    touched = true;
    step(env, "verify");
    if (!check_file_revision(keys.journal_entry, file.target_path, entry.post_revision, ops)) {
      return after_journal(
          operation_error(ErrorCode::kWriteFailed, "could not verify an Agent configuration file change"));
    }
    if (file.scope == JournalScope::kAgent && file.operation != FileOperation::kDelete) {
      if (auto st = ops.lstat(file.target_path); st && st->type == FileType::kRegular) {
        if (auto identity = written_identity_of(*st)) written[normalize_path_text(file.target_path)] = *identity;
      }
    }
    if (auto* status = status_of(outcome, file.scope == JournalScope::kAgent ? file.agent : std::nullopt)) {
      status->changed.push_back(entry.target_path);
    }
    entry.progress = JournalProgress::kReplaced;
    step(env, "progress");
    if (!persist_agent_journal(state_dir, journal, ops)) {
      return after_journal(operation_error(ErrorCode::kWriteFailed, "could not record Agent transaction progress"));
    }
  }
  if (past_deadline(env)) return after_journal(timeout);
  if (!check_revision_guards(keys, write_set.revision_guards, ops)) {
    return after_journal(
        operation_error(ErrorCode::kPreviewStale, "Agent configuration changed before transaction commit"));
  }
  journal.committed = true;
  step(env, "commit");
  if (!persist_agent_journal(state_dir, journal, ops)) {
    journal.committed = false;
    return after_journal(operation_error(ErrorCode::kWriteFailed, "could not commit Agent transaction journal"));
  }
  // Committed: what goes with it goes now, or with the recovery of this journal.
  remove_journaled_backups(keys, journal, &outcome.removed_backups, env);
  for (auto& status : outcome.agents) {
    std::erase_if(status.backups, [&](const std::string& backup) {
      return std::find(outcome.removed_backups.begin(), outcome.removed_backups.end(), backup) !=
             outcome.removed_backups.end();
    });
  }
  step(env, "remove-journal");
  // A committed journal left behind is removed by the next recovery.
  (void)remove_journal_file(state_dir / kJournalFileName, ops);
  for (auto& status : outcome.agents) status.success = true;
  return outcome;
}

}  // namespace lorq::agent_engine
