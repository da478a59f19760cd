#pragma once
// Cleanup of one Agent: what the manager wrote into that Agent's files is taken out again,
// a file with nothing of its own left is deleted, and the Agent leaves the last-applied
// model state (the record itself goes when no Agent is left in it).
//
// Cleanup works only from what the record holds: the files are the paths recorded there,
// not the ones detection would find now, and the entries to strip come from the recorded
// model configuration and owned paths. Planning reads and never writes; the plan applies
// as a write set through the journaled apply and binds the cleanup token that the write
// must hand back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/platform/file_ops.hpp>
#include "apply/transaction.hpp"
#include "models/model_state.hpp"
#include "plan/file_plan.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine {

// One file the cleanup changes: an Agent file, or the model state record (role "state").
struct CleanupFile {
  std::string role;
  lorq::agent::Format format = lorq::agent::Format::kJson;
  // replace or delete; create for a migrated opencode.jsonc put back
  lorq::agent::FileOperation operation = lorq::agent::FileOperation::kReplace;
  FilePlan change;
  std::vector<lorq::agent::AgentWarning> warnings;  // shown on the file's effect in the preview
};

// A recorded file the cleanup leaves as it is, of which the preview still has something to
// say (members whose earlier value no backup holds any longer): shown as preserved.
struct CleanupNotice {
  std::string role;
  std::filesystem::path path;
  lorq::agent::Format format = lorq::agent::Format::kJson;
  std::vector<lorq::agent::AgentWarning> warnings;
  // kDelete for a recorded file found gone, which stays so.
  lorq::agent::FileOperation operation = lorq::agent::FileOperation::kPreserve;
};

// A backup an earlier write of ours took of a version of `file` that holds nothing of the
// user's (`digest`, the agent-file revision kind at `file`): it goes with the cleanup.
struct BackupOfOursAlone {
  std::filesystem::path backup;
  std::filesystem::path file;
  std::string digest;
};

struct CleanupPlan {
  lorq::agent::Agent agent = lorq::agent::Agent::kClaude;
  // The Agent's changed files in recorded order, then the model state record.
  std::vector<CleanupFile> files;
  // Recorded files found absent: they must stay absent.
  std::vector<RevisionGuard> guards;
  ManagedModelState model_state;  // without the Agent
  FileRevision model_state_revision;
  bool drifted = false;
  // The recorded files changed (or gone) since our last write, in recorded order.
  std::vector<std::string> drifted_files;
  std::vector<CleanupFileClaim> file_claims;
  std::map<std::string, std::vector<std::string>> removed_paths_by_target;
  // Owned paths given back the user's earlier value, by target path.
  std::map<std::string, std::vector<std::string>> restored_paths_by_target;
  // Owned paths the user changed since our last write: they stay as the user's.
  std::vector<std::string> kept_paths;
  lorq::agent::FileOperation state_operation = lorq::agent::FileOperation::kDelete;
  // Folders our first write made for the Agent's files: removed after the cleanup when it
  // leaves them empty.
  std::vector<std::filesystem::path> created_dirs;
  // Files that hold nothing of the user's (one our write made that the cleanup deletes, or
  // one left holding only what comes back): the backup the cleanup takes of one goes with the
  // transaction, and with it the last thing in a folder we made.
  std::vector<std::filesystem::path> ours_alone;
  // The backups of earlier versions holding nothing of the user's, which go with the
  // cleanup's transaction (`backup_removals`, the same backups as the apply takes them).
  std::vector<BackupOfOursAlone> earlier_ours_alone;
  std::vector<BackupRemoval> backup_removals;
  std::vector<CleanupNotice> notices;
  // The backups the preview's warnings name (as they name them), bound by its token.
  std::vector<std::string> named_backups;
};

// `api_key` is the key in the desktop's credential store, empty when none is known. A record
// of an earlier version keeps no digests of what its write put there: a member that holds
// a key is then ours only when it holds this key (with none known, never).
std::expected<CleanupPlan, OperationError> plan_agent_cleanup(const TokenSigningKey& key,
                                                              const std::filesystem::path& state_dir,
                                                              std::string_view key_generation, lorq::agent::Agent agent,
                                                              std::string_view api_key,
                                                              platform::FileOps& ops = platform::system_file_ops());

// The token claim of one planned file; paths in normal form. `removed_paths` are all the
// owned paths it changes; `restored_paths` those of them given back an earlier value, and
// `unreadable_paths` the owned paths whose earlier value no backup holds any longer.
CleanupFileClaim file_plan_claim(const CleanupFile& file, std::vector<std::string> removed_paths,
                                 std::vector<std::string> restored_paths = {},
                                 std::vector<std::string> unreadable_paths = {});

// MODEL_STATE_INVALID "Agent cleanup revision token could not be created" on failure.
std::expected<std::string, OperationError> cleanup_revision_token(const TokenSigningKey& key, const CleanupPlan& plan);

std::expected<lorq::agent::AgentCleanupPreview, OperationError> build_cleanup_preview(
    const TokenSigningKey& key, const std::filesystem::path& state_dir, const CleanupPlan& plan);

// The plan as the journaled apply takes it; the plan's changes move into it.
WriteSet cleanup_write_set(CleanupPlan& plan);

// After the cleanup: each folder our write made that is empty now goes, deepest first. A
// folder that holds anything, or that is not this user's own folder, stays.
void remove_created_dirs(std::vector<std::filesystem::path> dirs, platform::FileOps& ops);

}  // namespace lorq::agent_engine
