// What cleanup gives back besides the user's values: the Codex login a write replaced
// with the API key, and an opencode.jsonc that a write migrated to opencode.json. Each
// comes back from the write's verified backup, byte for byte, only while the file the
// write left is still as it left it; otherwise the user's values stay where they are and
// the preview names the backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <lorq/agent/warnings.hpp>
#include <lorq/contract/json.hpp>
#include "service/written_home.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::names_in;
using contract::testing::put_file;
using lorq::agent::Agent;
using lorq::agent::FileOperation;
using lorq::agent::Format;

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The one file in `folder` whose name starts with `prefix`.
std::string only_backup(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& name : names_in(folder)) {
    if (name.starts_with(prefix)) found.push_back((folder / name).string());
  }
  EXPECT_EQ(found.size(), 1u) << prefix;
  return found.empty() ? std::string() : found[0];
}

const lorq::agent::AgentFileEffect* effect_of(const lorq::agent::AgentCleanupPreview& preview, const fs::path& path) {
  for (const auto& effect : preview.files) {
    if (effect.path == path.string()) return &effect;
  }
  return nullptr;
}

// The effect's warnings in English but the note that backups of earlier writes stay, which a
// file the user had before our write carries: that it does is asserted on its own.
std::string warning_but_kept_note(const lorq::agent::AgentFileEffect& effect, const fs::path& file) {
  std::vector<lorq::agent::AgentWarning> rest;
  bool noted = false;
  for (const auto& warning : effect.warnings) {
    if (warning.code != "earlier_backups_kept") {
      rest.push_back(warning);
      continue;
    }
    noted = noted || warning.params.at("backup") == file.string() + ".bak-<timestamp>-<random>";
  }
  EXPECT_TRUE(noted) << effect.warning;
  return lorq::agent::warning_english(rest);
}

// Codex's own layout of a ChatGPT login.
const std::string kChatgptLogin =
    "{\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\n    \"id_token\": \"eyJ.id\",\n    \"access_token\": "
    "\"eyJ.access\",\n    \"refresh_token\": \"rt-1\",\n    \"account_id\": \"acct-1\"\n  },\n  \"last_refresh\": "
    "\"2026-11-02T08:15:00.123456Z\"\n}";

TEST(CleanupRestore, TheChatgptLoginTheWriteReplacedComesBackWhileAuthJsonIsAsTheWriteLeftIt) {
  testing::WrittenHome h;
  put_file(h.codex_auth, kChatgptLogin, 0640);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  ASSERT_EQ(file_text(h.codex_auth).value_or("").find("tokens"), std::string::npos);

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* auth = effect_of(*shown, h.codex_auth);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->operation, FileOperation::kReplace);
  EXPECT_EQ(warning_but_kept_note(*auth, h.codex_auth), "restores the ChatGPT login that was in place before");
  EXPECT_TRUE(has(shown->restored_paths, "auth.tokens"));
  EXPECT_TRUE(has(shown->restored_paths, "auth.last_refresh"));
  EXPECT_TRUE(has(shown->removed_paths, "auth.auth_mode"));
  EXPECT_FALSE(shown->managed_config_drift);

  ASSERT_TRUE(h.clean(Agent::kCodex));
  EXPECT_EQ(file_text(h.codex_auth), kChatgptLogin);
  EXPECT_EQ(mode_of(h.codex_auth), 0640u);
}

// A member the user added since is theirs: the login comes back beside it while our key and
// its mode are still ours.
TEST(CleanupRestore, AnAuthJsonChangedSinceGetsTheLoginBackBesideTheUsersMembers) {
  testing::WrittenHome h;
  put_file(h.codex_auth, kChatgptLogin);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  auto edited = contract::read_json(file_text(h.codex_auth).value_or("")).value();
  edited["preferred_store"] = "file";
  put_file(h.codex_auth, contract::to_pretty(edited));

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* auth = effect_of(*shown, h.codex_auth);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->operation, FileOperation::kReplace);
  EXPECT_EQ(warning_but_kept_note(*auth, h.codex_auth),
            "restores the ChatGPT login that was in place before; the settings you added to auth.json since stay");
  EXPECT_TRUE(has(shown->restored_paths, "auth.tokens"));
  EXPECT_TRUE(shown->managed_config_drift);

  ASSERT_TRUE(h.clean(Agent::kCodex));
  auto expected = contract::read_json(kChatgptLogin).value();
  expected["preferred_store"] = "file";
  EXPECT_EQ(contract::sorted_copy(contract::read_json(file_text(h.codex_auth).value_or("")).value()),
            contract::sorted_copy(expected));
}

// A key of the user's own in place of ours: the login stays in the backup, which is named.
TEST(CleanupRestore, AnAuthJsonWithTheUsersKeyLosesNothingAndThePreviewNamesTheLoginsBackup) {
  testing::WrittenHome h;
  put_file(h.codex_auth, kChatgptLogin);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  const std::string backup = only_backup(h.codex_auth.parent_path(), "auth.json.bak-");
  EXPECT_EQ(file_text(backup), kChatgptLogin);
  auto edited = contract::read_json(file_text(h.codex_auth).value_or("")).value();
  edited["OPENAI_API_KEY"] = "sk-user-own";
  put_file(h.codex_auth, contract::to_pretty(edited));

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* auth = effect_of(*shown, h.codex_auth);
  ASSERT_NE(auth, nullptr);
  EXPECT_NE(auth->warning.find("only the API key is removed"), std::string::npos) << auth->warning;
  EXPECT_NE(auth->warning.find(backup), std::string::npos) << auth->warning;
  EXPECT_FALSE(has(shown->restored_paths, "auth.tokens"));

  ASSERT_TRUE(h.clean(Agent::kCodex));
  EXPECT_EQ(file_text(h.codex_auth).value_or("").find("tokens"), std::string::npos);
  EXPECT_NE(file_text(h.codex_auth).value_or("").find("sk-user-own"), std::string::npos);
  EXPECT_EQ(file_text(backup), kChatgptLogin);
}

// An API-key login of the user's own has nothing taken away but its key: no login note.
TEST(CleanupRestore, AnAuthJsonWithoutALoginGetsNoLoginNote) {
  testing::WrittenHome h;
  put_file(h.codex_auth, R"({"OPENAI_API_KEY":"sk-user-own","auth_mode":"apikey"})");
  ASSERT_TRUE(h.write({Agent::kCodex}));
  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* auth = effect_of(*shown, h.codex_auth);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(warning_but_kept_note(*auth, h.codex_auth), "");
  ASSERT_TRUE(h.clean(Agent::kCodex));
  EXPECT_EQ(contract::read_json(file_text(h.codex_auth).value_or("")).value(),
            contract::Json::parse(R"({"OPENAI_API_KEY":"sk-user-own","auth_mode":"apikey"})"));
}

// Members an Agent reads together come back together or not at all: beside the one the
// user changed since the write, ours goes rather than get back a value that never stood
// beside the user's, and the preview names the backup that keeps it.
TEST(CleanupRestore, APairTheUserChangedOneMemberOfKeepsTheirChoiceAndThePreviewNamesTheBackup) {
  struct Case {
    const char* name;
    Agent agent;
    fs::path testing::WrittenHome::*file;
    std::string before;
    std::vector<std::string> changed;  // the member the user sets, in the file
    std::string value;
    std::string removed;  // ours beside it, as the preview lists it
    std::string kept;
    std::string after;
  };
  const Case cases[] = {
      {"Codex login mode",
       Agent::kCodex,
       &testing::WrittenHome::codex_auth,
       R"({"OPENAI_API_KEY":"sk-first","auth_mode":"apikey"})",
       {"auth_mode"},
       "chatgpt",
       "auth.OPENAI_API_KEY",
       "auth.auth_mode",
       R"({"auth_mode":"chatgpt"})"},
      {"Claude Code base URL",
       Agent::kClaude,
       &testing::WrittenHome::claude,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-first","ANTHROPIC_BASE_URL":"https://api.example.test"}})",
       {"env", "ANTHROPIC_BASE_URL"},
       "https://mine.example.test",
       "env.ANTHROPIC_AUTH_TOKEN",
       "env.ANTHROPIC_BASE_URL",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example.test"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WrittenHome h;
    const fs::path& file = h.*c.file;
    put_file(file, c.before, 0644);
    ASSERT_TRUE(h.write({c.agent}));
    const std::string backup = only_backup(file.parent_path(), file.filename().string() + ".bak-");
    auto edited = contract::read_json(file_text(file).value_or("")).value();
    contract::Json* at = &edited;
    for (const auto& name : c.changed) at = &(*at)[name];
    *at = c.value;
    put_file(file, contract::to_pretty(edited));

    auto shown = h.cleanup_preview(c.agent);
    ASSERT_TRUE(shown) << shown.error().message;
    const auto* effect = effect_of(*shown, file);
    ASSERT_NE(effect, nullptr);
    EXPECT_NE(effect->warning.find("yours stays as you set it and ours beside it is removed, not given back"),
              std::string::npos)
        << effect->warning;
    EXPECT_NE(effect->warning.find("is kept in " + backup), std::string::npos) << effect->warning;
    EXPECT_TRUE(has(shown->removed_paths, c.removed));
    EXPECT_FALSE(has(shown->restored_paths, c.removed));
    EXPECT_TRUE(has(shown->kept_paths, c.kept));

    ASSERT_TRUE(h.clean(c.agent));
    EXPECT_EQ(contract::read_json(file_text(file).value_or("")).value(), contract::Json::parse(c.after));
    EXPECT_EQ(file_text(backup), c.before);
    // No secret is left, so the user's own mode comes back.
    EXPECT_EQ(mode_of(file), 0644u);
  }
}

const std::string kJsonc = "// mine\n{\"theme\": \"dark\", /* c */ \"model\": \"other/x\",}";

TEST(CleanupRestore, AMigratedOpencodeJsoncComesBackByteForByteWhileOpencodeJsonIsOurs) {
  for (const bool schema_added : {false, true}) {
    SCOPED_TRACE(schema_added ? "opencode added its $schema since" : "as written");
    testing::WrittenHome h;
    const fs::path jsonc = h.opencode_dir / "opencode.jsonc";
    put_file(jsonc, kJsonc, 0644);
    ASSERT_TRUE(h.write({Agent::kOpencode}));
    ASSERT_FALSE(fs::exists(jsonc));
    ASSERT_TRUE(fs::exists(h.opencode));
    if (schema_added) {
      auto document = contract::read_json(file_text(h.opencode).value_or("")).value();
      document["$schema"] = "https://opencode.ai/config.json";
      put_file(h.opencode, contract::to_pretty(document), 0600);
    }

    auto shown = h.cleanup_preview(Agent::kOpencode);
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->files.size(), 2u);
    EXPECT_EQ(shown->files[0].path, jsonc.string());
    EXPECT_EQ(shown->files[0].operation, FileOperation::kCreate);
    EXPECT_EQ(shown->files[0].format, Format::kJsonc);
    EXPECT_FALSE(shown->files[0].backup_required);
    EXPECT_EQ(shown->files[0].warning,
              "puts back opencode.jsonc exactly as it was before the first write, comments included");
    EXPECT_EQ(shown->files[1].path, h.opencode.string());
    EXPECT_EQ(shown->files[1].operation, FileOperation::kDelete);
    // As the write left it, or with opencode's own "$schema" alone added, opencode.json
    // holds only what we wrote: its backup goes too.
    EXPECT_EQ(warning_but_kept_note(shown->files[1], jsonc),
              "removes the opencode.json that the write made from opencode.jsonc; no backup of it is kept, since "
              "opencode.jsonc comes back");
    EXPECT_FALSE(shown->files[1].backup_required);
    EXPECT_TRUE(has(shown->restored_paths, "model"));
    EXPECT_FALSE(shown->managed_config_drift);

    ASSERT_TRUE(h.clean(Agent::kOpencode));
    EXPECT_EQ(file_text(jsonc), kJsonc);
    EXPECT_EQ(mode_of(jsonc), 0644u);
    EXPECT_FALSE(fs::exists(h.opencode));
    const auto names = names_in(h.opencode_dir);
    EXPECT_FALSE(std::any_of(names.begin(), names.end(),
                             [](const std::string& name) { return name.starts_with("opencode.json.bak-"); }));
  }
}

TEST(CleanupRestore, AMigratedOpencodeJsonChangedSinceGetsTheUsersOwnValuesBack) {
  testing::WrittenHome h;
  const fs::path jsonc = h.opencode_dir / "opencode.jsonc";
  put_file(jsonc, kJsonc);
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  const std::string backup = only_backup(h.opencode_dir, "opencode.jsonc.bak-");
  auto edited = contract::read_json(file_text(h.opencode).value_or("")).value();
  edited["share"] = "manual";
  put_file(h.opencode, contract::to_pretty(edited), 0600);

  auto shown = h.cleanup_preview(Agent::kOpencode);
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_EQ(shown->files.size(), 1u);
  EXPECT_EQ(shown->files[0].path, h.opencode.string());
  EXPECT_EQ(shown->files[0].operation, FileOperation::kReplace);
  EXPECT_NE(shown->files[0].warning.find(backup), std::string::npos) << shown->files[0].warning;
  EXPECT_TRUE(has(shown->restored_paths, "model"));

  ASSERT_TRUE(h.clean(Agent::kOpencode));
  EXPECT_FALSE(fs::exists(jsonc));
  const std::string left = file_text(h.opencode).value_or("");
  EXPECT_EQ(contract::sorted_copy(contract::read_json(left).value()),
            contract::Json::parse(R"({"model":"other/x","share":"manual","theme":"dark"})"));
  // The member the user added stays where they put it, after the ones in name order.
  EXPECT_GT(left.find("\"share\""), left.find("\"theme\"")) << left;
  EXPECT_EQ(file_text(backup), kJsonc);
}

// Someone made a new opencode.jsonc since: it is theirs, and opencode.json keeps the values.
TEST(CleanupRestore, ANewOpencodeJsoncIsNeverOverwritten) {
  testing::WrittenHome h;
  const fs::path jsonc = h.opencode_dir / "opencode.jsonc";
  put_file(jsonc, kJsonc);
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  // Written between the cleanup's preview and its write, the preview goes stale.
  auto shown = h.cleanup_preview(Agent::kOpencode);
  ASSERT_TRUE(shown) << shown.error().message;
  put_file(jsonc, "{}");
  auto service = h.open();
  ASSERT_TRUE(service);
  auto late = agent_service_cleanup_write(*service, Agent::kOpencode, shown->revision_token, false, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, contract::ErrorCode::kPreviewStale);
  EXPECT_EQ(file_text(jsonc), "{}");
  EXPECT_TRUE(fs::exists(h.opencode));
}

}  // namespace
}  // namespace lorq::agent_engine
