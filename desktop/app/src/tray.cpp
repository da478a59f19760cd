/*
 * Runs the tray icon with its menu and the steps that lead to quitting. build_tray creates the
 * icon and registers a TrayState in ShellServices, where menu events, poll snapshots and language
 * changes find it. Router actions are posted to the runtime and report back through callbacks,
 * while LifecycleState decides whether an operation may begin and what becomes of a quit asked for
 * meanwhile. Poll snapshots and router actions both end in set_tray_status, which skips a status
 * already shown. Without a tray or a runtime, router actions do nothing and quit_app goes straight
 * to the exit.
 */
#include <lorq/desktop/tray.hpp>

#include <cstdio>

#include <boost/asio/post.hpp>

#include <lorq/contract/command_error.hpp>
#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/desktop_state.hpp>
#include <lorq/desktop/orchestration.hpp>
#include <lorq/desktop/typed_calls.hpp>
#include <lorq/diagnostics/app_log.hpp>

namespace lorq::desktop {
namespace {

constexpr std::size_t kTextCount = 12;

// Both tables share one index with the text number in TrayStatus: 2 is "router stopped" here and
// in tray_status_for_router_state. A new text needs the same place in both languages and a larger
// kTextCount, and the last entry must stay the fallback text.
constexpr std::array<std::string_view, kTextCount> kChineseTexts = {
    "状态：正在检查",     "状态：管理器不可用",     "状态：路由已停止",         "状态：路由正在启动",
    "状态：路由正在运行", "状态：外部路由正在运行", "状态：上游不可用",         "状态：路由正在停止",
    "状态：路由启动失败", "状态：端口已被占用",     "状态：历史桌面路由待迁移", "状态：路由状态未知"};
constexpr std::array<std::string_view, kTextCount> kEnglishTexts = {"Status: checking",
                                                                    "Status: manager unavailable",
                                                                    "Status: router stopped",
                                                                    "Status: router starting",
                                                                    "Status: router running",
                                                                    "Status: external router running",
                                                                    "Status: upstream unavailable",
                                                                    "Status: router stopping",
                                                                    "Status: router start failed",
                                                                    "Status: port occupied",
                                                                    "Status: historical desktop router needs migration",
                                                                    "Status: router state unknown"};

// The id ties a label to its menu item. build_tray picks labels by position (0 is open, 4 is quit)
// and apply_native_language picks them by id, so reordering the array means changing build_tray
// too.
struct MenuLabel {
  std::string_view id;
  std::string_view chinese;
  std::string_view english;
};
// The items whose labels follow the language, in the order they are relabelled.
constexpr std::array<MenuLabel, 5> kMenuLabels = {{{"open", "打开控制台", "Open"},
                                                   {"start", "启动路由", "Start router"},
                                                   {"stop", "停止路由", "Stop router"},
                                                   {"logs", "查看日志", "View logs"},
                                                   {"quit", "退出", "Quit"}}};

constexpr std::string_view kChineseTitle = "VornelithRouter 控制台";
constexpr std::string_view kEnglishTitle = "VornelithRouter Console";

using Pixel = std::pair<std::uint8_t, std::uint8_t>;  // (row, column)

// "VR" in rows 3 to 14, columns 2 to 16.
constexpr auto kMonogram = [] {
  // 64 is the capacity and n the count in use: the strokes below fill 54 places, and
  // draw_tray_icon stops at n. The array is built at compile time, so a stroke too many stops the
  // build.
  std::array<Pixel, 64> pixels{};
  std::size_t n = 0;
  auto put = [&](int row, int column) {
    pixels[n++] = {static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column)};
  };
  // The V: its arms close in from columns 2 and 8 to 3 and 7, then 4 and 6, and meet in column 5.
  for (int row = 3; row <= 6; ++row) put(row, 2), put(row, 8);
  for (int row = 7; row <= 9; ++row) put(row, 3), put(row, 7);
  for (int row = 10; row <= 12; ++row) put(row, 4), put(row, 6);
  put(13, 5);
  put(14, 5);
  // The R: the stem in column 10, bars in rows 3 and 8, the right side in column 16, then a leg
  // that moves one column right with each row from (9, 12) to (13, 16).
  for (int row = 3; row <= 14; ++row) put(row, 10);
  for (int column = 11; column <= 15; ++column) put(3, column), put(8, column);
  for (int row = 4; row <= 7; ++row) put(row, 16);
  put(9, 12);
  put(10, 13);
  put(11, 14);
  put(12, 15);
  put(13, 16);
  put(14, 16);
  return std::pair{pixels, n};
}();

// Only the alpha byte is set; the colour bytes stay 0 from the fresh buffer, which makes the pixel
// opaque black. Pixels lie row after row, four bytes each, so row and column must both be below
// kTrayIconSize.
void draw(std::vector<std::uint8_t>& rgba, Pixel pixel) {
  const std::size_t at = (static_cast<std::size_t>(pixel.first) * kTrayIconSize + pixel.second) * 4;
  rgba[at + 3] = 255;
}

void log_quit(std::string_view event, std::string_view outcome) {
  diagnostics::AppLogEvent record;
  record.level = "info";
  record.event = event;
  record.component = "lifecycle";
  record.outcome = outcome;
  record.stage = "quit";
  record.wait_for_write = true;
  diagnostics::log_app_event(record);
}

TrayRouterOutcome reduce(RouterResult result) {
  if (!result) return std::unexpected(contract::format_command_error(result.error()));
  return router_state_and_owner(std::move(*result));
}

// The actions hold clones of the manager client and copies of the scheduler, which share its
// state. The shell and the services are captured by reference and must outlive the tray and any
// call still running.
TrayActions make_actions(DesktopShell& shell, ShellServices& services, const ManagerClient& manager,
                         const StatusScheduler& scheduler, const std::filesystem::path& log_dir) {
  TrayActions actions;
  actions.refresh_status = [manager = manager.clone(), scheduler](TrayRouterDone done) {
    call_router_status(manager, contract::Method::kRouterStatus, contract::Json::object(),
                       [scheduler = StatusScheduler(scheduler), done = std::move(done)](
                           std::expected<contract::RouterStatus, contract::CommandError> status) mutable {
                         // A failure is not stored in the scheduler.
                         if (!status) return done(std::unexpected(contract::format_command_error(status.error())));
                         // Stored before done runs, so whatever done sets off already finds the
                         // new status in the scheduler.
                         scheduler.store_status_and_publish(*status);
                         done(router_state_and_owner(std::move(*status)));
                       });
  };
  auto orchestrated = [&services, manager = manager.clone(), scheduler](bool start) {
    return [&services, manager = manager.clone(), scheduler, start](TrayRouterDone done) {
      // The runtime is looked up when the action runs, not when the tray is built, so it may be
      // attached after build_tray.
      AsyncRuntime* runtime = services.runtime();
      if (runtime == nullptr)
        return done(std::unexpected(contract::format_command_error(contract::manager_failed_error())));
      auto reduced = [done = std::move(done)](RouterResult result) { done(reduce(std::move(result))); };
      if (start) {
        orchestrate_router_start(manager, scheduler, *runtime, std::move(reduced));
      } else {
        orchestrate_router_stop(manager, scheduler, *runtime, std::move(reduced));
      }
    };
  };
  actions.start_router = orchestrated(true);
  actions.stop_router = orchestrated(false);
  actions.open_log_folder = [&shell, log_dir](TrayOpenDone done) {
    std::error_code error;
    std::filesystem::path location = log_dir;
    if (!std::filesystem::is_directory(log_dir, error)) {
      // A missing log folder falls back to its parent: /data/app/logs opens /data/app. A root
      // folder is its own parent, which is why the two paths are compared, and a bare name has
      // none.
      if (!log_dir.has_parent_path() || log_dir.parent_path() == log_dir) {
        return done(std::unexpected(std::string("log location is unavailable")));
      }
      location = log_dir.parent_path();
    }
    if (!shell.open_with_system_opener(location.native())) {
      return done(std::unexpected(std::string("cannot open the log location")));
    }
    done({});
  };
  return actions;
}

// Posts `task` to the runtime; without one (or after its shutdown) it is dropped.
void spawn(ShellServices& services, std::function<void()> task) {
  AsyncRuntime* runtime = services.runtime();
  if (runtime == nullptr || runtime->closing()) return;
  boost::asio::post(runtime->executor(), std::move(task));
}

// The router's state is asked for afresh, because the stop is meant for a router the desktop owns.
// An external router is left running, and a failed status call leads straight to the exit. The log
// is flushed last, after the records of the stop.
void exit_after_quit(DesktopShell& shell, TrayActions actions) {
  auto finish = [&shell] {
    diagnostics::flush_app_log();
    shell.exit(0);
  };
  actions.refresh_status([stop = actions.stop_router, finish](TrayRouterOutcome status) {
    if (status && is_desktop_owned(status->first, status->second)) {
      // The stop's outcome is its own records' business; the exit follows either way.
      stop([finish](TrayRouterOutcome) { finish(); });
      return;
    }
    finish();
  });
}

}  // namespace

std::string_view tray_status_text(std::uint8_t index, std::uint8_t language) {
  // Any language other than Chinese gives the English text, and an index of 12 or more gives the
  // "state unknown" one.
  const auto& texts = language == kLanguageChinese ? kChineseTexts : kEnglishTexts;
  return index < kTextCount ? texts[index] : texts[kTextCount - 1];
}

TrayImage draw_tray_icon(TrayIconBadge badge) {
  TrayImage image{kTrayIconSize, kTrayIconSize, std::vector<std::uint8_t>(kTrayIconSize * kTrayIconSize * 4, 0)};
  // The monogram ends in row 14 and the badges begin in row 15, so they do not overlap. All pixels
  // have one colour, so the badges differ by shape alone: a filled square, an upright on a bar,
  // and a cross.
  for (std::size_t i = 0; i < kMonogram.second; ++i) draw(image.rgba, kMonogram.first[i]);
  switch (badge) {
    case TrayIconBadge::kSteady:
      for (std::uint8_t row = 16; row <= 18; ++row) {
        for (std::uint8_t column = 15; column <= 17; ++column) draw(image.rgba, {row, column});
      }
      break;
    case TrayIconBadge::kAttention:
      for (std::uint8_t row = 15; row <= 17; ++row) draw(image.rgba, {row, 16});
      for (std::uint8_t column = 15; column <= 17; ++column) draw(image.rgba, {18, column});
      break;
    case TrayIconBadge::kFault:
      for (Pixel pixel : {Pixel{15, 14}, Pixel{15, 17}, Pixel{16, 15}, Pixel{16, 16}, Pixel{17, 15}, Pixel{17, 16},
                          Pixel{18, 14}, Pixel{18, 17}}) {
        draw(image.rgba, pixel);
      }
      break;
  }
  return image;
}

bool is_desktop_owned(std::string_view state, const std::optional<std::string>& owner) {
  // An owner that is not set compares unequal to "desktop", so a router without a known owner is
  // not counted as the desktop's.
  return (state == "degraded" || state == "legacy_managed" || state == "desktop_owned") && owner == "desktop";
}

// The two flags enable the start and stop items, and the number picks the text. For desktop_owned
// and legacy_managed the owner is part of the test: "desktop_owned" without the owner "desktop"
// falls through to the last line, with both items disabled, the fault badge and text 11.
TrayStatus tray_status_for_router_state(std::string_view state, const std::optional<std::string>& owner) {
  using B = TrayIconBadge;
  const bool desktop = owner == "desktop";
  if (state == "absent") return {true, false, B::kSteady, 2};
  if (state == "starting") return {false, false, B::kAttention, 3};
  if (state == "degraded") return {false, desktop, B::kAttention, 6};
  if (state == "stopping") return {false, false, B::kAttention, 7};
  if (state == "start_failed") return {true, false, B::kFault, 8};
  if (state == "desktop_owned" && desktop) return {false, true, B::kSteady, 4};
  if (state == "legacy_managed" && desktop) return {true, true, B::kAttention, 10};
  if (state == "unknown_occupant") return {false, false, B::kFault, 9};
  if (state == "external_compatible") return {false, false, B::kSteady, 5};
  return {false, false, B::kFault, 11};
}

TrayState::TrayState(std::shared_ptr<TrayHandle> icon, TrayActions actions, std::shared_ptr<LifecycleState> lifecycle)
    : icon_(std::move(icon)), actions_(std::move(actions)), lifecycle_(std::move(lifecycle)) {}

TrayStatus TrayState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Returns whether the status has to be drawn, which is true for the first one whatever it is. The
// status counts as shown before the drawing is tried; if that fails, the caller takes it back with
// mark_unshown.
bool TrayState::store_status(TrayStatus status) {
  std::lock_guard lock(status_mutex_);
  const bool draw = !shown_ || status != status_;
  status_ = status;
  shown_ = true;
  return draw;
}

// The status itself is kept, so a language change can still draw it. Lowering the flag makes the
// next status draw even when it equals this one; otherwise a failed drawing would stay until the
// router's state changed.
void TrayState::mark_unshown() {
  std::lock_guard lock(status_mutex_);
  shown_ = false;
}

std::uint8_t TrayState::language() const {
  std::lock_guard lock(language_mutex_);
  return language_;
}

void TrayState::store_language(std::uint8_t language) {
  std::lock_guard lock(language_mutex_);
  language_ = language;
}

std::shared_ptr<TrayState> ShellServices::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void ShellServices::register_tray(std::shared_ptr<TrayState> tray) {
  std::lock_guard lock(mutex_);
  // The first tray registered stays; a later one is ignored.
  if (!tray_) tray_ = std::move(tray);
}

void ShellServices::attach_runtime(AsyncRuntime& runtime) {
  std::lock_guard lock(mutex_);
  // A bare pointer without ownership: the runtime must stay alive as long as anyone may fetch it
  // here.
  runtime_ = &runtime;
}

AsyncRuntime* ShellServices::runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

std::expected<void, std::string> build_tray(DesktopShell& shell, ShellServices& services, const ManagerClient& manager,
                                            const StatusScheduler& scheduler, const std::filesystem::path& log_dir,
                                            std::shared_ptr<LifecycleState> lifecycle) {
  TrayActions actions = make_actions(shell, services, manager, scheduler, log_dir);

  // The tray starts with "checking" in Chinese, and its labels keep that language until
  // apply_native_language is called.
  const std::string checking(tray_status_text(0, kLanguageChinese));
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = checking;
  spec.icon = draw_tray_icon(TrayIconBadge::kAttention);
  auto item = [](std::string_view id, std::string_view text, bool enabled) {
    return TrayMenuEntry{false, std::string(id), std::string(text), enabled};
  };
  // The ids must match those in on_tray_menu_event, render_tray_status and kMenuLabels. The status
  // item is disabled because it only displays text; start and stop stay disabled until a known
  // status enables one of them.
  spec.menu = {item("status", checking, false),
               TrayMenuEntry{true, {}, {}, true},
               item("open", kMenuLabels[0].chinese, true),
               item("start", kMenuLabels[1].chinese, false),
               item("stop", kMenuLabels[2].chinese, false),
               item("logs", kMenuLabels[3].chinese, true),
               TrayMenuEntry{true, {}, {}, true},
               item("quit", kMenuLabels[4].chinese, true)};
  spec.on_menu_item = [&shell, &services](std::string_view id) { on_tray_menu_event(shell, services, id); };
  spec.on_pointer = [&shell](const TrayPointer& event) { on_tray_icon_event(shell, event); };

  auto icon = shell.create_tray(std::move(spec));
  if (!icon) return std::unexpected(icon.error());
  // A menu event that arrives before this line finds no tray, and then start, stop, logs and quit
  // do nothing.
  services.register_tray(std::make_shared<TrayState>(std::move(*icon), std::move(actions), std::move(lifecycle)));
  return {};
}

// Draws in steps and stops at the first failure of a text, the tooltip or the icon, so part of the
// new status may already be visible. Both callers then mark the status as unshown. Failures to
// enable an item are passed over.
std::expected<void, std::string> render_tray_status(const TrayState& tray, TrayStatus status, std::uint8_t language) {
  const std::string text(tray_status_text(status.text, language));
  TrayHandle& icon = tray.icon();
  if (auto set = icon.set_item_text("status", text); !set) return set;
  (void)icon.set_item_enabled("start", status.start_enabled);
  (void)icon.set_item_enabled("stop", status.stop_enabled);
  if (auto set = icon.set_tooltip(text); !set) return set;
  return icon.set_icon(draw_tray_icon(status.badge));
}

// What the tray shows already is not drawn again: the router's status is published with
// every health check, and with an indicator every drawing is a new icon file that the
// panel loads anew.
void set_tray_status(TrayState& tray, TrayStatus status) {
  if (!tray.store_status(status)) return;
  if (!render_tray_status(tray, status, tray.language())) tray.mark_unshown();
}

std::expected<void, std::string> apply_native_language(DesktopShell& shell, ShellServices& services,
                                                       std::uint8_t language) {
  auto tray = services.tray();
  if (!tray) return {};
  // Stored before any step that can fail, so later status drawings use the new language even if
  // the relabelling stops halfway. Without a tray the call counts as a success and leaves the
  // window title alone.
  tray->store_language(language);
  const bool chinese = language == kLanguageChinese;
  for (const MenuLabel& label : kMenuLabels) {
    if (auto set = tray->icon().set_item_text(label.id, std::string(chinese ? label.chinese : label.english)); !set) {
      return set;
    }
  }
  if (shell.has_window(kMainWindowLabel) &&
      !shell.set_window_title(kMainWindowLabel, std::string(chinese ? kChineseTitle : kEnglishTitle))) {
    return std::unexpected(std::string("cannot set the window title"));
  }
  // Drawn directly, past the check in store_status: the status is the same, but its words have
  // changed.
  auto rendered = render_tray_status(*tray, tray->status(), language);
  if (!rendered) tray->mark_unshown();
  return rendered;
}

void show_main_window(DesktopShell& shell) {
  if (!shell.has_window(kMainWindowLabel)) return;
  // Each step is tried even when the one before failed.
  shell.show_window(kMainWindowLabel);
  shell.unminimize_window(kMainWindowLabel);
  shell.focus_window(kMainWindowLabel);
}

void on_tray_icon_event(DesktopShell& shell, const TrayPointer& event) {
  // Reacting to the release alone makes one click show the window once, not on the press as well.
  if (event.button == TrayButton::kLeft && event.state == TrayButtonState::kUp) show_main_window(shell);
}

void on_tray_menu_event(DesktopShell& shell, ShellServices& services, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(shell);
  } else if (item_id == "start") {
    run_tray_router_action(shell, services, TrayRouterAction::kStart);
  } else if (item_id == "stop") {
    run_tray_router_action(shell, services, TrayRouterAction::kStop);
  } else if (item_id == "logs") {
    auto tray = services.tray();
    if (!tray) return;
    // A failure to open the folder has no visible effect.
    spawn(services, [open = tray->actions().open_log_folder] { open([](std::expected<void, std::string>) {}); });
  } else if (item_id == "quit") {
    if (auto tray = services.tray()) request_app_quit(shell, services, tray->lifecycle());
  }
}

// Takes the lifecycle, shows the passing state at once, runs the action and then draws its
// outcome. The work runs on the runtime, so the menu's callback returns without waiting for the
// router.
void run_tray_router_action(DesktopShell& shell, ShellServices& services, TrayRouterAction action,
                            std::function<void()> done) {
  auto tray = services.tray();
  if (!tray) {
    if (done) done();
    return;
  }
  spawn(services, [&shell, &services, tray, action, done = std::move(done)]() mutable {
    const std::shared_ptr<LifecycleState>& lifecycle = tray->lifecycle();
    // Another operation is still running: this one ends without touching the tray, whose status
    // belongs to that operation. After a successful begin, the callback below has to call
    // finish_lifecycle_operation.
    if (!lifecycle->try_begin_lifecycle_operation()) {
      if (done) done();
      return;
    }
    const bool start = action == TrayRouterAction::kStart;
    set_tray_status(*tray, start ? tray_status_for_router_state("starting", std::nullopt)
                                 : tray_status_for_router_state("stopping", std::string("desktop")));
    const auto& run = start ? tray->actions().start_router : tray->actions().stop_router;
    run([&shell, &services, tray, done = std::move(done)](TrayRouterOutcome outcome) {
      // The operation is finished before the outcome is drawn, and its answer tells whether a quit
      // is now due. That quit starts here, after the router action has ended, so the two do not
      // overlap.
      const QuitAnswer answer = tray->lifecycle()->finish_lifecycle_operation();
      set_tray_status(
          *tray, outcome ? tray_status_for_router_state(outcome->first, outcome->second) : kManagerUnavailableStatus);
      if (answer == QuitAnswer::kConfirmed) quit_app(shell, services, tray->lifecycle());
      if (done) done();
    });
  });
}

void request_app_quit(DesktopShell& shell, ShellServices& services, const std::shared_ptr<LifecycleState>& lifecycle,
                      bool can_ask) {
  // The page can be asked about the quit only if the caller allows it and the main window exists;
  // request_quit is told which case holds.
  const bool window = can_ask && shell.has_window(kMainWindowLabel);
  handle_quit_decision(shell, services, lifecycle, lifecycle->request_quit(window));
}

void resolve_quit_request(DesktopShell& shell, ShellServices& services,
                          const std::shared_ptr<LifecycleState>& lifecycle, bool confirmed) {
  if (!confirmed) log_quit("app.quit_cancelled", "cancelled");
  handle_quit_decision(shell, services, lifecycle, lifecycle->resolve_quit(confirmed));
}

void handle_quit_decision(DesktopShell& shell, ShellServices& services,
                          const std::shared_ptr<LifecycleState>& lifecycle, QuitAnswer answer) {
  switch (answer) {
    case QuitAnswer::kAskWindow:
      show_main_window(shell);
      log_quit("app.quit_requested", "success");
      // If the event cannot be delivered, no answer will come, so the open question is given up
      // and the application keeps running.
      if (!shell.emit_to(kMainWindowLabel, "agent-draft-quit-requested", contract::Json(nullptr))) {
        lifecycle->abandon_draft_question();
        std::fputs("VornelithRouter: cannot deliver draft quit confirmation request\n", stderr);
      }
      return;
    case QuitAnswer::kConfirmed:
      quit_app(shell, services, lifecycle);
      return;
    case QuitAnswer::kNothing:
    // A deferred quit is not started here: run_tray_router_action starts one when the end of its
    // operation answers kConfirmed.
    case QuitAnswer::kDeferred:
      return;
  }
}

void quit_app(DesktopShell& shell, ShellServices& services, const std::shared_ptr<LifecycleState>& lifecycle) {
  log_quit("app.quit", "success");
  diagnostics::flush_app_log();
  // A refused begin ends the call without an exit, though the quit has been logged by then.
  if (!lifecycle->begin_quit_operation()) return;
  auto tray = services.tray();
  AsyncRuntime* runtime = services.runtime();
  if (!tray || runtime == nullptr || runtime->closing()) {
    // Nothing can be asked about the router; the exit still passes.
    shell.exit(0);
    return;
  }
  // The actions are copied into the task, so it does not depend on the TrayState once posted.
  boost::asio::post(runtime->executor(), [&shell, actions = tray->actions()] { exit_after_quit(shell, actions); });
}

std::optional<TrayStatus> tray_status_for_snapshot(const PollSnapshot& snapshot) {
  if (!snapshot.status) {
    // A status error counts only when no status is held. After a failed poll the tray keeps
    // showing the last known status, whereas classify reports the error first. With neither of
    // them the tray is left as it is.
    if (snapshot.status_error) return kManagerUnavailableStatus;
    return std::nullopt;
  }
  std::string_view state = snapshot.status->state;
  const bool running = state == "desktop_owned" || state == "external_compatible";
  const bool unhealthy = snapshot.health_stale || (snapshot.health && snapshot.health->status != "ok");
  // A running router with bad or stale health is drawn as degraded: "desktop_owned" with the owner
  // "desktop" and stale health gives the attention badge and text 6, and the stop item stays
  // enabled. Health that is missing but not flagged stale changes nothing.
  if (running && unhealthy) state = "degraded";
  return tray_status_for_router_state(state, snapshot.status->owner);
}

// Passes one snapshot on to the diagnostics, the tray and the page, in that order. A missing tray,
// or a snapshot that gives no tray status, skips the drawing alone; the record and the event still
// go out.
void on_poll_snapshot(DesktopShell& shell, ShellServices& services,
                      const diagnostics::DiagnosticsPersister& diagnostics, const ManagerClient& manager,
                      const PollSnapshot& snapshot) {
  std::optional<contract::ManagerFailure> failure;
  if (manager.diagnostics()) failure = contract::last_manager_diagnostic(*manager.diagnostics());
  record_diagnostic_snapshot(diagnostics, snapshot, failure);
  if (auto status = tray_status_for_snapshot(snapshot)) {
    if (auto tray = services.tray()) set_tray_status(*tray, *status);
  }
  shell.emit("router-poll-snapshot", poll_snapshot_json(snapshot));
}

void on_second_instance(DesktopShell& shell) {
  diagnostics::AppLogEvent record;
  record.level = "info";
  record.event = "app.instance_activated";
  record.component = "lifecycle";
  record.outcome = "success";
  record.stage = "single_instance";
  diagnostics::log_app_event(record);
  show_main_window(shell);
}

}  // namespace lorq::desktop
