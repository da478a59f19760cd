/*
 * Runs a thread pool whose shutdown goes in stages: closing is marked, the hooks run, the counted
 * tasks drain, then the pool is stopped and joined. The flags and the task count share one mutex,
 * and one condition variable serves both the drain and the wait for the end. The first caller of
 * shutdown does the work; later callers block until it has finished.
 */
#include <lorq/desktop/async_runtime.hpp>

#include <vector>

#include "async_runtime_state.hpp"

namespace lorq::desktop {

namespace detail {

RuntimeState::HookId RuntimeState::add_close_hook(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      const HookId id = next_id_++;
      hooks_.emplace(id, std::move(hook));
      return id;
    }
  }
  // Called without the lock, so the hook may use this object.
  hook();
  return 0;
}

void RuntimeState::remove_close_hook(HookId id) {
  std::lock_guard lock(mutex_);
  hooks_.erase(id);
}

bool RuntimeState::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool RuntimeState::begin_task() {
  std::lock_guard lock(mutex_);
  // Tasks are still accepted while closing; refusal starts once the count has drained.
  if (stopped_) return false;
  ++tasks_;
  return true;
}

void RuntimeState::end_task() {
  std::lock_guard lock(mutex_);
  --tasks_;
  if (tasks_ == 0) changed_.notify_all();
}

bool RuntimeState::close_and_wait() {
  std::map<HookId, std::function<void()>> hooks;
  {
    std::unique_lock lock(mutex_);
    if (closing_) {
      changed_.wait(lock, [&] { return finished_; });
      return false;
    }
    closing_ = true;
    hooks.swap(hooks_);
  }
  // Outside the lock: a hook may answer callers, whose handlers may spawn or register.
  for (auto& [id, hook] : hooks) hook();
  hooks.clear();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return tasks_ == 0; });
  // Set under the same lock that saw zero tasks, so none can slip in between.
  stopped_ = true;
  return true;
}

void RuntimeState::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

}  // namespace detail

AsyncRuntime::AsyncRuntime(std::size_t threads) : state_(std::make_shared<detail::RuntimeState>()), pool_(threads) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::shutdown() {
  if (!state_->close_and_wait()) return;
  // Every task has ended: what the pool still holds is completions nobody waits for.
  pool_.stop();
  pool_.join();
  state_->mark_finished();
}

bool AsyncRuntime::closing() const { return state_->closing(); }

}  // namespace lorq::desktop
