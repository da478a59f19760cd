#pragma once
// What the cleanup of one Agent file works from, filled in step by step: the file, its history
// and the readings its members are decided by. Shared by the steps (cleanup.cpp) and the
// concerns beside them: the login, opencode's provider, config.toml's values, the backups.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/model_config.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/contract/unicode_text.hpp>
#include <lorq/platform/access_list.hpp>
#include "base/file_bounds.hpp"
#include "base/file_reading.hpp"
#include "base/router_url.hpp"
#include "cleanup/cleanup.hpp"
#include "history/member_decision.hpp"
#include "history/member_origins.hpp"
#include "history/recorded_members.hpp"
#include "history/users_data.hpp"
#include "plan/planning_rules.hpp"
#include "render/owned_values.hpp"
#include "render/render.hpp"
#include "tokens/revision_keys.hpp"

namespace lorq::agent_engine::cleanup_detail {

using contract::ErrorCode;
using lorq::agent::Agent;
using lorq::agent::AgentWarning;
using lorq::agent::FileOperation;
using lorq::agent::Format;
using lorq::agent::make_warning;
using lorq::agent::warning_spec;

inline std::string display(Agent agent) { return std::string(lorq::agent::agent_display_name(agent)); }

inline OperationError failure(ErrorCode code, std::string message) { return operation_error(code, std::move(message)); }

inline std::string lossy_text(const std::filesystem::path& path) { return contract::to_valid_utf8(path.native()); }

// Whether a member holds `api_key`, the key in the desktop's credential store.
inline bool is_stored_key(const contract::Json* value, std::string_view api_key) {
  return value != nullptr && value->is_string() && !api_key.empty() && value->get_ref<const std::string&>() == api_key;
}

inline Format recorded_format(Agent agent, std::string_view role, const std::filesystem::path& path) {
  switch (agent) {
    case Agent::kOpencode:
      // Exactly ".jsonc": opencode reads "opencode.JSONC" as plain JSON.
      return path.extension().native() == ".jsonc" ? Format::kJsonc : Format::kJson;
    case Agent::kCodex:
      return role == "config" ? Format::kToml : Format::kJson;
    case Agent::kClaude:
      break;
  }
  return Format::kJson;
}

// What the cleanup of one file judges its members by: the digests our last write recorded
// (none in a record of an earlier version), and each member's origin, the user's value the
// member gets back when it still holds ours.
struct Judging {
  const RevisionMac* mac = nullptr;
  const OwnedDigests* recorded = nullptr;
  const ManagedAgentState* managed = nullptr;
  const ManagedFileRecord* record = nullptr;
  MemberOrigins* origins = nullptr;
  // The key in the desktop's credential store, empty when none is known: under an earlier
  // record it tells our key from the user's.
  std::string_view api_key;
  // The member's origin: the record's, or for an earlier record the file it keeps.
  std::string origin_of(std::string_view path) const { return member_origin(*managed, *record, path); }
  // The origin of the address inside opencode's provider.
  std::string address_origin() const { return provider_address_origin(*managed, *record); }
  // The version holding what a write replaced when it took the member as it stood.
  std::optional<std::string> replaced_of(std::string_view path) const { return replaced_origin(*managed, path); }
  // The members of the file that still hold what our last write put there; nullopt under
  // an earlier record, which keeps no digests.
  std::optional<std::set<std::string>> still_ours(Agent agent, std::string_view role,
                                                  const contract::Json& document) const {
    if (recorded == nullptr) return std::nullopt;
    return judge_members(*mac, agent, role, *managed, document).ours;
  }
  std::optional<std::set<std::string>> still_ours(const TomlTable& document) const {
    if (recorded == nullptr) return std::nullopt;
    return judge_members(*mac, *managed, document).ours;
  }
};

// What the cleanup of one file knows besides its bytes: its content before our first write
// (when a backup proves it) and whether it is exactly what we wrote.
struct FileHistory {
  std::optional<contract::SecureBuffer> original;
  Format original_format = Format::kJson;
  bool unchanged = false;
  bool users_file = false;  // it was there before our first write
  Judging judging;
};

// A file's readings, kept for the comparison with the original that follows: the original
// as read, and the document the cleaned content reads back as (its encoder checked that).
// The original is the one reading the file's member origins made of its backup (they live
// as long as the file's cleanup): null when none reads as the Agent's file.
struct Readings {
  const contract::Json* original = nullptr;
  contract::Json left;
  const TomlTable* toml_original = nullptr;  // Codex's config.toml
  // The text the removal rendered for a JSON file, which `left` is the reading of: the secrets
  // left in that same text are read from `left`, not from the text again.
  std::optional<contract::SecureBuffer> rendered;
  // opencode's provider as the file holds it now, its members in name order: read with the
  // file, for the preview lists that compare it with what is left.
  std::optional<contract::Json> provider_now;
  std::optional<TomlTable> toml_left;
  std::vector<std::string> kept;  // owned paths the user changed since, which stay
  // Members of ours removed rather than given back: the member each pairs with is the user's,
  // or a write took it as it stood beside that.
  std::vector<MemberDecision> unpaired;
  // The decision for each member of ours in a JSON file.
  std::vector<MemberDecision> decisions;
};

// What the cleanup of one file has to go on, filled in step by step.
struct OneFile {
  OneFile(const ManagedFileRecord& file, Agent of, const RevisionKeys& revision_keys, platform::FileOps& file_ops)
      : record(file),
        agent(of),
        keys(revision_keys),
        ops(file_ops),
        path(file.path),
        format(recorded_format(of, file.role, path)) {}
  const ManagedFileRecord& record;
  Agent agent;
  const RevisionKeys& keys;
  platform::FileOps& ops;
  std::filesystem::path path;
  Format format;

  // What is on disk now.
  RevisionRead read;
  std::optional<platform::FileStat> stat;
  // What the record says of it.
  FileHistory history;
  std::optional<FileVersion> original;  // the user's file before our first write
  std::unique_ptr<MemberOrigins> origins;
  bool taken_whole = false;  // no member of ours left in it: the user took it over whole
  bool rewrite = false;      // a member of ours written twice goes with a rewrite
  bool ours_as_written = false;
  // The decisions and the content they leave.
  Readings readings;
  StrippedFile content;
  std::vector<AgentWarning> warnings;
  std::optional<CleanupFile> put_back;  // a migrated opencode.jsonc made again
  // The mode.
  bool key_may_stay = false;
  std::optional<std::uint32_t> target_mode;
  // What tells a member of ours in a version of the file (the file now, its backups).
  OursTest versions;
  // The file now holds nothing of the user's: the backup the cleanup takes of it goes too.
  bool nothing_of_users = false;

  bool is_toml() const { return agent == Agent::kCodex && record.role == "config"; }
  std::uint32_t mode_now() const { return read.revision.mode & 0777; }
};

}  // namespace lorq::agent_engine::cleanup_detail
