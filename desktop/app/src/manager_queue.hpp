#pragma once
// A bounded hand-off queue between any threads and one receiving task. Internal to the
// desktop library.
//
// It holds no Asio object, so clients may keep it after the runtime is gone: once closed
// it only refuses. Receivers and the destruction of dropped items always run outside its
// lock, in the thread that caused them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lorq::desktop {

template <class T>
class HandOffQueue {
 public:
  using Receiver = std::function<void(std::optional<T>)>;
  enum class Push { kAccepted, kParked, kClosed };

  // `accepted`, when given, counts every item that enters the buffer or goes straight to
  // the receiver.
  explicit HandOffQueue(std::size_t capacity, std::shared_ptr<std::atomic<std::uint64_t>> accepted = nullptr)
      : capacity_(capacity), accepted_(std::move(accepted)) {}
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;
  ~HandOffQueue() { close(); }

  // Into the buffer (or to the waiting receiver) when there is room; otherwise false and
  // `item` stays with the caller.
  bool try_push(T& item) {
    std::unique_lock lock(mutex_);
    if (closed_ || buffer_.size() >= capacity_) return false;
    deliver_locked(lock, std::move(item));
    return true;
  }

  // As try_push, but a full queue parks the item, in order, until there is room. Closed:
  // kClosed and `item` stays with the caller.
  Push push(T& item) {
    std::unique_lock lock(mutex_);
    if (closed_) return Push::kClosed;
    if (buffer_.size() >= capacity_) {
      parked_.push_back(std::move(item));
      return Push::kParked;
    }
    deliver_locked(lock, std::move(item));
    return Push::kAccepted;
  }

  // One receiver at a time: it runs once, with the next item (at once, in the caller,
  // when one is buffered) or with nothing once the queue is closed. The ticket names this
  // wait for cancel_receive.
  std::uint64_t async_receive(Receiver receiver) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++tickets_;
    if (!buffer_.empty()) {
      std::optional<T> item(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!parked_.empty()) {
        buffer_.push_back(std::move(parked_.front()));
        parked_.pop_front();
        count_accepted();
      }
      lock.unlock();
      receiver(std::move(item));
      return ticket;
    }
    if (closed_) {
      lock.unlock();
      receiver(std::nullopt);
      return ticket;
    }
    receiver_ = std::move(receiver);
    receiver_ticket_ = ticket;
    return ticket;
  }

  // Withdraws the waiting receiver when it is still the one of `ticket`: true then, and
  // the receiver will never run.
  bool cancel_receive(std::uint64_t ticket) {
    Receiver dropped;
    std::lock_guard lock(mutex_);
    if (!receiver_ || receiver_ticket_ != ticket) return false;
    dropped = std::exchange(receiver_, nullptr);
    return true;
  }

  // Refuses every later push; buffered and parked items are destroyed and a waiting
  // receiver gets nothing, here, in the caller.
  void close() {
    std::deque<T> buffered;
    std::deque<T> parked;
    Receiver receiver;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      buffered.swap(buffer_);
      parked.swap(parked_);
      receiver = std::exchange(receiver_, nullptr);
    }
    buffered.clear();
    parked.clear();
    if (receiver) receiver(std::nullopt);
  }

  [[nodiscard]] bool is_open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

 private:
  // Unlocks `lock` when the item goes to the receiver.
  void deliver_locked(std::unique_lock<std::mutex>& lock, T item) {
    count_accepted();
    if (receiver_) {
      Receiver receiver = std::exchange(receiver_, nullptr);
      lock.unlock();
      receiver(std::optional<T>(std::move(item)));
      return;
    }
    buffer_.push_back(std::move(item));
  }

  void count_accepted() {
    if (accepted_) accepted_->fetch_add(1);
  }

  const std::size_t capacity_;
  std::shared_ptr<std::atomic<std::uint64_t>> accepted_;
  mutable std::mutex mutex_;
  std::deque<T> buffer_;
  std::deque<T> parked_;
  Receiver receiver_;
  std::uint64_t receiver_ticket_ = 0;
  std::uint64_t tickets_ = 0;
  bool closed_ = false;
};

}  // namespace lorq::desktop
