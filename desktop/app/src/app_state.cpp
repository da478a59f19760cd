/*
 * Keeps one shared application state behind a mutex; registration succeeds once, and clearing does
 * not reopen it, since the flag stays set.
 */
#include <lorq/desktop/app_state.hpp>

namespace lorq::desktop {

bool AppStateRegistry::register_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  if (registered_) return false;
  registered_ = true;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> AppStateRegistry::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void AppStateRegistry::clear() {
  // Outlives the lock scope, so a last reference is destroyed with the mutex free.
  std::shared_ptr<AppState> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(state_);
  }
}

}  // namespace lorq::desktop
