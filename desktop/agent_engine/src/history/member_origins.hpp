#pragma once
// Where the user's own values of our members live: never in the record, but in the verified
// backups our writes took of the user's files. The record names a file version by its
// digest (the agent-file revision kind, at the file's path); this finds the backup holding
// that version and reads a member's value out of it.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/platform/file_ops.hpp>
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"
#include "models/model_state.hpp"
#include "render/owned_values.hpp"

namespace lorq::agent_engine {

// One earlier version of an Agent file, as a backup of ours holds it.
struct FileVersion {
  contract::SecureBuffer bytes;
  std::filesystem::path backup;
  std::filesystem::path file;  // the file the backup copies
};

// The backups of ours beside `source` (named after it, regular files of this user's), oldest
// first.
std::vector<std::filesystem::path> backups_beside(const std::filesystem::path& source, platform::FileOps& ops);

// The oldest backup (a regular file of this user's) beside `path` whose content has
// `digest` at the file it copies. A write that migrated opencode.jsonc made opencode.json
// from it: that version is among the .jsonc's backups, its digest taken at the .jsonc's path.
std::optional<FileVersion> find_file_version(const RevisionMac& mac, lorq::agent::Agent agent,
                                             const std::filesystem::path& path, const std::string& digest,
                                             platform::FileOps& ops);

// The origins of one Agent file's members, each read once from its backup.
class MemberOrigins {
 public:
  MemberOrigins(const RevisionMac& mac, lorq::agent::Agent agent, std::string role, std::filesystem::path path,
                platform::FileOps& ops)
      : mac_(mac), agent_(agent), role_(std::move(role)), path_(std::move(path)), ops_(ops) {}

  // The user's value of `member` in the version `origin` names: nullopt when that is
  // `kAbsentOrigin`, when the version had no such member, or when no backup holds it (or
  // it does not read as the Agent's file) any longer.
  std::optional<contract::Json> json_value(const std::string& origin, std::string_view member);
  // The same for Codex's config.toml; the node is copied into `out` under `member`.
  bool toml_value(const std::string& origin, const std::string& member, TomlTable& out);
  // A version the caller has read already, found by `digest`: its members are read from
  // it, not looked for among the backups again.
  void add_version(const std::string& digest, const FileVersion& file);
  // The backup that holds the version `origin` names; nullopt when none does.
  std::optional<std::filesystem::path> backup_of(const std::string& origin);
  // The JSON document of that version; null when no backup holds it or it does not read as
  // the Agent's JSON file.
  const contract::Json* json_document(const std::string& origin);
  // The same for Codex's config.toml: null when no backup holds it or it does not read as TOML.
  const TomlTable* toml_document(const std::string& origin);
  // The members looked up whose origin is a version no backup holds any longer (deleted or
  // changed): their earlier value, if they had one, cannot be given back.
  [[nodiscard]] const std::set<std::string>& unreadable() const { return unreadable_; }

 private:
  struct Read {
    std::optional<contract::Json> json;
    std::optional<TomlTable> toml;
    std::optional<std::filesystem::path> backup;
    bool held = true;  // a backup holds the version
  };
  [[nodiscard]] Read read_version(const FileVersion& file) const;
  const Read* version(const std::string& origin);

  const RevisionMac& mac_;
  lorq::agent::Agent agent_;
  std::string role_;
  std::filesystem::path path_;
  platform::FileOps& ops_;
  std::map<std::string, Read> read_;
  std::set<std::string> unreadable_;
};

// The origin of an owned path of `record`, a file of `managed`: the one the record keeps, or
// where it keeps none (a record of an earlier version) the file before our first write, or
// the earlier file for the members that were still ours in a source the user changed
// between two writes.
std::string member_origin(const ManagedAgentState& managed, const ManagedFileRecord& record, std::string_view member);
// The origin of the address inside opencode's provider: its own where a write took the
// provider while that address and the key beside it still held ours, else the provider's.
std::string provider_address_origin(const ManagedAgentState& managed, const ManagedFileRecord& record);
// The version holding what a write replaced at `member` when it took the member as it stood
// beside the user's changed partner; nullopt when none did.
std::optional<std::string> replaced_origin(const ManagedAgentState& managed, std::string_view member);

}  // namespace lorq::agent_engine

namespace lorq::agent_engine {

// A write that no longer owns some members of the previous record hands them back: a member
// that still holds what our last write put there gets its origin (or goes, when that had no
// value); one the user changed stays as the user left it. Applied to the document the write
// merges into. `stale` is given as owned paths ("env.KEY", a root key of config.toml); what
// is returned are those that must still be removed the old way, under a record of an
// earlier version that keeps no digests.
struct HandBack {
  const RevisionMac& agent_file;
  const RevisionMac& owned_value;
  platform::FileOps& ops;
};
// `unreadable` receives the members still ours whose origin no backup holds any longer:
// what we wrote goes, and nothing comes back.
std::vector<std::string> hand_back_members(const HandBack& keys, lorq::agent::Agent agent,
                                           const ManagedModelState& state, const std::filesystem::path& path,
                                           contract::Json& document, std::vector<std::string> stale,
                                           std::set<std::string>* unreadable = nullptr);
std::vector<std::string> hand_back_members(const HandBack& keys, const ManagedModelState& state,
                                           const std::filesystem::path& path, TomlTable& document,
                                           std::vector<std::string> stale, std::set<std::string>* unreadable = nullptr);

}  // namespace lorq::agent_engine

namespace lorq::agent_engine {

// The member names on the way from an Agent's JSON document to the value of an owned path,
// as `owned_json_value` finds it; empty for a path that file has no place for.
std::vector<std::string> member_route(lorq::agent::Agent agent, std::string_view path);

// A file that holds one of our members, or an object on the way to one, more than once.
// The Agent reads the last of each; an earlier copy may still hold our key in the file's
// bytes. Cleanup rewrites such a file from what the Agent reads when every earlier copy
// holds only what our last write put there; otherwise it cannot tell which copy is the
// user's, and `unsafe_member` names the member. `by_spelling`: the record took its digests
// by spelling (`digests_by_spelling`), and a copy holding either digest is ours.
struct RepeatedMembers {
  bool repeated = false;
  std::optional<std::string> unsafe_member;
};
RepeatedMembers find_repeated_members(const RevisionMac& owned_mac, lorq::agent::Agent agent, std::string_view role,
                                      std::string_view json_text, const std::vector<std::string>& paths,
                                      const OwnedDigests& recorded, bool by_spelling);

}  // namespace lorq::agent_engine
