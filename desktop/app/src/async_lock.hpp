#pragma once
// A lock a coroutine may hold across its awaits: waiters queue in order and are handed the
// lock by its release, never block a pool thread. Internal to the desktop library.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "callback_await.hpp"

namespace lorq::desktop {

class AsyncLock {
 public:
  // `granted` runs once the lock is the caller's: at once, or inside a later release.
  void acquire(std::function<void()> granted) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        waiters_.push_back(std::move(granted));
        return;
      }
      held_ = true;
    }
    granted();
  }

  // Hands the lock to the first waiter, or frees it.
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Held from lock_async until destroyed or released.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncLock& lock) : lock_(&lock) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ~AsyncLockGuard() { release(); }
  void release() {
    if (lock_) std::exchange(lock_, nullptr)->release();
  }

 private:
  AsyncLock* lock_;
};

inline boost::asio::awaitable<AsyncLockGuard> lock_async(AsyncLock& lock) {
  co_await await_callback<bool>([&lock](auto reply) { lock.acquire([reply]() mutable { reply(true); }); });
  co_return AsyncLockGuard(lock);
}

}  // namespace lorq::desktop
