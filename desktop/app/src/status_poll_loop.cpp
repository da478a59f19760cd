#include <lorq/desktop/status_poll_loop.hpp>

#include <algorithm>
#include <variant>

#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/typed_calls.hpp>

#include "async_runtime_state.hpp"
#include "callback_await.hpp"
#include "poll_request.hpp"

namespace lorq::desktop {

namespace {

namespace asio = boost::asio;
using PollOutcome = std::variant<PollSkipped, ManagerOutcome>;

// The runtime's shutdown ends the pause (and with it the loop) whatever the pause does.
asio::awaitable<bool> pause_pass(const std::shared_ptr<detail::RuntimeState>& runtime, PassPause& pause,
                                 ActivitySubscription& activity, std::chrono::milliseconds length) {
  co_return co_await await_callback_until_closed<bool>(
      runtime, false, [&pause, &activity, length](auto reply) { pause.wait(length, activity, std::move(reply)); });
}

std::chrono::milliseconds until(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point at) {
  if (at <= now) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(at - now);
}

asio::awaitable<PollOutcome> poll_when_idle(const ManagerClient& client, contract::Method method,
                                            std::uint64_t observed) {
  co_return co_await await_callback<PollOutcome>([&client, method, observed](auto reply) {
    request_when_idle(client, method, contract::Json::object(), observed, std::move(reply));
  });
}

class PollLoop {
 public:
  PollLoop(const StatusScheduler& scheduler, std::shared_ptr<PassPause> pause,
           std::shared_ptr<detail::RuntimeState> runtime)
      : runtime_(std::move(runtime)),
        scheduler_(scheduler),
        pause_(std::move(pause)),
        activity_(subscribe_manager_activity(scheduler_.manager())) {
    // Weak: the pause holds a timer of the runtime, the scheduler may outlive it.
    scheduler_.set_pass_waker([weak = std::weak_ptr<PassPause>(pause_)] {
      if (auto pause = weak.lock()) pause->wake();
    });
  }

  asio::awaitable<void> run() {
    next_status_at_ = now();
    next_health_at_ = now();
    // co_await stays out of conditions: g++ 12 miscompiles it there.
    for (;;) {
      const bool keep_going = co_await pause_pass(runtime_, *pause_, activity_, next_pause());
      if (!keep_going || runtime_->closing()) break;
      co_await tick();
    }
  }

 private:
  std::chrono::steady_clock::time_point now() const { return scheduler_.clock().monotonic_now(); }

  // The loop sleeps until the next thing falls due; wakes, published changes and the
  // client's activity end the pause earlier.
  std::chrono::milliseconds next_pause() const {
    // A port release is watched for a manager restart, which nothing announces.
    if (scheduler_.release_watch_active()) return kPassPause;
    if (scheduler_.wake_pending()) {
      // An owed poll: the end of the call in flight starts the next pass; with none in
      // flight (a full queue, a dropped answer) it is tried again shortly.
      return manager_call_activity(scheduler_.manager()).in_flight != 0 ? kLongestPause : kPassPause;
    }
    const auto at = now();
    auto pause = until(at, next_status_at_);
    if (scheduler_.router_is_running()) pause = std::min(pause, until(at, next_health_at_));
    if (auto fresh = scheduler_.health_fresh_for()) pause = std::min(pause, *fresh);
    return std::min(pause, kLongestPause);
  }

  // Hidden, the next health poll is sent before the answer held turns stale (30 s after its
  // check), so a router at rest never shows a stale health, nor writes it, while the answer
  // after it is on its way.
  std::chrono::milliseconds health_interval() const {
    if (scheduler_.visible()) return kHealthIntervalVisible;
    std::chrono::milliseconds interval = kHealthIntervalHidden;
    if (auto fresh = scheduler_.health_fresh_for()) {
      interval = std::clamp<std::chrono::milliseconds>(*fresh - kHealthLead, kHealthIntervalVisible, interval);
    }
    return interval;
  }

  asio::awaitable<void> tick() {
    const auto started = now();
    scheduler_.mark_health_stale();
    scheduler_.expire_release_watch();
    const std::uint64_t observed = activity_.borrow_and_update().changes;
    // Both flags are taken (cleared) whether or not the interval is due.
    const bool status_woken = scheduler_.take_status_wake();
    const bool status_due = status_woken || started >= next_status_at_;
    const bool health_woken = scheduler_.take_health_wake();
    const bool health_due = health_woken || started >= next_health_at_;

    if (manager_call_activity(scheduler_.manager()).in_flight != 0) {
      if (status_due) scheduler_.set_status_wake();
      if (health_due) scheduler_.set_health_wake();
      co_return;
    }
    const bool running_before = scheduler_.router_is_running();
    if (status_due) {
      const bool accepted = co_await poll_status(observed);
      if (!accepted) {
        scheduler_.set_status_wake();
        if (health_due) scheduler_.set_health_wake();
        co_return;
      }
      next_status_at_ = now() + (scheduler_.visible() ? kStatusIntervalVisible : kStatusIntervalHidden);
    }
    if (!scheduler_.router_is_running()) {
      scheduler_.clear_health();
      next_health_at_ = now();
      co_return;
    }
    if (health_due || !running_before) {
      const bool accepted = co_await poll_health(observed);
      if (accepted) {
        next_health_at_ = now() + health_interval();
      } else {
        scheduler_.set_health_wake();
      }
    }
  }

  // Whether the answer may be kept: no fresh poll was asked for and no other call began
  // or ended while it ran.
  bool still_current(std::uint64_t wake_count_before, std::uint64_t wake_count_now, std::uint64_t observed) const {
    return wake_count_before == wake_count_now && manager_call_activity(scheduler_.manager()).changes == observed;
  }

  asio::awaitable<bool> poll_status(std::uint64_t observed) {
    const std::uint64_t start_count = scheduler_.status_wake_count();
    PollOutcome outcome = co_await poll_when_idle(scheduler_.manager(), contract::Method::kRouterStatus, observed);
    // An answer cut short by the runtime's shutdown is no news about the router.
    if (std::holds_alternative<PollSkipped>(outcome) || runtime_->closing()) co_return false;
    if (!still_current(start_count, scheduler_.status_wake_count(), observed)) co_return false;
    auto& reply = std::get<ManagerOutcome>(outcome);
    const std::uint64_t generation = reply ? reply->generation : 0;
    auto status = decode_router_status(std::move(reply));
    if (status) {
      scheduler_.apply_status_result(*status, generation);
    } else {
      scheduler_.record_status_failure(status.error());
    }
    co_return true;
  }

  asio::awaitable<bool> poll_health(std::uint64_t observed) {
    const std::uint64_t start_count = scheduler_.health_wake_count();
    PollOutcome outcome = co_await poll_when_idle(scheduler_.manager(), contract::Method::kRouterHealth, observed);
    if (std::holds_alternative<PollSkipped>(outcome) || runtime_->closing()) co_return false;
    if (!still_current(start_count, scheduler_.health_wake_count(), observed)) co_return false;
    auto health = decode_router_health(std::move(std::get<ManagerOutcome>(outcome)));
    if (health) {
      scheduler_.apply_health_result(*health);
    } else {
      scheduler_.record_health_failure(health.error());
    }
    co_return true;
  }

  std::shared_ptr<detail::RuntimeState> runtime_;
  StatusScheduler scheduler_;
  std::shared_ptr<PassPause> pause_;
  ActivitySubscription activity_;
  std::chrono::steady_clock::time_point next_status_at_;
  std::chrono::steady_clock::time_point next_health_at_;
};

}  // namespace

std::shared_ptr<PassPause> timer_pass_pause(AsyncRuntime& runtime, const ManagerClient& client) {
  return make_timer_pass_pause(runtime, client);
}

void start_status_scheduler(const StatusScheduler& scheduler, AsyncRuntime& runtime, std::shared_ptr<PassPause> pause) {
  if (!pause) pause = timer_pass_pause(runtime, scheduler.manager());
  auto loop = std::make_shared<PollLoop>(scheduler, std::move(pause), runtime.state());
  detail::spawn_runtime_task(runtime, [loop]() -> asio::awaitable<void> { co_await loop->run(); });
}

}  // namespace lorq::desktop
