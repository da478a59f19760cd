/*
 * Holds the latest router snapshot and the wake flags the poll loop works from, shared by all
 * copies of a scheduler. Poll results and failures are written into the snapshot, and changes go
 * out through publish_poll_snapshot, which raises the revision, calls the listener and wakes the
 * loop. Beside it runs the release watch, which follows the answers of one manager generation
 * after a termination to tell a released port from one taken again. A caller asks for a poll by
 * raising a counter and a flag; the loop takes the flag and compares the counter to learn whether
 * its answer is still wanted.
 */
#include <lorq/desktop/status_scheduler.hpp>

#include <mutex>
#include <shared_mutex>

#include "poll_request.hpp"

namespace lorq::desktop {

// release_mutex guards release_watch, snapshot_mutex guards snapshot and waker_mutex guards
// pass_waker. waker_mutex is the innermost: it is taken while the other two may be held.
struct StatusScheduler::Shared {
  SnapshotListener listener;
  const contract::Clock* clock = nullptr;

  // Lock order: release_mutex before snapshot_mutex, always.
  std::mutex release_mutex;
  std::optional<ReleaseWatch> release_watch;
  mutable std::shared_mutex snapshot_mutex;
  PollSnapshot snapshot;

  std::atomic<bool> visible{true};
  std::atomic<std::uint64_t> status_wake_count{0};
  std::atomic<std::uint64_t> health_wake_count{0};
  // Both flags start raised, so the first pass of the loop finds its polls owed without anyone
  // asking.
  std::atomic<bool> status_wake{true};
  std::atomic<bool> health_wake{true};

  std::mutex waker_mutex;
  std::function<void()> pass_waker;

  // The waker runs with waker_mutex held, so it must not call set_pass_waker or anything that ends
  // in wake_pass; the mutex cannot be taken twice by one thread.
  void wake_pass() {
    std::lock_guard lock(waker_mutex);
    if (pass_waker) pass_waker();
  }

  // With snapshot_mutex held for writing: the one place the revision changes.
  void publish_poll_snapshot() {
    snapshot.revision += 1;
    // The listener runs under the write lock, in some paths under release_mutex too. It has to
    // work from the snapshot it is given: a call back into a scheduler method that takes either
    // lock would wait for itself.
    if (listener) listener(snapshot);
    // A change by another caller may move the loop's next instant (a health to age, one
    // to clear).
    wake_pass();
  }
};

namespace {

// A watch stays hidden until an answer of its own generation has matched it; before that there is
// nothing to report.
std::optional<ReleaseObservation> shown(const std::optional<ReleaseWatch>& watch) {
  if (watch && watch->seen) return ReleaseObservation{watch->state};
  return std::nullopt;
}

}  // namespace

StatusScheduler::StatusScheduler(ManagerClient manager, std::shared_ptr<Shared> shared)
    : manager_(std::move(manager)), shared_(std::move(shared)) {}
// A copy gets its own clone of the manager client but the same shared state, so a copy captured in
// a callback writes to the same snapshot.
StatusScheduler::StatusScheduler(const StatusScheduler& other)
    : manager_(other.manager_.clone()), shared_(other.shared_) {}
StatusScheduler& StatusScheduler::operator=(const StatusScheduler& other) {
  if (this != &other) {
    manager_ = other.manager_.clone();
    shared_ = other.shared_;
  }
  return *this;
}
StatusScheduler::~StatusScheduler() = default;

StatusScheduler new_status_scheduler(ManagerClient manager, SnapshotListener listener, StatusSchedulerOptions options) {
  auto shared = std::make_shared<StatusScheduler::Shared>();
  shared->listener = std::move(listener);
  // The clock is kept as a bare pointer, so one passed in the options must outlive all copies of
  // the scheduler.
  shared->clock = options.clock != nullptr ? options.clock : &contract::system_clock();
  return StatusScheduler(std::move(manager), std::move(shared));
}

const contract::Clock& StatusScheduler::clock() const { return *shared_->clock; }

PollSnapshot StatusScheduler::snapshot_copy() const {
  std::shared_lock lock(shared_->snapshot_mutex);
  return shared_->snapshot;
}

bool StatusScheduler::router_is_running() const {
  std::shared_lock lock(shared_->snapshot_mutex);
  return shared_->snapshot.status && is_running_state(shared_->snapshot.status->state);
}

// A generation marks the answer of a poll; without one the status was stored by a caller. Only a
// poll's answer can advance the watch or be dropped as no news, while a stored status is published
// even when nothing changed.
void StatusScheduler::apply_status_result(const contract::RouterStatus& status,
                                          std::optional<std::uint64_t> generation) {
  std::lock_guard watch_lock(shared_->release_mutex);
  auto& watch = shared_->release_watch;
  const bool running = is_running_state(status.state);
  if (generation && watch) {
    const bool watched = watch->generation == *generation;
    if (watched && status.state == "absent") {
      watch->seen = true;
      const auto now = shared_->clock->monotonic_now();
      const auto elapsed = now > watch->started_at ? now - watch->started_at : std::chrono::steady_clock::duration{};
      // An "absent" answer before kReleaseTime has passed only marks the watch as seen; one at or
      // after it turns kObserving into kReleased. The state check keeps kReoccupied in place when
      // the port is seen occupied first and "absent" later.
      if (watch->state == ReleaseState::kObserving && elapsed >= kReleaseTime) watch->state = ReleaseState::kReleased;
    } else if (watched && status.state == "unknown_occupant") {
      watch->seen = true;
      watch->state = ReleaseState::kReoccupied;
    } else {
      // A result of another generation, or any other state, ends the watch.
      watch.reset();
    }
  }
  // A status stored by a caller ends the watch only if the router runs again; a stored "absent"
  // leaves it going.
  if (!generation && running) watch.reset();

  std::unique_lock lock(shared_->snapshot_mutex);
  auto& snapshot = shared_->snapshot;
  auto observation = shown(watch);
  // A poll that brings back what the snapshot already holds is no news: nothing is
  // published, so a router at rest costs the tray and the page nothing between health checks.
  if (generation && snapshot.status && *snapshot.status == status && !snapshot.status_error &&
      snapshot.release_observation == observation &&
      (running || (!snapshot.health && !snapshot.health_error && !snapshot.health_stale))) {
    return;
  }
  // Health belongs to a running router, so it goes in the same publication that reports the router
  // as not running.
  if (!running) {
    snapshot.health.reset();
    snapshot.health_stale = false;
    snapshot.health_error.reset();
  }
  snapshot.status = contract::clone_router_status(status);
  snapshot.status_error.reset();
  snapshot.release_observation = observation;
  shared_->publish_poll_snapshot();
}

// The wake raises both counters, so the loop throws away the answer of a poll that began before
// this status instead of letting it overwrite the newer one.
void StatusScheduler::store_status_and_publish(const contract::RouterStatus& status) {
  apply_status_result(status, std::nullopt);
  wake_pollers();
}

void StatusScheduler::record_status_failure(const contract::CommandError& error) {
  std::lock_guard watch_lock(shared_->release_mutex);
  shared_->release_watch.reset();
  std::unique_lock lock(shared_->snapshot_mutex);
  auto& snapshot = shared_->snapshot;
  snapshot.release_observation.reset();
  PollFailure failure{error.code, error.stage};
  // These codes can arrive without a stage. The manager's newest failure then lends its stage,
  // while the code stays that of the error at hand.
  if (!failure.stage &&
      (error.code == "OPERATION_TIMEOUT" || error.code == "INVALID_RESPONSE" || error.code == "MANAGER_FAILED")) {
    if (auto last = newest_manager_failure(manager_)) failure.stage = std::move(last->first);
  }
  snapshot.status_error = std::move(failure);
  shared_->publish_poll_snapshot();
}

void StatusScheduler::apply_health_result(const contract::RouterHealth& health) {
  std::unique_lock lock(shared_->snapshot_mutex);
  auto& snapshot = shared_->snapshot;
  // An answer can be too old on arrival, so its freshness is judged by its own check time.
  snapshot.health_stale = health_is_stale(health.checked_at, shared_->clock->now());
  snapshot.health = health;
  snapshot.health_error.reset();
  shared_->publish_poll_snapshot();
}

void StatusScheduler::record_health_failure(const contract::CommandError& error) {
  std::unique_lock lock(shared_->snapshot_mutex);
  // A health failure keeps no stage.
  shared_->snapshot.health_error = PollFailure{error.code, std::nullopt};
  shared_->publish_poll_snapshot();
}

void StatusScheduler::cancel_release_observation() {
  std::lock_guard watch_lock(shared_->release_mutex);
  shared_->release_watch.reset();
  std::unique_lock lock(shared_->snapshot_mutex);
  if (shared_->snapshot.release_observation) {
    shared_->snapshot.release_observation.reset();
    shared_->publish_poll_snapshot();
  }
}

// Replaces any earlier watch and asks for a poll at once. If the generations differ, it returns
// before both, and an earlier watch stays as it was.
void StatusScheduler::begin_release_observation(std::uint64_t expected_generation) {
  {
    std::lock_guard watch_lock(shared_->release_mutex);
    const std::uint64_t generation = manager_.manager_generation();
    // The manager was restarted since the termination: the watch would mean nothing.
    if (generation != expected_generation) return;
    shared_->release_watch = ReleaseWatch{shared_->clock->monotonic_now(), generation, false, ReleaseState::kObserving};
    std::unique_lock lock(shared_->snapshot_mutex);
    if (shared_->snapshot.release_observation) {
      shared_->snapshot.release_observation.reset();
      shared_->publish_poll_snapshot();
    }
  }
  request_status_poll();
}

void StatusScheduler::wake_pollers() {
  // The counter moves before the flag, so a poll running meanwhile sees the change.
  shared_->status_wake_count.fetch_add(1);
  shared_->status_wake.store(true);
  shared_->health_wake_count.fetch_add(1);
  shared_->health_wake.store(true);
  shared_->wake_pass();
}

void StatusScheduler::request_status_poll() {
  shared_->status_wake_count.fetch_add(1);
  shared_->status_wake.store(true);
  shared_->wake_pass();
}

void StatusScheduler::set_visible(bool visible) {
  shared_->visible.store(visible);
  wake_pollers();
}

bool StatusScheduler::visible() const { return shared_->visible.load(); }

void StatusScheduler::mark_health_stale() {
  std::unique_lock lock(shared_->snapshot_mutex);
  auto& snapshot = shared_->snapshot;
  // The flag test limits this to one publication for each health answer that ages, though the loop
  // calls it on every tick.
  if (snapshot.health && !snapshot.health_stale &&
      health_is_stale(snapshot.health->checked_at, shared_->clock->now())) {
    snapshot.health_stale = true;
    shared_->publish_poll_snapshot();
  }
}

// A watch that was not yet shown ends silently; one that was shown must also be taken out of the
// snapshot and published.
void StatusScheduler::expire_release_watch() {
  std::lock_guard watch_lock(shared_->release_mutex);
  auto& watch = shared_->release_watch;
  if (!watch || watch->generation == manager_.manager_generation()) return;
  const bool was_shown = watch->seen;
  watch.reset();
  if (was_shown) {
    std::unique_lock lock(shared_->snapshot_mutex);
    shared_->snapshot.release_observation.reset();
    shared_->publish_poll_snapshot();
  }
}

void StatusScheduler::clear_health() {
  std::unique_lock lock(shared_->snapshot_mutex);
  auto& snapshot = shared_->snapshot;
  if (snapshot.health || snapshot.health_error) {
    snapshot.health.reset();
    snapshot.health_error.reset();
    snapshot.health_stale = false;
    shared_->publish_poll_snapshot();
  }
}

void StatusScheduler::set_pass_waker(std::function<void()> waker) {
  std::lock_guard lock(shared_->waker_mutex);
  shared_->pass_waker = std::move(waker);
}

bool StatusScheduler::wake_pending() const { return shared_->status_wake.load() || shared_->health_wake.load(); }

bool StatusScheduler::release_watch_active() const {
  std::lock_guard lock(shared_->release_mutex);
  return shared_->release_watch.has_value();
}

std::optional<std::chrono::milliseconds> StatusScheduler::health_fresh_for() const {
  std::shared_lock lock(shared_->snapshot_mutex);
  const auto& snapshot = shared_->snapshot;
  if (!snapshot.health || snapshot.health_stale) return std::nullopt;
  // The qualifier is needed: the bare name would find this member instead of the free function.
  return desktop::health_fresh_for(snapshot.health->checked_at, shared_->clock->now());
}

// Reading and clearing are one atomic step, so a wake raised at the same moment is either returned
// here or left for the next pass.
bool StatusScheduler::take_status_wake() { return shared_->status_wake.exchange(false); }
bool StatusScheduler::take_health_wake() { return shared_->health_wake.exchange(false); }
// Puts back a poll the loop could not carry out. The counter stays as it is, because an owed poll
// is not a new request and must not invalidate an answer.
void StatusScheduler::set_status_wake() { shared_->status_wake.store(true); }
void StatusScheduler::set_health_wake() { shared_->health_wake.store(true); }
std::uint64_t StatusScheduler::status_wake_count() const { return shared_->status_wake_count.load(); }
std::uint64_t StatusScheduler::health_wake_count() const { return shared_->health_wake_count.load(); }

}  // namespace lorq::desktop
