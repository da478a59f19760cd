#pragma once
// The bounded command channel between the manager's threads and the router thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <lorq/router/core.hpp>

namespace lorq::router {

class RouterCommandChannel {
 public:
  // A capacity of 0 counts as 1.
  explicit RouterCommandChannel(std::uint64_t capacity);

  // Sending side (see RouterCommandSender::send).
  std::expected<void, RouterCoreError> send(RouterCommand command,
                                            std::optional<std::chrono::steady_clock::time_point> deadline);
  void add_sender();
  void remove_sender();

  // Receiving side, router thread only. `notifier` is called (under the channel's lock, so
  // it must not block or call back) whenever a command arrives or the last sender leaves.
  void set_notifier(std::function<void()> notifier);
  std::optional<RouterCommand> try_receive();
  // True once every sender is gone; queued commands are still received first.
  bool senders_gone();
  // The router side is gone: queued commands are dropped (closing their replies) and
  // every later send gives `unavailable`.
  void close_receiver();

  std::size_t capacity() const { return capacity_; }

 private:
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<RouterCommand> queue_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  std::function<void()> notifier_;
};

}  // namespace lorq::router
