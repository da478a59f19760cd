/*
 * Checks two validators: one that judges a whole set of cleanup claims and one that judges a list
 * of paths on its own. The helpers build a set the first validator is expected to accept, and
 * every row of its table edits a newly built copy, so a refusal can be traced to that row's edit.
 * The second table passes its lists straight in. Several limits are checked from both sides, with
 * one row at the last accepted value and one just past it.
 */
#include "tokens/token.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lorq::agent_engine {
namespace {

// The parentheses pick the count-and-character constructor, giving 43 letters. Braces would make a
// string of two characters instead.
const std::string kDigest(43, 'd');

FileRevision present(std::uint64_t size = 10) { return FileRevision{true, size, 0600, kDigest}; }

// One path fills source, target and backup source, and both revisions are equal, because the table
// expects a claim to be refused when any of these differ. The removed paths must stay sorted:
// "model" is a proper prefix of "model_providers.lorq-router", so it comes first.
CleanupFileClaim replace_claim(std::string role = "config", std::string path = "/h/.codex/config.toml") {
  CleanupFileClaim file;
  file.role = std::move(role);
  file.source_path = path;
  file.target_path = path;
  file.operation = "replace";
  file.backup_required = true;
  file.backup_source = path;
  file.source_revision = present();
  file.target_revision = present();
  file.removed_paths = {"model", "model_providers.lorq-router"};
  return file;
}

// A recorded file found absent: nothing to remove, and drift set.
CleanupFileClaim absent_deletion() {
  // Both revisions, the backup fields and the removed paths keep their defaults. The drift flag
  // belongs to the enclosing claims, so a row that adds this file has to set it there itself.
  CleanupFileClaim file;
  file.role = "auth";
  file.source_path = "/h/.codex/auth.json";
  file.target_path = file.source_path;
  file.operation = "delete";
  return file;
}

CleanupClaims valid_claims() {
  CleanupClaims claims;
  claims.state_operation = "replace";
  claims.state_revision = present(100);
  claims.files = {replace_claim()};
  return claims;
}

TEST(ValidateCleanupClaims, EachRuleRefusesItsOwnFault) {
  struct Case {
    const char* name;
    std::function<void(CleanupClaims&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"the base claims", [](CleanupClaims&) {}, true},
      {"no files", [](CleanupClaims& c) { c.files.clear(); }, true},
      {"a state deletion", [](CleanupClaims& c) { c.state_operation = "delete"; }, true},
      {"sixteen files",
       [](CleanupClaims& c) {
         // The base set already holds one file, so it is cleared to make the count exact. The
         // paths run from /h/f0 to /h/f15 and differ because a repeated role and target would be
         // refused for another reason.
         c.files.clear();
         for (int i = 0; i < 16; ++i) c.files.push_back(replace_claim("config", "/h/f" + std::to_string(i)));
       },
       true},
      {"seventeen files",
       [](CleanupClaims& c) {
         c.files.clear();
         for (int i = 0; i < 17; ++i) c.files.push_back(replace_claim("config", "/h/f" + std::to_string(i)));
       },
       false},
      {"another state operation", [](CleanupClaims& c) { c.state_operation = "create"; }, false},
      {"an absent state record", [](CleanupClaims& c) { c.state_revision = FileRevision::absent(); }, false},
      {"a state record of 1 GiB", [](CleanupClaims& c) { c.state_revision.size = 1073741824; }, true},
      {"a state record over 1 GiB", [](CleanupClaims& c) { c.state_revision.size = 1073741825; }, false},
      {"a state digest with white space", [](CleanupClaims& c) { c.state_revision.digest = " d"; }, false},
      {"the same role and target twice", [](CleanupClaims& c) { c.files.push_back(replace_claim()); }, false},
      {"the same target in another role", [](CleanupClaims& c) { c.files.push_back(replace_claim("auth")); }, true},
      {"named backups in order",
       [](CleanupClaims& c) {
         c.named_backups = {"/h/a.bak-1", "/h/a.bak-2"};
       },
       true},
      {"named backups out of order",
       [](CleanupClaims& c) {
         // The same two names as in the row before, swapped, so order alone decides.
         c.named_backups = {"/h/a.bak-2", "/h/a.bak-1"};
       },
       false},
      {"a named backup twice",
       [](CleanupClaims& c) {
         c.named_backups = {"/h/a.bak-1", "/h/a.bak-1"};
       },
       false},
      {"an absent deletion with drift",
       [](CleanupClaims& c) {
         c.managed_config_drift = true;
         c.files.push_back(absent_deletion());
       },
       true},
      {"an absent deletion without drift", [](CleanupClaims& c) { c.files.push_back(absent_deletion()); }, false},
      {"an absent deletion that removes paths",
       [](CleanupClaims& c) {
         c.managed_config_drift = true;
         c.files.push_back(absent_deletion());
         c.files.back().removed_paths = {"auth.auth_mode"};
       },
       false},
      {"an absent file replaced",
       [](CleanupClaims& c) {
         c.managed_config_drift = true;
         c.files.push_back(absent_deletion());
         c.files.back().operation = "replace";
       },
       false},
      {"an absent revision with a size",
       [](CleanupClaims& c) {
         c.managed_config_drift = true;
         c.files.push_back(absent_deletion());
         // Both sizes change together. Changing one would make the revisions differ, which is
         // refused by itself and would hide the rule under test.
         c.files.back().source_revision.size = 1;
         c.files.back().target_revision.size = 1;
       },
       false},
      {"another role", [](CleanupClaims& c) { c.files[0].role = "state"; }, false},
      {"another operation", [](CleanupClaims& c) { c.files[0].operation = "create"; }, false},
      {"a relative source", [](CleanupClaims& c) { c.files[0].source_path = "h/config.toml"; }, false},
      {"source and target differ", [](CleanupClaims& c) { c.files[0].target_path = "/h/other.toml"; }, false},
      {"revisions differ", [](CleanupClaims& c) { c.files[0].target_revision.mode = 0644; }, false},
      {"a source over 1 GiB",
       [](CleanupClaims& c) {
         // One byte past 1073741824, set on both sides so that the two revisions still match.
         c.files[0].source_revision.size = 1073741825;
         c.files[0].target_revision.size = 1073741825;
       },
       false},
      {"no backup of a present file", [](CleanupClaims& c) { c.files[0].backup_required = false; }, false},
      {"a backup of another file", [](CleanupClaims& c) { c.files[0].backup_source = "/h/other"; }, false},
      // It gives the file its mode back.
      {"a replace that removes nothing", [](CleanupClaims& c) { c.files[0].removed_paths.clear(); }, true},
      {"a delete that lists nothing",
       [](CleanupClaims& c) {
         c.files[0].removed_paths.clear();
         c.files[0].operation = "delete";
       },
       true},
      {"removed paths out of order",
       [](CleanupClaims& c) {
         c.files[0].removed_paths = {"model_providers.lorq-router", "model"};
       },
       false},
  };
  for (const auto& c : cases) {
    // Built again for each row, so no edit carries over into the next one.
    CleanupClaims claims = valid_claims();
    c.edit(claims);
    EXPECT_EQ(validate_cleanup_claims(claims), c.valid) << c.name;
  }
}

TEST(CheckSortedPathList, OrderLengthsAndWhiteSpace) {
  std::vector<std::string> at_limit;
  // The numbers are padded to three digits so that byte order follows counting order: 7 gives
  // "p007" and 42 gives "p042". Unpadded, "p10" would sort before "p2" and the list would fail on
  // its order.
  for (int i = 0; i < 256; ++i)
    at_limit.push_back("p" + std::string(3 - std::to_string(i).size(), '0') + std::to_string(i));
  std::vector<std::string> over_limit = at_limit;
  // "p999" sorts after "p255", so the list stays ascending and only its length of 257 is wrong.
  over_limit.push_back("p999");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool valid;
  };
  // Order is by byte value: 'O' (0x4F) comes before 'a' (0x61), so "auth.OPENAI_API_KEY" precedes
  // "auth.auth_mode". Equal neighbours are refused, so the order is strict. The bytes C2 A0 are
  // the UTF-8 form of the no-break space, which shows that white space is not limited to ASCII.
  const Case cases[] = {
      {"empty", {}, true},
      {"ascending", {"auth.OPENAI_API_KEY", "auth.auth_mode", "model"}, true},
      {"a proper prefix first", {"env", "env.A"}, true},
      {"a proper prefix after", {"env.A", "env"}, false},
      {"a repeat", {"model", "model"}, false},
      {"descending", {"b", "a"}, false},
      {"256 entries", at_limit, true},
      {"257 entries", over_limit, false},
      {"an empty entry", {""}, false},
      {"a leading space", {" model"}, false},
      {"a trailing tab", {"model\t"}, false},
      {"a trailing no-break space", {"model\xC2\xA0"}, false},
      {"4096 bytes", {std::string(4096, 'a')}, true},
      {"4097 bytes", {std::string(4097, 'a')}, false},
      {"upper case sorts before lower", {"Z", "a"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_sorted_path_list(c.paths), c.valid) << c.name;
}

}  // namespace
}  // namespace lorq::agent_engine
