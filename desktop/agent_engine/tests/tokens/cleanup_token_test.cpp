/*
 * Signs cleanup claims, reads them back, and pins down which claims pass on each side. The helpers
 * build claims that sign, or nearly do, and the tables vary them so that a refusal points at one
 * rule. The limits table goes through the typed claims. The foreign-shape table edits the JSON
 * taken out of a good token and signs it again with the same key and tag, so a refusal comes from
 * the check of the shape and not from the MAC.
 */
#include <array>
#include <functional>

#include <gtest/gtest.h>

#include <lorq/agent/canonical_json.hpp>
#include "tokens/token.hpp"
#include "tokens/token_claims.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;
using lorq::agent::StrictJsonValue;

// One value fills all 32 bytes, so two keys can share their bytes and differ in generation alone.
TokenSigningKey test_key(std::uint8_t fill, std::string generation) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return make_token_signing_key(bytes, generation).value();
}

// The mode 0600 is octal, 384 in decimal, which is how it appears in the canonical JSON.
FileRevision present(std::uint64_t size, std::string digest) { return FileRevision{true, size, 0600, digest}; }

// Signs as it stands if the removed paths are sorted and unique: source, target and backup are one
// path and both revisions are equal. The refused cases each break one of these ties.
CleanupFileClaim replace_claim(std::string path, std::vector<std::string> removed) {
  CleanupFileClaim claim;
  claim.role = "config";
  claim.source_path = path;
  claim.target_path = path;
  claim.operation = "replace";
  claim.backup_required = true;
  claim.backup_source = path;
  claim.source_revision = present(42, "digest-a");
  claim.target_revision = claim.source_revision;
  claim.removed_paths = std::move(removed);
  return claim;
}

// Leaves both revisions and the backup fields at their defaults, the shape of a file found gone.
// Such a claim signs when the claims also report drift and is refused without it.
CleanupFileClaim plain_delete(std::string path) {
  CleanupFileClaim claim;
  claim.role = "config";
  claim.source_path = path;
  claim.target_path = path;
  claim.operation = "delete";
  return claim;
}

// The state file is given as existing because a missing one is refused, which would hide the rule
// a case is about.
CleanupClaims claims_with(std::vector<CleanupFileClaim> files, bool drift = false) {
  CleanupClaims claims;
  claims.agent = Agent::kCodex;
  claims.state_operation = "delete";
  claims.state_revision = present(100, "state-digest");
  claims.managed_config_drift = drift;
  claims.files = std::move(files);
  return claims;
}

// Refused claims stop at signing; accepted ones must also come back from the check with the same
// values. The ASSERT lines end the whole test, so the cases after a first mismatch do not run.
TEST(CleanupToken, ClaimLimitsTable) {
  const auto key = test_key(7, "gen-1");
  std::vector<std::string> ordered256;
  // Starting at 1000 keeps the numbers four digits long, env.K1000 to env.K1255, so text order
  // follows number order. Counting from 0 would put env.K10 before env.K2, and the list would be
  // refused for its order.
  for (int i = 0; i < 256; ++i) ordered256.push_back("env.K" + std::to_string(1000 + i));
  auto ordered257 = ordered256;
  // Sorts after env.K1255, so the longer list is still in order and unique, and its length is the
  // one thing left to refuse.
  ordered257.push_back("env.K9999");

  struct Case {
    std::string name;
    CleanupClaims claims;
    bool signs;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"replace with sorted removed paths", claims_with({replace_claim("/h/a.json", {"env.A", "env.B"})}), true});
  // A replace that changes no member gives a file its mode back.
  cases.push_back({"replace without removed paths", claims_with({replace_claim("/h/a.json", {})}), true});
  {
    auto claim = replace_claim("/h/a.json", {});
    claim.operation = "delete";
    cases.push_back({"existing file deleted with backup", claims_with({claim}), true});
  }
  cases.push_back({"missing file without drift", claims_with({plain_delete("/h/a.json")}), false});
  cases.push_back({"missing file with drift", claims_with({plain_delete("/h/a.json")}, true), true});
  {
    auto claim = plain_delete("/h/a.json");
    // Drift is set for this case, so the removed path is what gets it refused.
    claim.removed_paths = {"env.A"};
    cases.push_back({"missing file naming removed paths", claims_with({claim}, true), false});
  }
  cases.push_back({"removed paths out of order", claims_with({replace_claim("/h/a.json", {"env.B", "env.A"})}), false});
  cases.push_back({"removed path repeated", claims_with({replace_claim("/h/a.json", {"env.A", "env.A"})}), false});
  cases.push_back({"256 removed paths", claims_with({replace_claim("/h/a.json", ordered256)}), true});
  // Which paths come back and which cannot: sorted lists like the removed ones.
  {
    auto claim = replace_claim("/h/a.json", {"env.A", "env.B"});
    claim.restored_paths = {"env.A"};
    // env.C is not among the removed paths env.A and env.B, yet the claim signs: the unreadable
    // list need not be part of the removed one.
    claim.unreadable_paths = {"env.B", "env.C"};
    cases.push_back({"restored and unreadable paths", claims_with({claim}), true});
    claim.unreadable_paths = {"env.C", "env.B"};
    cases.push_back({"unreadable paths out of order", claims_with({claim}), false});
    // Takes away the wrong order left by the case before, which would otherwise be a second reason
    // to refuse. The earlier cases hold copies and keep their values.
    claim.unreadable_paths.clear();
    claim.restored_paths = {"env.A", "env.A"};
    cases.push_back({"restored path repeated", claims_with({claim}), false});
    auto gone = plain_delete("/h/a.json");
    gone.unreadable_paths = {"env.A"};
    cases.push_back({"missing file naming unreadable paths", claims_with({gone}, true), false});
  }
  // The backups of ours alone the cleanup deletes: absolute paths, sorted, each once; a file
  // found gone may have some.
  {
    auto claims = claims_with({plain_delete("/h/a.json")}, true);
    claims.removed_backups = {"/h/a.json.bak-1", "/h/a.json.bak-2"};
    cases.push_back({"removed backups beside a file found gone", claims, true});
    claims.removed_backups = {"/h/a.json.bak-2", "/h/a.json.bak-1"};
    cases.push_back({"removed backups out of order", claims, false});
    claims.removed_backups = {"/h/a.json.bak-1", "/h/a.json.bak-1"};
    cases.push_back({"removed backup repeated", claims, false});
    // Lacks the leading slash; a single entry cannot be out of order or repeated.
    claims.removed_backups = {"h/a.json.bak-1"};
    cases.push_back({"removed backup relative", claims, false});
  }
  cases.push_back({"257 removed paths", claims_with({replace_claim("/h/a.json", ordered257)}), false});
  cases.push_back({"same role and target twice",
                   claims_with({replace_claim("/h/a.json", {"x"}), replace_claim("/h/a.json", {"y"})}), false});
  {
    // Role and target together identify a file. The pair above is refused although its removed
    // paths differ, while this one shares the target and passes because the roles differ.
    auto auth = replace_claim("/h/a.json", {"y"});
    auth.role = "auth";
    cases.push_back({"same target in two roles", claims_with({replace_claim("/h/a.json", {"x"}), auth}), true});
  }
  {
    auto claim = replace_claim("/h/a.json", {"x"});
    claim.target_path = "/h/b.json";
    cases.push_back({"source differs from target", claims_with({claim}), false});
  }
  cases.push_back({"relative path", claims_with({replace_claim("h/a.json", {"x"})}), false});
  {
    auto claim = replace_claim("/h/a.json", {"x"});
    claim.target_revision.size = 43;
    cases.push_back({"revisions differ", claims_with({claim}), false});
  }
  {
    auto claim = replace_claim("/h/a.json", {"x"});
    claim.backup_required = false;
    // Cleared along with the flag, so the claim consistently says there is no backup and is
    // refused for that.
    claim.backup_source.clear();
    cases.push_back({"existing file without backup", claims_with({claim}), false});
  }
  for (const char* operation : {"create", "preserve", "backup"}) {
    auto claims = claims_with({replace_claim("/h/a.json", {"x"})});
    claims.state_operation = operation;
    cases.push_back({std::string("state operation ") + operation, claims, false});
  }
  {
    auto claims = claims_with({replace_claim("/h/a.json", {"x"})});
    claims.state_operation = "replace";
    cases.push_back({"state operation replace", claims, true});
    // The operation is still the accepted \"replace\", so the absent revision is what turns the
    // result.
    claims.state_revision = FileRevision::absent();
    cases.push_back({"state file missing", claims, false});
  }
  {
    std::vector<CleanupFileClaim> files;
    // The paths /h/f0 to /h/f16 are distinct, which keeps the rule against repeated files out of
    // play. Dropping the last one gives the 16 that still sign.
    for (int i = 0; i < 17; ++i) files.push_back(replace_claim("/h/f" + std::to_string(i), {"x"}));
    cases.push_back({"17 files", claims_with(files), false});
    files.pop_back();
    cases.push_back({"16 files", claims_with(files), true});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = sign_cleanup_token(key, c.claims);
    ASSERT_EQ(token.has_value(), c.signs);
    if (!token) continue;
    auto checked = check_cleanup_token(key, *token);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->agent, c.claims.agent);
    EXPECT_EQ(checked->state_operation, c.claims.state_operation);
    EXPECT_EQ(checked->state_revision, c.claims.state_revision);
    EXPECT_EQ(checked->managed_config_drift, c.claims.managed_config_drift);
    EXPECT_EQ(checked->removed_backups, c.claims.removed_backups);
    ASSERT_EQ(checked->files.size(), c.claims.files.size());
    // Compares by position, so signing has to keep the files in the order given: the two-role case
    // passes config before auth and expects them back that way.
    for (std::size_t i = 0; i < c.claims.files.size(); ++i) {
      const auto& a = checked->files[i];
      const auto& b = c.claims.files[i];
      EXPECT_EQ(std::tie(a.role, a.source_path, a.target_path, a.operation, a.backup_required, a.backup_source,
                         a.removed_paths, a.restored_paths, a.unreadable_paths),
                std::tie(b.role, b.source_path, b.target_path, b.operation, b.backup_required, b.backup_source,
                         b.removed_paths, b.restored_paths, b.unreadable_paths));
      EXPECT_EQ(a.source_revision, b.source_revision);
      EXPECT_EQ(a.target_revision, b.target_revision);
    }
  }
}

TEST(CleanupToken, SigningIsDeterministicAndBoundToTheKey) {
  const auto key = test_key(7, "gen-1");
  const auto claims = claims_with({replace_claim("/h/a.json", {"env.A"})});
  const auto token = sign_cleanup_token(key, claims).value();
  // Equal claims under one key must give equal text, so nothing random or time-based may enter the
  // token.
  EXPECT_EQ(sign_cleanup_token(key, claims).value(), token);
  EXPECT_FALSE(check_cleanup_token(test_key(8, "gen-2"), token).has_value());
  // The same bytes under a new generation sign other claims.
  EXPECT_FALSE(check_cleanup_token(test_key(7, "gen-2"), token).has_value());
  // Not a revision or catalog token either.
  auto as_revision = verify_agent_token(key, kRevisionTokenTag, token, kMaxRevisionTokenChars);
  // The key is the right one and the tag alone names another kind, so the tag has to take part in
  // the MAC.
  EXPECT_FALSE(as_revision.has_value());
  // The backups a preview names are bound: another list signs another token, and reads back.
  auto naming = claims;
  naming.named_backups = {"/h/a.json.bak-1"};
  const auto named = sign_cleanup_token(key, naming).value();
  EXPECT_NE(named, token);
  EXPECT_EQ(check_cleanup_token(key, named).value().named_backups, naming.named_backups);
}

// Claims the manager never signs, signed anyway under the cleanup sub-key: the check must
// refuse what it did not make.
TEST(CleanupToken, CheckRefusesForeignShapes) {
  const auto key = test_key(7, "gen-1");
  const auto token = sign_cleanup_token(key, claims_with({replace_claim("/h/a.json", {"env.A"})})).value();
  // Reads the payload as plain JSON, which the cases can bend into shapes that CleanupClaims has
  // no way to express.
  const StrictJsonValue good = verify_agent_token(key, kCleanupTokenTag, token, kMaxCleanupTokenChars).value();

  // Dereferences the lookups unchecked, which holds because the good token carries one file.
  auto file_of = [](StrictJsonValue& value) -> StrictJsonValue& {
    return value.find("claims")->find("files")->items[0];
  };
  struct Case {
    std::string name;
    std::function<void(StrictJsonValue&)> edit;
    bool passes;
  };
  // Absent and empty are not the same everywhere: a file without removed_paths passes, while an
  // empty removed_backups list is refused.
  const std::vector<Case> cases = {
      {"unchanged", [](StrictJsonValue&) {}, true},
      {"extra top-level key", [](StrictJsonValue& v) { v.set("extra", StrictJsonValue::null()); }, false},
      {"extra claims key", [](StrictJsonValue& v) { v.find("claims")->set("extra", StrictJsonValue::null()); }, false},
      {"extra file key", [&](StrictJsonValue& v) { file_of(v).set("agent", StrictJsonValue::string("codex")); }, false},
      {"mode 4294967296",
       [&](StrictJsonValue& v) {
         // This is 2 to the power 32, one past the largest 32-bit value. Cut to 32 bits it would
         // become 0 and pass for a revision without a mode, so the range has to be tested first.
         file_of(v).find("source_revision")->set("mode", StrictJsonValue::number("4294967296"));
       },
       false},
      {"revision without exists",
       [&](StrictJsonValue& v) {
         auto& revision = *file_of(v).find("target_revision");
         std::erase_if(revision.members, [](const auto& m) { return m.first == "exists"; });
       },
       false},
      {"version 2", [](StrictJsonValue& v) { v.set("version", StrictJsonValue::number("2")); }, false},
      {"version as text", [](StrictJsonValue& v) { v.set("version", StrictJsonValue::string("1")); }, false},
      {"other canonicalization", [](StrictJsonValue& v) { v.set("canonicalization", StrictJsonValue::string("jcs")); },
       false},
      {"other generation", [](StrictJsonValue& v) { v.set("key_generation", StrictJsonValue::string("gen-0")); },
       false},
      {"unknown agent", [](StrictJsonValue& v) { v.find("claims")->set("agent", StrictJsonValue::string("Codex")); },
       false},
      {"removed_paths absent reads as empty (a replace of the mode alone)",
       [&](StrictJsonValue& v) {
         std::erase_if(file_of(v).members, [](const auto& m) { return m.first == "removed_paths"; });
       },
       true},
      {"restored_paths not a list",
       [&](StrictJsonValue& v) { file_of(v).set("restored_paths", StrictJsonValue::string("env.A")); }, false},
      {"unreadable_paths holding a number",
       [&](StrictJsonValue& v) {
         file_of(v).set("unreadable_paths", StrictJsonValue::array({StrictJsonValue::number("1")}));
       },
       false},
      {"removed_backups empty",
       [](StrictJsonValue& v) { v.find("claims")->set("removed_backups", StrictJsonValue::array({})); }, false},
      {"removed_backups holding a number",
       [](StrictJsonValue& v) {
         v.find("claims")->set("removed_backups", StrictJsonValue::array({StrictJsonValue::number("1")}));
       },
       false},
      {"drift as number",
       [](StrictJsonValue& v) { v.find("claims")->set("managed_config_drift", StrictJsonValue::number("0")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so changes do not pile up from one case to the next.
    StrictJsonValue claims = good;
    c.edit(claims);
    // The general signer takes the edited value as it is, without the cleanup rules, and value()
    // requires that it does.
    auto forged = sign_agent_token(key, kCleanupTokenTag, claims, kMaxCleanupTokenChars).value();
    EXPECT_EQ(check_cleanup_token(key, forged).has_value(), c.passes);
  }
  std::string flipped = token;
  // Picks a letter other than the one in place, so the token really changes and stays within the
  // base64 alphabet.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(check_cleanup_token(key, flipped).has_value());
  EXPECT_FALSE(check_cleanup_token(key, "").has_value());
}

TEST(CleanupToken, RevisionValueLeavesOutZeroes) {
  auto text = [](const FileRevision& revision) {
    std::string out;
    EXPECT_TRUE(lorq::agent::write_canonical_json(out, revision_value(revision)).has_value());
    return out;
  };
  EXPECT_EQ(text(FileRevision::absent()), R"({"exists":false})");
  // An empty file with mode 0 differs from a missing one by the exists member alone, so that
  // member is written even when false.
  EXPECT_EQ(text(FileRevision{true, 0, 0, ""}), R"({"exists":true})");
  // Keys come out sorted by name, not in field order, and 0600 is written as 6 * 64 = 384.
  EXPECT_EQ(text(FileRevision{true, 5, 0600, "d"}), R"({"digest":"d","exists":true,"mode":384,"size":5})");
}

}  // namespace
}  // namespace lorq::agent_engine
