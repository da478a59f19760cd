#include "poll_request.hpp"

#include <atomic>

#include "client_state.hpp"

namespace lorq::desktop {

void request_when_idle(const ManagerClient& client, contract::Method method, contract::Json params,
                       std::uint64_t observed, std::function<void(std::variant<PollSkipped, ManagerOutcome>)> handler) {
  if (client.bootstrap_error()) {
    handler(ManagerOutcome(std::unexpected(*client.bootstrap_error())));
    return;
  }
  const auto& shared = ClientAccess::shared(client);
  auto job = std::make_shared<ManagerJob>();
  job->params = std::move(params);
  job->method = method;
  // The first answer wins: a job refused by the queue is answered here, and the
  // MANAGER_FAILED its dropped reply sender would give afterwards is ignored.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto reply = [answered, handler = std::make_shared<decltype(handler)>(std::move(handler))](
                   std::variant<PollSkipped, ManagerOutcome> outcome) {
    if (!answered->exchange(true)) (*handler)(std::move(outcome));
  };
  job->reply = ReplySender([reply](ManagerOutcome outcome) { reply(std::move(outcome)); });

  enum class Queued { kSkipped, kClosed, kSent } queued = Queued::kSkipped;
  {
    // The idle check and the insertion happen under the activity lock, so no call can
    // begin in between.
    shared->activity->inspect([&](const ActivityCounts& counts, std::uint64_t) {
      if (counts.in_flight != 0 || counts.changes != observed) return;
      if (!shared->queue || !shared->queue->is_open()) {
        queued = Queued::kClosed;
      } else if (shared->queue->try_push(job)) {
        queued = Queued::kSent;
      }
    });
  }
  if (queued == Queued::kSent) return;
  if (queued == Queued::kClosed) {
    reply(ManagerOutcome(std::unexpected(contract::manager_failed_error())));
  } else {
    reply(PollSkipped{});
  }
}

std::optional<std::pair<std::string, std::string>> newest_manager_failure(const ManagerClient& client) {
  const auto& diagnostics = client.diagnostics();
  if (!diagnostics) return std::nullopt;
  auto last = contract::last_manager_diagnostic(*diagnostics);
  if (!last) return std::nullopt;
  return std::pair{std::move(last->stage), std::move(last->code)};
}

}  // namespace lorq::desktop

#include <boost/asio/steady_timer.hpp>

#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/pass_pause.hpp>

namespace lorq::desktop {

namespace {

namespace asio = boost::asio;

// One pause at a time, ended by its timer, by the client's activity or by a wake,
// whichever comes first. One activity waiter at a time, re-armed only once it has fired, so pauses that
// end by their timer do not pile up waiters. What the waiter holds has no Asio object in
// it: it may outlive the runtime inside the client's activity state.
class TimerPassPause final : public PassPause {
 public:
  TimerPassPause(AsyncRuntime& runtime, std::shared_ptr<detail::ActivityState> activity)
      : timer_(runtime.executor()), activity_(std::move(activity)), state_(std::make_shared<State>()) {}

  // Called by the loop only, one at a time.
  void wait(std::chrono::milliseconds pause, ActivitySubscription& activity, std::function<void(bool)> done) override {
    auto once = std::make_shared<Once>(std::move(done));
    bool arm = false;
    {
      std::lock_guard lock(state_->mutex);
      if (std::exchange(state_->woken, false)) {
        // Answering only posts the loop's resumption, so it may happen under the lock.
        once->answer();
        return;
      }
      state_->current = once;
      arm = !state_->waiter_armed;
      state_->waiter_armed = true;
    }
    if (arm) {
      activity_->on_change(activity_->version(), [state = state_](const ActivityCounts&, std::uint64_t) {
        std::lock_guard inner(state->mutex);
        state->waiter_armed = false;
        if (auto current = std::exchange(state->current, nullptr)) current->answer();
      });
    }
    // A call that began or ended before the waiter was armed ends the pause too.
    if (activity.has_changed()) {
      once->answer();
      return;
    }
    timer_.expires_after(pause);
    timer_.async_wait([once](const boost::system::error_code&) { once->answer(); });
  }

  void wake() override {
    std::lock_guard lock(state_->mutex);
    auto current = std::exchange(state_->current, nullptr);
    // A pause already over leaves the wake for the next one.
    if (!current || !current->answer()) state_->woken = true;
  }

 private:
  struct Once {
    explicit Once(std::function<void(bool)> done) : done(std::move(done)) {}
    // True for the one call that answered.
    bool answer() {
      std::function<void(bool)> taken;
      {
        std::lock_guard lock(mutex);
        taken = std::exchange(done, nullptr);
      }
      if (!taken) return false;
      taken(true);
      return true;
    }
    std::mutex mutex;
    std::function<void(bool)> done;
  };
  struct State {
    std::mutex mutex;
    std::shared_ptr<Once> current;
    bool waiter_armed = false;
    bool woken = false;
  };

  asio::steady_timer timer_;
  std::shared_ptr<detail::ActivityState> activity_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<PassPause> make_timer_pass_pause(AsyncRuntime& runtime, const ManagerClient& client) {
  return std::make_shared<TimerPassPause>(runtime, ClientAccess::shared(client)->activity);
}

}  // namespace lorq::desktop
