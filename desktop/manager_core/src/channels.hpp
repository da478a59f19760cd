#pragma once
// The two in-process channels between the desktop and the manager thread.
//
// Requests: unbounded, never blocks the sender, one consumer that waits. Responses: at most
// kResponseCapacity items; the manager thread waits while it is full. Each side notices
// when the other has gone: a send fails, a receive reports the end.

#include <cstddef>
#include <string>

#include <lorq/contract/bounded_queue.hpp>
#include <lorq/manager/transport.hpp>

namespace lorq::manager::detail {

class RequestChannel : public contract::BoundedQueue<std::string> {
 public:
  RequestChannel() : BoundedQueue(kUnbounded) {}
};

class ResponseChannel : public contract::BoundedQueue<ManagerOutput> {
 public:
  explicit ResponseChannel(std::size_t capacity) : BoundedQueue(capacity) {}
};

}  // namespace lorq::manager::detail
