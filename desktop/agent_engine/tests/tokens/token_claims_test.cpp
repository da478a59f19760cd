/*
 * Covers two kinds of token, one for a model catalog and one for a planned change of files.
 * Catalog claims go through signing and checking: the signer sorts and drops repeats, while the
 * check accepts nothing but that normal form. Revision claims are signed here and then read
 * straight from the payload of the token. The refusal tables start from claims known to pass and
 * apply a change, so the starting claims must stay valid for the refusals to mean anything.
 */
#include "tokens/token_claims.hpp"

#include "desktop_claims.hpp"

#include <gtest/gtest.h>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/contract/digest.hpp>

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;
using lorq::agent::StrictJsonValue;

// The dereference expects the key to be accepted, which needs the 32 bytes and a usable
// generation.
TokenSigningKey key_of(std::uint8_t fill, std::string_view generation) {
  std::vector<std::uint8_t> bytes(32, fill);
  return *make_token_signing_key(bytes, generation);
}

// Takes the models first, while desktop_claims takes the agents first; the remaining fields come
// from there.
CatalogClaims catalog(std::vector<std::string> models, std::vector<Agent> agents) {
  return testing::desktop_claims(std::move(agents), std::move(models));
}

// The text before the first dot is the JSON of the claims in unpadded base64. A payload that does
// not decode gives an empty string, so the comparison in the caller fails instead of the helper.
std::string claims_text(const std::string& token) {
  auto payload = decode_base64_unpadded(token.substr(0, token.find('.')), true);
  return payload ? std::string(payload->begin(), payload->end()) : std::string();
}

TEST(CatalogClaims, SigningNormalisesAndIsDeterministic) {
  const auto key = key_of(7, "gen-1");
  // Both lists are out of order and hold a repeat: b, A, b must become A, b, and codex, claude,
  // codex must become claude, codex.
  auto token = sign_catalog_token(key, catalog({"b", "A", "b"}, {Agent::kCodex, Agent::kClaude, Agent::kCodex}));
  ASSERT_TRUE(token);
  // Pins the exact bytes: keys sorted, no white space, the generation of the signing key, and no
  // simplify member, since that is written when true.
  EXPECT_EQ(
      claims_text(*token),
      R"({"agents":["claude","codex"],"canonicalization":"jcs-rfc8785-v1","deployment_id":"vornelith-production",)"
      R"("key_generation":"gen-1","models":["A","b"],"owner":"desktop","protocol_version":"4",)"
      R"("router_base_url":"http://127.0.0.1:19099","version":1})");
  // Input already in normal form must give the same token as the untidy input above.
  EXPECT_EQ(sign_catalog_token(key, catalog({"A", "b"}, {Agent::kClaude, Agent::kCodex})), token);

  auto checked = check_catalog_claims(key, *token);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->models, (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(checked->agents, (std::vector<Agent>{Agent::kClaude, Agent::kCodex}));
  EXPECT_EQ(checked->key_generation, "gen-1");
  EXPECT_FALSE(checked->simplify);
  // The identity of the claims is the digest of the text the token carries.
  EXPECT_EQ(catalog_identity_digest(*checked), contract::sha256_hex(claims_text(*token)));

  auto simplified = catalog({"m"}, {Agent::kClaude});
  simplified.simplify = true;
  auto with_simplify = sign_catalog_token(key, simplified);
  ASSERT_TRUE(with_simplify);
  EXPECT_NE(claims_text(*with_simplify).find(R"("simplify":true)"), std::string::npos);
  EXPECT_TRUE(check_catalog_claims(key, *with_simplify)->simplify);
}

TEST(CatalogClaims, SigningLimits) {
  const auto key = key_of(7, "gen-1");
  std::vector<std::string> thousand;
  // The ids are distinct because signing drops repeats; a repeated one might not count towards the
  // limit of 1000.
  for (int i = 0; i < 1000; ++i) thousand.push_back("model-" + std::to_string(i));
  EXPECT_TRUE(sign_catalog_token(key, catalog(thousand, {Agent::kClaude})));
  thousand.push_back("model-extra");
  EXPECT_FALSE(sign_catalog_token(key, catalog(thousand, {Agent::kClaude})));

  struct Case {
    const char* name;
    CatalogClaims claims;
  };
  // Returns changed claims as a value, so an entry of the table can be written in one expression.
  auto with = [](auto change) {
    auto claims = catalog({"m"}, {Agent::kClaude});
    change(claims);
    return claims;
  };
  // The signer repairs order and repeats but not content: an id with a space at its end is
  // refused, not trimmed, and a no-break space counts the same.
  const Case refused[] = {
      {"no models", catalog({}, {Agent::kClaude})},
      {"no agents", catalog({"m"}, {})},
      {"trailing space", catalog({"m "}, {Agent::kClaude})},
      {"empty id", catalog({""}, {Agent::kClaude})},
      {"no-break space", catalog({"m\u00a0"}, {Agent::kClaude})},
      {"owner", with([](CatalogClaims& c) { c.owner = "window"; })},
      {"version", with([](CatalogClaims& c) { c.version = 2; })},
      {"canonicalization", with([](CatalogClaims& c) { c.canonicalization = "jcs"; })},
      {"router", with([](CatalogClaims& c) { c.router_base_url = " http://127.0.0.1:1"; })},
      {"deployment", with([](CatalogClaims& c) { c.deployment_id.clear(); })},
      {"long protocol", with([](CatalogClaims& c) { c.protocol_version = std::string(4097, '4'); })},
  };
  for (const auto& one : refused) EXPECT_FALSE(sign_catalog_token(key, one.claims)) << one.name;
}

TEST(CatalogClaims, CheckRefusesWhatTheSignerNeverWrites) {
  const auto key = key_of(7, "gen-1");
  auto token = *sign_catalog_token(key, catalog({"a", "b"}, {Agent::kClaude}));
  EXPECT_TRUE(check_catalog_claims(key, token));
  // Another key, or the same bytes under another generation.
  EXPECT_FALSE(check_catalog_claims(key_of(8, "gen-1"), token));
  // The key bytes are the same here, so the generation alone must be enough to refuse the token.
  EXPECT_FALSE(check_catalog_claims(key_of(7, "gen-2"), token));
  std::string flipped = token;
  flipped[flipped.size() / 3] = flipped[flipped.size() / 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(check_catalog_claims(key, flipped));

  // Claims signed with a valid MAC that the check still refuses.
  auto value_with = [&](auto change) {
    // Goes round sign_catalog_token, which would refuse most of the edits or tidy them away.
    // Version, canonicalization and generation are therefore set by hand, and the generation has
    // to match that of the key.
    StrictJsonValue value = catalog_claims_value(normalize_catalog_claims([] {
      auto claims = catalog({"a", "b"}, {Agent::kClaude});
      claims.version = 1;
      claims.canonicalization = "jcs-rfc8785-v1";
      claims.key_generation = "gen-1";
      return claims;
    }()));
    change(value);
    return *sign_agent_token(key, kCatalogTokenTag, value, kMaxCatalogTokenChars);
  };
  // The control for the table below: if the unedited value did not pass, the refusals would prove
  // nothing.
  EXPECT_TRUE(check_catalog_claims(key, value_with([](StrictJsonValue&) {})));
  // simplify false reads as false.
  EXPECT_TRUE(check_catalog_claims(
      key, value_with([](StrictJsonValue& v) { v.set("simplify", StrictJsonValue::boolean_value(false)); })));
  const std::pair<const char*, std::function<void(StrictJsonValue&)>> refused[] = {
      {"extra key", [](StrictJsonValue& v) { v.set("extra", StrictJsonValue::string("x")); }},
      {"models out of order",
       [](StrictJsonValue& v) {
         // Both ids are valid and distinct, so the order alone is at fault. The signer would have
         // sorted them; the check must not.
         v.set("models", StrictJsonValue::array({StrictJsonValue::string("b"), StrictJsonValue::string("a")}));
       }},
      {"repeated model",
       [](StrictJsonValue& v) {
         v.set("models", StrictJsonValue::array({StrictJsonValue::string("a"), StrictJsonValue::string("a")}));
       }},
      {"agents out of order",
       [](StrictJsonValue& v) {
         v.set("agents", StrictJsonValue::array({StrictJsonValue::string("codex"), StrictJsonValue::string("claude")}));
       }},
      {"unknown agent",
       [](StrictJsonValue& v) { v.set("agents", StrictJsonValue::array({StrictJsonValue::string("cursor")})); }},
      {"version 2", [](StrictJsonValue& v) { v.set("version", StrictJsonValue::number("2")); }},
      {"version text", [](StrictJsonValue& v) { v.set("version", StrictJsonValue::string("1")); }},
      {"simplify text", [](StrictJsonValue& v) { v.set("simplify", StrictJsonValue::string("true")); }},
      {"owner number", [](StrictJsonValue& v) { v.set("owner", StrictJsonValue::number("1")); }},
      {"no owner",
       [](StrictJsonValue& v) { std::erase_if(v.members, [](const auto& m) { return m.first == "owner"; }); }},
      {"claims array", [](StrictJsonValue& v) { v = StrictJsonValue::array(); }},
  };
  // Each change gets a newly built value, and the MAC is valid each time, so it is the content
  // that is refused.
  for (const auto& [name, change] : refused) EXPECT_FALSE(check_catalog_claims(key, value_with(change))) << name;
}

TEST(CatalogClaims, TokenLengthLimit) {
  const auto key = key_of(7, "gen-1");
  // Grow one model id until the token is exactly 524288 characters.
  auto sized = [&](std::size_t id_bytes) {
    std::vector<std::string> models;
    for (std::size_t left = id_bytes; left > 0;) {
      // Cuts the total into ids of at most 4000 characters, spread over many models: 300000 gives
      // 75 of them.
      const std::size_t one = std::min<std::size_t>(left, 4000);
      // The last five characters are a running number from 10000, which makes the ids distinct, as
      // repeats would be dropped and shrink the token. A piece therefore has to be at least five
      // characters long.
      models.push_back(std::string(one - 5, 'm') + std::to_string(10000 + models.size()));
      left -= one;
    }
    return catalog(models, {Agent::kClaude});
  };
  // The search keeps low at a size that signs and high at one that does not. Ids of 300000 bytes
  // take about 400000 characters in base64, well inside the limit.
  std::size_t low = 300000;
  // 393216 * 4 / 3 is 524288, so the ids alone would fill the token and the JSON around them
  // pushes it over.
  std::size_t high = 393216;
  // The token grows by 4/3 of the claims; find the largest id size that signs.
  while (low + 1 < high) {
    // Halves the gap and moves the bound on the matching side until the two are neighbours, which
    // takes about 17 signings.
    const std::size_t mid = (low + high) / 2;
    (sign_catalog_token(key, sized(mid)) ? low : high) = mid;
  }
  auto largest = sign_catalog_token(key, sized(low));
  ASSERT_TRUE(largest);
  // One more byte can add two characters of base64, so the largest token may end just short of the
  // limit; equality would be too strict.
  EXPECT_LE(largest->size(), kMaxCatalogTokenChars);
  EXPECT_TRUE(check_catalog_claims(key, *largest));
  EXPECT_FALSE(check_catalog_claims(key, *largest + "A"));
}

// ---- revision claims --------------------------------------------------------------------

FileRevision existing_revision(std::uint64_t size, std::string digest) {
  return FileRevision{true, size, 0600, digest};
}

// Signs as it stands: one path serves as source, target and backup, and both revisions are equal.
// The digest is made from the path, so different files get different revisions.
FilePlanClaim replace_in_place(Agent agent, std::string role, std::string format, std::string path) {
  FilePlanClaim file;
  file.agent = agent;
  file.role = std::move(role);
  file.format = std::move(format);
  file.source_path = path;
  file.target_path = path;
  file.operation = "replace";
  file.backup_required = true;
  file.backup_source = path;
  file.source_revision = existing_revision(10, "digest-" + path);
  file.target_revision = file.source_revision;
  return file;
}

// Leaves both revisions absent and asks for no backup, as the file does not exist yet. The source
// path is still filled in, equal to the target.
FilePlanClaim create(Agent agent, std::string role, std::string format, std::string path) {
  FilePlanClaim file;
  file.agent = agent;
  file.role = std::move(role);
  file.format = std::move(format);
  file.source_path = path;
  file.target_path = path;
  file.operation = "create";
  return file;
}

// Valid claims in an untidy order, so signing has sorting to do. SigningRefusals reaches files by
// position: Codex config at 0, Claude at 1, Codex auth last. Keep that order when adding files.
RevisionClaims revision_claims() {
  RevisionClaims claims;
  claims.modes = {{"merge", Agent::kCodex}, {"rebuild", Agent::kClaude}};
  claims.canonical_config = R"({"claude":{},"version":1})";
  // As long as a SHA-256 digest in hex, the form catalog_identity_digest returns.
  claims.catalog_identity = std::string(64, 'a');
  claims.router_base_url = "http://127.0.0.1:19099";
  claims.deployment_id = "vornelith-production";
  claims.protocol_version = "4";
  claims.drifted_agents = {Agent::kCodex, Agent::kClaude, Agent::kCodex};
  auto config = create(Agent::kCodex, "config", "toml", "/h/.codex/config.toml");
  auto auth = replace_in_place(Agent::kCodex, "auth", "json", "/h/.codex/auth.json");
  config.companion_exists = true;  // auth.json exists
  claims.files = {config, replace_in_place(Agent::kClaude, "config", "json", "/h/.claude/settings.json"), auth};
  return claims;
}

TEST(RevisionClaims, SortedClaimsInTheToken) {
  const auto key = key_of(7, "gen-1");
  auto token = sign_revision_token(key, revision_claims());
  ASSERT_TRUE(token);
  auto value = lorq::agent::decode_json_value(claims_text(*token));
  ASSERT_TRUE(value);
  auto text = lorq::agent::canonical_json_bytes(*value->find("agent_plans"));
  EXPECT_EQ(*text, R"([{"agent":"claude","mode":"rebuild"},{"agent":"codex","mode":"merge"}])");
  EXPECT_EQ(*lorq::agent::canonical_json_bytes(*value->find("drifted_agents")), R"(["claude","codex"])");
  // The claims list drifted agents and do not set this flag themselves, yet the token has to carry
  // it as true.
  EXPECT_TRUE(value->find("managed_drift")->boolean);
  const auto& files = value->find("files")->items;
  ASSERT_EQ(files.size(), 3u);
  // Files are sorted by agent and then by role, which puts Codex auth before Codex config although
  // the claims list them the other way.
  EXPECT_EQ(files[0].find("agent")->text, "claude");
  EXPECT_EQ(files[1].find("role")->text, "auth");
  EXPECT_EQ(files[2].find("role")->text, "config");
  // The configuration travels as the digest of its canonical text.
  EXPECT_EQ(value->find("canonical_config"), nullptr);
  EXPECT_EQ(value->find("canonical_config_digest")->text, contract::sha256_hex(R"({"claude":{},"version":1})"));
  // A missing record is {"exists":false}; companion_exists only when set; no backup_source
  // without a backup.
  EXPECT_EQ(*lorq::agent::canonical_json_bytes(*value->find("sidecar_revision")), R"({"exists":false})");
  EXPECT_EQ(files[2].find("backup_source"), nullptr);
  EXPECT_TRUE(files[2].find("companion_exists")->boolean);
  EXPECT_EQ(files[1].find("companion_exists"), nullptr);

  // The order of the request does not matter.
  auto reordered = revision_claims();
  std::reverse(reordered.modes.begin(), reordered.modes.end());
  std::reverse(reordered.files.begin(), reordered.files.end());
  EXPECT_EQ(sign_revision_token(key, reordered), token);
  // A new key changes every token.
  EXPECT_NE(sign_revision_token(key_of(7, "gen-2"), revision_claims()), token);
}

TEST(RevisionClaims, SigningRefusals) {
  const auto key = key_of(7, "gen-1");
  using Change = std::function<void(RevisionClaims&)>;
  auto codex_config = [](RevisionClaims& c) -> FilePlanClaim& { return c.files[0]; };
  auto claude = [](RevisionClaims& c) -> FilePlanClaim& { return c.files[1]; };
  // Entries that change no more than one side of a pair test the tie between the two, such as an
  // Agent whose mode stays while its files are removed.
  const std::pair<const char*, Change> refused[] = {
      {"no modes", [](RevisionClaims& c) { c.modes.clear(); }},
      {"repeated mode Agent",
       [](RevisionClaims& c) {
         // Claude already has the mode \"rebuild\", so a second entry is refused even though its
         // mode word differs.
         c.modes.push_back({"merge", Agent::kClaude});
       }},
      {"mode word", [](RevisionClaims& c) { c.modes[0].mode = "overwrite"; }},
      {"empty config", [](RevisionClaims& c) { c.canonical_config.clear(); }},
      {"config with white space", [](RevisionClaims& c) { c.canonical_config = R"({"claude":{}, "version":1})"; }},
      {"config out of order", [](RevisionClaims& c) { c.canonical_config = R"({"version":1,"claude":{}})"; }},
      {"catalog identity", [](RevisionClaims& c) { c.catalog_identity.clear(); }},
      {"sidecar absent with size", [](RevisionClaims& c) { c.sidecar_revision.size = 3; }},
      {"sidecar too large",
       [](RevisionClaims& c) { c.sidecar_revision = existing_revision(kMaxClaimRevisionSize + 1, "d"); }},
      {"file of an unselected Agent",
       [](RevisionClaims& c) { c.files.push_back(create(Agent::kOpencode, "config", "json", "/h/o.json")); }},
      {"replace of a missing target",
       [&](RevisionClaims& c) {
         // This file began as a create, so its revisions are still absent when the operation
         // becomes a replace.
         codex_config(c).operation = "replace";
         codex_config(c).source_path = "/h/other.toml";
       }},
      {"replace between two paths", [&](RevisionClaims& c) { claude(c).target_path = "/h/.claude/settings2.json"; }},
      {"in-place replace without backup",
       [&](RevisionClaims& c) {
         claude(c).backup_required = false;
         // Cleared with the flag, so the refusal is about the missing backup and not about a
         // leftover path.
         claude(c).backup_source.clear();
       }},
      {"in-place replace whose revisions differ", [&](RevisionClaims& c) { claude(c).target_revision.size = 11; }},
      {"in-place replace whose modes differ", [&](RevisionClaims& c) { claude(c).target_revision.mode = 0644; }},
      {"backup of another path", [&](RevisionClaims& c) { claude(c).backup_source = "/h/x"; }},
      {"operation delete", [&](RevisionClaims& c) { codex_config(c).operation = "delete"; }},
      {"Claude Code in jsonc", [&](RevisionClaims& c) { claude(c).format = "jsonc"; }},
      {"Claude Code with companion", [&](RevisionClaims& c) { claude(c).companion_exists = true; }},
      {"Codex companion wrong", [&](RevisionClaims& c) { codex_config(c).companion_exists = false; }},
      {"Codex without auth", [](RevisionClaims& c) { c.files.pop_back(); }},
      {"Agent without files", [](RevisionClaims& c) { c.files.erase(c.files.begin() + 1); }},
      {"same file twice", [](RevisionClaims& c) { c.files.push_back(c.files[1]); }},
  };
  // Shows that the unchanged claims sign, without which the refusals below would say nothing.
  ASSERT_TRUE(sign_revision_token(key, revision_claims()));
  for (const auto& [name, change] : refused) {
    // Built anew for each case, because the changes edit or erase entries in place.
    auto claims = revision_claims();
    change(claims);
    EXPECT_FALSE(sign_revision_token(key, claims)) << name;
  }
}

TEST(RevisionClaims, SixteenFilesAtMost) {
  const auto key = key_of(7, "gen-1");
  auto claims = revision_claims();
  while (claims.files.size() < 17) claims.files.push_back(claims.files[1]);
  EXPECT_FALSE(sign_revision_token(key, claims));
  // A default revision stands for a file that does not exist and is valid as it is; with a size it
  // would be refused.
  FileRevision absent;
  EXPECT_TRUE(is_valid_claim_revision(absent));
  // Size 0 is left out of the text while the mode stays, so an empty file still reads as existing.
  EXPECT_EQ(*lorq::agent::canonical_json_bytes(revision_value(existing_revision(0, "d"))),
            R"({"digest":"d","exists":true,"mode":384})");
}

// Covers a difference in the last byte, a text that is a prefix of the other, and an empty one, so
// both length and content have to count.
TEST(TokenText, EqualOnlyWhenEveryByteIs) {
  EXPECT_TRUE(token_text_equal("abc.def", "abc.def"));
  EXPECT_FALSE(token_text_equal("abc.def", "abc.deF"));
  EXPECT_FALSE(token_text_equal("abc.def", "abc.de"));
  EXPECT_FALSE(token_text_equal("", "a"));
}

}  // namespace
}  // namespace lorq::agent_engine
