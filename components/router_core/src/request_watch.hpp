#pragma once
// Ends a request's work early, at its deadline or when its agent hangs up, by cancelling
// whatever the request's task waits on. One timer and one socket wait serve every request
// of a connection, in place of a race of coroutines per request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "asio_types.hpp"

namespace lorq::router {

class RequestWatch {
 public:
  enum class Reason : std::uint8_t { kNone, kDeadline, kHangup };

  explicit RequestWatch(const asio::any_io_executor& executor);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // The task whose work the watch may end must be spawned with this slot. Emitting the
  // signal from elsewhere (a connection abort) cancels it the same way.
  asio::cancellation_slot slot();
  asio::cancellation_signal& signal();

  // From now until disarm_deadline(), reaching `deadline` cancels the task. The timer is
  // only moved when the deadline comes earlier than its pending expiry, so a connection's
  // requests rarely touch it.
  void arm_deadline(std::chrono::steady_clock::time_point deadline);
  void disarm_deadline();

  // Until stop_hangup_watch(), the agent closing `socket` cancels the task. Bytes of a
  // pipelined request end the watch without cancelling anything.
  void watch_hangup(tcp::socket& socket);
  void stop_hangup_watch();

  // Why the task was cancelled, if the watch did it.
  [[nodiscard]] Reason reason() const;
  // Forgets the reason, for the next request.
  void clear_reason();

  // Cancels the pending timer and socket wait, so nothing of the watch outlives its task.
  void close();

  // What the watch shares with its pending waits.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lorq::router
