#pragma once
// The desktop's client of the in-process manager.
//
// Every call becomes a job in a bounded queue of 32. One worker task per client takes the
// jobs one at a time, writes each as one JSON line {"id":"desktop-N","method","params"}
// (members sorted, no white space), waits for the one response line under the method's
// watchdog and answers the caller with the "result" value or a CommandError. The worker's
// first act is the handshake (manager.info with the id "desktop-0", compared with this
// build's identity); the first recoverable failure of its life restarts the manager once.
//
// Clones share the queue, the activity counters, the manager generation and the
// diagnostics; the worker ends once the last clone is gone. All functions are safe to call
// from any thread. Reply handlers run on a runtime thread (or at once, in the caller, for a
// client made from a start-up failure) and should only hand the outcome on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/desktop/manager_link.hpp>

namespace lorq::contract {
class ManagerDiagnostics;
}

namespace lorq::desktop {

class AsyncRuntime;

namespace detail {
struct ClientShared;
struct ActivityState;
}  // namespace detail

inline constexpr std::size_t kJobQueueCapacity = 32;

// Calls begun and not yet released, and the number of begins and releases so far.
struct ActivityCounts {
  std::uint64_t in_flight = 0;
  std::uint64_t changes = 0;

  bool operator==(const ActivityCounts&) const = default;
};

// Counts one call in flight for as long as it lives. Move-only.
class ManagerCallGuard {
 public:
  ManagerCallGuard() = default;
  explicit ManagerCallGuard(std::shared_ptr<detail::ActivityState> activity);
  ManagerCallGuard(ManagerCallGuard&& other) noexcept = default;
  ManagerCallGuard& operator=(ManagerCallGuard&& other) noexcept;
  ManagerCallGuard(const ManagerCallGuard&) = delete;
  ManagerCallGuard& operator=(const ManagerCallGuard&) = delete;
  ~ManagerCallGuard();

  // Releases the count now (end_manager_call); later releases do nothing.
  void release();

 private:
  std::shared_ptr<detail::ActivityState> activity_;
};

// A watch of the activity counters: keeps no history, only tells whether a newer pair was
// published since the subscriber last looked.
class ActivitySubscription {
 public:
  explicit ActivitySubscription(std::shared_ptr<detail::ActivityState> activity);

  // True when a pair was published after the last one this subscriber saw.
  [[nodiscard]] bool has_changed() const;
  // The newest pair, which then counts as seen.
  ActivityCounts borrow_and_update();
  // Runs `handler` once, with the newest pair, as soon as a pair newer than the last seen
  // one is published (at once when there already is one). One wait at a time.
  void async_wait(std::function<void(ActivityCounts)> handler);
  // Blocks until a newer pair is published or `timeout` passes; true on a publication.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::ActivityState> activity_;
  std::uint64_t seen_version_ = 0;
};

// A successful answer: the "result" value and the manager generation it came with.
struct ManagerReply {
  contract::Json value;
  std::uint64_t generation = 0;
};
using ManagerOutcome = std::expected<ManagerReply, contract::CommandError>;
using ReplyHandler = std::function<void(ManagerOutcome)>;

// What a client can be given besides its launcher. The defaults are the product's.
struct ManagerClientOptions {
  // The watchdog of each method; the default is manager_method_timeout's table. Tests give
  // short durations here instead of waiting through real seconds.
  std::function<std::chrono::milliseconds(contract::Method)> watchdog;
  // The shared failure store; a new one (writing to standard error) when null.
  std::shared_ptr<contract::ManagerDiagnostics> diagnostics;
  // Seen after every request line was handed over and its buffer wiped: the job's params
  // and the wiped buffer's whole capacity. Lets tests prove no secret copy stays behind.
  std::function<void(const contract::Json& params, std::span<const std::uint8_t> wiped_buffer)> after_send;
};

class ManagerClient {
 public:
  // A clone: shares everything but the start-up failure, which it copies.
  [[nodiscard]] ManagerClient clone() const;

  [[nodiscard]] const std::optional<contract::CommandError>& bootstrap_error() const { return bootstrap_error_; }
  // Read atomically; grows by one each time the worker discards a live manager to restart.
  [[nodiscard]] std::uint64_t manager_generation() const;
  [[nodiscard]] const std::shared_ptr<contract::ManagerDiagnostics>& diagnostics() const;

 private:
  friend ManagerClient spawn_manager_client(AsyncRuntime&, ManagerLinkLauncher, ManagerClientOptions);
  friend ManagerClient failed_manager_client(contract::CommandError, ManagerClientOptions);
  friend struct ClientAccess;

  std::optional<contract::CommandError> bootstrap_error_;
  // Closes the queue when the last clone is dropped.
  std::shared_ptr<detail::ClientShared> shared_;
};

ManagerClient clone_manager_client(const ManagerClient& client);

// A working client: makes the queue and starts the worker as a task of `runtime`. The
// worker ends once the last clone is gone and its current job is done, or when the
// runtime shuts down: the queue is then closed, the exchange in progress and every queued
// job are answered MANAGER_FAILED, and no manager is restarted. A client may outlive its
// runtime; it then answers every call MANAGER_FAILED at once. A runtime already shut down
// gives such a client straight away.
ManagerClient spawn_manager_client(AsyncRuntime& runtime, ManagerLinkLauncher launcher,
                                   ManagerClientOptions options = {});

// A client that answers every call at once with `failure`, its stage chosen from its code
// (sidecar_resolution, protocol_parse, watchdog_timeout or unexpected_exit); the pair is
// recorded once, here.
ManagerClient failed_manager_client(contract::CommandError failure, ManagerClientOptions options = {});

ManagerCallGuard begin_manager_call(const ManagerClient& client);
ActivityCounts manager_call_activity(const ManagerClient& client);
// Marked as having seen the current pair.
ActivitySubscription subscribe_manager_activity(const ManagerClient& client);

// The untyped call. `expected_generation`, when given, makes the worker refuse the job
// with OCCUPANT_CHANGED unless the manager generation still has that value. When the queue
// is full the call waits (without limit) for room before the job is queued.
void call_manager_value(const ManagerClient& client, contract::Method method, contract::Json params,
                        std::optional<std::uint64_t> expected_generation, ReplyHandler handler);

// The keyed form: `api_key` becomes the params member "api_key" in the request line only.
// The key stays in zeroing buffers on the way and every copy is wiped once the line has
// been handed over, whatever the outcome; the params value never holds it.
void call_manager_value_keyed(const ManagerClient& client, contract::Method method, contract::Json params,
                              contract::SecureBuffer api_key, ReplyHandler handler);

// The watchdog of a method by its exact name, one second longer than the manager's own
// deadline; INVALID_PARAMS "unknown manager method" for any other text.
std::expected<std::chrono::seconds, contract::CommandError> manager_method_timeout(std::string_view method);
std::chrono::seconds manager_method_timeout(contract::Method method);

// The seven methods the worker never sends a second time after a restart.
bool is_never_replayed_method(std::string_view method);

}  // namespace lorq::desktop
