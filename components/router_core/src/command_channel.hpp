#pragma once
// The bounded command channel between the manager's threads and the router thread.

#include <cstdint>

#include <lorq/contract/bounded_queue.hpp>
#include <lorq/router/core.hpp>

namespace lorq::router {

// The router thread receives (try_receive, with a notifier that posts the wake-up onto its
// runtime); one RouterCommandSender and its copies send. Closing the receiver drops the
// queued commands, which closes their replies.
class RouterCommandChannel : public contract::BoundedQueue<RouterCommand> {
 public:
  // A capacity of 0 counts as 1.
  explicit RouterCommandChannel(std::uint64_t capacity) : BoundedQueue(static_cast<std::size_t>(capacity)) {}

  // True once every sender is gone; queued commands are still received first.
  [[nodiscard]] bool senders_gone() const { return sender_closed(); }
};

}  // namespace lorq::router
