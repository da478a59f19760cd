/*
 * Passes request lines and manager outputs between threads, each channel guarding its queue and
 * closed flags with its own mutex. Closing the sender still lets queued items be received before
 * the end is reported, while closing the receiver throws the queue away. A response is taken by a
 * blocking wait, a timed wait or a parked handler. Handlers are called after the mutex is
 * released, so they can use the channel again without deadlock.
 */
#include "channels.hpp"

#include <utility>

namespace lorq::manager::detail {

bool RequestChannel::send(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (sender_closed_ || receiver_closed_) return false;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> RequestChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !lines_.empty() || sender_closed_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void RequestChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  ready_.notify_all();
}

void RequestChannel::close_receiver() {
  // Declared outside the locked block, so the swapped-out lines are destroyed after the mutex is
  // released.
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(lines_);
  }
}

bool ResponseChannel::send(ManagerOutput item) {
  std::function<void(std::optional<ManagerOutput>)> handler;
  {
    std::unique_lock lock(mutex_);
    room_ready_.wait(lock, [&] { return items_.size() < capacity_ || receiver_closed_; });
    if (receiver_closed_) return false;
    // A parked handler gets the item directly and the queue stays empty. The exchange clears
    // pending_ under the lock, so a handler serves one item and must be registered again for the
    // next.
    if (pending_ && items_.empty()) {
      handler = std::exchange(pending_, nullptr);
    } else {
      items_.push_back(std::move(item));
    }
  }
  if (handler) {
    handler(std::move(item));
  } else {
    items_ready_.notify_one();
  }
  return true;
}

std::optional<ManagerOutput> ResponseChannel::receive() {
  std::optional<ManagerOutput> item;
  {
    std::unique_lock lock(mutex_);
    items_ready_.wait(lock, [&] { return !items_.empty() || sender_closed_ || receiver_closed_; });
    if (items_.empty()) return std::nullopt;
    item = std::move(items_.front());
    items_.pop_front();
  }
  room_ready_.notify_one();
  return item;
}

ReceiveStatus ResponseChannel::receive_until(std::chrono::steady_clock::time_point deadline, ManagerOutput& out) {
  {
    std::unique_lock lock(mutex_);
    const bool woken =
        items_ready_.wait_until(lock, deadline, [&] { return !items_.empty() || sender_closed_ || receiver_closed_; });
    // The deadline passed with nothing queued and both ends open; as with kEnded, out is left
    // untouched.
    if (!woken) return ReceiveStatus::kTimedOut;
    if (items_.empty()) return ReceiveStatus::kEnded;
    out = std::move(items_.front());
    items_.pop_front();
  }
  room_ready_.notify_one();
  return ReceiveStatus::kItem;
}

void ResponseChannel::async_receive(std::function<void(std::optional<ManagerOutput>)> handler) {
  std::optional<ManagerOutput> item;
  {
    std::lock_guard lock(mutex_);
    // Parks the handler only while both ends are open and nothing is queued. Otherwise it runs at
    // once on the calling thread, with nullopt if the queue is empty.
    if (items_.empty() && !sender_closed_ && !receiver_closed_) {
      pending_ = std::move(handler);
      return;
    }
    if (!items_.empty()) {
      item = std::move(items_.front());
      items_.pop_front();
    }
  }
  room_ready_.notify_one();
  handler(std::move(item));
}

bool ResponseChannel::cancel_async_receive() {
  std::function<void(std::optional<ManagerOutput>)> dropped;
  std::lock_guard lock(mutex_);
  // False also covers a handler already taken by a send or a close, whose call may still be
  // running.
  if (!pending_) return false;
  dropped = std::exchange(pending_, nullptr);
  return true;
}

void ResponseChannel::close_sender() {
  std::function<void(std::optional<ManagerOutput>)> handler;
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    handler = std::exchange(pending_, nullptr);
  }
  items_ready_.notify_all();
  if (handler) handler(std::nullopt);
}

void ResponseChannel::close_receiver() {
  std::deque<ManagerOutput> dropped;
  std::function<void(std::optional<ManagerOutput>)> handler;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(items_);
    // The parked handler is dropped without being called, unlike in close_sender, which ends it
    // with nullopt.
    handler = std::exchange(pending_, nullptr);
  }
  room_ready_.notify_all();
  items_ready_.notify_all();
}

bool ResponseChannel::receiver_closed() {
  std::lock_guard lock(mutex_);
  return receiver_closed_;
}

}  // namespace lorq::manager::detail
