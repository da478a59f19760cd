#pragma once
// The tray: an icon "main" whose badge, tooltip, status line and start/stop enabling show
// the router's state, with labels in Simplified Chinese or English, and the actions behind
// its menu. The quit flow that the tray's "Quit" and every unconfirmed exit request lead to
// lives here too, because it runs on the tray's actions.
//
// `ShellServices` is the application's registry of this module's state: the tray once it is
// built, the start-at-login diagnostic, and the runtime its tasks run on. Every function is
// safe from any thread; menu and pointer events arrive on the shell's main thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <lorq/desktop/autostart.hpp>
#include <lorq/desktop/desktop_shell.hpp>
#include <lorq/desktop/lifecycle_state.hpp>
#include <lorq/desktop/manager_client.hpp>
#include <lorq/desktop/poll_snapshot.hpp>
#include <lorq/desktop/status_scheduler.hpp>
#include <lorq/diagnostics/diagnostics.hpp>

namespace lorq::desktop {

class AsyncRuntime;

enum class TrayIconBadge : std::uint8_t { kSteady = 0, kAttention = 1, kFault = 2 };

inline constexpr std::uint32_t kTrayIconSize = 20;

struct TrayStatus {
  bool start_enabled = false;
  bool stop_enabled = false;
  TrayIconBadge badge = TrayIconBadge::kAttention;
  std::uint8_t text = 0;  // 0 to 11, see tray_status_text

  bool operator==(const TrayStatus&) const = default;
};

// Text 1: the manager could not be asked, or a tray start or stop failed.
inline constexpr TrayStatus kManagerUnavailableStatus{false, false, TrayIconBadge::kFault, 1};

// 0 selects "zh-CN"; any other value English.
inline constexpr std::uint8_t kLanguageChinese = 0;
inline constexpr std::uint8_t kLanguageEnglish = 1;

// The status line and tooltip text of `index` (out of range gives text 11).
std::string_view tray_status_text(std::uint8_t index, std::uint8_t language);

// 20 x 20 RGBA: the monogram and the badge's pixels opaque black, the rest transparent.
TrayImage draw_tray_icon(TrayIconBadge badge);

// What the tray shows for a router state (exact, case-sensitive) and owner.
TrayStatus tray_status_for_router_state(std::string_view state, const std::optional<std::string>& owner);

// The state is "degraded", "legacy_managed" or "desktop_owned" and the owner is "desktop".
bool is_desktop_owned(std::string_view state, const std::optional<std::string>& owner);

// (state, owner) of the router, or the failure's "CODE: message" text.
using TrayRouterOutcome = std::expected<std::pair<std::string, std::optional<std::string>>, std::string>;
using TrayRouterDone = std::function<void(TrayRouterOutcome)>;
using TrayOpenDone = std::function<void(std::expected<void, std::string>)>;

// Each action may run any number of times, also concurrently; `done` runs once, on any
// thread.
struct TrayActions {
  std::function<void(TrayRouterDone done)> refresh_status;
  std::function<void(TrayRouterDone done)> start_router;
  std::function<void(TrayRouterDone done)> stop_router;
  std::function<void(TrayOpenDone done)> open_log_folder;
};

class TrayState {
 public:
  TrayState(std::shared_ptr<TrayHandle> icon, TrayActions actions, std::shared_ptr<LifecycleState> lifecycle);

  [[nodiscard]] const TrayActions& actions() const { return actions_; }
  [[nodiscard]] const std::shared_ptr<LifecycleState>& lifecycle() const { return lifecycle_; }
  [[nodiscard]] TrayHandle& icon() const { return *icon_; }

  [[nodiscard]] TrayStatus status() const;
  // Keeps `status`; true when the tray does not show it yet and must be drawn.
  [[nodiscard]] bool store_status(TrayStatus status);
  // A drawing failed: the next status is drawn even when it is the same.
  void mark_unshown();
  [[nodiscard]] std::uint8_t language() const;
  void store_language(std::uint8_t language);

 private:
  std::shared_ptr<TrayHandle> icon_;
  TrayActions actions_;
  std::shared_ptr<LifecycleState> lifecycle_;
  mutable std::mutex status_mutex_;
  TrayStatus status_;
  // The tray is built showing the default status.
  bool shown_ = true;
  mutable std::mutex language_mutex_;
  std::uint8_t language_ = kLanguageChinese;
};

class ShellServices {
 public:
  // Null until build_tray has registered it.
  [[nodiscard]] std::shared_ptr<TrayState> tray() const;
  // The first registration wins.
  void register_tray(std::shared_ptr<TrayState> tray);

  // The runtime the tray's and the quit flow's tasks run on; set once, before the setup.
  void attach_runtime(AsyncRuntime& runtime);
  [[nodiscard]] AsyncRuntime* runtime() const;

  AutostartDiagnostic& autostart() { return autostart_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TrayState> tray_;
  AsyncRuntime* runtime_ = nullptr;
  AutostartDiagnostic autostart_;
};

// Builds the actions, the menu and the icon "main" (badge attention, tooltip "checking")
// and registers the TrayState. The error is the shell's text.
std::expected<void, std::string> build_tray(DesktopShell& shell, ShellServices& services, const ManagerClient& manager,
                                            const StatusScheduler& scheduler, const std::filesystem::path& log_dir,
                                            std::shared_ptr<LifecycleState> lifecycle);

// Stores and shows `status`; render failures are dropped.
void set_tray_status(TrayState& tray, TrayStatus status);
std::expected<void, std::string> render_tray_status(const TrayState& tray, TrayStatus status, std::uint8_t language);
// Relabels the menu and the window "main" and renders the stored status; success without
// a tray.
std::expected<void, std::string> apply_native_language(DesktopShell& shell, ShellServices& services,
                                                       std::uint8_t language);

void show_main_window(DesktopShell& shell);
// A released left click shows the window; nothing else does anything.
void on_tray_icon_event(DesktopShell& shell, const TrayPointer& event);
void on_tray_menu_event(DesktopShell& shell, ShellServices& services, std::string_view item_id);

enum class TrayRouterAction : std::uint8_t { kStart = 0, kStop = 1 };
// Takes the lifecycle slot (a refusal does nothing at all), shows the pending status, runs
// the orchestration, releases the slot, shows the outcome and completes a deferred quit.
// `done`, when given, runs at the very end (for tests).
void run_tray_router_action(DesktopShell& shell, ShellServices& services, TrayRouterAction action,
                            std::function<void()> done = {});

// ---- The quit flow ----

// The tray's "Quit" and exit requests that are not yet confirmed. `can_ask` false never asks
// the window about an unsaved draft (an exit requested by a signal).
void request_app_quit(DesktopShell& shell, ShellServices& services, const std::shared_ptr<LifecycleState>& lifecycle,
                      bool can_ask = true);
// The window's answer to the draft question.
void resolve_quit_request(DesktopShell& shell, ShellServices& services,
                          const std::shared_ptr<LifecycleState>& lifecycle, bool confirmed);
void handle_quit_decision(DesktopShell& shell, ShellServices& services,
                          const std::shared_ptr<LifecycleState>& lifecycle, QuitAnswer answer);
// Takes the slot for good, stops a router this desktop owns and exits with 0.
void quit_app(DesktopShell& shell, ShellServices& services, const std::shared_ptr<LifecycleState>& lifecycle);

// ---- The snapshot listener ----

// Records the diagnostic classification, sets the tray status and emits
// "router-poll-snapshot", in that order.
void on_poll_snapshot(DesktopShell& shell, ShellServices& services,
                      const diagnostics::DiagnosticsPersister& diagnostics, const ManagerClient& manager,
                      const PollSnapshot& snapshot);
// The tray status a snapshot asks for; nullopt leaves the tray unchanged.
std::optional<TrayStatus> tray_status_for_snapshot(const PollSnapshot& snapshot);

// A second start of the program: "app.instance_activated", then the window comes forward.
void on_second_instance(DesktopShell& shell);

}  // namespace lorq::desktop
