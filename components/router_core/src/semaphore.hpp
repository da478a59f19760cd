#pragma once
// An asynchronous counting semaphore for the router thread: waiters are served in arrival
// order, a waiter that gives up leaves the queue without a permit, and every granted
// permit is returned exactly once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "asio_types.hpp"

namespace lorq::router {

class RequestSemaphore : public std::enable_shared_from_this<RequestSemaphore> {
 public:
  // A held permit; destroying it returns the permit.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<RequestSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto owner = std::move(owner_)) owner->release();
    }

   private:
    std::shared_ptr<RequestSemaphore> owner_;
  };

  // A count of 0 counts as 1.
  static std::shared_ptr<RequestSemaphore> create(asio::any_io_executor executor, std::size_t permits);

  // A permit, or nothing when `deadline` passes (none: no limit), the semaphore is closed,
  // or the waiting coroutine is cancelled. A free permit is taken at once, even when the
  // deadline has already passed.
  asio::awaitable<std::optional<Permit>> acquire(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Every waiting and every later acquire gives nothing.
  void close();

  [[nodiscard]] std::size_t available() const { return permits_; }
  [[nodiscard]] std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  RequestSemaphore(asio::any_io_executor executor, std::size_t permits)
      : executor_(std::move(executor)), permits_(permits == 0 ? 1 : permits) {}
  void release();

  asio::any_io_executor executor_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lorq::router
