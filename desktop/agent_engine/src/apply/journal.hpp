#pragma once
// The transaction journal `agent-write-journal.json`: the record of one write of Agent
// files, kept in the transaction state folder while the write runs. It lists every file
// the write changes with its revision before and after and its verified backup, records
// progress after each file, and is marked committed at the end; a journal still on disk
// at start-up is rolled back from (journal_recovery.hpp).
//
// Bytes on disk: two-space indented JSON, members in declaration order, members at their
// default left out (never a null), plain integers, one final line feed, no carriage
// return. Reading is strict (no byte-order mark, nothing but white space after the
// value, fewer than 128 levels, no repeated member, exact types and enum texts) but skips
// members it does not know. Only a holder of the Agent operation lock reads or writes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/file_ops.hpp>
#include "base/file_revision.hpp"
#include "base/state_files.hpp"

namespace lorq::agent_engine {

inline constexpr std::uint64_t kJournalVersion = 3;

enum class JournalOperation : std::uint8_t { kCreate, kReplace, kDelete, kPreserve, kBackup };
enum class JournalProgress : std::uint8_t { kPending, kReplaced, kRestored };

struct JournalEntry {
  std::optional<JournalScope> scope;
  std::optional<lorq::agent::Agent> agent;  // by its JSON name
  std::string target_path;
  std::optional<JournalOperation> operation;
  FileRevision pre_revision;
  FileRevision post_revision;
  std::string backup_path;
  FileRevision backup_revision;
  std::string restore_from;
  std::string rollback_backup_path;
  std::uint32_t target_mode = 0;
  JournalProgress progress = JournalProgress::kPending;

  bool operator==(const JournalEntry&) const = default;
};

// A backup that holds nothing of the user's, removed once the transaction is committed: by
// the apply, or by the recovery of a committed journal, and only while it still has
// `revision` (the backup-verification kind at `path`).
struct JournalRemoval {
  std::string path;
  FileRevision revision;

  bool operator==(const JournalRemoval&) const = default;
};

struct TransactionJournal {
  std::uint64_t version = kJournalVersion;
  std::string key_generation;
  std::string transaction_id;
  bool committed = false;
  std::vector<JournalEntry> entries;
  std::vector<JournalRemoval> removals;

  bool operator==(const TransactionJournal&) const = default;
};

// The exact bytes of the journal on disk.
std::string encode_journal(const TransactionJournal& journal);

// Reads journal bytes by the rules above; the reason is for logs and tests only.
std::expected<TransactionJournal, std::string> decode_journal(std::string_view bytes);

// Whether a loaded journal may be restored from: version 1 to 3, a transaction id, at
// least one entry; a key generation from version 2; per entry an absolute target, a scope
// that fits (the model-state entry last and without an Agent), consistent revisions, a
// backup for every file that existed, `delete` only of a file that existed, and backups
// in the folder of their target; each removal an absolute path of an existing revision.
// Versions 1 and 2 have no `operation` (read as replace).
bool journal_is_valid(const TransactionJournal& journal);

// Creates the state folder (and missing parents) and makes it owner-only.
// WRITE_FAILED "could not prepare Agent transaction state", or the folder's fault by name
// (state_folder.hpp) when something else stands at its place.
std::expected<void, OperationError> prepare_transaction_dir(const std::filesystem::path& state_dir,
                                                            platform::FileOps& ops = platform::system_file_ops());

// Writes the whole journal atomically as an owner-only file; the serialised bytes are
// wiped afterwards. WRITE_FAILED "could not prepare Agent transaction state".
std::expected<void, OperationError> persist_agent_journal(const std::filesystem::path& state_dir,
                                                          const TransactionJournal& journal,
                                                          platform::FileOps& ops = platform::system_file_ops());

// True exactly when the journal's metadata can be read (links followed).
bool agent_journal_exists(const std::filesystem::path& state_dir, platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::agent_engine

namespace lorq::contract {

template <>
struct EnumNames<agent_engine::JournalOperation> {
  static constexpr std::string_view kName = "JournalOperation";
  static constexpr std::array kValues = {
      std::pair{agent_engine::JournalOperation::kCreate, std::string_view{"create"}},
      std::pair{agent_engine::JournalOperation::kReplace, std::string_view{"replace"}},
      std::pair{agent_engine::JournalOperation::kDelete, std::string_view{"delete"}},
      std::pair{agent_engine::JournalOperation::kPreserve, std::string_view{"preserve"}},
      std::pair{agent_engine::JournalOperation::kBackup, std::string_view{"backup"}},
  };
};

template <>
struct EnumNames<agent_engine::JournalProgress> {
  static constexpr std::string_view kName = "JournalProgress";
  static constexpr std::array kValues = {
      std::pair{agent_engine::JournalProgress::kPending, std::string_view{"pending"}},
      std::pair{agent_engine::JournalProgress::kReplaced, std::string_view{"replaced"}},
      std::pair{agent_engine::JournalProgress::kRestored, std::string_view{"restored"}},
  };
};

template <>
struct Record<agent_engine::FileRevision> {
  using R = agent_engine::FileRevision;
  static constexpr std::string_view kName = "FileRevision";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(
      field("exists", &R::exists), field("size", &R::size, FieldMode::kDefaulted),
      field("mode", &R::mode, FieldMode::kDefaulted), field("digest", &R::digest, FieldMode::kDefaulted));
};

template <>
struct Record<agent_engine::JournalEntry> {
  using R = agent_engine::JournalEntry;
  static constexpr std::string_view kName = "JournalEntry";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(
      field("scope", &R::scope, FieldMode::kOmitUnset), field("agent", &R::agent, FieldMode::kOmitUnset),
      field("target_path", &R::target_path), field("operation", &R::operation, FieldMode::kOmitUnset),
      field("pre_revision", &R::pre_revision), field("post_revision", &R::post_revision),
      field("backup_path", &R::backup_path, FieldMode::kDefaulted),
      field("backup_revision", &R::backup_revision, FieldMode::kDefaulted),
      field("restore_from", &R::restore_from, FieldMode::kDefaulted),
      field("rollback_backup_path", &R::rollback_backup_path, FieldMode::kDefaulted),
      field("target_mode", &R::target_mode), field("progress", &R::progress));
};

template <>
struct Record<agent_engine::JournalRemoval> {
  using R = agent_engine::JournalRemoval;
  static constexpr std::string_view kName = "JournalRemoval";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(field("path", &R::path), field("revision", &R::revision));
};

template <>
struct Record<agent_engine::TransactionJournal> {
  using R = agent_engine::TransactionJournal;
  static constexpr std::string_view kName = "TransactionJournal";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(
      field("version", &R::version), field("key_generation", &R::key_generation, FieldMode::kDefaulted),
      field("transaction_id", &R::transaction_id), field("committed", &R::committed, FieldMode::kDefaulted),
      field("entries", &R::entries), field("removals", &R::removals, FieldMode::kDefaulted));
};

}  // namespace lorq::contract
