// The backups of earlier writes: one that holds only what our writes wrote goes with the cleanup,
// any other stays, and the preview names each as it is.
#include "cleanup/cleanup_backups.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace lorq::agent_engine::cleanup_detail {

void note_named_backups(CleanupPlan& plan, const std::vector<AgentWarning>& warnings) {
  for (const auto& warning : warnings) {
    if (const auto backup = warning.params.find("backup"); backup != warning.params.end()) {
      plan.named_backups.push_back(backup->second);
    }
  }
}

void plan_earlier_backups(CleanupPlan& plan, const OneFile& one, FileOperation operation) {
  const ManagedFileRecord& record = one.record;
  std::vector<std::filesystem::path> removed;
  // The files whose backups stay: this one, or the user's opencode.jsonc a write migrated.
  std::vector<std::filesystem::path> kept;
  const std::string where = normalize_path_text(one.path);
  for (const auto& backup : backups_beside(one.path, one.ops)) {
    std::optional<std::string> digest;
    if (!record.ours_alone_versions.empty()) {
      if (auto bytes = read_file_capped(backup, one.ops)) digest = one.keys.agent_file(where, bytes->view());
    }
    const bool ours_alone = digest && std::find(record.ours_alone_versions.begin(), record.ours_alone_versions.end(),
                                                *digest) != record.ours_alone_versions.end();
    if (!ours_alone) {
      if (kept.empty()) kept.push_back(one.path);
      continue;
    }
    plan.earlier_ours_alone.push_back(BackupOfOursAlone{backup, one.path, *digest});
    removed.push_back(backup);
  }
  // The user's opencode.jsonc a write migrated keeps its backups beside it.
  if (one.agent == Agent::kOpencode && one.path.filename() == "opencode.json") {
    const std::filesystem::path jsonc = one.path.parent_path() / "opencode.jsonc";
    if (!backups_beside(jsonc, one.ops).empty()) kept.push_back(jsonc);
  }
  if (removed.empty() && kept.empty()) return;
  std::vector<AgentWarning>* warnings = nullptr;
  for (auto& file : plan.files) {
    if (file.change.scope == JournalScope::kAgent && file.role == record.role && file.change.target_path == one.path) {
      warnings = &file.warnings;
    }
  }
  for (auto& notice : plan.notices) {
    if (warnings == nullptr && notice.role == record.role && notice.path == one.path) warnings = &notice.warnings;
  }
  if (warnings == nullptr) {
    // A file found gone is shown only for the backups that go.
    if (operation == FileOperation::kDelete && removed.empty()) return;
    plan.notices.push_back(CleanupNotice{record.role, one.path, one.format, {}, operation});
    warnings = &plan.notices.back().warnings;
  }
  if (!removed.empty()) {
    std::string names;
    for (const auto& backup : removed) names += (names.empty() ? "" : ", ") + lossy_text(backup);
    warnings->push_back(make_warning(warning_spec("backups_ours_alone"), {{"backups", names}}));
  }
  for (const auto& file : kept) {
    warnings->push_back(make_warning(warning_spec("earlier_backups_kept"),
                                     {{"backup", lorq::agent::backup_pattern_for(lossy_text(file))}}));
  }
}

}  // namespace lorq::agent_engine::cleanup_detail

namespace lorq::agent_engine {

void remove_backups_of_our_files(const std::vector<std::filesystem::path>& ours_alone,
                                 const std::vector<BackupOfOursAlone>& earlier, const RevisionMac& agent_file_mac,
                                 ApplyOutcome& outcome, platform::FileOps& ops) {
  // Only bytes that still hold the version of ours alone: a backup the user changed stays.
  for (const auto& one : earlier) {
    auto st = ops.lstat(one.backup);
    if (!st || st->type != platform::FileType::kRegular || st->uid != platform::current_uid()) continue;
    auto bytes = read_file_capped(one.backup, ops);
    if (!bytes) continue;
    const auto digest = agent_file_mac(normalize_path_text(one.file), bytes->view());
    if (digest && *digest == one.digest) (void)ops.unlink(one.backup);
  }
  for (auto& status : outcome.agents) {
    std::erase_if(status.backups, [&](const std::string& backup) {
      const std::filesystem::path taken(backup);
      const bool ours = std::any_of(ours_alone.begin(), ours_alone.end(), [&](const auto& file) {
        return taken.parent_path() == file.parent_path() &&
               taken.filename().native().starts_with(file.filename().native() + ".bak-");
      });
      if (!ours) return false;
      auto st = ops.lstat(taken);
      if (!st || st->type != platform::FileType::kRegular) return false;
      return static_cast<bool>(ops.unlink(taken));
    });
  }
}

}  // namespace lorq::agent_engine
