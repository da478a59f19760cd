#pragma once
// Polling for a condition that another thread makes true.

#include <chrono>
#include <thread>

namespace lorq::testsupport {

// Waits up to `limit` for `condition`, looking every couple of milliseconds; the last look
// comes after the limit, so a condition that turns true just then still counts.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace lorq::testsupport
