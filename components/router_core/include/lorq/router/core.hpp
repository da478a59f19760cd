#pragma once
// The router thread and the two ways to reach it: a bounded command channel with one-shot
// replies, and a shared status cell that the router thread writes.
//
// The router runs on its own thread, "lorq-router-core", with a single-threaded runtime;
// nothing else touches its sockets. Every function here may be called from any thread
// except the router thread itself (a send there could wait on its own queue).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <lorq/contract/one_shot.hpp>
#include <lorq/router/config.hpp>
#include <lorq/router/errors.hpp>

namespace lorq::router {

// Sending side of a one-shot reply: at most one reply; dropping it unsent closes the
// reply, which the waiting side sees as `unavailable`. A reply whose receiver is gone is
// dropped silently.
template <class T>
using ReplySender = contract::OneShotSender<std::expected<T, RouterCoreError>>;

// Waiting side of a one-shot reply.
template <class T>
class ReplyReceiver {
 public:
  using Reply = std::expected<T, RouterCoreError>;

  ReplyReceiver() = default;
  explicit ReplyReceiver(contract::OneShotReceiver<Reply> reply) : reply_(std::move(reply)) {}

  // The reply, `timed_out` once `deadline` passes (none: no limit), or `unavailable` when
  // the sending side was dropped without a reply. Takes the reply out.
  Reply wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::optional<Reply> reply;
    switch (reply_.wait_until(deadline, reply)) {
      case contract::ReplyWait::kValue:
        return std::move(*reply);
      case contract::ReplyWait::kTimedOut:
        return std::unexpected(RouterCoreError::timed_out());
      case contract::ReplyWait::kClosed:
        break;
    }
    return std::unexpected(RouterCoreError::unavailable());
  }

  // Calls `callback` once with the reply (or `unavailable`), on the thread that delivers
  // it, or at once when it has already arrived. For callers that must not block.
  void on_ready(std::function<void(Reply)> callback) {
    reply_.on_ready([callback = std::move(callback)](std::optional<Reply> reply) {
      callback(reply ? std::move(*reply) : std::unexpected(RouterCoreError::unavailable()));
    });
  }

 private:
  contract::OneShotReceiver<Reply> reply_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto [sender, receiver] = contract::make_one_shot<std::expected<T, RouterCoreError>>();
  return {std::move(sender), ReplyReceiver<T>(std::move(receiver))};
}

// One message to the router thread.
struct RouterCommand {
  // Replies with the bound local address ("127.0.0.1:19099") or the start's error.
  struct Start {
    ReplySender<std::string> reply;
  };
  // Replies with nothing or the stop's error.
  struct Stop {
    ReplySender<void> reply;
  };
  // Stops serving as Stop does, then ends the router thread; no reply.
  struct Shutdown {};

  std::variant<Start, Stop, Shutdown> value;
};

class RouterCommandChannel;

// Sending side of the bounded command channel. Copies share one side; when the last copy
// is gone the supervisor ends (after the commands already queued).
class RouterCommandSender {
 public:
  RouterCommandSender() = default;
  explicit RouterCommandSender(std::shared_ptr<RouterCommandChannel> channel);

  // Queues `command`, waiting for a free place until `deadline` (none: no limit). Commands
  // enter in the order of their sends. `timed_out` when the deadline passes first,
  // `unavailable` when the router side is gone; the command is dropped in both cases.
  std::expected<void, RouterCoreError> send(RouterCommand command,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) const;

 private:
  struct Guard;
  std::shared_ptr<Guard> guard_;
};

enum class RouterCoreState : std::uint8_t {
  kStopped = 0,
  kStarting = 1,
  kRunning = 2,
  kEnded = 3,  // reported by `router_core_status` only
  kFailed = 4,
};

// "No stage" and "no failure" in the status cell's byte fields.
inline constexpr std::uint8_t kNoStage = 255;
inline constexpr std::uint8_t kNoFailure = 255;

// The shared status cell of one router thread. The router thread writes it through
// `set_router_core_status`; request handlers change the counters without the lock.
struct RouterCoreStatus {
  std::mutex lock;
  // Guarded by `lock`:
  std::optional<std::string> local_addr_text;
  std::uint64_t router_thread_id = 0;
  std::uint8_t stage = kNoStage;      // RouterStartStage of the last recorded failure
  std::uint8_t code = 0;              // its ErrorCode; meaningful only while stage is set
  std::uint8_t state = 0;             // RouterCoreState
  std::uint8_t failure = kNoFailure;  // RouterFailureCode of the last failed start or stop
  // Beside the lock:
  std::atomic<std::uint32_t> in_flight{0};
  std::atomic<std::uint32_t> peak{0};
  std::atomic<bool> ready{false};
  // Set once the router thread's body has finished.
  std::atomic<bool> thread_finished{false};
};

// A copy of the cell.
struct RouterCoreSnapshot {
  std::optional<std::string> local_addr_text;
  std::uint64_t router_thread_id = 0;
  std::uint32_t in_flight = 0;
  std::uint32_t peak = 0;
  std::uint8_t stage = kNoStage;
  std::uint8_t code = 0;  // 0 while stage is kNoStage
  bool ready = false;
  std::uint8_t state = 0;
  std::uint8_t failure = kNoFailure;

  bool operator==(const RouterCoreSnapshot&) const = default;
};

// Called by the supervisor only. `stage` kNoStage leaves stage and code as they are;
// `failure` kNoFailure leaves the failure as it is. State stopped drops the text; state
// starting clears stage and failure (not code).
void set_router_core_status(RouterCoreStatus& cell, RouterCoreState state, std::optional<std::string> text, bool ready,
                            std::uint8_t stage, std::uint8_t code, std::uint8_t failure);

RouterCoreSnapshot snapshot_router_core_status(RouterCoreStatus& cell);

// What the manager keeps to reach the router thread. Destroying it closes the command
// channel (the supervisor then ends, cutting open connections) and joins the thread.
struct RouterCoreHandle {
  RouterTimings timings;
  std::shared_ptr<RouterCoreStatus> status;
  std::optional<RouterCommandSender> commands;
  std::thread thread;

  RouterCoreHandle() = default;
  RouterCoreHandle(RouterCoreHandle&&) noexcept = default;
  RouterCoreHandle& operator=(RouterCoreHandle&&) = delete;
  ~RouterCoreHandle();
};

// Starts the router thread, stopped and waiting for commands. A thread or runtime that
// cannot be created stops the program ("dedicated router thread", "router shared state").
RouterCoreHandle spawn_router_thread(RouterCoreConfig config);

// Queues `command` within control_timeout: nothing, `timed_out` or `unavailable`.
std::expected<void, RouterCoreError> send_router_command(const RouterCoreHandle& handle, RouterCommand command);

// Sends Stop and waits up to control_timeout for its reply.
std::expected<void, RouterCoreError> request_router_command(const RouterCoreHandle& handle);

// Sends Start and waits up to control_timeout for its reply: the bound address text.
std::expected<std::string, RouterCoreError> request_router_start(const RouterCoreHandle& handle);

// The snapshot the manager reads. Once the router thread has finished while the state was
// not stopped, it reports ended: state 3, stage log_directory, code ROUTER_DEGRADED, not
// ready; the other fields as they were.
RouterCoreSnapshot router_core_status(const RouterCoreHandle& handle);

}  // namespace lorq::router
