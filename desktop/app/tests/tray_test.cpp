/*
 * Checks the tray from its pixels up to the quit sequence. Icon drawing and the choice of a
 * TrayStatus are tested as plain functions. TrayTest then builds a tray over a recording shell and
 * a scripted manager, where snapshots go from the scheduler through on_poll_snapshot to the tray
 * and the window. Router actions and quits finish asynchronously and share one LifecycleState, so
 * tests wait for a manager request, a completion callback or a shell call before they check.
 * Answers have to be scripted before the action that asks for them.
 */
#include <lorq/desktop/tray.hpp>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include <lorq/desktop/async_runtime.hpp>
#include <lorq/diagnostics/app_log.hpp>

#include "client_fixture.hpp"
#include "scheduler_test_support.hpp"
#include "tray_shell_fake.hpp"

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;
using contract::Json;
using testing::answer_error;
using testing::answer_result;
using B = TrayIconBadge;

using PixelSet = std::set<std::pair<int, int>>;

// Collects the row and column of each pixel with non-zero alpha in a rectangle whose bounds are
// all inclusive. The image must be 20 pixels wide with four bytes each: row 16, column 15 starts
// at (16 * 20 + 15) * 4 = 1340, so its alpha is byte 1343.
PixelSet opaque_pixels(const TrayImage& image, int row_from, int row_to, int column_from, int column_to) {
  PixelSet out;
  for (int row = row_from; row <= row_to; ++row) {
    for (int column = column_from; column <= column_to; ++column) {
      const std::size_t at = (static_cast<std::size_t>(row) * 20 + column) * 4;
      if (image.rgba[at + 3] != 0) out.emplace(row, column);
    }
  }
  return out;
}

// The monogram lies in rows 3 to 14 and the badge in rows 15 to 18. They share no row, so the
// pixel count of the whole image must be the sum of the two.
TEST(TrayIcon, EveryBadgeDrawsExactlyItsRegionBesideTheSameMonogram) {
  const std::vector<std::pair<B, PixelSet>> badges = {
      {B::kSteady, {{16, 15}, {16, 16}, {16, 17}, {17, 15}, {17, 16}, {17, 17}, {18, 15}, {18, 16}, {18, 17}}},
      {B::kAttention, {{15, 16}, {16, 16}, {17, 16}, {18, 15}, {18, 16}, {18, 17}}},
      {B::kFault, {{15, 14}, {15, 17}, {16, 15}, {16, 16}, {17, 15}, {17, 16}, {18, 14}, {18, 17}}},
  };
  // The steady icon's glyph is the reference for all badges. The size check keeps an empty glyph
  // from passing by matching itself.
  const PixelSet monogram = opaque_pixels(draw_tray_icon(B::kSteady), 3, 14, 2, 16);
  EXPECT_GT(monogram.size(), 20u);
  for (const auto& [badge, region] : badges) {
    TrayImage image = draw_tray_icon(badge);
    ASSERT_EQ(image.width, 20u);
    ASSERT_EQ(image.height, 20u);
    // 20 * 20 * 4 bytes. This is an ASSERT because the reads below would run past the end of a
    // shorter buffer.
    ASSERT_EQ(image.rgba.size(), 1600u);
    EXPECT_EQ(opaque_pixels(image, 15, 18, 14, 17), region) << static_cast<int>(badge);
    EXPECT_EQ(opaque_pixels(image, 3, 14, 2, 16), monogram);
    // Nothing outside the glyph and the badge; every drawn pixel is opaque black.
    EXPECT_EQ(opaque_pixels(image, 0, 19, 0, 19).size(), monogram.size() + region.size());
    for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
      // Alpha is 0 or 255 with nothing between, and the colour bytes are 0 even where nothing is
      // drawn.
      const bool drawn = image.rgba[at + 3] != 0;
      EXPECT_EQ(image.rgba[at + 3], drawn ? 255 : 0);
      EXPECT_EQ(image.rgba[at] | image.rgba[at + 1] | image.rgba[at + 2], 0);
    }
  }
}

// One row of the table. The values of status are: start enabled, stop enabled, the badge, and a
// number that goes with the status text, for example 0 while checking, 2 for a stopped router and
// 4 for a running one.
struct StateCase {
  std::string state;
  std::optional<std::string> owner;
  TrayStatus status;
};

// The owner can change the outcome: a degraded router can be stopped only when the desktop owns
// it, and desktop_owned with another owner or none becomes fault 11. An empty state lands there
// too, as does "Absent", because the match is case-sensitive.
TEST(TrayStatusForRouterState, FollowsTheTable) {
  const std::optional<std::string> desktop = "desktop";
  const std::vector<StateCase> cases = {
      {"absent", std::nullopt, {true, false, B::kSteady, 2}},
      {"starting", std::nullopt, {false, false, B::kAttention, 3}},
      {"degraded", desktop, {false, true, B::kAttention, 6}},
      {"degraded", "cli", {false, false, B::kAttention, 6}},
      {"degraded", std::nullopt, {false, false, B::kAttention, 6}},
      {"stopping", desktop, {false, false, B::kAttention, 7}},
      {"start_failed", std::nullopt, {true, false, B::kFault, 8}},
      {"desktop_owned", desktop, {false, true, B::kSteady, 4}},
      {"desktop_owned", "cli", {false, false, B::kFault, 11}},
      {"desktop_owned", std::nullopt, {false, false, B::kFault, 11}},
      {"legacy_managed", desktop, {true, true, B::kAttention, 10}},
      {"legacy_managed", "cli", {false, false, B::kFault, 11}},
      {"unknown_occupant", std::nullopt, {false, false, B::kFault, 9}},
      {"external_compatible", "cli", {false, false, B::kSteady, 5}},
      {"stale", desktop, {false, false, B::kFault, 11}},
      {"", std::nullopt, {false, false, B::kFault, 11}},
      {"Absent", std::nullopt, {false, false, B::kFault, 11}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_status_for_router_state(c.state, c.owner), c.status) << c.state << " " << c.owner.value_or("-");
  }
  // Ownership takes both the desktop as owner and a fitting state; external_compatible is not
  // owned even when the owner says desktop.
  EXPECT_TRUE(is_desktop_owned("legacy_managed", desktop));
  EXPECT_FALSE(is_desktop_owned("external_compatible", desktop));
  EXPECT_FALSE(is_desktop_owned("desktop_owned", std::nullopt));
}

// Stale health, or health other than "ok", turns a running state into attention 6 but keeps its
// stop permission. An absent router ignores the stale flag. With neither a status nor an error
// there is no TrayStatus at all.
TEST(TrayStatusForSnapshot, AppliesTheHealthCheckToRunningStatesOnly) {
  // The arguments are state, owner, health stale, health text and status error. Without a state
  // the snapshot has no status, and the owner is ignored.
  auto snapshot = [](std::optional<std::string> state, std::optional<std::string> owner, bool stale,
                     std::optional<std::string> health, bool error) {
    PollSnapshot s;
    if (state) s.status = contract::RouterStatus{.state = *state, .owner = owner};
    if (health) s.health = contract::RouterHealth{*health, "2027-01-01T00:00:00Z"};
    s.health_stale = stale;
    if (error) s.status_error = PollFailure{"MANAGER_FAILED", std::nullopt};
    return s;
  };
  EXPECT_EQ(tray_status_for_snapshot(snapshot(std::nullopt, std::nullopt, false, std::nullopt, false)), std::nullopt);
  EXPECT_EQ(tray_status_for_snapshot(snapshot(std::nullopt, std::nullopt, false, std::nullopt, true)),
            kManagerUnavailableStatus);
  EXPECT_EQ(tray_status_for_snapshot(snapshot("desktop_owned", "desktop", true, std::nullopt, false)),
            (TrayStatus{false, true, B::kAttention, 6}));
  EXPECT_EQ(tray_status_for_snapshot(snapshot("desktop_owned", "desktop", false, "ok", false)),
            (TrayStatus{false, true, B::kSteady, 4}));
  EXPECT_EQ(tray_status_for_snapshot(snapshot("external_compatible", "cli", false, "unreachable", false)),
            (TrayStatus{false, false, B::kAttention, 6}));
  EXPECT_EQ(tray_status_for_snapshot(snapshot("absent", std::nullopt, true, std::nullopt, false)),
            (TrayStatus{true, false, B::kSteady, 2}));
  // A status wins over an error kept beside it.
  EXPECT_EQ(tray_status_for_snapshot(snapshot("absent", std::nullopt, false, std::nullopt, true)),
            (TrayStatus{true, false, B::kSteady, 2}));
}

// Leaves the owner key out when there is no owner instead of sending a null.
Json status_json(std::string state, std::optional<std::string> owner = std::nullopt) {
  Json out{{"state", std::move(state)}};
  if (owner) out["owner"] = *owner;
  return out;
}

// A tray over the fake manager: build_tray through a shell that records everything.
class TrayTest : public testing::ClientFixture {
 protected:
  TrayTest() {
    diagnostics::init_app_log(folder_ / "logs");
    services_.attach_runtime(*runtime_);
    scheduler_.emplace(new_status_scheduler(
        start(), [this](PollSnapshot snapshot) { on_poll_snapshot(shell_, services_, {}, *client_, snapshot); }));
    // The first request is the handshake. Waiting for it here fixes the counts used later: three
    // requests mean handshake, router.status and router.start.
    EXPECT_TRUE(fake_->wait_for_requests(1));
    lifecycle_ = std::make_shared<LifecycleState>();
    EXPECT_TRUE(build_tray(shell_, services_, *client_, *scheduler_, folder_ / "logs", lifecycle_));
    tray_ = services_.tray();
  }
  // The log lives under folder_, so it is shut down in the body, before that member is destroyed.
  ~TrayTest() override { diagnostics::shutdown_app_log(); }
  // Runs before the destructor. The runtime stops first, because its tasks may still use the
  // scheduler, the shell and the services.
  void TearDown() override {
    runtime_->shutdown();
    scheduler_.reset();
  }

  // Runs one action to its end. The callback shares ownership of the promise, so it still has
  // something to set if the wait gives up and this frame is gone. A refused action has to call
  // back as well, and tests below depend on that.
  void action(TrayRouterAction which) {
    auto promise = std::make_shared<std::promise<void>>();
    auto done = promise->get_future();
    run_tray_router_action(shell_, services_, which, [promise] { promise->set_value(); });
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  }

  // Flushes first so that the newest records are in what is read back, at most 200 of them.
  // Without a component every event is returned.
  std::vector<std::string> events(std::string_view component = {}) {
    diagnostics::flush_app_log();
    std::vector<std::string> out;
    for (const auto& record : diagnostics::read_app_log(200)) {
      if (component.empty() || record.component == component) out.push_back(record.event);
    }
    return out;
  }

  // Looks every 25 ms, 400 times, so for about ten seconds. It returns false on a timeout and
  // leaves the failure to the caller's ASSERT.
  bool wait_for_call(const std::string& call) {
    for (int i = 0; i < 400; ++i) {
      if (shell_.has_call(call)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Drops the first method, which is the handshake. Erasing needs at least one entry, and the
  // constructor's wait provides it.
  std::vector<std::string> methods_after_handshake() {
    auto methods = fake_->methods();
    methods.erase(methods.begin());
    return methods;
  }

  // Declared first so that it is destroyed last, after the members that were given paths inside
  // it.
  testing::ScratchFolder folder_;
  testing::TrayShell shell_;
  ShellServices services_;
  std::optional<StatusScheduler> scheduler_;
  std::shared_ptr<LifecycleState> lifecycle_;
  std::shared_ptr<TrayState> tray_;
};

TEST_F(TrayTest, BuildsTheMenuAndStartsAtChecking) {
  ASSERT_TRUE(shell_.spec);
  ASSERT_TRUE(tray_);
  const TraySpec& spec = *shell_.spec;
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "状态：正在检查");
  EXPECT_EQ(spec.icon.rgba, draw_tray_icon(B::kAttention).rgba);
  std::vector<std::string> layout;
  for (const auto& entry : spec.menu) {
    // Each entry becomes one string, so order, ids, labels and enabled flags are compared
    // together. Start and stop are off because the starting status permits neither.
    layout.push_back(entry.separator ? "-" : entry.id + "|" + entry.text + "|" + (entry.enabled ? "on" : "off"));
  }
  EXPECT_EQ(layout,
            (std::vector<std::string>{"status|状态：正在检查|off", "-", "open|打开控制台|on", "start|启动路由|off",
                                      "stop|停止路由|off", "logs|查看日志|on", "-", "quit|退出|on"}));
  EXPECT_EQ(tray_->status(), (TrayStatus{false, false, B::kAttention, 0}));

  // The pointer: only a released left click shows the window.
  spec.on_pointer(TrayPointer{TrayButton::kLeft, TrayButtonState::kDown});
  spec.on_pointer(TrayPointer{TrayButton::kRight, TrayButtonState::kUp});
  EXPECT_TRUE(shell_.calls().empty());
  spec.on_pointer(TrayPointer{TrayButton::kLeft, TrayButtonState::kUp});
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  // The status line does nothing.
  shell_.clear_calls();
  spec.on_menu_item("status");
  EXPECT_TRUE(shell_.calls().empty());
}

// Uses its own shell and services, since the fixture's already hold a working tray. The shell's
// message is passed on unchanged and services is left without a tray.
TEST_F(TrayTest, ATrayThatCannotBeCreatedFailsTheBuild) {
  testing::TrayShell broken;
  broken.tray_works = false;
  ShellServices services;
  auto built = build_tray(broken, services, *client_, *scheduler_, folder_ / "logs", lifecycle_);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no tray here");
  EXPECT_FALSE(services.tray());
}

TEST_F(TrayTest, LanguageSwitchRelabelsAndKeepsTheStatus) {
  // Set first so that there is a text other than the starting one to translate. The switch has to
  // reword this status, not reset it.
  set_tray_status(*tray_, tray_status_for_router_state("desktop_owned", "desktop"));
  ASSERT_TRUE(apply_native_language(shell_, services_, kLanguageEnglish));
  EXPECT_EQ(shell_.view->texts["open"], "Open");
  EXPECT_EQ(shell_.view->texts["start"], "Start router");
  EXPECT_EQ(shell_.view->texts["stop"], "Stop router");
  EXPECT_EQ(shell_.view->texts["logs"], "View logs");
  EXPECT_EQ(shell_.view->texts["quit"], "Quit");
  EXPECT_EQ(shell_.view->texts["status"], "Status: router running");
  EXPECT_EQ(shell_.view->tooltip, "Status: router running");
  EXPECT_TRUE(shell_.has_call("title main VornelithRouter Console"));
  EXPECT_EQ(tray_->status(), tray_status_for_router_state("desktop_owned", "desktop"));

  ASSERT_TRUE(apply_native_language(shell_, services_, kLanguageChinese));
  EXPECT_EQ(shell_.view->texts["open"], "打开控制台");
  EXPECT_EQ(shell_.view->texts["quit"], "退出");
  EXPECT_EQ(shell_.view->texts["status"], "状态：路由正在运行");
  EXPECT_TRUE(shell_.has_call("title main VornelithRouter 控制台"));

  // Without the window only the tray changes; a refused text is the error and the language stays.
  shell_.window = false;
  shell_.clear_calls();
  EXPECT_TRUE(apply_native_language(shell_, services_, kLanguageEnglish));
  EXPECT_TRUE(shell_.calls().empty());
  shell_.handle->fail_texts = true;
  EXPECT_FALSE(apply_native_language(shell_, services_, kLanguageChinese));
  // The tray was in English before the refused call, so this shows that the requested language is
  // recorded even when its texts are not accepted.
  EXPECT_EQ(tray_->language(), kLanguageChinese);
}

// Every health check publishes the router's status; the tray draws only what it does not
// show yet, and draws again after a drawing that failed.
TEST_F(TrayTest, AStatusTheTrayShowsIsNotDrawnAgain) {
  const TrayStatus running = tray_status_for_router_state("desktop_owned", "desktop");
  const TrayStatus absent = tray_status_for_router_state("absent", std::nullopt);
  set_tray_status(*tray_, TrayStatus{});  // what the tray is built showing
  EXPECT_EQ(shell_.view->icons_set, 0);
  // The first call draws and the other two find the status already shown, so the count ends at 1,
  // not 3.
  for (int i = 0; i < 3; ++i) set_tray_status(*tray_, running);
  EXPECT_EQ(shell_.view->icons_set, 1);
  EXPECT_EQ(shell_.view->texts["status"], "状态：路由正在运行");

  shell_.handle->fail_texts = true;
  // The refused text stops the drawing before the icon is set, so the count stays at 1. The status
  // isn't taken as shown either, which is why the same call draws once texts work again.
  set_tray_status(*tray_, absent);
  EXPECT_EQ(shell_.view->icons_set, 1);
  shell_.handle->fail_texts = false;
  set_tray_status(*tray_, absent);
  EXPECT_EQ(shell_.view->icons_set, 2);
  EXPECT_EQ(shell_.view->enabled["start"], true);
  set_tray_status(*tray_, absent);
  EXPECT_EQ(shell_.view->icons_set, 2);

  // A new language draws the same status in its words.
  ASSERT_TRUE(apply_native_language(shell_, services_, kLanguageEnglish));
  // The status is unchanged, but the switch forces a full drawing, icon included, so 2 becomes 3.
  EXPECT_EQ(shell_.view->icons_set, 3);
  EXPECT_EQ(shell_.view->tooltip, "Status: router stopped");
}

// No waits are needed: the publish callback has finished by the time the scheduler's write
// returns. The first snapshot has an error and no status, so the error decides what the tray
// shows.
TEST_F(TrayTest, SnapshotsReachTheTrayAndTheWindowInOrder) {
  scheduler_->record_status_failure(contract::manager_failed_error());
  EXPECT_EQ(tray_->status(), kManagerUnavailableStatus);
  EXPECT_EQ(shell_.view->texts["status"], "状态：管理器不可用");
  EXPECT_EQ(shell_.view->icon.rgba, draw_tray_icon(B::kFault).rgba);
  scheduler_->store_status_and_publish(contract::RouterStatus{.state = "absent"});
  EXPECT_EQ(tray_->status(), (TrayStatus{true, false, B::kSteady, 2}));
  EXPECT_EQ(shell_.view->enabled["start"], true);
  EXPECT_EQ(shell_.view->enabled["stop"], false);
  // Exactly two lines: the fixture's setup published nothing, and drawing on the tray handle isn't
  // noted as a shell call.
  EXPECT_EQ(shell_.calls(),
            (std::vector<std::string>{"broadcast router-poll-snapshot", "broadcast router-poll-snapshot"}));
}

TEST_F(TrayTest, TrayStartShowsPendingThenTheOutcomeAndHoldsTheSlot) {
  fake_->script("router.status", {answer_result(status_json("absent"))});
  // The delay keeps the start in flight while the pending status and the further clicks are
  // checked.
  fake_->script("router.start", {answer_result(status_json("desktop_owned", "desktop"), 300ms)});
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  // Started directly because action() would wait for the end, and this test has to look while the
  // start is running.
  run_tray_router_action(shell_, services_, TrayRouterAction::kStart, [promise] { promise->set_value(); });
  ASSERT_TRUE(fake_->wait_for_requests(3));
  // While the start runs: the pending status, and a second click does nothing.
  EXPECT_EQ(tray_->status(), (TrayStatus{false, false, B::kAttention, 3}));
  // The slot is taken, so both of these only call back. The method list below shows that neither
  // sent a request.
  action(TrayRouterAction::kStart);
  action(TrayRouterAction::kStop);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(methods_after_handshake(), (std::vector<std::string>{"router.status", "router.start"}));
  EXPECT_EQ(tray_->status(), (TrayStatus{false, true, B::kSteady, 4}));
  // The slot is already free again when the completion callback has run.
  EXPECT_FALSE(lifecycle_->busy());
}

TEST_F(TrayTest, AFailedStopShowsManagerUnavailable) {
  fake_->script("router.stop", {answer_error("ROUTER_STOP_FAILED", "no")});
  action(TrayRouterAction::kStop);
  EXPECT_EQ(tray_->status(), kManagerUnavailableStatus);
  // The finished event is logged for a failed stop too: it marks the end of the attempt, not its
  // success.
  EXPECT_EQ(events("router"), (std::vector<std::string>{"router.stop_requested", "router.stop_finished"}));
}

// The router.status answer picks the method. An absent router leads to router.start, while a
// legacy one owned by the desktop goes to router.migrate_legacy.
TEST_F(TrayTest, ALegacyRouterIsMigratedByStart) {
  fake_->script("router.status", {answer_result(status_json("legacy_managed", "desktop"))});
  fake_->script("router.migrate_legacy", {answer_result(status_json("desktop_owned", "desktop"))});
  action(TrayRouterAction::kStart);
  EXPECT_EQ(methods_after_handshake(), (std::vector<std::string>{"router.status", "router.migrate_legacy"}));
}

TEST_F(TrayTest, ViewLogsOpensTheFolderOrItsParent) {
  // Created here so that the folder surely exists. The second half uses a path that was never
  // created, and there the parent is opened instead.
  std::filesystem::create_directories(folder_ / "logs");
  // The menu callback reports no completion, so the test has to watch the shell's list for the
  // result.
  shell_.spec->on_menu_item("logs");
  EXPECT_TRUE(wait_for_call("open " + (folder_ / "logs").string()));

  testing::TrayShell other;
  ShellServices services;
  services.attach_runtime(*runtime_);
  ASSERT_TRUE(build_tray(other, services, *client_, *scheduler_, folder_ / "missing" / "logs", lifecycle_));
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  other.open_works = false;
  services.tray()->actions().open_log_folder([promise](auto outcome) { promise->set_value(outcome); });
  // The outcome may arrive before get_future is called; a promise keeps a value that was set
  // earlier, so the order doesn't matter.
  auto outcome = promise->get_future().get();
  EXPECT_TRUE(other.has_call("open " + (folder_ / "missing").string()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "cannot open the log location");
}

// Quit asks for the router's status first, stops the router because the desktop owns it, and exits
// only after that.
TEST_F(TrayTest, QuitStopsADesktopOwnedRouterThenExits) {
  fake_->script("router.status", {answer_result(status_json("desktop_owned", "desktop"))});
  fake_->script("router.stop", {answer_result(status_json("absent"))});
  shell_.spec->on_menu_item("quit");
  ASSERT_TRUE(wait_for_call("exit 0"));
  EXPECT_EQ(methods_after_handshake(), (std::vector<std::string>{"router.status", "router.stop"}));
  auto all = events();
  std::vector<std::string> quit_and_router;
  for (const auto& event : all) {
    // Other parts write to the same log, so the list is cut down to the quit and router events,
    // whose order is being checked.
    if (event.starts_with("app.quit") || event.starts_with("router.")) quit_and_router.push_back(event);
  }
  EXPECT_EQ(quit_and_router, (std::vector<std::string>{"app.quit", "router.stop_requested", "router.stop_finished"}));
  // The slot stays taken: a second quit and a tray start do nothing.
  shell_.clear_calls();
  // The fake exit returns, so the state after quitting can still be looked at. The slot is never
  // given back, and the method count stays at two.
  shell_.spec->on_menu_item("quit");
  action(TrayRouterAction::kStart);
  EXPECT_TRUE(lifecycle_->busy());
  EXPECT_FALSE(shell_.has_call("exit 0"));
  EXPECT_EQ(methods_after_handshake().size(), 2u);
}

// No router.stop answer is scripted because none may be requested: the list has to end at
// router.status.
TEST_F(TrayTest, QuitLeavesAnExternalRouterAlone) {
  fake_->script("router.status", {answer_result(status_json("external_compatible", "cli"))});
  request_app_quit(shell_, services_, lifecycle_);
  ASSERT_TRUE(wait_for_call("exit 0"));
  EXPECT_EQ(methods_after_handshake(), (std::vector<std::string>{"router.status"}));
}

// A dirty draft halts the quit at a question to the window, before anything is sent to the
// manager. The answer false goes back to kRunning and leaves the draft dirty, so the next request
// asks again; true lets the quit go on.
TEST_F(TrayTest, AnUnsavedDraftAsksTheWindowFirst) {
  fake_->script("router.status", {answer_result(status_json("absent"))});
  lifecycle_->set_draft_dirty(true);
  request_app_quit(shell_, services_, lifecycle_);
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main",
                                                      "emit main agent-draft-quit-requested"}));
  EXPECT_EQ(lifecycle_->phase(), QuitPhase::kAwaitingDraftDecision);
  resolve_quit_request(shell_, services_, lifecycle_, false);
  EXPECT_EQ(lifecycle_->phase(), QuitPhase::kRunning);
  request_app_quit(shell_, services_, lifecycle_);
  resolve_quit_request(shell_, services_, lifecycle_, true);
  ASSERT_TRUE(wait_for_call("exit 0"));
  // app.quit_requested belongs to the question: the direct quit of a desktop-owned router above
  // logs app.quit without it.
  auto quit = events("lifecycle");
  EXPECT_EQ(quit,
            (std::vector<std::string>{"app.quit_requested", "app.quit_cancelled", "app.quit_requested", "app.quit"}));
}

TEST_F(TrayTest, ASignalNeverAsksAndAnUndeliverableQuestionIsAbandoned) {
  lifecycle_->set_draft_dirty(true);
  shell_.emit_works = false;
  request_app_quit(shell_, services_, lifecycle_);
  // With the event refused, no answer could ever come, so the phase returns to kRunning instead of
  // waiting. The draft is still dirty.
  EXPECT_EQ(lifecycle_->phase(), QuitPhase::kRunning);
  EXPECT_TRUE(lifecycle_->draft_dirty());

  fake_->script("router.status", {answer_result(status_json("absent"))});
  // The false argument skips the question although the draft is dirty, so this request goes
  // straight to the status check and the exit.
  request_app_quit(shell_, services_, lifecycle_, false);
  ASSERT_TRUE(wait_for_call("exit 0"));
  // The question from the first attempt is still in the list, because refused deliveries are noted
  // too. The check is therefore that it isn't the last call.
  EXPECT_FALSE(shell_.has_call("emit main agent-draft-quit-requested") &&
               shell_.calls().back() == "emit main agent-draft-quit-requested");
}

TEST_F(TrayTest, AQuitDuringATrayStartRunsWhenTheStartEnds) {
  auto first = answer_result(status_json("absent"));
  // Used once, for the start. The quit's later router.status then gets the second answer, a router
  // that the desktop owns.
  first.times = 1;
  fake_->script("router.status", {first, answer_result(status_json("desktop_owned", "desktop"))});
  fake_->script("router.start", {answer_result(status_json("desktop_owned", "desktop"), 300ms)});
  fake_->script("router.stop", {answer_result(status_json("absent"))});
  run_tray_router_action(shell_, services_, TrayRouterAction::kStart);
  ASSERT_TRUE(fake_->wait_for_requests(3));
  request_app_quit(shell_, services_, lifecycle_);
  // The start holds the slot, so the quit is remembered and begins when the start releases it.
  EXPECT_EQ(lifecycle_->phase(), QuitPhase::kQuitDeferred);
  EXPECT_FALSE(shell_.has_call("exit 0"));
  ASSERT_TRUE(wait_for_call("exit 0"));
  // The deferred quit asks for the status again and doesn't reuse the absent answer from before
  // the start; otherwise it would leave the newly started router running.
  EXPECT_EQ(methods_after_handshake(),
            (std::vector<std::string>{"router.status", "router.start", "router.status", "router.stop"}));
}

}  // namespace
}  // namespace lorq::desktop
