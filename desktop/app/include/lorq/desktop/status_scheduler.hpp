#pragma once
// The status scheduler: keeps the one PollSnapshot current and publishes every change.
//
// News comes from its own poll loop (status_poll_loop.hpp) and from the desktop's other
// parts, which hand it the answers and failures of their own manager calls. It also runs
// the port release observation after an occupant was terminated.
//
// Copies share the snapshot, the release watch, the flags and the counters (and hold a
// clone of the manager client). Every operation is safe from any thread; each takes the
// release-watch lock before the snapshot lock, holds them only for its own field updates
// and the listener call, and never calls the manager while holding one. The listener runs
// with the snapshot lock held: it must not call back into the scheduler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/desktop/manager_client.hpp>
#include <lorq/desktop/poll_snapshot.hpp>

namespace lorq::desktop {

using SnapshotListener = std::function<void(PollSnapshot)>;

// A release observation older than this that sees the port free reports "released".
inline constexpr std::chrono::seconds kReleaseTime{10};

struct ReleaseWatch {
  std::chrono::steady_clock::time_point started_at;
  std::uint64_t generation = 0;
  bool seen = false;
  ReleaseState state = ReleaseState::kObserving;
};

struct StatusSchedulerOptions {
  const contract::Clock* clock = nullptr;  // the system clock when null; must outlive the scheduler
};

class StatusScheduler {
 public:
  struct Shared;

  StatusScheduler(const StatusScheduler& other);
  StatusScheduler& operator=(const StatusScheduler& other);
  ~StatusScheduler();

  [[nodiscard]] const ManagerClient& manager() const { return manager_; }
  [[nodiscard]] const contract::Clock& clock() const;

  [[nodiscard]] PollSnapshot snapshot_copy() const;
  [[nodiscard]] bool router_is_running() const;

  // `generation` is given only by the poll loop (the manager generation of its answer); its
  // answer is published only when it changes the snapshot.
  void apply_status_result(const contract::RouterStatus& status, std::optional<std::uint64_t> generation);
  void store_status_and_publish(const contract::RouterStatus& status);
  void record_status_failure(const contract::CommandError& error);
  void apply_health_result(const contract::RouterHealth& health);
  void record_health_failure(const contract::CommandError& error);
  void cancel_release_observation();
  void begin_release_observation(std::uint64_t expected_generation);

  void wake_pollers();
  void request_status_poll();
  // The main window was shown or hidden: stores the value, then wakes both polls.
  void set_visible(bool visible);
  [[nodiscard]] bool visible() const;

  // ---- The poll loop's own steps ----
  // `waker` runs (from any thread, possibly with the snapshot lock held) whenever a pass
  // may have become worth running before the loop's own next due instant: a wake of the
  // polls or a published change. The loop's own re-set of a wake flag does not call it.
  void set_pass_waker(std::function<void()> waker);
  // Whether a poll is owed through a wake flag (the flags are left as they are).
  [[nodiscard]] bool wake_pending() const;
  [[nodiscard]] bool release_watch_active() const;
  // How long the stored health stays fresh; nothing when there is none or it is stale.
  [[nodiscard]] std::optional<std::chrono::milliseconds> health_fresh_for() const;
  // Marks a stored health stale once its age passes the limit; publishes only on a change.
  void mark_health_stale();
  // Ends a watch begun under an earlier manager generation.
  void expire_release_watch();
  // Drops health and its failure (the router does not run); publishes only on a change.
  void clear_health();
  bool take_status_wake();
  bool take_health_wake();
  void set_status_wake();
  void set_health_wake();
  [[nodiscard]] std::uint64_t status_wake_count() const;
  [[nodiscard]] std::uint64_t health_wake_count() const;

 private:
  friend StatusScheduler new_status_scheduler(ManagerClient, SnapshotListener, StatusSchedulerOptions);
  StatusScheduler(ManagerClient manager, std::shared_ptr<Shared> shared);

  ManagerClient manager_;
  std::shared_ptr<Shared> shared_;
};

StatusScheduler new_status_scheduler(ManagerClient manager, SnapshotListener listener,
                                     StatusSchedulerOptions options = {});

}  // namespace lorq::desktop
