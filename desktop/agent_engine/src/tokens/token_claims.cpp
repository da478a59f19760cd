/*
 * Turns catalog and revision claims into signed tokens and reads catalog tokens back. Claims are
 * first put in a fixed order and stamped with the key's generation, then validated, then written
 * as JSON for sign_agent_token. The ordering comes first so that the same claims, listed
 * differently, give the same token text. Some members are left out when they hold their default,
 * so the value builders here decide the signed bytes, and a change to them changes tokens and the
 * catalog digest. Checking a catalog token repeats the validation and refuses lists that are not
 * already in normal order.
 */
#include "tokens/token_claims.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/text_rules.hpp>
#include <lorq/contract/digest.hpp>

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;
using lorq::agent::StrictJsonValue;

StrictJsonValue str(std::string_view text) { return StrictJsonValue::string(std::string(text)); }
// The number is kept as decimal text, so a 64-bit value is not rounded through a floating-point
// type.
StrictJsonValue num(std::uint64_t value) { return StrictJsonValue::number(std::to_string(value)); }

StrictJsonValue agent_list(const std::vector<Agent>& agents) {
  std::vector<StrictJsonValue> items;
  for (Agent agent : agents) items.push_back(str(lorq::agent::agent_name(agent)));
  return StrictJsonValue::array(std::move(items));
}

// A member of the wrong kind counts as missing. The pointer leads into `object` and is good only
// as long as that lives.
const StrictJsonValue* member(const StrictJsonValue& object, std::string_view name, StrictJsonValue::Kind kind) {
  const StrictJsonValue* found = object.find(name);
  return found != nullptr && found->kind == kind ? found : nullptr;
}

std::optional<std::string> string_member(const StrictJsonValue& object, std::string_view name) {
  const auto* found = member(object, name, StrictJsonValue::Kind::kString);
  if (found == nullptr) return std::nullopt;
  return found->text;
}

// An optional sign and decimal digits that fit a signed 64-bit integer.
std::optional<std::int64_t> integer_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // Digits only after the sign, so "1.0", "1e3" and a lone "-" are refused. It also proves the
  // text non-empty, which the front() below relies on.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars reads a minus sign itself but refuses a plus, so "+7" is read from the "7".
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  // A value out of range is an error here: 9223372036854775807 passes, one more does not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool trimmed_all(std::initializer_list<std::string_view> texts) {
  return std::all_of(texts.begin(), texts.end(), [](std::string_view text) { return is_trimmed_text(text); });
}

}  // namespace

// The same rule as the check in token.cpp, shared here with the claim validators: 4096 bytes pass,
// 4097 do not.
bool is_trimmed_text(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && lorq::agent::trim_white_space(text).size() == text.size();
}

// Differences are gathered over the whole length instead of stopping at the first, so the time
// does not tell where two texts part. Texts of unequal length are told apart at once.
bool token_text_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// ---- catalog tokens ---------------------------------------------------------------------

CatalogClaims normalize_catalog_claims(CatalogClaims claims) {
  // std::string compares by unsigned bytes (char_traits<char>::lt), a prefix first.
  std::sort(claims.models.begin(), claims.models.end());
  // unique drops only neighbouring duplicates, so it depends on the sort above: b, a, b becomes a,
  // b, b and then a, b.
  claims.models.erase(std::unique(claims.models.begin(), claims.models.end()), claims.models.end());
  claims.agents = agents_in_canonical_order(claims.agents);
  return claims;
}

// Checks content and limits but not the order of the lists or repeats in them; signing normalises
// first, and check_catalog_claims compares with the normal form itself.
bool validate_catalog_claims(const CatalogClaims& claims) {
  if (claims.version != kClaimsVersion || claims.canonicalization != kCanonicalization) return false;
  if (claims.models.empty() || claims.models.size() > kMaxClaimModels || claims.agents.empty()) return false;
  if (claims.owner != "desktop" && claims.owner != "cli") return false;
  if (!std::all_of(claims.models.begin(), claims.models.end(), is_trimmed_text)) return false;
  return trimmed_all({claims.owner, claims.router_base_url, claims.deployment_id, claims.protocol_version,
                      claims.canonicalization, claims.key_generation});
}

StrictJsonValue catalog_claims_value(const CatalogClaims& claims) {
  StrictJsonValue value = StrictJsonValue::object();
  value.set("version", num(claims.version));
  std::vector<StrictJsonValue> models;
  for (const auto& model : claims.models) models.push_back(str(model));
  value.set("models", StrictJsonValue::array(std::move(models)));
  value.set("agents", agent_list(claims.agents));
  value.set("owner", str(claims.owner));
  value.set("router_base_url", str(claims.router_base_url));
  value.set("deployment_id", str(claims.deployment_id));
  value.set("protocol_version", str(claims.protocol_version));
  // A false flag is left out, so such claims keep the same text, and the same identity digest, as
  // claims that do not know the flag.
  if (claims.simplify) value.set("simplify", StrictJsonValue::boolean_value(true));
  value.set("canonicalization", str(claims.canonicalization));
  value.set("key_generation", str(claims.key_generation));
  return value;
}

std::optional<std::string> sign_catalog_token(const TokenSigningKey& key, CatalogClaims claims) {
  claims = normalize_catalog_claims(std::move(claims));
  // Zero and empty mean "not set" and are filled in before validation. Another version or
  // canonicalization is not overwritten but refused by the validation below.
  if (claims.version == 0) claims.version = kClaimsVersion;
  if (claims.canonicalization.empty()) claims.canonicalization = kCanonicalization;
  // Whatever generation the caller gave is replaced by that of the signing key, which
  // check_catalog_claims later compares.
  claims.key_generation = key.generation;
  if (!validate_catalog_claims(claims)) return std::nullopt;
  auto token = sign_agent_token(key, kCatalogTokenTag, catalog_claims_value(claims), kMaxCatalogTokenChars);
  if (!token) return std::nullopt;
  return std::move(*token);
}

// The MAC proves only that the key signed these bytes for a catalog; the rest rebuilds the claims
// member by member and holds them to the rules the signer applies.
std::optional<CatalogClaims> check_catalog_claims(const TokenSigningKey& key, std::string_view token) {
  auto value = verify_agent_token(key, kCatalogTokenTag, token, kMaxCatalogTokenChars);
  if (!value || !value->is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 10> kKeys = {
      "version",  "models",           "agents",           "owner",         "router_base_url", "deployment_id",
      "simplify", "protocol_version", "canonicalization", "key_generation"};
  // Unknown members are refused and not ignored, because the returned claims could not carry them
  // and the caller would not learn of them.
  for (const auto& [name, ignored] : value->members) {
    if (std::find(kKeys.begin(), kKeys.end(), name) == kKeys.end()) return std::nullopt;
  }
  CatalogClaims claims;
  const auto* version = member(*value, "version", StrictJsonValue::Kind::kNumber);
  if (version == nullptr) return std::nullopt;
  auto version_number = integer_text(version->text);
  if (!version_number || *version_number < 0) return std::nullopt;
  // The cast follows the test for a negative number; without it, -1 would turn into a huge
  // unsigned version.
  claims.version = static_cast<std::uint64_t>(*version_number);

  const auto* models = member(*value, "models", StrictJsonValue::Kind::kArray);
  const auto* agents = member(*value, "agents", StrictJsonValue::Kind::kArray);
  if (models == nullptr || agents == nullptr) return std::nullopt;
  for (const auto& model : models->items) {
    if (!model.is_string()) return std::nullopt;
    claims.models.push_back(model.text);
  }
  for (const auto& entry : agents->items) {
    if (!entry.is_string()) return std::nullopt;
    auto agent = lorq::agent::agent_from_name(entry.text);
    if (!agent) return std::nullopt;
    claims.agents.push_back(*agent);
  }
  // The two arrays run in parallel: names[i] is read into *texts[i]. A new text member must be
  // added at the same place in both, and to kKeys above.
  std::string* texts[] = {&claims.owner,
                          &claims.router_base_url,
                          &claims.deployment_id,
                          &claims.protocol_version,
                          &claims.canonicalization,
                          &claims.key_generation};
  std::string_view names[] = {
      "owner", "router_base_url", "deployment_id", "protocol_version", "canonicalization", "key_generation"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto text = string_member(*value, names[i]);
    if (!text) return std::nullopt;
    *texts[i] = std::move(*text);
  }
  // The one optional member: when it is absent the field keeps its initial value, but one that is
  // present must be a boolean.
  if (const auto* simplify = value->find("simplify")) {
    if (!simplify->is_bool()) return std::nullopt;
    claims.simplify = simplify->boolean;
  }
  if (!validate_catalog_claims(claims) || claims.key_generation != key.generation) return std::nullopt;
  // Normalising a copy and comparing shows whether the lists were sorted and free of repeats.
  // Models "b", "a" are refused here, although each name is valid.
  const CatalogClaims normal = normalize_catalog_claims(claims);
  if (normal.models != claims.models || normal.agents != claims.agents) return std::nullopt;
  return claims;
}

// The lists are hashed in the order given, so claims must be normalised first if equal catalogs
// are to give equal digests. The key generation is part of the text, so a new generation changes
// the digest too.
std::string catalog_identity_digest(const CatalogClaims& claims) {
  auto text = lorq::agent::canonical_json_bytes(catalog_claims_value(claims));
  // The claims hold only strings, one integer and a boolean: always canonical.
  return contract::sha256_hex(text ? std::string_view(*text) : std::string_view());
}

// ---- revision tokens --------------------------------------------------------------------

bool is_valid_claim_revision(const FileRevision& revision) {
  // A missing file has just one valid form, with everything zero or empty, so leftover metadata
  // cannot make two absent revisions differ.
  if (!revision.exists) return revision.size == 0 && revision.mode == 0 && revision.digest.empty();
  return revision.size <= kMaxClaimRevisionSize && is_trimmed_text(revision.digest);
}

// Zero and empty members are left out, and a missing file is written as `exists` alone. An
// existing empty file with mode 420 has `exists`, `mode` and `digest` but no `size`; a reader must
// take the absent number as 0.
StrictJsonValue revision_value(const FileRevision& revision) {
  StrictJsonValue value = StrictJsonValue::object();
  value.set("exists", StrictJsonValue::boolean_value(revision.exists));
  if (revision.exists) {
    if (revision.size != 0) value.set("size", num(revision.size));
    if (revision.mode != 0) value.set("mode", num(revision.mode));
    if (!revision.digest.empty()) value.set("digest", str(revision.digest));
  }
  return value;
}

StrictJsonValue file_plan_value(const FilePlanClaim& claim) {
  StrictJsonValue value = StrictJsonValue::object();
  value.set("agent", str(lorq::agent::agent_name(claim.agent)));
  value.set("role", str(claim.role));
  value.set("format", str(claim.format));
  value.set("source_path", str(claim.source_path));
  value.set("target_path", str(claim.target_path));
  value.set("operation", str(claim.operation));
  value.set("backup_required", StrictJsonValue::boolean_value(claim.backup_required));
  // Present only for a file that has a backup; file_claim_passes ties that to `backup_required`.
  if (!claim.backup_source.empty()) value.set("backup_source", str(claim.backup_source));
  value.set("source_revision", revision_value(claim.source_revision));
  value.set("target_revision", revision_value(claim.target_revision));
  if (claim.companion_exists) value.set("companion_exists", StrictJsonValue::boolean_value(true));
  return value;
}

namespace {

// Holds one planned file to the three shapes allowed: replacing a file in place, creating it where
// nothing was, or creating it at a new path from a source elsewhere. The checks build on each
// other, so their order and completeness matter to the later ones.
bool file_claim_passes(const FilePlanClaim& file) {
  if (file.role != "auth" && file.role != "config") return false;
  if (file.format != "json" && file.format != "jsonc" && file.format != "toml") return false;
  if (file.operation != "create" && file.operation != "replace") return false;
  if (!is_trimmed_text(file.source_path) || !is_trimmed_text(file.target_path)) return false;
  if (file.backup_required != file.source_revision.exists) return false;
  // The backup source must be named exactly when a backup is required. The two sides are equal in
  // both bad cases: required but empty, and not required but named.
  if (file.backup_source.empty() == file.backup_required) return false;
  if (file.backup_required && (!is_trimmed_text(file.backup_source) || file.backup_source != file.source_path)) {
    return false;
  }
  if (!is_valid_claim_revision(file.source_revision) || !is_valid_claim_revision(file.target_revision)) return false;
  // A replace needs an existing target and a create needs an absent one.
  if (file.target_revision.exists != (file.operation == "replace")) return false;
  if (file.source_path == file.target_path) {
    // With the checks above, this makes source and target agree on existence, which is why
    // `exists` is not among the fields compared below.
    if (file.backup_required != (file.operation == "replace")) return false;
    const auto& a = file.source_revision;
    const auto& b = file.target_revision;
    // Both revisions describe the one file at this path, so any difference means the claim
    // contradicts itself.
    if (a.size != b.size || a.mode != b.mode || a.digest != b.digest) return false;
  } else if (file.operation != "create") {
    return false;
  }
  return true;
}

// Each Agent's files, by role: the shapes its planner makes.
bool role_tables_pass(const std::map<Agent, std::map<std::string, const FilePlanClaim*>>& tables) {
  // An agent with a mode but no files has an empty table here and is refused by the size tests
  // below.
  for (const auto& [agent, roles] : tables) {
    auto config = roles.find("config");
    switch (agent) {
      case Agent::kClaude:
      case Agent::kOpencode: {
        if (roles.size() != 1 || config == roles.end()) return false;
        const auto& plan = *config->second;
        const bool format_ok =
            agent == Agent::kClaude ? plan.format == "json" : (plan.format == "json" || plan.format == "jsonc");
        if (!format_ok || plan.companion_exists) return false;
        break;
      }
      case Agent::kCodex: {
        auto auth = roles.find("auth");
        if (roles.size() != 2 || config == roles.end() || auth == roles.end()) return false;
        if (config->second->format != "toml" || auth->second->format != "json") return false;
        // Each of the two files records whether the other existed before the write. With an
        // existing config and no auth file, the config's flag must be false and the auth file's
        // true.
        if (config->second->companion_exists != auth->second->source_revision.exists) return false;
        if (auth->second->companion_exists != config->second->source_revision.exists) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace

// Orders, validates and signs the claims of one planned write. The claims are taken by value
// because they are sorted and filled in here. Any breach gives nullopt without saying which rule
// failed.
std::optional<std::string> sign_revision_token(const TokenSigningKey& key, RevisionClaims claims) {
  // The order follows the enum's numeric values, so renumbering Agent would change the text of new
  // tokens.
  auto agent_rank = [](Agent agent) { return static_cast<int>(agent); };
  std::stable_sort(claims.modes.begin(), claims.modes.end(), [&](const AgentPlanClaim& a, const AgentPlanClaim& b) {
    return agent_rank(a.agent) < agent_rank(b.agent);
  });
  claims.drifted_agents = agents_in_canonical_order(claims.drifted_agents);
  // Sorted by agent, then role, then target path, so the order in which the planner listed the
  // files does not show in the token.
  std::stable_sort(claims.files.begin(), claims.files.end(), [&](const FilePlanClaim& a, const FilePlanClaim& b) {
    return std::forward_as_tuple(agent_rank(a.agent), a.role, a.target_path) <
           std::forward_as_tuple(agent_rank(b.agent), b.role, b.target_path);
  });
  if (claims.version == 0) claims.version = kClaimsVersion;
  if (claims.canonicalization.empty()) claims.canonicalization = kCanonicalization;
  claims.key_generation = key.generation;

  if (claims.version != kClaimsVersion || claims.canonicalization != kCanonicalization) return std::nullopt;
  if (claims.modes.empty() || claims.modes.size() > 3 || claims.canonical_config.empty()) return std::nullopt;
  if (claims.files.size() > kMaxRevisionFiles) return std::nullopt;
  if (!trimmed_all({claims.catalog_identity, claims.router_base_url, claims.deployment_id, claims.protocol_version,
                    claims.key_generation})) {
    return std::nullopt;
  }
  if (!is_valid_claim_revision(claims.sidecar_revision)) return std::nullopt;

  // The tables point into claims.files, which therefore must not be sorted, grown or moved from
  // while they are in use.
  std::map<Agent, std::map<std::string, const FilePlanClaim*>> tables;
  for (const auto& mode : claims.modes) {
    if (tables.contains(mode.agent)) return std::nullopt;
    if (mode.mode != "merge" && mode.mode != "rebuild") return std::nullopt;
    // The bare lookup creates an empty table. It marks the agent as planned, so the file loop
    // refuses files of agents without a mode, and an agent left without files fails in
    // role_tables_pass.
    tables[mode.agent];
  }
  std::set<std::tuple<Agent, std::string, std::string>> seen;
  for (const auto& file : claims.files) {
    auto table = tables.find(file.agent);
    if (table == tables.end()) return std::nullopt;
    if (!seen.emplace(file.agent, file.role, file.target_path).second) return std::nullopt;
    if (!file_claim_passes(file)) return std::nullopt;
    // One file per role and agent: a second "config" is refused even when its target path differs.
    if (!table->second.emplace(file.role, &file).second) return std::nullopt;
  }
  if (!role_tables_pass(tables)) return std::nullopt;

  auto config = lorq::agent::decode_json_value(claims.canonical_config);
  if (!config) return std::nullopt;
  auto canonical = lorq::agent::canonical_json_bytes(*config);
  // The text must already be in canonical form. Its digest goes into the token below, and the same
  // configuration spelled with other spacing would give another digest.
  if (!canonical || *canonical != claims.canonical_config) return std::nullopt;

  StrictJsonValue value = StrictJsonValue::object();
  value.set("version", num(claims.version));
  std::vector<StrictJsonValue> plans;
  for (const auto& mode : claims.modes) {
    StrictJsonValue plan = StrictJsonValue::object();
    plan.set("agent", str(lorq::agent::agent_name(mode.agent)));
    plan.set("mode", str(mode.mode));
    plans.push_back(std::move(plan));
  }
  value.set("agent_plans", StrictJsonValue::array(std::move(plans)));
  // The configuration is bound by its digest: the document may be up to 2 MiB, the token
  // carries at most 128 Ki characters, and a write compares whole token texts anyway.
  value.set("canonical_config_digest", str(contract::sha256_hex(claims.canonical_config)));
  value.set("catalog_identity", str(claims.catalog_identity));
  value.set("sidecar_revision", revision_value(claims.sidecar_revision));
  value.set("router_base_url", str(claims.router_base_url));
  value.set("deployment_id", str(claims.deployment_id));
  value.set("protocol_version", str(claims.protocol_version));
  value.set("canonicalization", str(claims.canonicalization));
  value.set("key_generation", str(claims.key_generation));
  // Derived from the list and not taken from the caller, so the flag and the list cannot disagree.
  value.set("managed_drift", StrictJsonValue::boolean_value(!claims.drifted_agents.empty()));
  value.set("requires_codex_auth_approval", StrictJsonValue::boolean_value(claims.requires_codex_auth_approval));
  value.set("drifted_agents", agent_list(claims.drifted_agents));
  std::vector<StrictJsonValue> files;
  for (const auto& file : claims.files) files.push_back(file_plan_value(file));
  value.set("files", StrictJsonValue::array(std::move(files)));

  auto token = sign_agent_token(key, kRevisionTokenTag, value, kMaxRevisionTokenChars);
  // Oversized claims end here as well: a plan can pass every check above and still be too long for
  // a token.
  if (!token) return std::nullopt;
  return std::move(*token);
}

}  // namespace lorq::agent_engine
