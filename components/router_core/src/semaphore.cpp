#include "semaphore.hpp"

#include <algorithm>

namespace lorq::router {

std::shared_ptr<RequestSemaphore> RequestSemaphore::create(asio::any_io_executor executor, std::size_t permits) {
  return std::shared_ptr<RequestSemaphore>(new RequestSemaphore(std::move(executor), permits));
}

asio::awaitable<std::optional<RequestSemaphore::Permit>> RequestSemaphore::acquire(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (closed_) co_return std::nullopt;
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    co_return Permit(shared_from_this());
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiter->timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  waiters_.push_back(waiter);
  // Keeps the semaphore alive while this waiter is queued.
  auto self = shared_from_this();
  co_await waiter->timer.async_wait(kAwaitTuple);
  // A grant wins over a deadline or cancellation that arrived in the same turn.
  if (waiter->granted) co_return Permit(std::move(self));
  std::erase(waiters_, waiter);
  co_return std::nullopt;
}

void RequestSemaphore::release() {
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  // Handed straight to the longest waiter, so a newcomer cannot take it first.
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->granted = true;
  waiter->timer.cancel();
}

void RequestSemaphore::close() {
  closed_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter->timer.cancel();
}

}  // namespace lorq::router
