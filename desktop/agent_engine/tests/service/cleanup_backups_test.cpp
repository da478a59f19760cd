// The backups our writes took of versions of a file that held only what our writes wrote: the
// cleanup deletes them with the file, lists them in its preview and binds them in its token,
// while every backup holding anything of the user's (or changed by the user) stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/written_home.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::testing::backups_of;
using contract::testing::file_text;
using contract::testing::put_file;
using lorq::agent::Agent;
using lorq::agent::AgentFileEffect;
using lorq::agent::FileOperation;

const AgentFileEffect* effect_of(const lorq::agent::AgentCleanupPreview& preview, const fs::path& path) {
  for (const auto& effect : preview.files) {
    if (effect.path == path.string()) return &effect;
  }
  return nullptr;
}

bool has_warning(const AgentFileEffect& effect, std::string_view code) {
  return std::any_of(effect.warnings.begin(), effect.warnings.end(),
                     [&](const lorq::agent::AgentWarning& warning) { return warning.code == code; });
}

// The backups the preview lists as going with the cleanup on the file's effect.
std::vector<fs::path> listed_backups(const AgentFileEffect& effect) {
  std::vector<fs::path> out;
  for (const auto& warning : effect.warnings) {
    if (warning.code != "backups_ours_alone") continue;
    std::string_view text = warning.params.at("backups");
    while (!text.empty()) {
      const auto comma = text.find(", ");
      out.emplace_back(std::string(text.substr(0, comma)));
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 2);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A second model configuration of each Agent, with the model the catalog calls "m2".
std::string second_config(Agent agent) {
  switch (agent) {
    case Agent::kClaude:
      return R"({"version":1,"claude":{"primary":{"model":"m2"},"haiku":{"inherit_primary":true},)"
             R"("sonnet":{"inherit_primary":true},"opus":{"model":"m2"}}})";
    case Agent::kOpencode:
      return R"({"version":1,"opencode":{"default_model":"m2","models":{"m2":{}}}})";
    case Agent::kCodex:
      return R"({"version":1,"codex":{"model":"m2"}})";
  }
  return {};
}

struct AgentCase {
  Agent agent;
  std::vector<fs::path testing::WrittenHome::*> files;
};

const std::vector<AgentCase> kAgents = {
    {Agent::kClaude, {&testing::WrittenHome::claude}},
    {Agent::kOpencode, {&testing::WrittenHome::opencode}},
    {Agent::kCodex, {&testing::WrittenHome::codex_auth, &testing::WrittenHome::codex_config}},
};

// Three writes into files our first write made: each later one backed up the one before.
::testing::AssertionResult write_chain(testing::WrittenHome& h, Agent agent) {
  for (const auto& config : {std::string(), second_config(agent), std::string()}) {
    if (auto written = h.write({agent}, config, {"m1", "m2"}); !written) return written;
  }
  return ::testing::AssertionSuccess();
}

TEST(CleanupBackups, TheWholeChainOfOursAloneGoesWithTheFile) {
  for (const auto& c : kAgents) {
    SCOPED_TRACE(std::string(lorq::agent::agent_name(c.agent)));
    testing::WrittenHome h;
    ASSERT_TRUE(write_chain(h, c.agent));
    auto shown = h.cleanup_preview(c.agent);
    ASSERT_TRUE(shown) << shown.error().message;
    for (const auto member : c.files) {
      const fs::path file = h.*member;
      ASSERT_EQ(backups_of(file).size(), 2u) << file;
      const auto* effect = effect_of(*shown, file);
      ASSERT_NE(effect, nullptr) << file;
      EXPECT_EQ(effect->operation, FileOperation::kDelete);
      EXPECT_EQ(listed_backups(*effect), backups_of(file)) << effect->warning;
      // Nothing else of earlier writes stays, so the page does not say so.
      EXPECT_FALSE(has_warning(*effect, "earlier_backups_kept")) << effect->warning;
    }
    ASSERT_TRUE(h.clean(c.agent));
    for (const auto member : c.files) {
      const fs::path file = h.*member;
      EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_EQ(backups_of(file), std::vector<fs::path>{}) << file;
    }
  }
}

// A backup the user put a value of theirs into, and one of a version that held the user's
// value: both stay,
// and the preview says backups of earlier writes stay.
TEST(CleanupBackups, WhatHoldsAnythingOfTheUsersStays) {
  for (const auto& c : kAgents) {
    SCOPED_TRACE(std::string(lorq::agent::agent_name(c.agent)));
    testing::WrittenHome h;
    ASSERT_TRUE(write_chain(h, c.agent));
    const fs::path file = h.*c.files.front();
    const fs::path changed = backups_of(file).front();
    // A value of the user's put in: the data, not the bytes, tell.
    std::string kept_bytes = file_text(changed).value_or("");
    ASSERT_TRUE(kept_bytes.starts_with("{")) << kept_bytes;
    kept_bytes.insert(1, R"("mine":"1",)");
    put_file(changed, kept_bytes, 0600);
    auto shown = h.cleanup_preview(c.agent);
    ASSERT_TRUE(shown) << shown.error().message;
    const auto* effect = effect_of(*shown, file);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(listed_backups(*effect), std::vector<fs::path>{backups_of(file).back()}) << effect->warning;
    EXPECT_TRUE(has_warning(*effect, "earlier_backups_kept")) << effect->warning;
    ASSERT_TRUE(h.clean(c.agent));
    EXPECT_EQ(backups_of(file), std::vector<fs::path>{changed});
    EXPECT_EQ(file_text(changed), kept_bytes);
  }

  // The user's own file: every backup holds the user's settings.
  testing::WrittenHome h;
  put_file(h.claude, R"({"theme":"dark"})", 0644);
  ASSERT_TRUE(write_chain(h, Agent::kClaude));
  const auto before = backups_of(h.claude);
  ASSERT_EQ(before.size(), 3u);
  auto shown = h.cleanup_preview(Agent::kClaude);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(*shown, h.claude);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(listed_backups(*effect), std::vector<fs::path>{});
  EXPECT_TRUE(has_warning(*effect, "earlier_backups_kept")) << effect->warning;
  ASSERT_TRUE(h.clean(Agent::kClaude));
  for (const auto& backup : before) EXPECT_TRUE(fs::exists(backup)) << backup;
}

// The chain stops at a version the user edited: the backups of ours alone before it still go,
// the later ones (holding the user's edit) stay with the file.
TEST(CleanupBackups, AnEditStopsTheChainButNotWhatCameBefore) {
  testing::WrittenHome h;
  ASSERT_TRUE(h.write({Agent::kClaude}, {}, {"m1", "m2"}));
  ASSERT_TRUE(h.write({Agent::kClaude}, second_config(Agent::kClaude), {"m1", "m2"}));
  const auto ours = backups_of(h.claude);
  ASSERT_EQ(ours.size(), 1u);
  std::string text = file_text(h.claude).value_or("");
  text.insert(text.find('{') + 1, R"("theme":"dark",)");
  put_file(h.claude, text, 0600);
  ASSERT_TRUE(h.write({Agent::kClaude}, {}, {"m1", "m2"}));
  ASSERT_EQ(backups_of(h.claude).size(), 2u);
  ASSERT_TRUE(h.clean(Agent::kClaude));
  EXPECT_TRUE(fs::exists(h.claude));
  // The one holding the user's edit, and the one the cleanup took of the file it changed.
  auto left = backups_of(h.claude);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(std::find(left.begin(), left.end(), ours.front()), left.end());
}

// Each backup the preview lists is bound by its token: one given a value of the user's or
// removed before the cleanup makes it stale, and nothing is cleaned.
TEST(CleanupBackups, AListedBackupChangedAfterThePreviewMakesItStale) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "changed");
    testing::WrittenHome h;
    ASSERT_TRUE(write_chain(h, Agent::kOpencode));
    auto service = h.open();
    ASSERT_TRUE(service);
    auto shown = agent_service_cleanup_preview(*service, Agent::kOpencode, std::nullopt);
    ASSERT_TRUE(shown) << shown.error().message;
    const fs::path backup = backups_of(h.opencode).back();
    if (removed) {
      fs::remove(backup);
    } else {
      // A value of the user's put in: it holds something of theirs now.
      std::string bytes = file_text(backup).value_or("");
      ASSERT_TRUE(bytes.starts_with("{")) << bytes;
      put_file(backup, bytes.insert(1, R"("mine":"1",)"), 0600);
    }
    auto done = agent_service_cleanup_write(*service, Agent::kOpencode, shown->revision_token,
                                            shown->managed_config_drift, std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, contract::ErrorCode::kPreviewStale) << done.error().message;
    EXPECT_TRUE(fs::exists(h.opencode));
  }
}

}  // namespace
}  // namespace lorq::agent_engine
