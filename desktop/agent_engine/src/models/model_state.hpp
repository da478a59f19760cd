#pragma once
// The last-applied model state `last-applied-model-config.json`: what the manager last
// wrote to each Agent (its model section, its managed files with their fingerprints, the
// key paths it owns there). Accepted only in its one canonical byte form; written only
// through the journaled apply. Errors are MODEL_STATE_INVALID "Agent model state cannot
// be read", "Agent model state is invalid" or "Agent model state is not canonical".

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/platform/file_ops.hpp>
#include "base/file_revision.hpp"
#include "base/state_files.hpp"

namespace lorq::agent_engine {

inline constexpr std::size_t kMaxModelStateBytes = 2'097'152;

// A file as the system names it: device, inode and the time of its last change (its content
// or the inode itself), nanoseconds since the epoch.
struct WrittenIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const WrittenIdentity&) const = default;
};

// The identity of a file as `lstat` saw it; nullopt for a change time before the epoch,
// which the record does not hold.
std::optional<WrittenIdentity> written_identity_of(const platform::FileStat& st);

struct ManagedFileRecord {
  std::string role;
  std::string path;
  std::string revision_mac;
  // The file as it was before our first write to it, when it existed: the digest of its
  // content (the agent-file revision kind, at `path`, or at the opencode.jsonc beside it
  // that the write migrated into `path`), which finds its backup, and its permission bits,
  // which cleanup gives back. Records written before these were kept have neither; both
  // or neither are stored.
  std::optional<std::string> source_mac;
  std::optional<std::uint32_t> source_mode;
  // Our write made the file at `path` (the first, or a later one after the user deleted
  // it), and these folders for it (deepest first): cleanup may remove them. Records from
  // before this was kept have neither, and cleanup treats their files as it always did.
  bool created = false;
  std::vector<std::string> created_dirs;
  // The source is a file the user changed between two of our writes: these owned paths
  // still held what the earlier write put there, so their values are not the user's. Cleanup
  // takes them from the file before our first write (`origin_mac`, when there was one) or
  // removes them. Empty, and no origin, otherwise.
  std::vector<std::string> source_ours;
  std::optional<std::string> origin_mac;
  // The mode our last write left the file with: a file found with another mode was given
  // it by the user since. Records from before this was kept have none.
  std::optional<std::uint32_t> written_mode;
  // The file our last write left at `path`, read after its rename: with it a file the user
  // made anew, or gave a mode (the same one too), is told from one edited in place (see
  // `mode_given_since`). Records from before this was kept have none; each write records
  // it afresh.
  std::optional<WrittenIdentity> written_identity;
  // The version of the file `source_mode` was seen on (a digest like `source_mac`): the
  // secrets that version held are the ones that mode was given for. Records from before
  // this was kept have none.
  std::optional<std::string> source_mode_mac;
  // A write found the file changed in place since the write before it (an edit after a chmod
  // to the mode it had cannot be told from an edit alone): `source_mode` may no longer be the
  // user's last, and a secret never gets it back wider than the file is. Stored only when
  // true; records from before it was kept have none.
  bool source_mode_unproven = false;
  // The versions of the file (digests like `source_mac`) that held only what our writes
  // wrote, nothing of the user's: each one a later write of ours found as it was and backed
  // up, then the one our last write left when it is such too. Cleanup deletes the backups
  // that still hold one. Stored only when it holds something, oldest first, at most
  // kMaxOursAloneVersions; records from before it was kept have none.
  std::vector<std::string> ours_alone_versions;
};

inline constexpr std::size_t kMaxOursAloneVersions = 64;

struct ManagedAgentState {
  lorq::agent::StrictJsonValue model_config;
  std::vector<ManagedFileRecord> files;
  std::vector<std::string> owned_paths;
  // For each owned path the write put a value under (and for the API key and the address
  // inside opencode's provider), the keyed digest of that value (`owned_value_digest`):
  // cleanup takes a member back only while it still holds it. Records from before these
  // were kept have none, and cleanup judges their members as it always did; those from
  // before the address's was kept judge the address by its look.
  std::optional<std::map<std::string, std::string>> owned_values;
  // For each owned path with a digest, its origin: the user's value just before the write
  // that last took the member from the user. `kAbsentOrigin` when there was no file then;
  // otherwise the digest of the file as it stood before that write (the agent-file revision
  // kind, at the file's path), which finds the verified backup holding it; a member missing
  // from that file had no value. The record never holds the value itself. The address
  // inside opencode's provider ("provider.lorq-router.options.baseURL") has one only where
  // it differs from the provider's: a write took the provider while that address still held
  // ours, and the address kept its own. Records from before these
  // were kept have none.
  std::optional<std::map<std::string, std::string>> owned_origins;
  // For each member of ours that a write took as it stood beside the user's changed partner
  // (its origin then `kAbsentOrigin`): the version holding the value our write had replaced
  // there. That value never stood beside the user's partner: cleanup names its backup and
  // never gives it back. Stored only when it holds something; records from before it was
  // kept have none.
  std::map<std::string, std::string> replaced_origins;
  // The same for members read with a pair that no owned path names on its own: Codex's other
  // credentials in auth.json ("auth.tokens", the ChatGPT login our key took out) and the
  // address inside opencode's provider ("provider.lorq-router.options.baseURL"). A write that
  // finds such a member still as our last write left it, beside the user's key or login mode,
  // takes it as it stands: the version that held the user's value before goes here and stays
  // while the member does, since a file the user made anew is judged afresh. Stored only when
  // it holds something; records from before it was kept have none.
  std::map<std::string, std::string> replaced_beside_pairs;
  // Codex's ChatGPT login in auth.json (its other credentials, "auth.tokens" and the rest),
  // which our key takes out: one group with an origin, each of its members here with the
  // version that held the user's login just before the write that last took it from the
  // user. A write that finds none of them (as our writes leave the file) keeps these; one
  // that finds the user's own takes them anew. Kept by every Codex record with origins;
  // records from before it was kept have none.
  std::optional<std::map<std::string, std::string>> login_origins;
};

inline constexpr std::string_view kAbsentOrigin = "absent";

// The logins of Codex's auth.json that a write replaces with the API key.
inline constexpr std::array<std::string_view, 5> kCompetingCodexCredentials = {
    "tokens", "last_refresh", "agent_identity", "personal_access_token", "bedrock_api_key"};

// An entry of the version before numbers were digested by value: it took each digest over
// the value's text with the numbers as the file spelled them. That version kept no origins,
// which every later one keeps beside the digests, so digests without origins are its own.
// A later write of another Agent carries such an entry over as it was.
inline bool digests_by_spelling(const ManagedAgentState& record) {
  return record.owned_values.has_value() && !record.owned_origins.has_value();
}

struct ManagedModelState {
  std::int64_t version = 1;
  std::string key_generation;
  // Which signing key took the record's digests (`signing_key_id`): a record under another
  // key of the same generation is invalid. Records from before it was kept have none.
  std::optional<std::string> key_id;
  std::map<lorq::agent::Agent, ManagedAgentState> agents;
};

struct ModelStateSnapshot {
  ManagedModelState state;
  FileRevision revision;
  contract::SecureBuffer content;
  std::uint32_t mode = 0600;
};

std::expected<ManagedModelState, OperationError> decode_model_state(const lorq::agent::StrictJsonValue& value);
std::expected<void, OperationError> check_model_state_files(const ManagedModelState& state,
                                                            std::string_view key_generation);
// The canonical bytes of `state` (no final line feed).
std::expected<std::string, OperationError> encode_model_state(const ManagedModelState& state);

// Reads the record in `state_dir` with `sidecar_mac` (the sidecar revision kind). No
// file: an empty state of the current generation. The file must be this user's (its mode
// is repaired to owner-only), 1 to 2 MiB, strict JSON of the right shape, and exactly the
// encoder's bytes.
std::expected<ModelStateSnapshot, OperationError> read_model_state(
    const RevisionMac& sidecar_mac, const std::filesystem::path& state_dir, std::string_view key_generation,
    platform::FileOps& ops = platform::system_file_ops());

OperationError model_state_invalid_error();

// Whether the user gave the file found as `now` its mode since our last write left it as
// `record` says: another mode than the one we left, another file at the path (made anew),
// or a change of the inode after the last change of its content (a chmod, to the same
// mode too). An edit in place moves the change and modification times together and is no
// choice of a mode. Without a recorded identity only the mode itself tells.
bool mode_given_since(const ManagedFileRecord& record, const platform::FileStat& now);
// Whether the file found as `now` is another file than the one our last write left (made
// anew by the user, a copy of ours too): the user's own from then on. Without a recorded
// identity, never.
bool made_anew_since(const ManagedFileRecord& record, const platform::FileStat& now);
// Whether the file found as `now` is the one our last write left, unchanged since: its
// identity and change time are those the record keeps. Never without a recorded identity.
bool untouched_since_written(const ManagedFileRecord& record, const platform::FileStat& now);

// The version of the file `source_mode` was seen on: the record's, or for a record from
// before it was kept the file before our first write, where no later write of that build
// could have taken a mode of the user's (no `written_mode`); nullopt when not known.
std::optional<std::string> source_mode_version(const ManagedFileRecord& record);

// An identifier of the signing key behind `sidecar_mac`, derived from it and telling
// nothing of the key; nullopt when the MAC gives none.
std::optional<std::string> signing_key_id(const RevisionMac& sidecar_mac);

}  // namespace lorq::agent_engine
