#pragma once
// The two in-process channels between the desktop and the manager thread.
//
// Requests: unbounded, never blocks the sender, one consumer that waits. Responses: at most
// kResponseCapacity items; the manager thread waits while it is full. Each side notices
// when the other has gone: a send fails, a receive reports the end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <lorq/manager/transport.hpp>

namespace lorq::manager::detail {

class RequestChannel {
 public:
  // False when the receiver is gone or the sender closed; the line is dropped.
  bool send(std::string line);
  // Waits for the next line; nothing once the sender has closed and the queue is empty.
  std::optional<std::string> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

class ResponseChannel {
 public:
  explicit ResponseChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while the queue is full. False when the receiver is gone; the item is dropped.
  bool send(ManagerOutput item);
  std::optional<ManagerOutput> receive();
  ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, ManagerOutput& out);
  void async_receive(std::function<void(std::optional<ManagerOutput>)> handler);
  bool cancel_async_receive();
  void close_sender();
  void close_receiver();
  [[nodiscard]] bool receiver_closed();

 private:
  std::mutex mutex_;
  std::condition_variable items_ready_;
  std::condition_variable room_ready_;
  std::deque<ManagerOutput> items_;
  std::function<void(std::optional<ManagerOutput>)> pending_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace lorq::manager::detail
