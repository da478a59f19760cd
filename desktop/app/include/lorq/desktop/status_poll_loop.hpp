#pragma once
// The status poll loop: the background task that asks the manager for router.status and,
// while the router runs, router.health, at intervals chosen by the window's visibility,
// without ever competing with the user's own manager calls.
//
// Intervals: status every 2 s while the window is visible and every 10 s while hidden;
// health every 10 s and 30 s. Between passes the loop sleeps until the next poll or health
// ageing falls due, or until a manager call begins or ends, a poll is woken or another
// caller publishes a change; an owed poll that could not be sent is tried again after
// 100 ms. A poll is sent only while no call is in flight and none
// began or ended since the pass looked, and its answer is kept only if that still holds
// (and no fresh poll was requested meanwhile) when it arrives.

#include <chrono>
#include <functional>
#include <memory>

#include <lorq/desktop/manager_client.hpp>
#include <lorq/desktop/pass_pause.hpp>
#include <lorq/desktop/status_scheduler.hpp>

namespace lorq::desktop {

class AsyncRuntime;

inline constexpr std::chrono::seconds kStatusIntervalVisible{2};
inline constexpr std::chrono::seconds kStatusIntervalHidden{10};
inline constexpr std::chrono::seconds kHealthIntervalVisible{10};
inline constexpr std::chrono::seconds kHealthIntervalHidden{30};
// Hidden, how long before the held health turns stale the next health poll is sent.
inline constexpr std::chrono::seconds kHealthLead{2};

// The product's pause: a timer of `runtime` raced against the client's activity. It
// holds a timer of the runtime, so it is dropped before the runtime is.
std::shared_ptr<PassPause> timer_pass_pause(AsyncRuntime& runtime, const ManagerClient& client);

// Spawns the loop as a task of `runtime` with a copy of the scheduler. `pause` defaults
// to timer_pass_pause. The loop runs until the runtime shuts down (or the pause answers
// false); shutdown ends it even while its pause is pending, and no answer that arrives
// after shutdown has begun is stored. After shutdown nothing is spawned.
void start_status_scheduler(const StatusScheduler& scheduler, AsyncRuntime& runtime,
                            std::shared_ptr<PassPause> pause = nullptr);

}  // namespace lorq::desktop
