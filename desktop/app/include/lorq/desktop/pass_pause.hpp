#pragma once
// The wait between two passes of the status poll loop, behind an interface so tests can
// move an injected clock instead of waiting.

#include <chrono>
#include <functional>

#include <lorq/desktop/manager_client.hpp>

namespace lorq::desktop {

// The pause before an owed poll that could not be sent is tried again, and the pass rate
// while a port release is observed.
inline constexpr std::chrono::milliseconds kPassPause{100};
// No pause is longer: a safety net, far beyond every interval but the hidden health one.
inline constexpr std::chrono::milliseconds kLongestPause{60'000};

// The wait between passes. Tests give their own, which moves an injected clock instead of
// waiting.
class PassPause {
 public:
  virtual ~PassPause() = default;
  // Calls `done` once, from any thread, when the pause is over: after `pause`, as soon as
  // `activity` has a pair it has not seen, or at a wake(). `done(false)` ends the loop (the
  // product's pause never does).
  virtual void wait(std::chrono::milliseconds pause, ActivitySubscription& activity,
                    std::function<void(bool)> done) = 0;
  // From any thread: ends the pause under way at once, or else the next one as soon as it
  // begins.
  virtual void wake() = 0;
};

}  // namespace lorq::desktop
