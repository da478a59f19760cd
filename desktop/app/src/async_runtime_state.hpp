#pragma once
// The runtime's task count and close hooks. Internal to the desktop library.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <lorq/desktop/async_runtime.hpp>

namespace lorq::desktop::detail {

class RuntimeState {
 public:
  using HookId = std::uint64_t;

  // Registers `hook` to run once when shutdown begins. When it has begun already the
  // hook runs at once, in the caller, and 0 is returned. A hook may still run after it
  // was removed (removal does not wait for it), so it holds only what it shares.
  HookId add_close_hook(std::function<void()> hook);
  void remove_close_hook(HookId id);

  [[nodiscard]] bool closing() const;

  // Counts one task; false once the pool is being stopped.
  bool begin_task();
  void end_task();

  // Marks closing, runs the hooks, then waits until no task is counted; from then on
  // begin_task refuses. Returns false when another caller did (or does) this, after
  // that caller has finished.
  bool close_and_wait();
  // The pool is stopped and joined: releases later callers of close_and_wait.
  void mark_finished();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool stopped_ = false;
  bool finished_ = false;
  std::uint64_t tasks_ = 0;
  HookId next_id_ = 1;
  std::map<HookId, std::function<void()>> hooks_;
};

// Removes its hook when destroyed. Move-only.
class CloseHook {
 public:
  CloseHook() = default;
  CloseHook(std::shared_ptr<RuntimeState> state, RuntimeState::HookId id) : state_(std::move(state)), id_(id) {}
  CloseHook(CloseHook&& other) noexcept : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  CloseHook& operator=(CloseHook&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  CloseHook(const CloseHook&) = delete;
  CloseHook& operator=(const CloseHook&) = delete;
  ~CloseHook() { reset(); }

  void reset() {
    if (state_ && id_ != 0) state_->remove_close_hook(id_);
    state_.reset();
    id_ = 0;
  }

 private:
  std::shared_ptr<RuntimeState> state_;
  RuntimeState::HookId id_ = 0;
};

inline CloseHook on_runtime_close(const std::shared_ptr<RuntimeState>& state, std::function<void()> hook) {
  const auto id = state->add_close_hook(std::move(hook));
  return CloseHook(state, id);
}

// Spawns `body` (a callable returning awaitable<void>) on the pool as a counted task.
// Refused once the runtime has stopped: `body` is then destroyed here and false returned.
// An exception leaving the body ends the task like a return.
template <class Body>
bool spawn_runtime_task(AsyncRuntime& runtime, Body body) {
  auto state = runtime.state();
  if (!state->begin_task()) return false;
  // The count drops in the completion handler; the spawned frame is destroyed right
  // after it on the same pool thread, which the pool's join then waits for.
  boost::asio::co_spawn(runtime.executor(), std::move(body), [state](std::exception_ptr) { state->end_task(); });
  return true;
}

}  // namespace lorq::desktop::detail
