#include <lorq/desktop/diagnostics_commands.hpp>

#include <filesystem>

#include <gtest/gtest.h>
#include <lorq/contract/json.hpp>

#include "live_desktop.hpp"

namespace lorq::desktop {
namespace {

using contract::CommandError;
using contract::Diagnostics;
using contract::ManagerFailure;

const ManagerFailure kTimeout{"watchdog_timeout", "OPERATION_TIMEOUT"};
const std::string kLine = "manager recent_failure stage=watchdog_timeout code=OPERATION_TIMEOUT\n";

TEST(AppendRecentFailure, AddsTheLineOnceWithASeparatorWhereNeeded) {
  EXPECT_EQ(append_recent_failure("", kTimeout), kLine);
  EXPECT_EQ(append_recent_failure("router ok", kTimeout), "router ok\n" + kLine);
  EXPECT_EQ(append_recent_failure("router ok\n", kTimeout), "router ok\n" + kLine);
  // Already there anywhere, exactly: unchanged.
  const std::string twice = "a\n" + kLine + "b";
  EXPECT_EQ(append_recent_failure(twice, kTimeout), twice);
  EXPECT_EQ(append_recent_failure(append_recent_failure("x", kTimeout), kTimeout), "x\n" + kLine);
}

TEST(AppendRecentFailure, CutsLongSummariesFromTheEndKeepingTheLineWhole) {
  const std::size_t limit = kMaxDiagnosticsSummary;
  // Exactly full with the separator: no cut.
  const std::string fits(limit - kLine.size() - 1, 'a');
  EXPECT_EQ(append_recent_failure(fits, kTimeout), fits + "\n" + kLine);
  // Full summaries are cut to leave room for the separator and the line.
  const std::string full(limit, 'a');
  const std::string cut = append_recent_failure(full, kTimeout);
  EXPECT_EQ(cut.size(), limit);
  EXPECT_TRUE(cut.ends_with("a\n" + kLine));
  // A cut inside a character drops the character whole.
  std::string wide(limit - kLine.size() - 2, 'a');
  wide += "\xE4\xB8\xAD";  // one character across the cut
  wide += std::string(100, 'b');
  const std::string trimmed = append_recent_failure(wide, kTimeout);
  EXPECT_LE(trimmed.size(), limit);
  EXPECT_EQ(trimmed, std::string(limit - kLine.size() - 2, 'a') + "\n" + kLine);
  // The separator is judged on the cut text: a final line feed cut away is put back, so the
  // line never runs on from the text before it.
  const std::string ends_in_feed = std::string(limit - 1, 'a') + "\n";
  EXPECT_EQ(append_recent_failure(ends_in_feed, kTimeout), std::string(limit - kLine.size() - 1, 'a') + "\n" + kLine);
  // A line feed the cut leaves at the end needs no second one.
  std::string feed_at_cut(limit - kLine.size() - 2, 'a');
  feed_at_cut += "\n" + std::string(50, 'b');
  EXPECT_EQ(append_recent_failure(feed_at_cut, kTimeout), std::string(limit - kLine.size() - 2, 'a') + "\n" + kLine);
}

TEST(CompleteDiagnostics, UsesTheManagersAnswerOrBuildsTheFallback) {
  const ManagerFailure recorded{"unexpected_exit", "MANAGER_FAILED"};
  // The manager's own failure wins over the recorded pair.
  Diagnostics manager_named{"state=running", "desktop_owned", kTimeout};
  auto kept = complete_diagnostics(manager_named, recorded);
  EXPECT_EQ(kept.manager_failure, kTimeout);
  EXPECT_EQ(kept.summary, "state=running\n" + kLine);
  EXPECT_EQ(kept.router_state, "desktop_owned");

  auto added = complete_diagnostics(Diagnostics{"state=absent", std::nullopt, std::nullopt}, recorded);
  EXPECT_EQ(added.manager_failure, recorded);
  EXPECT_EQ(added.summary, "state=absent\nmanager recent_failure stage=unexpected_exit code=MANAGER_FAILED\n");
  EXPECT_EQ(complete_diagnostics(Diagnostics{"plain", std::nullopt, std::nullopt}, std::nullopt).summary, "plain");

  // Failures: the recorded pair, else the error's own stage, else nothing.
  CommandError timeout = contract::new_command_error("OPERATION_TIMEOUT", "manager operation timed out");
  timeout.stage = "watchdog_timeout";
  auto bootstrap = complete_diagnostics(std::unexpected(timeout), recorded);
  EXPECT_EQ(
      contract::to_compact(contract::encode_json(bootstrap)),
      R"({"summary":"manager bootstrap stage=unexpected_exit code=MANAGER_FAILED","manager_failure":{"stage":"unexpected_exit","code":"MANAGER_FAILED"}})");
  EXPECT_EQ(
      contract::to_compact(contract::encode_json(complete_diagnostics(std::unexpected(timeout), std::nullopt))),
      R"({"summary":"manager bootstrap stage=watchdog_timeout code=OPERATION_TIMEOUT","manager_failure":{"stage":"watchdog_timeout","code":"OPERATION_TIMEOUT"}})");
  EXPECT_EQ(contract::to_compact(contract::encode_json(
                complete_diagnostics(std::unexpected(contract::manager_failed_error()), std::nullopt))),
            R"({"summary":"manager unavailable"})");
}

TEST(DiagnosticsCommands, CollectAndSnapshotThroughTheDesktop) {
  testing::LiveDesktop desktop;
  auto collected = desktop.invoke("diagnostics_collect");
  ASSERT_TRUE(collected.resolved);
  EXPECT_TRUE(collected.value["summary"].is_string());
  auto snapshot = desktop.invoke("diagnostics_snapshot");
  ASSERT_TRUE(snapshot.resolved);
  ASSERT_TRUE(snapshot.value.contains("summary"));
  std::string previous;
  for (const auto& [name, value] : snapshot.value.items()) {
    EXPECT_LT(previous, name);
    previous = name;
  }
  // Cancelled (the recording shell has no dialog): audited, and the file was rewritten.
  EXPECT_EQ(desktop.invoke_text("export_support_bundle"),
            R"({"code":"DIALOG_CANCELLED","message":"export cancelled"})");
  EXPECT_EQ(testing::LiveDesktop::count_failed("DIALOG_CANCELLED"), 1U);
  EXPECT_TRUE(std::filesystem::exists(desktop.data_dir() / "last-diagnostics.json"));

  // Answered: the bundle is where the dialog points, and the answer is that path, for the
  // page to say where it went.
  const std::filesystem::path bundle = desktop.folder() / "导出" / "bundle 1.zip";
  std::filesystem::create_directories(bundle.parent_path());
  desktop.shell().answer_save_dialogs(bundle);
  EXPECT_EQ(desktop.invoke_text("export_support_bundle"), contract::to_compact(contract::Json(bundle.string())));
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle));
}

}  // namespace
}  // namespace lorq::desktop
