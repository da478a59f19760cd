#pragma once
// Router start and stop for everyone who asks (window commands, tray, start-up, updater),
// and the start-up orchestration.
//
// Each operation brackets its manager requests with an audit pair in the application log
// ("router.start_requested" / "router.start_finished", "router.stop_requested" /
// "router.stop_finished"; the finished record is written, and waited for, after the last
// snapshot update), keeps the scheduler's snapshot in step with the answers and wakes the
// pollers. Nothing is retried. The operations do not take the lifecycle slot: their
// callers hold it. `done` runs once, on a thread of `runtime`; when the runtime has
// already shut down, nothing is sent and `done` gets MANAGER_FAILED at once, in the
// caller.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/desktop/lifecycle_state.hpp>
#include <lorq/desktop/manager_client.hpp>
#include <lorq/desktop/status_scheduler.hpp>

namespace lorq::desktop {

class AsyncRuntime;

using RouterResult = std::expected<contract::RouterStatus, contract::CommandError>;
using RouterResultHandler = std::function<void(RouterResult)>;

void orchestrate_router_start(const ManagerClient& manager, const StatusScheduler& scheduler, AsyncRuntime& runtime,
                              RouterResultHandler done);
void orchestrate_router_stop(const ManagerClient& manager, const StatusScheduler& scheduler, AsyncRuntime& runtime,
                             RouterResultHandler done);

// Writes the finished record: "router.start_finished" when `operation` is exactly
// "start", "router.stop_finished" for any other text. Waits until it is written.
void log_router_activity(std::string_view operation, const RouterResult& result);

// The status's state and owner; the rest is dropped.
std::pair<std::string, std::optional<std::string>> router_state_and_owner(contract::RouterStatus status);

// What the start-up task needs of the application shell: the tray (empty while no tray
// state is registered) and the final quit.
struct StartupShell {
  std::function<void(const std::string& state, const std::optional<std::string>& owner)> set_tray_status;
  std::function<void()> quit_app;
};

// The start-up task: takes the lifecycle slot (doing nothing at all when refused), starts
// the router when the manager reports "absent", refreshes version and health of a running
// router, releases the slot, sets the tray status and performs a quit deferred meanwhile.
// `done`, when given, runs once at the very end (for tests); after the runtime has shut
// down the task does not run and `done` runs at once, in the caller.
void run_startup_orchestration(const ManagerClient& manager, const StatusScheduler& scheduler,
                               std::shared_ptr<LifecycleState> lifecycle, StartupShell shell, AsyncRuntime& runtime,
                               std::function<void()> done = {});

}  // namespace lorq::desktop
