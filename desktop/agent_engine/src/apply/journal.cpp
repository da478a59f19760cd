/*
 * Turns a transaction journal into its JSON text and back, judges whether a decoded one is
 * consistent, and stores it in the state folder. persist_agent_journal encodes the whole journal
 * and replaces the file on each call, so the folder has to be prepared first. decode_journal
 * checks only the form of the text; journal_is_valid must also pass before the entries are used
 * for a restore. Failed writes are reported with one fixed message, without the step that failed.
 */
#include "apply/journal.hpp"

#include <fcntl.h>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/platform/private_file.hpp>
#include "apply/atomic_file.hpp"
#include "base/file_reading.hpp"
#include "base/state_folder.hpp"

namespace lorq::agent_engine {
namespace {

using contract::Json;

constexpr std::string_view kPrepareFailed = "could not prepare Agent transaction state";

std::unexpected<OperationError> prepare_failed() {
  return std::unexpected(operation_error(contract::ErrorCode::kWriteFailed, std::string(kPrepareFailed)));
}

// The text comes from the type's EnumNames table, so a renamed value there changes the format on
// disk.
template <class E>
std::string name_of(E value) {
  return std::string(contract::enum_name(value));
}

// `exists` is written even when false; the other members are left out at zero or empty and read
// back as those defaults. An absent file becomes {"exists": false}, and an empty file of mode 0644
// has no `size` and a `mode` of 420, the decimal form.
Json revision_json(const FileRevision& revision) {
  Json out = Json::object();
  out["exists"] = revision.exists;
  if (revision.size != 0) out["size"] = revision.size;
  if (revision.mode != 0) out["mode"] = revision.mode;
  if (!revision.digest.empty()) out["digest"] = revision.digest;
  return out;
}

// The assignments follow the order of JournalEntry's fields, which the format asks for.
// `target_mode` and `progress` are required on reading, so they are written even at zero or
// pending.
Json entry_json(const JournalEntry& entry) {
  Json out = Json::object();
  if (entry.scope) out["scope"] = name_of(*entry.scope);
  if (entry.agent) out["agent"] = name_of(*entry.agent);
  out["target_path"] = entry.target_path;
  if (entry.operation) out["operation"] = name_of(*entry.operation);
  out["pre_revision"] = revision_json(entry.pre_revision);
  out["post_revision"] = revision_json(entry.post_revision);
  if (!entry.backup_path.empty()) out["backup_path"] = entry.backup_path;
  if (entry.backup_revision != FileRevision::absent()) out["backup_revision"] = revision_json(entry.backup_revision);
  if (!entry.restore_from.empty()) out["restore_from"] = entry.restore_from;
  if (!entry.rollback_backup_path.empty()) out["rollback_backup_path"] = entry.rollback_backup_path;
  out["target_mode"] = entry.target_mode;
  out["progress"] = name_of(entry.progress);
  return out;
}

// A revision either describes a file of at most 16 MiB with a digest, or no file at all.
bool consistent(const FileRevision& revision) {
  // An empty file passes with size 0, but it still needs its digest.
  if (revision.exists) return revision.size <= kMaxAgentFileBytes && !revision.digest.empty();
  return revision.size == 0 && revision.mode == 0 && revision.digest.empty();
}

// The folder of a path as normalised text, or nullopt when it has none.
std::optional<std::string> parent_text(const std::string& path) {
  // "/a/b.json" gives "/a", "/b.json" gives "/", and a name without a slash gives nullopt.
  const std::string normal = normalize_path_text(path);
  const std::size_t slash = normal.rfind('/');
  if (slash == std::string::npos || normal == "/") return std::nullopt;
  return slash == 0 ? std::string("/") : normal.substr(0, slash);
}

// `last` is true for the journal's final entry. The checks use the recorded values only and do not
// look at the disk.
bool entry_is_valid(const TransactionJournal& journal, const JournalEntry& entry, bool last) {
  const bool old_format = journal.version < 3;
  if (old_format && entry.operation) return false;
  // An unset operation is judged as a replace.
  const JournalOperation operation = entry.operation.value_or(JournalOperation::kReplace);
  if (entry.target_path.empty() || entry.target_path.front() != '/') return false;
  if (entry.scope) {
    if (*entry.scope == JournalScope::kAgent && !entry.agent) return false;
    // Only the last entry may have this scope, so a journal holds at most one of them.
    if (*entry.scope == JournalScope::kManagerState && (entry.agent || !last)) return false;
  } else if (!old_format || !entry.agent) {
    // Without a scope, an entry passes only in version 1 or 2, and then it must name its agent.
    return false;
  }
  if (!consistent(entry.pre_revision) || !consistent(entry.post_revision) || !consistent(entry.backup_revision)) {
    return false;
  }
  if (entry.pre_revision.exists) {
    if (entry.backup_path.empty()) return false;
    // Version 1 may lack the backup's revision; later versions must have it, so that the backup
    // can be compared with it.
    if (journal.version >= 2 && !entry.backup_revision.exists) return false;
  }
  // A delete goes from an existing file to none. Otherwise only replace passes, and it must end
  // with an existing file; it does not ask for an earlier one, so a newly created file is also
  // recorded as replace. The create, preserve and backup texts can be decoded but are refused
  // here.
  if (operation == JournalOperation::kDelete) {
    if (entry.post_revision.exists || !entry.pre_revision.exists) return false;
  } else if (operation != JournalOperation::kReplace || !entry.post_revision.exists) {
    return false;
  }
  // The three folders are compared as normalised text: for target "/a/x", a backup or restore
  // source in "/b" is refused.
  if (!entry.backup_path.empty()) {
    auto target = parent_text(entry.target_path);
    auto backup = parent_text(entry.backup_path);
    auto source = parent_text(entry.restore_from);
    if (!target || !backup || !source || *target != *backup || *target != *source) return false;
  }
  return true;
}

}  // namespace

std::string encode_journal(const TransactionJournal& journal) {
  Json out = Json::object();
  out["version"] = journal.version;
  if (!journal.key_generation.empty()) out["key_generation"] = journal.key_generation;
  out["transaction_id"] = journal.transaction_id;
  // Left out while false, so a journal without this member reads as not committed.
  if (journal.committed) out["committed"] = true;
  Json entries = Json::array();
  for (const auto& entry : journal.entries) entries.push_back(entry_json(entry));
  out["entries"] = std::move(entries);
  if (!journal.removals.empty()) {
    Json removals = Json::array();
    for (const auto& removal : journal.removals) {
      Json one = Json::object();
      one["path"] = removal.path;
      one["revision"] = revision_json(removal.revision);
      removals.push_back(std::move(one));
    }
    out["removals"] = std::move(removals);
  }
  std::string text = contract::to_pretty(out);
  text.push_back('\n');
  return text;
}

std::expected<TransactionJournal, std::string> decode_journal(std::string_view bytes) {
  // 127 is the deepest nesting accepted.
  auto decoded = contract::decode_json_text<TransactionJournal>(bytes, 127);
  if (!decoded) return std::unexpected(decoded.error().message);
  return std::move(*decoded);
}

bool journal_is_valid(const TransactionJournal& journal) {
  if (journal.version < 1 || journal.version > 3) return false;
  if (journal.transaction_id.empty() || journal.entries.empty()) return false;
  if (journal.version >= 2 && journal.key_generation.empty()) return false;
  for (std::size_t i = 0; i < journal.entries.size(); ++i) {
    // With three entries only index 2 counts as last.
    if (!entry_is_valid(journal, journal.entries[i], i + 1 == journal.entries.size())) return false;
  }
  for (const auto& removal : journal.removals) {
    // Unlike an entry's revision, a removal's may not be absent, since the backup is deleted only
    // while it still matches this.
    if (removal.path.empty() || removal.path.front() != '/' || !removal.revision.exists ||
        !consistent(removal.revision)) {
      return false;
    }
  }
  return true;
}

std::expected<void, OperationError> prepare_transaction_dir(const std::filesystem::path& state_dir,
                                                            platform::FileOps& ops) {
  // The error passed in is the general one, for faults that have no rule of their own.
  return prepare_state_folder(state_dir, ops, prepare_failed().error());
}

std::expected<void, OperationError> persist_agent_journal(const std::filesystem::path& state_dir,
                                                          const TransactionJournal& journal, platform::FileOps& ops) {
  std::string bytes = encode_journal(journal);
  auto written = write_file_atomically(state_dir / kJournalFileName, bytes, 0600, true, ops);
  // Wiped before the result is checked, so a failed write leaves no serialised text in this buffer
  // either.
  contract::secure_wipe(bytes);
  if (!written) return prepare_failed();
  return {};
}

bool agent_journal_exists(const std::filesystem::path& state_dir, platform::FileOps& ops) {
  // O_PATH needs no read permission on the file and reads none of it. Without O_NOFOLLOW a link is
  // followed, so a dangling one gives false, as does another failed open.
  auto fd = ops.open(state_dir / kJournalFileName, O_PATH, 0);
  return fd && ops.fstat(fd->get()).has_value();
}

}  // namespace lorq::agent_engine
