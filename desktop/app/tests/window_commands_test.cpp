/*
 * Drives the desktop's commands by name with JSON arguments, the way a page would, and checks the
 * answer together with what the command left behind: the lifecycle slot, the snapshot, files,
 * shell calls and log records. Refusals are mostly compared as exact compact JSON, so a changed
 * code or message breaks a test. Most tests build a live desktop; one uses a scripted manager to
 * see which parameters are sent on. Facility callbacks and the state they capture are set up
 * before the desktop, so the captured state outlives it.
 */
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/lifecycle_state.hpp>
#include <lorq/desktop/request_records.hpp>

#include <lorq/test_support/temp_dir.hpp>

#include "live_desktop.hpp"
#include "scripted_desktop.hpp"

namespace lorq::desktop::testing {
namespace {

using contract::Json;

// The exact text of a snapshot before the first poll: revision 0, each stored answer null and
// health not stale.
constexpr std::string_view kNullSnapshot =
    R"({"revision":0,"status":null,"health":null,"health_stale":false,"status_error":null,"health_error":null,"release_observation":null})";

TEST(RouterCommands, StartGivesDesktopOwnedAndTheSnapshotFollowsThenStop) {
  LiveDesktop desktop;
  // Nothing has polled yet: the snapshot is the empty one.
  EXPECT_EQ(desktop.invoke_text("poll_snapshot"), kNullSnapshot);

  auto started = desktop.invoke("router_start", Json{{"owner", "desktop"}});
  // A failed start stops the test here and prints the rejected value, since the checks after it
  // rely on a running router.
  ASSERT_TRUE(started.resolved) << contract::to_compact(started.value);
  EXPECT_EQ(started.value["state"], "desktop_owned");
  EXPECT_EQ(started.value["owner"], "desktop");
  EXPECT_EQ(started.value["listen_addr"], desktop.listen_addr());
  auto snapshot = desktop.invoke("poll_snapshot").value;
  // A lower bound, because background polls may raise the revision further between the start and
  // this read.
  EXPECT_GE(snapshot["revision"].get<std::uint64_t>(), 1U);
  EXPECT_EQ(snapshot["status"]["state"], "desktop_owned");
  // The start has to give the slot back, or the stop below would be refused as busy.
  EXPECT_FALSE(desktop.state()->lifecycle->busy());

  auto status = desktop.invoke("router_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value["state"], "desktop_owned");

  auto stopped = desktop.invoke("router_stop");
  ASSERT_TRUE(stopped.resolved) << contract::to_compact(stopped.value);
  // The scheduler's own polls may have stored a newer answer since; the state is the same.
  EXPECT_EQ(desktop.invoke("poll_snapshot").value["status"]["state"], stopped.value["state"]);

  std::vector<std::string> events;
  for (const auto& record : LiveDesktop::log()) events.push_back(record.event);
  const std::vector<std::string> expected = {"router.start_requested", "router.start_finished", "router.stop_requested",
                                             "router.stop_finished"};
  // Each search begins at the previous hit, so the four events must appear in this order while
  // others may lie between them. Once a name is missing, the iterator stays at the end and the
  // later names fail as well.
  auto it = events.begin();
  for (const auto& name : expected) {
    it = std::find(it, events.end(), name);
    EXPECT_NE(it, events.end()) << name;
  }
  // The whole start, status and stop sequence must leave no failure record.
  EXPECT_EQ(std::count(events.begin(), events.end(), "command.failed"), 0);
}

TEST(RouterCommands, OwnerAndSlotRefusalsAreAuditedAndLeaveTheSlotAlone) {
  LiveDesktop desktop;
  // The owner is compared exactly: a capital letter, an empty text and another known owner get the
  // same refusal.
  for (const char* owner : {"Desktop", "", "cli"}) {
    EXPECT_EQ(desktop.invoke_text("router_start", Json{{"owner", owner}}),
              R"({"code":"INVALID_PARAMS","message":"owner must be desktop"})");
  }
  EXPECT_FALSE(desktop.state()->lifecycle->busy());
  // The log holds back repeats of one code within 30 seconds.
  EXPECT_EQ(LiveDesktop::count_failed("INVALID_PARAMS"), 1U);

  // The test itself holds the slot here, standing in for another operation in progress.
  ASSERT_TRUE(desktop.state()->lifecycle->try_begin_lifecycle_operation());
  const std::string busy =
      R"({"code":"OPERATION_IN_PROGRESS","message":"another Router lifecycle operation is in progress"})";
  EXPECT_EQ(desktop.invoke_text("router_start", Json{{"owner", "desktop"}}), busy);
  EXPECT_EQ(desktop.invoke_text("router_stop"), busy);
  // A refused command must not release a slot it did not take; otherwise a third operation could
  // start beside the first.
  EXPECT_TRUE(desktop.state()->lifecycle->busy());
  desktop.state()->lifecycle->finish_lifecycle_operation();

  // A quit phase refuses the slot too.
  desktop.state()->lifecycle->set_draft_dirty(true);
  // With a dirty draft the quit waits for the window's answer. The slot is free by now, so the
  // refusal that follows comes from the quit phase alone.
  EXPECT_EQ(desktop.state()->lifecycle->request_quit(true), QuitAnswer::kAskWindow);
  EXPECT_EQ(desktop.invoke_text("router_stop"), busy);
  // Three refusals with this code, but one record, as repeats are held back.
  EXPECT_EQ(LiveDesktop::count_failed("OPERATION_IN_PROGRESS"), 1U);
  // The refusal comes before the start is announced, so the log must not claim that a start was
  // requested.
  for (const auto& record : LiveDesktop::log()) EXPECT_NE(record.event, "router.start_requested");
}

TEST(RouterCommands, AQuitAskedForDuringAStopRunsOnceTheSlotIsFree) {
  // Declared before the desktop so that it outlives the callback, and atomic because the callback
  // may run on another thread.
  std::atomic<int> quits = 0;
  LiveDesktop desktop([&quits](SetupConfig& config) {
    // Counting replaces the real quit, which would end the test process.
    config.facilities.quit_app = [&quits](DesktopShell&, const std::shared_ptr<LifecycleState>&) { ++quits; };
  });
  auto lifecycle = desktop.state()->lifecycle;
  // The stop's slot is taken inside the command; the quit request arrives while it runs.
  std::thread asker([&] {
    while (!lifecycle->busy()) std::this_thread::yield();
    // Deferred means that the quit is remembered and carried out when the running stop gives up
    // its slot.
    EXPECT_EQ(lifecycle->request_quit(false), QuitAnswer::kDeferred);
  });
  auto stopped = desktop.invoke("router_stop");
  asker.join();
  // The router never ran in this session, which the stop answers as the manager sees it.
  EXPECT_EQ(stopped.value.is_object(), true);
  // Exactly one quit, and it has already run by the time the stop has answered.
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(lifecycle->phase(), QuitPhase::kQuitConfirmed);
}

TEST(RouterCommands, HealthIsStoredInTheSnapshot) {
  LiveDesktop desktop;
  ASSERT_TRUE(desktop.invoke("router_start", Json{{"owner", "desktop"}}).resolved);
  auto health = desktop.invoke("router_health");
  // Both outcomes are accepted because health depends on what the router can reach. A success has
  // to show up in the snapshot, a failure has to be logged under its own code.
  if (health.resolved) {
    EXPECT_EQ(desktop.invoke("poll_snapshot").value["health"], health.value);
  } else {
    // The test relay is unreachable; a failed health leaves the snapshot's health alone.
    EXPECT_EQ(LiveDesktop::count_failed(health.value["code"].get<std::string>()), 1U);
  }
  // This test has started no observation, and cancelling still answers null instead of an error.
  EXPECT_EQ(desktop.invoke_text("router_cancel_release_observation"), "null");
}

TEST(VersionCommands, VersionsOfOurOwnRouterAndLogBounds) {
  LiveDesktop desktop;
  EXPECT_EQ(desktop.invoke_text("component_versions"), R"({"version":"0.6.1","management_protocol":"4"})");
  // The nearest values outside the range 1 to 200; the loop after it takes the two bounds
  // themselves.
  for (int limit : {0, 201}) {
    EXPECT_EQ(desktop.invoke_text("router_logs", Json{{"limit", limit}}),
              R"({"code":"INVALID_PARAMS","message":"log limit must be between 1 and 200"})");
  }
  for (int limit : {1, 200}) {
    auto logs = desktop.invoke("router_logs", Json{{"limit", limit}});
    EXPECT_TRUE(logs.resolved) << contract::to_compact(logs.value);
    EXPECT_TRUE(logs.value["lines"].is_array());
  }
  // Both bad limits were refused, but the second repeats the first one's code and is held back.
  EXPECT_EQ(LiveDesktop::count_failed("INVALID_PARAMS"), 1U);
}

TEST(CredentialCommands, SaveTrimsGetReadsDeleteEmpties) {
  std::atomic<int> changes = 0;
  LiveDesktop desktop([&changes](SetupConfig& config) {
    config.facilities.credential_changed = [&changes](const AppState&) { ++changes; };
  });
  // The answer when nothing is stored. It is a normal result, not an error, and a delete gives the
  // same one.
  const std::string empty = R"({"present":false,"fingerprint":"","saved_at":null})";
  EXPECT_EQ(desktop.invoke_text("get_credential"), empty);

  // The trim covers more than ASCII: the ideographic space U+3000 in front and the no-break space
  // U+00A0 at the end go too, along with tab, CR and LF, leaving sk-test.
  auto saved = desktop.invoke("save_credential", Json{{"apiKey", "\u3000 sk-test\t\r\n\u00a0"}});
  ASSERT_TRUE(saved.resolved);
  EXPECT_EQ(saved.value["fingerprint"], "ZHQA");
  // Reading back gives the same answer as the save did, including the time of saving.
  EXPECT_EQ(desktop.invoke("get_credential").value, saved.value);
  auto key = desktop.state()->credentials->load_api_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), "sk-test");
  EXPECT_EQ(changes.load(), 1);

  const std::string invalid =
      R"({"code":"CREDENTIAL_INVALID","message":"credential file is malformed; save the credential again"})";
  // Trimming leaves nothing of this key, and an empty key is invalid.
  EXPECT_EQ(desktop.invoke_text("save_credential", Json{{"apiKey", " \t\n"}}), invalid);
  // One byte above the limit of 16384.
  EXPECT_EQ(desktop.invoke_text("save_credential", Json{{"apiKey", std::string(16'385, 'k')}}), invalid);
  // A control character inside the key (C0, DEL or C1), which no header carries: every
  // discovery with it would fail as if the relay were gone. At either end it is trimmed.
  for (const std::string& control :
       {std::string(1, '\0'), std::string("\n"), std::string("\r"), std::string("\t"), std::string("\x1B"),
        std::string("\x01"), std::string("\x7F"), std::string("\xC2\x85"), std::string("\xC2\x9F")}) {
    // The control character is tried in a bare key and in one with outer spaces. The x behind it
    // keeps it inside the key after trimming, so it cannot simply be stripped.
    for (const std::string& key : {"sk-a" + control + "b", " sk-test" + control + "x "}) {
      EXPECT_EQ(desktop.invoke_text("save_credential", Json{{"apiKey", key}}), invalid)
          << ::testing::PrintToString(key);
    }
  }
  // After twenty refused saves (two above and nine characters in two keys each) the first key is
  // still stored.
  EXPECT_EQ(desktop.invoke("get_credential").value, saved.value);
  // Accepted although 16386 bytes are passed in, because the length is judged after the two outer
  // spaces are trimmed.
  EXPECT_TRUE(desktop.invoke("save_credential", Json{{"apiKey", " " + std::string(16'384, 'k') + " "}}).resolved);
  // Spaces inside a key stay allowed.
  ASSERT_TRUE(desktop.invoke("save_credential", Json{{"apiKey", "\nsk a\u00a0b\t"}}).resolved);
  // The outer newline and tab are gone, while the plain space and the no-break space inside the
  // key survive.
  EXPECT_EQ(desktop.state()->credentials->load_api_key()->view(), "sk a\u00a0b");
  // One notification for each of the three accepted saves, none for the refused ones.
  EXPECT_EQ(changes.load(), 3);

  EXPECT_EQ(desktop.invoke_text("delete_credential"), empty);
  EXPECT_EQ(desktop.invoke_text("delete_credential"), empty);
  EXPECT_EQ(desktop.invoke_text("get_credential"), empty);
  // Both deletes notify, the second one too although nothing was left to delete: 3 + 2 = 5.
  EXPECT_EQ(changes.load(), 5);
  EXPECT_EQ(LiveDesktop::count_failed("CREDENTIAL_INVALID"), 1U);

  std::vector<std::string> results;
  for (const auto& record : LiveDesktop::log()) {
    // The stage names the operation and the detail its result. Refused saves must not appear among
    // these records, since they changed nothing.
    if (record.event == "credential.changed")
      results.push_back(record.stage.value_or("") + " " + record.detail->at("result"));
  }
  EXPECT_EQ(results,
            (std::vector<std::string>{"save saved", "save saved", "save saved", "delete deleted", "delete deleted"}));

  // A hand-edited file with a member of its own is reported, not removed.
  std::ofstream(desktop.data_dir() / "credentials.json")
      << R"({"version":1,"saved_at":"2027-01-15T08:00:00Z","key":"k","note":"mine"})";
  EXPECT_EQ(desktop.invoke_text("get_credential"), invalid);
  EXPECT_TRUE(std::filesystem::exists(desktop.data_dir() / "credentials.json"));
  // So is a key saved with a control character before the store refused one: the page asks
  // for the key again, and the file stays as it was.
  const std::string earlier = R"({"version":1,"saved_at":"2027-01-15T08:00:00Z","key":"sk-a\nb"})";
  // In the raw string, \n stays a backslash and an n, so the file is valid JSON and the newline
  // appears only once the key is decoded.
  std::ofstream(desktop.data_dir() / "credentials.json") << earlier;
  EXPECT_EQ(desktop.invoke_text("get_credential"), invalid);
  // A byte-for-byte comparison, which also rules out that reading rewrites the file in a tidied
  // form.
  EXPECT_EQ(contract::testing::read_all(desktop.data_dir() / "credentials.json"), earlier);
}

TEST(WindowCommands, LanguagePathsVisibilityAndLogs) {
  std::vector<std::string> applied;
  // The callbacks write to the shared list under this lock, since commands may call them from
  // another thread.
  std::mutex mutex;
  bool fail_native = false;
  LiveDesktop desktop([&](SetupConfig& config) {
    config.facilities.set_workbench_language = [&](const std::shared_ptr<WorkbenchService>&, const std::string& l) {
      std::lock_guard lock(mutex);
      applied.push_back("workbench " + l);
    };
    config.facilities.apply_native_language = [&](DesktopShell&, bool english) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      // Noted before the scripted failure is returned, so a failed native update still shows up in
      // the list.
      applied.push_back(english ? "native en" : "native zh");
      if (fail_native) return std::unexpected("no tray");
      return {};
    };
  });
  // Only the exact spellings zh-CN and en pass; case is not folded and spaces are not trimmed.
  for (const char* bad : {"zh-cn", "EN", " en", ""}) {
    EXPECT_EQ(desktop.invoke_text("set_native_language", Json{{"language", bad}}),
              R"({"code":"INVALID_PARAMS","message":"language must be zh-CN or en"})");
  }
  // A bad language is refused before either facility is called, so the two interfaces cannot drift
  // apart because of it.
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(desktop.invoke_text("set_native_language", Json{{"language", "en"}}), "null");
  EXPECT_EQ(desktop.invoke_text("set_native_language", Json{{"language", "zh-CN"}}), "null");
  fail_native = true;
  EXPECT_EQ(desktop.invoke_text("set_native_language", Json{{"language", "en"}}),
            R"({"code":"NATIVE_UI_UPDATE_FAILED","message":"could not update native interface language"})");
  // The workbench is told first, then the native interface. The last pair belongs to the failed
  // call: the workbench already had the new language when the tray refused.
  EXPECT_EQ(applied, (std::vector<std::string>{"workbench en", "native en", "workbench zh-CN", "native zh",
                                               "workbench en", "native en"}));
  std::vector<std::string> languages;
  for (const auto& record : LiveDesktop::log()) {
    if (record.event == "settings.changed") languages.push_back(record.detail->at("language"));
  }
  // The third change failed and therefore leaves no settings record, although the workbench was
  // told.
  EXPECT_EQ(languages, (std::vector<std::string>{"en", "zh-CN"}));

  const std::string data = desktop.data_dir().string();
  // The directory is pasted into the expected JSON as it is, which holds as long as its path needs
  // no escaping.
  EXPECT_EQ(desktop.invoke_text("desktop_paths"), R"({"data_dir":")" + data + R"(","log_directory":")" + data +
                                                      R"(/lorq-router-logs","credentials_path":")" + data +
                                                      R"(/credentials.json","can_prepare_for_uninstall":false})");

  const auto& scheduler = desktop.state()->scheduler;
  // Both counters are read beforehand, because wakes from the start of the desktop are already in
  // them.
  const auto status_wakes = scheduler.status_wake_count();
  const auto health_wakes = scheduler.health_wake_count();
  EXPECT_EQ(desktop.invoke_text("window_visibility", Json{{"visible", false}}), "null");
  // Sending the same visibility again is deliberate: an unchanged value still has to wake both
  // loops.
  EXPECT_EQ(desktop.invoke_text("window_visibility", Json{{"visible", false}}), "null");
  EXPECT_FALSE(scheduler.visible());
  // At least two more wakes, one for each call; other causes may add to the count.
  EXPECT_GE(scheduler.status_wake_count(), status_wakes + 2);
  EXPECT_GE(scheduler.health_wake_count(), health_wakes + 2);

  for (int limit : {0, 201}) {
    EXPECT_EQ(desktop.invoke_text("app_logs", Json{{"limit", limit}}),
              R"({"code":"INVALID_PARAMS","message":"log limit must be between 1 and 200"})");
  }
  auto one = desktop.invoke("app_logs", Json{{"limit", 1}});
  // With a limit of 1 the record comes from the end of the log. The full read below starts with
  // app.starting, so records are listed oldest first.
  ASSERT_EQ(one.value["records"].size(), 1U);
  EXPECT_EQ(one.value["records"][0]["event"], "command.failed");
  auto all = desktop.invoke("app_logs", Json{{"limit", 200}});
  EXPECT_EQ(all.value["records"][0]["event"], "app.starting");
}

TEST(WindowCommands, OpenersAndTheQuitAnswer) {
  // The opener needs a page address to try, and this one uses a reserved name that cannot resolve.
  LiveDesktop desktop([](SetupConfig& config) { config.release_page_url = "https://example.invalid/releases"; });
  // The recording shell has no opener.
  EXPECT_EQ(desktop.invoke_text("open_github_releases"),
            R"({"code":"OPEN_FAILED","message":"cannot open the release page"})");
  EXPECT_EQ(desktop.invoke_text("open_log_location"),
            R"({"code":"OPEN_FAILED","message":"cannot open the log location"})");
  auto lifecycle = desktop.state()->lifecycle;
  lifecycle->set_draft_dirty(true);
  ASSERT_EQ(lifecycle->request_quit(true), QuitAnswer::kAskWindow);
  // A declined quit returns to the running phase, from which a later request can ask again.
  EXPECT_EQ(desktop.invoke_text("resolve_app_quit", Json{{"request", {{"confirmed", false}}}}), "null");
  EXPECT_EQ(lifecycle->phase(), QuitPhase::kRunning);
  // The draft is still dirty, so the window is asked a second time.
  ASSERT_EQ(lifecycle->request_quit(true), QuitAnswer::kAskWindow);
  // The request may also arrive as an array of its fields in order, so [true] means the same as
  // confirmed being true.
  EXPECT_EQ(desktop.invoke_text("resolve_app_quit", Json{{"request", Json::array({true})}}), "null");
  EXPECT_EQ(lifecycle->phase(), QuitPhase::kQuitConfirmed);
}

TEST(WindowCommands, ClipboardTakesTextUpToItsLimitAndNeverLogsIt) {
  struct Case {
    std::string label;
    std::string text;
    // Makes the fake shell reject the write, so a valid text can still fail.
    bool refused;
    std::string answer;
  };
  constexpr std::size_t kLimit = 4'194'304;
  const std::string marker = "copied-text-marker";
  // The message spells out the limit in bytes and has to change together with the constant.
  const std::string too_long = R"({"code":"INVALID_PARAMS","message":"clipboard text must be at most 4194304 bytes"})";
  // Three bytes a character, so the limit is counted in bytes, not characters.
  std::string wide;
  while (wide.size() + 3 <= kLimit) wide += "\u590d";
  // The wide text holds 1398101 characters, or 4194303 bytes, one below the limit. One more
  // character makes 4194306 bytes and is refused, though a count of characters would be far under
  // the limit.
  const std::vector<Case> cases = {
      {"snapshot lines", marker + "\nstate: desktop_owned\n", false, "null"},
      {"empty", "", false, "null"},
      {"at the limit", marker + std::string(kLimit - marker.size(), 'x'), false, "null"},
      {"wide text under the limit", wide, false, "null"},
      {"one byte over", marker + std::string(kLimit + 1 - marker.size(), 'x'), false, too_long},
      {"wide text over the limit", wide + "\u590d", false, too_long},
      {"refused by the window system", marker, true,
       R"({"code":"CLIPBOARD_WRITE_FAILED","message":"cannot write the clipboard"})"},
  };
  LiveDesktop desktop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The desktop is shared by the cases, so each one compares against the number of shell calls
    // made so far.
    const auto before = desktop.shell().calls().size();
    desktop.shell().refuse_clipboard(c.refused);
    EXPECT_EQ(desktop.invoke_text("clipboard_write_text", Json{{"text", c.text}}), c.answer);
    const auto calls = desktop.shell().calls();
    if (c.answer == "null") {
      ASSERT_EQ(calls.size(), before + 1);
      // Compared through EXPECT_TRUE and cut to 80 characters, because EXPECT_EQ would print
      // megabytes of text on a mismatch.
      EXPECT_TRUE(calls.back() == "clipboard " + c.text) << calls.back().substr(0, 80);
    } else {
      // A text that is too long must not reach the shell, and a write the shell refuses is not
      // listed among its calls.
      EXPECT_EQ(calls.size(), before);
    }
  }
  for (const auto& record : LiveDesktop::log()) {
    // The whole record is searched as JSON, so the copied text would be found in whichever field
    // it had slipped into.
    EXPECT_EQ(contract::to_compact(diagnostics::app_log_record_json(record)).find(marker), std::string::npos);
  }
  EXPECT_EQ(LiveDesktop::count_failed("CLIPBOARD_WRITE_FAILED"), 1U);
}

}  // namespace
}  // namespace lorq::desktop::testing

namespace lorq::desktop::testing {
namespace {

TEST(AgentCommands, DetectAndCleanupChecksBeforeTheManager) {
  LiveDesktop desktop;
  // The manager answers detection with the three Agents, and nothing is audited.
  auto detected = desktop.invoke("agent_detect");
  ASSERT_TRUE(detected.resolved) << detected.value.dump();
  EXPECT_EQ(detected.value["agents"].size(), 3U);

  const std::string selection = R"({"code":"INVALID_PARAMS","message":"Agent selection is invalid"})";
  // Agent names are case-sensitive: Codex is refused here, while codex gets past this check below.
  EXPECT_EQ(desktop.invoke_text("agent_cleanup_preview", Json{{"request", {{"agent", "Codex"}}}}), selection);
  EXPECT_EQ(
      desktop.invoke_text(
          "agent_cleanup_write",
          Json{{"request", {{"agent", "codex"}, {"revision_token", " \t"}, {"approve_managed_overwrite", false}}}}),
      R"({"code":"INVALID_PARAMS","message":"revision token is invalid"})");
  // A request refused for its content must not leave the slot taken.
  EXPECT_FALSE(desktop.state()->lifecycle->busy());
  // The slot comes before every check of the request.
  ASSERT_TRUE(desktop.state()->lifecycle->try_begin_lifecycle_operation());
  // Agent and token are both invalid here, yet the answer is about the busy slot, which shows
  // which check comes first.
  EXPECT_EQ(desktop.invoke_text(
                "agent_cleanup_write",
                Json{{"request", {{"agent", "Codex"}, {"revision_token", ""}, {"approve_managed_overwrite", false}}}}),
            R"({"code":"OPERATION_IN_PROGRESS","message":"another Router lifecycle operation is in progress"})");
  desktop.state()->lifecycle->finish_lifecycle_operation();
  auto written = desktop.invoke(
      "agent_cleanup_write",
      Json{{"request", {{"agent", "codex"}, {"revision_token", "t"}, {"approve_managed_overwrite", true}}}});
  // The manager answers now (nothing is managed), and that answer is recorded once.
  EXPECT_FALSE(written.resolved);
  // This code comes from the manager, so the request has passed the desktop's own checks.
  EXPECT_EQ(written.value["code"], "AGENT_NOT_MANAGED");
  EXPECT_FALSE(desktop.state()->lifecycle->busy());
  int finished = 0;
  for (const auto& record : LiveDesktop::log()) finished += record.event == "agent.finished" ? 1 : 0;
  // Counts over the whole test, so the earlier refusals must not have written a finished record
  // either.
  EXPECT_EQ(finished, 1);
}

// The cleanup's preview and write carry the stored key where a usable one is saved, and no
// key otherwise (the manager then judges as it did without one).
TEST(AgentCommands, CleanupCarriesTheStoredKeyWhereOneIsSaved) {
  ScriptedDesktop s;
  // Both methods are scripted to fail, since the test is about the parameters that are sent and
  // not about the outcome.
  s.fake->script("agent.cleanup.preview", {answer_error("AGENT_NOT_MANAGED", "not managed")});
  s.fake->script("agent.cleanup.write", {answer_error("AGENT_NOT_MANAGED", "not managed")});
  // Runs the preview and the write, then returns the parameters last sent for each. A method that
  // was not reached gives an empty text, which matches no expectation.
  const auto cleanup_params = [&] {
    EXPECT_FALSE(s.desktop.invoke("agent_cleanup_preview", Json{{"request", {{"agent", "codex"}}}}).resolved);
    EXPECT_FALSE(s.desktop
                     .invoke("agent_cleanup_write",
                             Json{{"request",
                                   {{"agent", "codex"}, {"revision_token", "t"}, {"approve_managed_overwrite", true}}}})
                     .resolved);
    std::vector<std::string> params;
    for (const auto* method : {"agent.cleanup.preview", "agent.cleanup.write"}) {
      const auto sent = s.sent(method);
      params.push_back(sent.empty() ? "" : contract::to_compact(sent.back()["params"]));
    }
    return params;
  };
  // Compact JSON lists the members by name, so approve_managed_overwrite comes before
  // revision_token although the request has them the other way round.
  const std::vector<std::string> keyless = {
      R"({"agent":"codex"})", R"({"agent":"codex","approve_managed_overwrite":true,"revision_token":"t"})"};
  EXPECT_EQ(cleanup_params(), keyless);
  // From here on the same two requests must carry api_key, although the page does not pass it.
  ASSERT_TRUE(s.desktop.invoke("save_credential", Json{{"apiKey", "sk-stored"}}).resolved);
  EXPECT_EQ(cleanup_params(),
            (std::vector<std::string>{
                R"({"agent":"codex","api_key":"sk-stored"})",
                R"({"agent":"codex","api_key":"sk-stored","approve_managed_overwrite":true,"revision_token":"t"})"}));
  // A key holding a control character is refused at the save; one a store holds from before
  // reads as invalid, which is no usable key either.
  struct Stored {
    std::string key;
    const char* in_file;  // as the file spells it
  };
  // The length 6 keeps the key from ending at its NUL byte. The dashes after \x1B, \x7F and \x85
  // stop the hex escape from taking the b as another digit.
  for (const Stored& c : {Stored{std::string("sk-a\0b", 6), "sk-a\\u0000b"}, Stored{"sk-a\nb", "sk-a\\nb"},
                          Stored{"sk-a\x1B-b", "sk-a\\u001b-b"}, Stored{"sk-a\x7F-b", "sk-a\\u007f-b"},
                          Stored{"sk-a\xC2\x85-b", "sk-a\\u0085-b"}}) {
    EXPECT_FALSE(s.desktop.invoke("save_credential", Json{{"apiKey", c.key}}).resolved) << c.in_file;
    // Writes the file directly, since the save command has just refused this key. The temporary
    // stream closes at the end of the statement, so the next command reads complete content.
    std::ofstream(s.desktop.data_dir() / "credentials.json")
        << R"({"version":1,"saved_at":"2026-12-01T00:00:00Z","key":")" << c.in_file << "\"}";
    // The unusable key is left out and the request is still sent; the cleanup must not fail
    // because of the store.
    EXPECT_EQ(cleanup_params(), keyless) << c.in_file;
  }
  // A malformed store holds no usable key: the cleanup goes on without one.
  std::ofstream(s.desktop.data_dir() / "credentials.json") << "not json";
  EXPECT_EQ(cleanup_params(), keyless);
}

// The way out of a stuck journal answers that writes are enabled again and leaves one
// record in the application log (with nothing stuck, there is nothing to remove).
TEST(AgentCommands, KeepingTheFilesAsTheyAreIsLogged) {
  LiveDesktop desktop;
  auto kept = desktop.invoke("agent_recovery_keep");
  ASSERT_TRUE(kept.resolved) << kept.value.dump();
  EXPECT_EQ(kept.value, Json({{"writes_enabled", true}}));
  int recorded = 0;
  for (const auto& record : LiveDesktop::log()) {
    // The detail is tested before it is read, because records without one are in the same log.
    if (record.event == "agent.finished" && record.level == "warn" && record.detail &&
        record.detail->at("result") == "recovery_kept") {
      ++recorded;
    }
  }
  EXPECT_EQ(recorded, 1);
}

}  // namespace
}  // namespace lorq::desktop::testing

namespace lorq::desktop::testing {
namespace {

TEST(AgentRequestRecords, DecodeWithTheRecordMessages) {
  struct Case {
    std::string json;
    std::string message;  // empty: decodes
  };
  // The array form needs five elements, with null for absent modes, while the object form may
  // leave modes out. Four and six elements give different messages, and a wrong type inside a
  // field is reported by its own value and expected type.
  for (const Case& c : std::vector<Case>{
           {R"([["claude"],"f","t",{"version":1},null])", ""},
           {R"({"agents":[],"flow_id":"f","catalog_token":"t","model_config":{"version":1}})", ""},
           {R"([["claude"],"f","t",{"version":1}])",
            "invalid length 4, expected struct AgentConfigRequest with 5 elements"},
           {R"([["claude"],"f","t",{"version":1},null,1])", "invalid length 6, expected fewer elements in array"},
           {R"({"agents":[],"flow_id":"f","catalog_token":"t","model_config":{"version":1},"modes":{"claude":1}})",
            "invalid type: integer `1`, expected a string"},
           {R"({"agents":[],"flow_id":"f","catalog_token":"t","model_config":5})",
            "invalid type: integer `5`, expected struct ModelConfig"},
       }) {
    // The text itself has to parse, so that a failure further down can only come from decoding the
    // record.
    auto value = contract::read_json(c.json);
    ASSERT_TRUE(value) << c.json;
    auto decoded = contract::decode_json<AgentConfigRequest>(*value);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded) << c.json << ": " << decoded.error().message;
    } else {
      ASSERT_FALSE(decoded) << c.json;
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
  // A value that is neither an object nor an array is refused with the name of the expected
  // record.
  auto write = contract::decode_json<AgentWriteRequest>(Json("w"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "invalid type: string \"w\", expected struct AgentWriteRequest");
}

}  // namespace
}  // namespace lorq::desktop::testing
