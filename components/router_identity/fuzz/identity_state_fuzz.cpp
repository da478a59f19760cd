// libFuzzer entry for the identity state file: the strict reader, the state's rules and the
// writer's read-back. Seeds: tests/corpus/state (replayed by identity_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/components/router_identity/identity_state_fuzz -max_len=65536 /tmp/state
//   components/router_identity/tests/corpus/state
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::identity::fuzz::state_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
