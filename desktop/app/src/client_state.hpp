#pragma once
// The shared state behind ManagerClient and its worker. Internal to the desktop library.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/manager_diagnostics.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/watch.hpp>
#include <lorq/desktop/manager_client.hpp>

#include "manager_queue.hpp"

namespace lorq::desktop {

namespace detail {

// The activity counters as a watched value: every begin and release publishes a new pair.
struct ActivityState : contract::Watch<ActivityCounts> {
  // Applies `delta` to in_flight and counts a change; subscribers run after the lock is
  // released, in the thread that changed the counters.
  void update(int delta);
};

}  // namespace detail

// The one-shot reply: answers its handler exactly once. Dropped without an answer (the
// worker or the queue dropped the job), it answers MANAGER_FAILED.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(ReplyHandler handler) : handler_(std::move(handler)) {}
  ReplySender(ReplySender&& other) noexcept : handler_(std::move(other.handler_)) { other.handler_ = nullptr; }
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  void send(ManagerOutcome outcome);

 private:
  ReplyHandler handler_;
};

struct ManagerJob {
  std::optional<std::uint64_t> expected_generation;
  contract::Json params;
  contract::Method method = contract::Method::kManagerInfo;
  // Set by the keyed form only; spliced into the request line.
  std::optional<contract::SecureBuffer> api_key;
  ReplySender reply;
  std::optional<ManagerCallGuard> guard;
};

// Closed by the last clone or by the runtime's shutdown; either way the jobs still in it
// are dropped, and with them answered MANAGER_FAILED.
using JobQueue = HandOffQueue<std::shared_ptr<ManagerJob>>;

namespace detail {

struct ClientShared {
  std::shared_ptr<ActivityState> activity = std::make_shared<ActivityState>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<contract::ManagerDiagnostics> diagnostics;
  // Jobs the queue has accepted so far (tests observe a waiting sender with it).
  std::shared_ptr<std::atomic<std::uint64_t>> accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Null for a client made from a start-up failure.
  std::shared_ptr<JobQueue> queue;

  ClientShared() = default;
  ClientShared(const ClientShared&) = delete;
  ClientShared& operator=(const ClientShared&) = delete;
  // The last clone is gone: the worker sees the closed queue once its current job is done.
  ~ClientShared() {
    if (queue) queue->close();
  }
};

}  // namespace detail

// Test and library access to a client's internals.
struct ClientAccess {
  static const std::shared_ptr<detail::ClientShared>& shared(const ManagerClient& client) { return client.shared_; }
};

// The worker's settings, taken from ManagerClientOptions.
struct WorkerSettings {
  std::function<std::chrono::milliseconds(contract::Method)> watchdog;
  std::function<void(const contract::Json&, std::span<const std::uint8_t>)> after_send;
};

// Starts the worker as a task of `runtime`, whose shutdown closes `queue` and ends the
// exchange in progress. A runtime already stopped closes the queue at once.
void start_manager_worker(AsyncRuntime& runtime, ManagerLinkLauncher launcher, std::shared_ptr<JobQueue> queue,
                          std::shared_ptr<std::atomic<std::uint64_t>> generation,
                          std::shared_ptr<contract::ManagerDiagnostics> diagnostics, WorkerSettings settings);

}  // namespace lorq::desktop
