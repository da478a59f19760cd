#pragma once
// A one-shot reply between threads: the sending side delivers at most one value; the
// receiving side waits for it (or gives up at a deadline) or asks for a callback. Dropping
// the sender unsent closes the reply, which the receiver sees as nothing; a value whose
// receiver is gone is dropped.
//
// Thread safety: the two sides may be used from different threads; each side by one owner.
// A callback runs on the thread that delivers (or at once on the caller's thread when the
// value is already there), without a lock held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lorq::contract {

enum class ReplyWait : std::uint8_t { kValue, kClosed, kTimedOut };

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool settled = false;
  std::function<void(std::optional<T>)> callback;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value; later calls do nothing.
  void send(T value) {
    if (auto state = std::move(state_)) settle(*state, std::optional<T>(std::move(value)));
  }
  // Closes without a value.
  void close() {
    if (auto state = std::move(state_)) settle(*state, std::nullopt);
  }
  [[nodiscard]] bool open() const { return state_ != nullptr; }

 private:
  static void settle(detail::OneShotState<T>& state, std::optional<T> value) {
    std::function<void(std::optional<T>)> callback;
    {
      std::lock_guard lock(state.mutex);
      state.settled = true;
      if (state.callback) {
        callback = std::move(state.callback);
      } else {
        state.value = std::move(value);
      }
    }
    state.ready.notify_all();
    // Moved into the state only when no callback was taken.
    if (callback) callback(std::move(value));  // NOLINT(bugprone-use-after-move)
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  // Waits for the value (none: no limit). kValue moves it into `out`; kClosed means the
  // sender went without one; kTimedOut leaves the reply pending.
  ReplyWait wait_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::optional<T>& out) {
    if (!state_) return ReplyWait::kClosed;
    std::unique_lock lock(state_->mutex);
    auto settled = [&] { return state_->settled; };
    if (deadline) {
      if (!state_->ready.wait_until(lock, *deadline, settled)) return ReplyWait::kTimedOut;
    } else {
      state_->ready.wait(lock, settled);
    }
    if (!state_->value) return ReplyWait::kClosed;
    out = std::move(state_->value);
    state_->value.reset();
    return ReplyWait::kValue;
  }

  // Waits without a limit; nothing when the sender went without a value.
  std::optional<T> wait() {
    std::optional<T> out;
    wait_until(std::nullopt, out);
    return out;
  }

  // Calls `callback` once with the value (nothing when closed without one): on the thread
  // that settles the reply, or at once when it is settled already.
  void on_ready(std::function<void(std::optional<T>)> callback) {
    if (!state_) {
      callback(std::nullopt);
      return;
    }
    std::unique_lock lock(state_->mutex);
    if (state_->settled) {
      auto value = std::move(state_->value);
      state_->value.reset();
      lock.unlock();
      callback(std::move(value));
      return;
    }
    state_->callback = std::move(callback);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace lorq::contract
