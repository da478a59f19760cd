#pragma once
// A watched value: one cell that writers replace or change in place, and a version that grows
// with every change. Readers take the value with its version, wait for a version newer than
// the one they saw, or leave a callback for the next change.
//
// Thread safety: every member may be called from any thread. Callbacks run after the lock is
// released, on the thread that made the change (or at once on the caller's thread when a
// newer version is already there).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace lorq::contract {

template <class T>
class Watch {
 public:
  using Callback = std::function<void(const T& value, std::uint64_t version)>;

  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void set(T value) {
    change([&value](T& cell) { cell = std::move(value); });
  }

  // Changes the value in place under the lock and publishes it as a new version; gives
  // that version.
  template <class Fn>
  std::uint64_t change(Fn&& fn) {
    std::vector<Callback> woken;
    T now;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      fn(value_);
      version = ++version_;
      now = value_;
      woken.swap(waiters_);
    }
    changed_.notify_all();
    for (auto& waiter : woken) waiter(now, version);
    return version;
  }

  // The value and its version.
  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Runs `fn(value, version)` under the lock, so a check and what depends on it (such as
  // registering elsewhere) see no change in between; gives what `fn` gives. `fn` must not
  // call back into the watch.
  template <class Fn>
  decltype(auto) inspect(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(value_, version_);
  }

  // Waits until the version differs from `seen` or `timeout` passes; true on a change,
  // with `seen` moved to the current version.
  bool wait_changed_for(std::uint64_t& seen, std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    const bool changed = changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
    if (changed) seen = version_;
    return changed;
  }

  // Calls `callback` once with the first version other than `seen`: at once when there is
  // one already, otherwise at the next change. Gives the version the callback is called
  // with (the next one when it waits), so a reader can count it as seen from now on.
  std::uint64_t on_change(std::uint64_t seen, Callback callback) {
    std::unique_lock lock(mutex_);
    if (version_ == seen) {
      waiters_.push_back(std::move(callback));
      return version_ + 1;
    }
    T now = value_;
    const std::uint64_t version = version_;
    lock.unlock();
    callback(now, version);
    return version;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  T value_;
  std::uint64_t version_ = 0;
  std::vector<Callback> waiters_;
};

}  // namespace lorq::contract
