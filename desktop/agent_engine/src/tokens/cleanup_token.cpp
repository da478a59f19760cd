// The cleanup revision token: the claims of one Agent's cleanup, signed under their own
// sub-key, checked key by key when they come back.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "tokens/token.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::StrictJsonValue;

StrictJsonValue text_value(std::string_view text) { return StrictJsonValue::string(std::string(text)); }

// Numbers are held as decimal text, so a 64-bit value goes into the token without the rounding a
// double would bring.
StrictJsonValue number_value(std::uint64_t value) { return StrictJsonValue::number(std::to_string(value)); }

// Refuses unknown names but does not ask for the listed ones: an empty object passes. Callers have
// to test for each required member themselves.
bool only_keys(const StrictJsonValue& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return false;
  for (const auto& [name, value] : object.members) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) return false;
  }
  return true;
}

// An optional sign and decimal digits that fit a signed 64-bit integer.
std::optional<std::int64_t> integer_of(const StrictJsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  std::string_view text = value.text;
  // std::from_chars reads a minus sign but not a plus, so the plus is taken off first: "+5" reads
  // as 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end test refuses text that is a number only at its start: "1.5" stops at the point after
  // reading 1. Values outside the 64-bit range come back as an error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Points into `object`, so the result is good only as long as the object is. A missing member and
// one of another type both give null.
const std::string* text_member_of(const StrictJsonValue& object, std::string_view name) {
  const auto* member = object.find(name);
  return member != nullptr && member->is_string() ? &member->text : nullptr;
}

std::optional<bool> bool_member(const StrictJsonValue& object, std::string_view name) {
  const auto* member = object.find(name);
  if (member == nullptr || !member->is_bool()) return std::nullopt;
  return member->boolean;
}

// The names set here must match the list in file_claim_from_value. A member added on this side
// alone would be signed and then refused when the token comes back.
StrictJsonValue file_claim_value(const CleanupFileClaim& claim) {
  StrictJsonValue out = StrictJsonValue::object();
  out.set("role", text_value(claim.role));
  out.set("source_path", text_value(claim.source_path));
  out.set("target_path", text_value(claim.target_path));
  out.set("operation", text_value(claim.operation));
  out.set("backup_required", StrictJsonValue::boolean_value(claim.backup_required));
  if (!claim.backup_source.empty()) out.set("backup_source", text_value(claim.backup_source));
  out.set("source_revision", revision_value(claim.source_revision));
  out.set("target_revision", revision_value(claim.target_revision));
  const auto paths_value = [](const std::vector<std::string>& paths) {
    std::vector<StrictJsonValue> items;
    for (const auto& path : paths) items.push_back(text_value(path));
    return StrictJsonValue::array(std::move(items));
  };
  // Written even when empty, while the two lists after it are left out. With nothing removed and
  // nothing restored, the token has an empty "removed_paths" and no "restored_paths".
  out.set("removed_paths", paths_value(claim.removed_paths));
  if (!claim.restored_paths.empty()) out.set("restored_paths", paths_value(claim.restored_paths));
  if (!claim.unreadable_paths.empty()) out.set("unreadable_paths", paths_value(claim.unreadable_paths));
  return out;
}

// A list of texts under `name`; absent reads as empty.
bool read_path_list(const StrictJsonValue& object, std::string_view name, std::vector<std::string>& out) {
  const auto* list = object.find(name);
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  for (const auto& item : list->items) {
    if (!item.is_string()) return false;
    out.push_back(item.text);
  }
  return true;
}

std::optional<CleanupFileClaim> file_claim_from_value(const StrictJsonValue& value) {
  if (!only_keys(value,
                 {"role", "operation", "source_path", "target_path", "backup_source", "removed_paths", "restored_paths",
                  "unreadable_paths", "backup_required", "source_revision", "target_revision"})) {
    return std::nullopt;
  }
  CleanupFileClaim claim;
  const auto* role = text_member_of(value, "role");
  const auto* source = text_member_of(value, "source_path");
  const auto* target = text_member_of(value, "target_path");
  const auto* operation = text_member_of(value, "operation");
  const auto backup_required = bool_member(value, "backup_required");
  // `!backup_required` asks whether the member was there as a boolean, not whether it is false; a
  // claim without a backup still passes.
  if (role == nullptr || source == nullptr || target == nullptr || operation == nullptr || !backup_required) {
    return std::nullopt;
  }
  claim.role = *role;
  claim.source_path = *source;
  claim.target_path = *target;
  claim.operation = *operation;
  claim.backup_required = *backup_required;
  if (const auto* backup = value.find("backup_source")) {
    if (!backup->is_string()) return std::nullopt;
    claim.backup_source = backup->text;
  }
  const auto* source_revision = value.find("source_revision");
  const auto* target_revision = value.find("target_revision");
  if (source_revision == nullptr || target_revision == nullptr) return std::nullopt;
  auto source_read = cleanup_revision_from_value(*source_revision);
  auto target_read = cleanup_revision_from_value(*target_revision);
  if (!source_read || !target_read) return std::nullopt;
  claim.source_revision = std::move(*source_read);
  claim.target_revision = std::move(*target_read);
  if (!read_path_list(value, "removed_paths", claim.removed_paths) ||
      !read_path_list(value, "restored_paths", claim.restored_paths) ||
      !read_path_list(value, "unreadable_paths", claim.unreadable_paths)) {
    return std::nullopt;
  }
  return claim;
}

// Builds the signed object: an outer layer that says how to read the token, and the claims inside
// it. Both lists of names in check_cleanup_token must follow any change made here.
StrictJsonValue cleanup_claims_value(const TokenSigningKey& key, const CleanupClaims& claims) {
  StrictJsonValue inner = StrictJsonValue::object();
  inner.set("agent", text_value(lorq::agent::agent_name(claims.agent)));
  std::vector<StrictJsonValue> files;
  for (const auto& file : claims.files) files.push_back(file_claim_value(file));
  inner.set("files", StrictJsonValue::array(std::move(files)));
  inner.set("state_operation", text_value(claims.state_operation));
  inner.set("state_revision", revision_value(claims.state_revision));
  inner.set("managed_config_drift", StrictJsonValue::boolean_value(claims.managed_config_drift));
  // Each list of backups is in the token only when it names some.
  for (const auto& [name, backups] :
       {std::pair{"removed_backups", &claims.removed_backups}, std::pair{"named_backups", &claims.named_backups}}) {
    // An empty list has to be left out, since check_cleanup_token refuses one that is present and
    // empty.
    if (backups->empty()) continue;
    std::vector<StrictJsonValue> items;
    for (const auto& backup : *backups) items.push_back(text_value(backup));
    inner.set(name, StrictJsonValue::array(std::move(items)));
  }

  StrictJsonValue out = StrictJsonValue::object();
  out.set("version", number_value(1));
  out.set("canonicalization", text_value(kCanonicalization));
  out.set("key_generation", text_value(key.generation));
  out.set("claims", std::move(inner));
  return out;
}

}  // namespace

// Only "exists" is required: `{"exists": false}` reads as a revision whose other fields keep their
// defaults. A member that is present but of the wrong type or range refuses the whole revision.
std::optional<FileRevision> cleanup_revision_from_value(const StrictJsonValue& value) {
  if (!only_keys(value, {"exists", "size", "mode", "digest"})) return std::nullopt;
  FileRevision revision;
  const auto exists = bool_member(value, "exists");
  if (!exists) return std::nullopt;
  revision.exists = *exists;
  if (const auto* size = value.find("size")) {
    auto number = integer_of(*size);
    // The number is read as signed, so a size above 9223372036854775807 is refused although the
    // field itself is unsigned.
    if (!number || *number < 0) return std::nullopt;
    revision.size = static_cast<std::uint64_t>(*number);
  }
  if (const auto* mode = value.find("mode")) {
    auto number = integer_of(*mode);
    // Tested before the cast, which would otherwise cut the value down: 4294967296 would become 0.
    if (!number || *number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    revision.mode = static_cast<std::uint32_t>(*number);
  }
  if (const auto* digest = value.find("digest")) {
    if (!digest->is_string()) return std::nullopt;
    revision.digest = digest->text;
  }
  return revision;
}

// Claims that fail validation are never signed. The length limit is the one check_cleanup_token
// verifies with, so both sides agree on the longest token.
std::optional<std::string> sign_cleanup_token(const TokenSigningKey& key, const CleanupClaims& claims) {
  if (!validate_cleanup_claims(claims)) return std::nullopt;
  auto token = sign_agent_token(key, kCleanupTokenTag, cleanup_claims_value(key, claims), kMaxCleanupTokenChars);
  if (!token) return std::nullopt;
  return std::move(*token);
}

// Verification of the signature comes first, and no member is read from a token that fails it.
// Every refusal gives the same empty result, so the caller does not learn which check failed.
std::optional<CleanupClaims> check_cleanup_token(const TokenSigningKey& key, std::string_view token) {
  auto value = verify_agent_token(key, kCleanupTokenTag, token, kMaxCleanupTokenChars);
  if (!value || !only_keys(*value, {"version", "canonicalization", "key_generation", "claims"})) return std::nullopt;
  const auto* version = value->find("version");
  const auto* canonicalization = text_member_of(*value, "canonicalization");
  const auto* generation = text_member_of(*value, "key_generation");
  if (version == nullptr || canonicalization == nullptr || generation == nullptr) return std::nullopt;
  const auto version_number = integer_of(*version);
  if (!version_number) return std::nullopt;

  const auto* inner = value->find("claims");
  if (inner == nullptr || !only_keys(*inner, {"agent", "files", "state_operation", "state_revision",
                                              "managed_config_drift", "removed_backups", "named_backups"})) {
    return std::nullopt;
  }
  CleanupClaims claims;
  const auto* agent_text = text_member_of(*inner, "agent");
  if (agent_text == nullptr) return std::nullopt;
  auto agent = lorq::agent::agent_from_name(*agent_text);
  if (!agent) return std::nullopt;
  claims.agent = *agent;
  const auto* files = inner->find("files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  for (const auto& item : files->items) {
    auto claim = file_claim_from_value(item);
    if (!claim) return std::nullopt;
    claims.files.push_back(std::move(*claim));
  }
  const auto* state_operation = text_member_of(*inner, "state_operation");
  const auto* state_revision = inner->find("state_revision");
  const auto drift = bool_member(*inner, "managed_config_drift");
  if (state_operation == nullptr || state_revision == nullptr || !drift) return std::nullopt;
  auto revision = cleanup_revision_from_value(*state_revision);
  if (!revision) return std::nullopt;
  claims.state_operation = *state_operation;
  claims.state_revision = std::move(*revision);
  claims.managed_config_drift = *drift;
  // Absent reads as none; present, a list names some.
  for (const auto& [name, backups] :
       {std::pair{"removed_backups", &claims.removed_backups}, std::pair{"named_backups", &claims.named_backups}}) {
    // The second half tells an empty list from an absent one, which read_path_list treats alike:
    // both leave `backups` empty, but only the present one is refused.
    if (!read_path_list(*inner, name, *backups) || (inner->find(name) != nullptr && backups->empty())) {
      return std::nullopt;
    }
  }

  // Compared only after the claims are read; the order does not show, as each failure returns the
  // same. A token that names another key generation is refused even when all its claims read well.
  if (*version_number != 1 || *canonicalization != kCanonicalization || *generation != key.generation) {
    return std::nullopt;
  }
  // The steps above check shape and types. This applies the validator that signing used, so both
  // ends hold the claims to the same rules.
  if (!validate_cleanup_claims(claims)) return std::nullopt;
  return claims;
}

}  // namespace lorq::agent_engine
