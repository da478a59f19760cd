#pragma once
// The background identity task: one reconciliation pass after another, for the life of
// the process. A pass works off the retirement queues (at most 2 s), follows a started
// sign-in until its certificate is issued, and renews the certificate in its last 7 days.
// The task keeps only its count of consecutive failed passes; every pass reads the State
// afresh, so the window's commands may change it at any time and the next pass follows.
// It is never woken early, writes no log records and sends no events; only its owner's end
// stops it, at its next wait.
//
// Everything here blocks (store transactions and HTTPS calls). `run_identity_maintenance`
// is a plain blocking entry point: give it a thread of its own (or a blocking worker that
// it may occupy forever), never an asynchronous runtime's own thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include <lorq/identity/client.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::identity {

inline constexpr std::chrono::milliseconds kQueueStepLimit{2000};
inline constexpr std::uint64_t kSignInWaitSeconds = 5;
inline constexpr std::uint64_t kIdleWaitSeconds = 30;
inline constexpr std::uint64_t kMaxBackoffSeconds = 300;
inline constexpr unsigned kMaxCountedFailures = 6;

// Runs process_identity_queues with a limit of `limit` from now. When the limit passes, the
// exchange in flight is dropped and the work is left to finish on its own thread (a store
// transaction already begun runs to its end); its outcome is never looked at.
void run_queue_work_within(const IdentityClient& client, std::chrono::milliseconds limit);

// One pass; success answers the whole seconds to wait before the next pass.
std::expected<std::uint64_t, IdentityErrorCode> reconcile_identity(
    const IdentityClient& client, std::chrono::milliseconds queue_limit = kQueueStepLimit);

// Counts the pass into `failures` (reset on success, at most 6) and answers the wait in
// seconds: the pass's own on success, else min(5 * 2^failures, 300).
std::uint64_t next_wait_seconds(const std::expected<std::uint64_t, IdentityErrorCode>& outcome, unsigned& failures);

// The random extra of a wait: two bytes read low byte first, modulo 1000 ms.
std::chrono::milliseconds random_extra(std::uint8_t first, std::uint8_t second);

// Fills the bytes; false when the source fails (the bytes then stay as they were).
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// Sleeps the whole duration. Answering false ends the task: only tests do that.
using MaintenanceSleeper = std::function<bool(std::chrono::milliseconds)>;

struct MaintenanceHooks {
  // The system's random-number source and a real sleep when unset.
  RandomSource random;
  MaintenanceSleeper sleep;
  std::chrono::milliseconds queue_limit = kQueueStepLimit;
};

// The task: the first pass at once, then wait, pass, wait ... Returns only when a test's
// sleeper answers false; with the default hooks it never returns.
void run_identity_maintenance(IdentityClient client, MaintenanceHooks hooks = {});

// The running task. Dropping it asks the task to stop: a wait ends at once, a pass in
// progress runs to its end (its HTTPS calls are bounded by the client's time limits); then
// the thread is joined.
class IdentityMaintenanceTask {
 public:
  IdentityMaintenanceTask() = default;
  explicit IdentityMaintenanceTask(std::jthread thread) : thread_(std::move(thread)) {}

  [[nodiscard]] bool running() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// Starts the task with the default hooks (a wait that the owner's end cuts short) on a
// thread named "lorq-identity"; the setup calls this once, when the identity service could
// be built. Nothing when no thread could be started.
std::optional<IdentityMaintenanceTask> spawn_identity_maintenance(IdentityClient client);

}  // namespace lorq::identity
