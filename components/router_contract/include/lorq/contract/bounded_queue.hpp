#pragma once
// A queue between threads with one receiving side: senders wait while it is full (or give up
// at a deadline), the receiver waits for an item, polls, or asks for a callback. Either side
// can close it: after the senders close, the receiver takes what is queued and then sees the
// end; after the receiver closes, queued items are dropped and every send fails.
//
// Thread safety: every member may be called from any thread. A callback given to
// `async_receive` runs on the thread that makes the item available (a sender, or the caller
// itself when an item is already queued) without the queue's lock held, so it should only
// hand the item on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace lorq::contract {

enum class QueueReceive : std::uint8_t { kItem, kEnded, kTimedOut };
enum class QueueSend : std::uint8_t { kSent, kClosed, kTimedOut, kFull };

template <class T>
class BoundedQueue {
 public:
  using Callback = std::function<void(std::optional<T>)>;

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A capacity of 0 counts as 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False when either side has closed; the item is dropped.
  bool send(T item) { return send_until(std::nullopt, std::move(item)) == QueueSend::kSent; }

  // As send, giving up at `deadline` (none: no limit); a refused item is dropped.
  QueueSend send_until(std::optional<std::chrono::steady_clock::time_point> deadline, T item) {
    Callback callback;
    {
      std::unique_lock lock(mutex_);
      auto room = [&] { return items_.size() < capacity_ || closed_locked(); };
      if (deadline) {
        if (!room_.wait_until(lock, *deadline, room)) return QueueSend::kTimedOut;
      } else {
        room_.wait(lock, room);
      }
      if (closed_locked()) return QueueSend::kClosed;
      if (pending_ && items_.empty()) {
        callback = std::exchange(pending_, nullptr);
      } else {
        items_.push_back(std::move(item));
        notify_locked();
      }
    }
    if (callback) {
      // Moved into the queue only when no waiting receiver was taken.
      callback(std::move(item));  // NOLINT(bugprone-use-after-move)
    } else {
      items_ready_.notify_one();
    }
    return QueueSend::kSent;
  }

  // Never waits: kFull when there is no room.
  QueueSend try_send(T item) {
    const QueueSend sent = send_until(std::chrono::steady_clock::time_point::min(), std::move(item));
    return sent == QueueSend::kTimedOut ? QueueSend::kFull : sent;
  }

  // Waits for the next item; nothing once the senders have closed and the queue is empty,
  // or once the receiver has closed.
  std::optional<T> receive() { return take(std::nullopt).second; }

  // As receive, giving up at `deadline` (kTimedOut leaves `out` untouched).
  QueueReceive receive_until(std::optional<std::chrono::steady_clock::time_point> deadline, T& out) {
    auto [status, item] = take(deadline);
    if (item) out = std::move(*item);
    return status;
  }

  // Never waits: the next item, or nothing when none is queued.
  std::optional<T> try_receive() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() || receiver_closed_) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_.notify_one();
    return item;
  }

  // Asks for the next item without waiting. `callback` is called exactly once unless the
  // request is withdrawn: at once when an item is queued or the queue has ended, otherwise
  // by the sender that brings the next item or by the closing side (with nothing). One
  // request at a time.
  void async_receive(Callback callback) {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() && !sender_closed_ && !receiver_closed_) {
        pending_ = std::move(callback);
        return;
      }
      if (!items_.empty() && !receiver_closed_) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
      }
    }
    room_.notify_one();
    callback(std::move(item));
  }

  // Withdraws a pending async_receive; true when one was pending (it is dropped uncalled).
  bool cancel_async_receive() {
    Callback dropped;
    std::lock_guard lock(mutex_);
    if (!pending_) return false;
    dropped = std::exchange(pending_, nullptr);
    return true;
  }

  // Called, under the queue's lock, whenever an item is queued or the senders close; it
  // must not block or call back into the queue. For a receiver that runs an event loop.
  void set_notifier(std::function<void()> notifier) {
    std::lock_guard lock(mutex_);
    notifier_ = std::move(notifier);
  }

  // No more items will come; the receiver takes what is queued, then sees the end.
  void close_sender() {
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
      callback = std::exchange(pending_, nullptr);
      notify_locked();
    }
    items_ready_.notify_all();
    room_.notify_all();
    if (callback) callback(std::nullopt);
  }

  // The receiver is gone: queued items are dropped (outside the lock), sends fail and the
  // notifier is never called again (what it holds may be gone with the receiver).
  void close_receiver() {
    std::deque<T> dropped;
    Callback callback;
    std::function<void()> notifier;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
      callback = std::exchange(pending_, nullptr);
      notifier = std::exchange(notifier_, nullptr);
    }
    room_.notify_all();
    items_ready_.notify_all();
  }

  [[nodiscard]] bool sender_closed() const {
    std::lock_guard lock(mutex_);
    return sender_closed_;
  }
  [[nodiscard]] bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::pair<QueueReceive, std::optional<T>> take(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::optional<T> item;
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return !items_.empty() || sender_closed_ || receiver_closed_; };
      if (deadline) {
        if (!items_ready_.wait_until(lock, *deadline, ready)) return {QueueReceive::kTimedOut, std::nullopt};
      } else {
        items_ready_.wait(lock, ready);
      }
      if (items_.empty() || receiver_closed_) return {QueueReceive::kEnded, std::nullopt};
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_.notify_one();
    return {QueueReceive::kItem, std::move(item)};
  }
  bool closed_locked() const { return sender_closed_ || receiver_closed_; }
  void notify_locked() {
    if (notifier_) notifier_();
  }

  mutable std::mutex mutex_;
  std::condition_variable items_ready_;
  std::condition_variable room_;
  std::deque<T> items_;
  Callback pending_;
  std::function<void()> notifier_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace lorq::contract
