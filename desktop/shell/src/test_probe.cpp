#include "test_probe.hpp"

#include <atomic>

namespace lorq::shell::detail {

namespace {

// Constant-initialised, so a probe installed by another file's static initialiser is never
// overwritten.
constinit std::atomic<TestProbe*> installed{nullptr};

}  // namespace

TestProbe* test_probe() { return installed.load(std::memory_order_acquire); }

void install_test_probe(TestProbe* probe) { installed.store(probe, std::memory_order_release); }

void test_event(std::string_view line) {
  if (TestProbe* probe = test_probe()) probe->event(line);
}

}  // namespace lorq::shell::detail
