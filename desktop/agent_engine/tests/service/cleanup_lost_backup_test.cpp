// A member's earlier value lives only in the backup our write took of the user's file. When
// that backup is gone or changed, the cleanup says so: the file's effect names each member
// it cannot give back and the backup it looked for, and the write does what the preview
// said, no more: a backup that goes or comes back in between makes the write stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>
#include "service/written_home.hpp"

namespace lorq::agent_engine::lost_backup {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::testing::backups_of;
using contract::testing::file_text;
using contract::testing::names_in;
using contract::testing::put_file;
using lorq::agent::Agent;
using lorq::agent::FileOperation;

enum class Loss : std::uint8_t { kDeleted, kChanged };

// Every backup of `file` deleted, or each changed by a byte (its digest is no longer the
// version's).
void lose_backups(const fs::path& file, Loss loss) {
  for (const auto& backup : backups_of(file)) {
    if (loss == Loss::kDeleted) {
      fs::remove(backup);
    } else {
      put_file(backup, file_text(backup).value_or("") + "\n", 0600);
    }
  }
}

const lorq::agent::AgentFileEffect* effect_of(const lorq::agent::AgentCleanupPreview& preview, const fs::path& path) {
  for (const auto& effect : preview.files) {
    if (effect.path == path.string()) return &effect;
  }
  return nullptr;
}

// The members an origin_unreadable warning of `effect` names, and the backup it names.
struct Unreadable {
  std::vector<std::string> members;
  std::string backup;
};
std::optional<Unreadable> unreadable_of(const lorq::agent::AgentFileEffect& effect) {
  for (const auto& warning : effect.warnings) {
    if (warning.code != "origin_unreadable") continue;
    Unreadable found;
    found.backup = warning.params.at("backup");
    const std::string& members = warning.params.at("members");
    for (std::size_t at = 0; at <= members.size();) {
      const auto next = std::min(members.find(", ", at), members.size());
      found.members.push_back(members.substr(at, next - at));
      at = next + 2;
    }
    return found;
  }
  return std::nullopt;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct LostRow {
  const char* name;
  Agent agent;
  fs::path testing::WrittenHome::*file;
  std::string before;
  // Members that held the user's value before the write: named, and taken out with ours.
  std::vector<std::string> named;
  // What the user had besides, which stays.
  std::string kept_text;
};

TEST(CleanupLostBackup, EachAgentNamesTheMembersItCannotGiveBackAndTakesOutOnlyOurs) {
  const std::vector<LostRow> rows = {
      {"Claude Code settings.json",
       Agent::kClaude,
       &testing::WrittenHome::claude,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-first","ANTHROPIC_BASE_URL":"https://api.example.test"},"theme":"dark"})",
       {"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"},
       "\"theme\""},
      {"opencode.json",
       Agent::kOpencode,
       &testing::WrittenHome::opencode,
       R"({"model":"other/x","theme":"dark"})",
       {"model", "provider.lorq-router"},
       "\"theme\""},
      {"Codex auth.json",
       Agent::kCodex,
       &testing::WrittenHome::codex_auth,
       R"({"OPENAI_API_KEY":"sk-first","auth_mode":"apikey","note":"mine"})",
       {"auth.OPENAI_API_KEY", "auth.auth_mode"},
       "\"note\""},
      {"Codex config.toml",
       Agent::kCodex,
       &testing::WrittenHome::codex_config,
       "model = \"gpt-first\"\napproval_policy = \"never\"\n",
       {"model", "model_provider"},
       "approval_policy"},
  };
  for (const auto& row : rows) {
    for (const Loss loss : {Loss::kDeleted, Loss::kChanged}) {
      SCOPED_TRACE(std::string(row.name) + (loss == Loss::kDeleted ? ", backups deleted" : ", backups changed"));
      testing::WrittenHome h;
      const fs::path file = h.*row.file;
      put_file(file, row.before, 0644);
      ASSERT_TRUE(h.write({row.agent}));
      ASSERT_FALSE(backups_of(file).empty());
      lose_backups(file, loss);

      auto shown = h.cleanup_preview(row.agent);
      ASSERT_TRUE(shown) << shown.error().message;
      const auto* effect = effect_of(*shown, file);
      ASSERT_NE(effect, nullptr);
      const auto unreadable = unreadable_of(*effect);
      ASSERT_TRUE(unreadable.has_value()) << effect->warning;
      EXPECT_EQ(unreadable->backup, file.string() + ".bak-<timestamp>-<random>");
      for (const auto& member : row.named) {
        EXPECT_TRUE(has(unreadable->members, member)) << member << " in " << effect->warning;
        EXPECT_FALSE(has(shown->restored_paths, member)) << member;
        // Said in English too, for callers that know no code.
        EXPECT_NE(effect->warning.find(member), std::string::npos) << effect->warning;
      }
      EXPECT_NE(effect->warning.find(unreadable->backup), std::string::npos) << effect->warning;
      EXPECT_TRUE(std::is_sorted(unreadable->members.begin(), unreadable->members.end()));

      auto done = agent_service_cleanup_write(*h.open(), row.agent, shown->revision_token, shown->managed_config_drift,
                                              std::nullopt);
      ASSERT_TRUE(done) << done.error().message;
      const std::string left = file_text(file).value_or("");
      EXPECT_EQ(left.find(testing::kHomeApiKey), std::string::npos) << left;
      EXPECT_EQ(left.find("127.0.0.1"), std::string::npos) << left;
      EXPECT_NE(left.find(row.kept_text), std::string::npos) << left;
      EXPECT_EQ(h.cleanup_preview(row.agent).error().code, ErrorCode::kAgentNotManaged);
    }
  }
}

TEST(CleanupLostBackup, ABackupThatGoesOrComesBackAfterThePreviewMakesTheWriteStale) {
  const std::string before =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-first","ANTHROPIC_BASE_URL":"https://api.example.test"}})";
  for (const bool gone_at_preview : {false, true}) {
    SCOPED_TRACE(gone_at_preview ? "gone at the preview, back at the write"
                                 : "there at the preview, gone at the write");
    testing::WrittenHome h;
    put_file(h.claude, before, 0644);
    ASSERT_TRUE(h.write({Agent::kClaude}));
    const auto backups = backups_of(h.claude);
    ASSERT_EQ(backups.size(), 1u);
    const fs::path aside = h.scratch / "aside";
    if (gone_at_preview) fs::rename(backups[0], aside);

    auto shown = h.cleanup_preview(Agent::kClaude);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(has(shown->restored_paths, "env.ANTHROPIC_AUTH_TOKEN"), !gone_at_preview);
    EXPECT_EQ(unreadable_of(*effect_of(*shown, h.claude)).has_value(), gone_at_preview);

    if (gone_at_preview) {
      fs::rename(aside, backups[0]);
    } else {
      fs::rename(backups[0], aside);
    }
    const std::string held = file_text(h.claude).value_or("");
    auto done = agent_service_cleanup_write(*h.open(), Agent::kClaude, shown->revision_token,
                                            shown->managed_config_drift, std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, ErrorCode::kPreviewStale);
    EXPECT_EQ(file_text(h.claude), held);

    // A new preview says what is so now, and its write does it.
    auto again = h.cleanup_preview(Agent::kClaude);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(has(again->restored_paths, "env.ANTHROPIC_AUTH_TOKEN"), gone_at_preview);
    ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kClaude, again->revision_token,
                                            again->managed_config_drift, std::nullopt));
    const auto left = contract::read_json(file_text(h.claude).value_or("")).value();
    EXPECT_EQ(left.contains("env") && left["env"].contains("ANTHROPIC_AUTH_TOKEN"), gone_at_preview)
        << contract::to_compact(left);
  }
}

// Nothing of ours left to take out, but a member our write left absent whose value of the
// user's no backup holds: the file is shown as preserved, with the warning, and stays.
TEST(CleanupLostBackup, AFileLeftAsItIsStillSaysWhatCannotComeBack) {
  testing::WrittenHome h;
  put_file(h.claude, R"({"env":{"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":"my haiku"}})", 0600);
  ASSERT_TRUE(h.write({Agent::kClaude}));
  lose_backups(h.claude, Loss::kDeleted);
  // The user writes the file anew in place, with nothing of ours.
  put_file(h.claude, "{\n  \"env\": {\n    \"USER\": \"1\"\n  }\n}\n", 0600);
  const std::string mine = file_text(h.claude).value_or("");

  auto shown = h.cleanup_preview(Agent::kClaude);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(*shown, h.claude);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->operation, FileOperation::kPreserve);
  EXPECT_FALSE(effect->backup_required);
  const auto unreadable = unreadable_of(*effect);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_TRUE(has(unreadable->members, "env.ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME")) << effect->warning;

  ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kClaude, shown->revision_token, shown->managed_config_drift,
                                          std::nullopt));
  EXPECT_EQ(file_text(h.claude), mine);
  EXPECT_TRUE(backups_of(h.claude).empty());
}

// A member of ours written twice, and not only as our write left it: the refusal names the
// file and its rule, for the page to word.
TEST(CleanupLostBackup, AMemberWrittenTwiceIsRefusedWithTheFileAndItsRule) {
  testing::WrittenHome h;
  ASSERT_TRUE(h.write({Agent::kClaude}));
  // An env of the user's before ours: the Agent reads ours, the last.
  std::string text = file_text(h.claude).value_or("");
  ASSERT_TRUE(text.starts_with("{"));
  text.insert(1, "\"env\":{\"USER\":\"mine\"},");
  put_file(h.claude, text, 0600);

  auto shown = h.cleanup_preview(Agent::kClaude);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().code, ErrorCode::kConfigInvalid);
  EXPECT_EQ(shown.error().path, std::optional<std::string>(h.claude.string()));
  EXPECT_EQ(shown.error().rule, std::optional<std::string>("member_repeated"));
  EXPECT_TRUE(lorq::agent::is_warning_code(*shown.error().rule));
  // The English message stays as it was.
  EXPECT_EQ(shown.error().message,
            "Claude Code settings.json holds env more than once, and not only as our last write left it: keep the one "
            "you want, then clean up again");
  EXPECT_EQ(file_text(h.claude), text);
}

}  // namespace
}  // namespace lorq::agent_engine::lost_backup
