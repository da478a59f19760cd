#pragma once
// Signed tokens and file revision digests: HMAC-SHA-256 under sub-keys derived from the
// one token-signing key. A token is base64url(canonical claims) "." base64url(MAC); the
// manager hands it out and later recognises it as its own and unchanged.
//
// The constants below are fixed for the life of an installation: tokens and digests made
// under other values never verify, and records written under them fail their checks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include "base/file_revision.hpp"
#include "base/signing_key.hpp"

namespace lorq::agent_engine {

// 29 printable characters and a NUL: the start of every sub-key derivation.
inline constexpr std::string_view kDerivationLabel{"vornelith-agent-token-subkeys\0", 30};
inline constexpr std::string_view kCatalogTokenTag = "agent-catalog-v1";
inline constexpr std::string_view kRevisionTokenTag = "agent-revision-v1";
inline constexpr std::string_view kCleanupTokenTag = "agent-cleanup-revision-v1";
inline constexpr std::string_view kFileRevisionPrefix = "agent-file-rev-1";

static_assert(kDerivationLabel.size() == 30 && kDerivationLabel.back() == '\0');
static_assert(kCatalogTokenTag.size() == 16);
static_assert(kRevisionTokenTag.size() == 17);
static_assert(kCleanupTokenTag.size() == 25);
static_assert(kFileRevisionPrefix.size() == 16);

// The revision kinds of file revision digests: 10 to 21 lower-case letters and hyphens.
inline constexpr std::string_view kRevisionKindAgentFile = "agent-config-file";
inline constexpr std::string_view kRevisionKindModelState = "model-state-record";
inline constexpr std::string_view kRevisionKindJournalEntry = "journal-entry";
inline constexpr std::string_view kRevisionKindBackup = "backup-verification";
inline constexpr std::string_view kRevisionKindOwnedValue = "owned-config-value";

constexpr bool is_revision_kind_form(std::string_view kind) {
  if (kind.size() < 10 || kind.size() > 21) return false;
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}
static_assert(is_revision_kind_form(kRevisionKindAgentFile));
static_assert(is_revision_kind_form(kRevisionKindModelState));
static_assert(is_revision_kind_form(kRevisionKindJournalEntry));
static_assert(is_revision_kind_form(kRevisionKindBackup));
static_assert(is_revision_kind_form(kRevisionKindOwnedValue));

inline constexpr std::size_t kMaxCatalogTokenChars = 524288;
inline constexpr std::size_t kMaxRevisionTokenChars = 131072;
inline constexpr std::size_t kMaxCleanupTokenChars = 131072;
inline constexpr std::size_t kMaxClaimBytes = 393216;

using Mac = std::array<std::uint8_t, 32>;

// 32 key bytes and a generation of 1 to 4096 bytes without surrounding white space.
std::optional<TokenSigningKey> make_token_signing_key(std::span<const std::uint8_t> key, std::string_view generation);

Mac hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Mac derive_token_subkey(const TokenSigningKey& key, std::string_view domain_tag);

enum class TokenSignError : std::uint8_t { kClaimsNotCanonical, kTooLarge };

std::expected<std::string, TokenSignError> sign_agent_token(const TokenSigningKey& key, std::string_view domain_tag,
                                                            const lorq::agent::StrictJsonValue& claims,
                                                            std::size_t max_token_chars);
// The claims of a token this key signed under `domain_tag`; nullopt for any fault.
std::optional<lorq::agent::StrictJsonValue> verify_agent_token(const TokenSigningKey& key, std::string_view domain_tag,
                                                               std::string_view token, std::size_t max_token_chars);

// 43 characters of unpadded base64url; nullopt when the kind or the path text is empty,
// over 4096 bytes or has surrounding white space.
std::optional<std::string> file_revision_mac(const TokenSigningKey& key, std::string_view revision_kind,
                                             std::string_view path_text, std::span<const std::uint8_t> content);
// The digest as file revisions take it, bound to one key and kind; the kind's sub-key is
// derived here once and kept.
RevisionMac revision_mac_for(const TokenSigningKey& key, std::string_view revision_kind);

// Unpadded base64 (`url` selects the URL-safe alphabet). Decoding refuses "=", bytes
// outside the alphabet and a last character with leftover bits set.
std::string base64_unpadded(std::span<const std::uint8_t> bytes, bool url);
std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text, bool url);

// The decoded claims of a cleanup revision token.
struct CleanupFileClaim {
  std::string role;
  std::string source_path;
  std::string target_path;
  std::string operation;
  bool backup_required = false;
  std::string backup_source;
  FileRevision source_revision;
  FileRevision target_revision;
  // Every owned path the cleanup changes, a restore as much as a removal.
  std::vector<std::string> removed_paths;
  // Of those, the ones given back the user's earlier value; and the owned paths whose
  // earlier value no backup holds any longer. Bound so that a backup that goes or comes
  // back between preview and write makes the write stale, not another write. Each is in
  // the token only when it has paths.
  std::vector<std::string> restored_paths;
  std::vector<std::string> unreadable_paths;
};

struct CleanupClaims {
  lorq::agent::Agent agent = lorq::agent::Agent::kClaude;
  std::string state_operation;
  FileRevision state_revision;
  bool managed_config_drift = false;
  std::vector<CleanupFileClaim> files;
  // The backups of earlier versions that held only what our writes wrote, which the cleanup
  // deletes; in the token only when there are some.
  std::vector<std::string> removed_backups;
  // The backups the preview names, sorted: in the token only when there are any.
  std::vector<std::string> named_backups;
};

bool validate_cleanup_claims(const CleanupClaims& claims);
// At most 256 entries, each 1 to 4096 bytes without surrounding white space, strictly
// ascending in byte order.
bool check_sorted_path_list(const std::vector<std::string>& paths);
// 1 to 4096 bytes, no surrounding white space, and absolute (beginning with "/").
bool is_valid_target_path(std::string_view text);

// The reader of a revision's JSON form in token claims (revision_value): only those four keys, `exists` required,
// `size` and `mode` non-negative integers (absent reads as 0), `mode` at most 4294967295.
std::optional<FileRevision> cleanup_revision_from_value(const lorq::agent::StrictJsonValue& value);

// Signs cleanup claims that pass validate_cleanup_claims; nullopt otherwise.
std::optional<std::string> sign_cleanup_token(const TokenSigningKey& key, const CleanupClaims& claims);
// The claims of a cleanup token this key signed, of its generation and within the limits;
// nullopt for any fault.
std::optional<CleanupClaims> check_cleanup_token(const TokenSigningKey& key, std::string_view token);

}  // namespace lorq::agent_engine
