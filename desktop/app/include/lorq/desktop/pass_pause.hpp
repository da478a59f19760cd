#pragma once
// The wait between two passes of the status poll loop, behind an interface so tests can
// move an injected clock instead of waiting.

#include <chrono>
#include <functional>

#include <lorq/desktop/manager_client.hpp>

namespace lorq::desktop {

inline constexpr std::chrono::milliseconds kPassPause{100};

// The wait between passes. Tests give their own, which moves an injected clock instead of
// waiting.
class PassPause {
 public:
  virtual ~PassPause() = default;
  // Calls `done` once, from any thread, when the pause is over: after `pause`, or as soon
  // as `activity` has a pair it has not seen. `done(false)` ends the loop (the product's
  // pause never does).
  virtual void wait(std::chrono::milliseconds pause, ActivitySubscription& activity,
                    std::function<void(bool)> done) = 0;
};

}  // namespace lorq::desktop
