#pragma once
// What the catalog and revision tokens certify. A catalog token binds the models the
// trusted router offered to the Agents and owner that asked and to that router; a revision
// token binds a write to everything its preview showed (modes, canonical configuration,
// catalog, the last-applied record's revision, drift and approvals, and every planned
// file with its source and target revisions).
//
// Signing is deterministic: equal claims under one key give the same token text, so a
// write recomputes the revision token from a fresh plan and compares texts instead of
// decoding one. Failures carry no detail; each caller gives its own error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/agent_engine/engine.hpp>
#include "base/file_revision.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kCanonicalization = "jcs-rfc8785-v1";
inline constexpr std::uint64_t kClaimsVersion = 1;
inline constexpr std::size_t kMaxClaimModels = 1000;
inline constexpr std::size_t kMaxRevisionFiles = 16;
inline constexpr std::uint64_t kMaxClaimRevisionSize = 1073741824;

// 1 to 4096 bytes, neither beginning nor ending with Unicode white space.
bool is_trimmed_text(std::string_view text);

// ---- catalog tokens ---------------------------------------------------------------------

// Models sorted by their bytes without repeats; Agents in canonical order without repeats.
CatalogClaims normalize_catalog_claims(CatalogClaims claims);
bool validate_catalog_claims(const CatalogClaims& claims);
// The JSON form; `simplify` appears only when set.
lorq::agent::StrictJsonValue catalog_claims_value(const CatalogClaims& claims);

std::optional<std::string> sign_catalog_token(const TokenSigningKey& key, CatalogClaims claims);
// The claims of a token this key signed, already in normal form and within the limits.
std::optional<CatalogClaims> check_catalog_claims(const TokenSigningKey& key, std::string_view token);
// SHA-256 of the claims' canonical text, 64 lower-case hexadecimal digits.
std::string catalog_identity_digest(const CatalogClaims& claims);

// ---- revision tokens --------------------------------------------------------------------

struct AgentPlanClaim {
  std::string mode;  // "merge" or "rebuild"
  lorq::agent::Agent agent = lorq::agent::Agent::kClaude;
  bool operator==(const AgentPlanClaim&) const = default;
};

struct FilePlanClaim {
  std::string role;    // "config" or "auth"
  std::string format;  // "json", "jsonc" or "toml"
  std::string source_path;
  std::string target_path;
  std::string operation;      // "create" or "replace"
  std::string backup_source;  // empty when no backup is made
  FileRevision source_revision;
  FileRevision target_revision;
  bool backup_required = false;
  bool companion_exists = false;
  lorq::agent::Agent agent = lorq::agent::Agent::kClaude;
  bool operator==(const FilePlanClaim&) const = default;
};

struct RevisionClaims {
  std::vector<AgentPlanClaim> modes;
  std::string canonical_config;
  std::string catalog_identity;
  FileRevision sidecar_revision;
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  std::string canonicalization;
  std::string key_generation;
  std::vector<lorq::agent::Agent> drifted_agents;
  std::vector<FilePlanClaim> files;
  std::uint64_t version = 0;
  bool managed_drift = false;
  bool requires_codex_auth_approval = false;
};

// A missing file has size 0, mode 0 and no digest; an existing one at most 1 GiB and a
// digest that passes is_trimmed_text.
bool is_valid_claim_revision(const FileRevision& revision);
// {"exists"} and, for an existing file, `size`, `mode` and `digest` where not zero or empty.
lorq::agent::StrictJsonValue revision_value(const FileRevision& revision);
lorq::agent::StrictJsonValue file_plan_value(const FilePlanClaim& claim);

// Sorts and reduces the claims, checks every limit and the per-Agent file shapes, and
// signs; nullopt for any violation. The canonical configuration must be its own canonical
// text; the token carries its SHA-256 (lower-case hex, `canonical_config_digest`), so a
// configuration of any size the document rules allow fits in a token.
std::optional<std::string> sign_revision_token(const TokenSigningKey& key, RevisionClaims claims);

// Equal length and equal bytes, compared without an early exit.
bool token_text_equal(std::string_view a, std::string_view b);

}  // namespace lorq::agent_engine
