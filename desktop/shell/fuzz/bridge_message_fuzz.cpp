// libFuzzer entry for the bridge messages the page's script sends to native code. Seeds: tests/corpus/bridge_message
// (replayed by shell_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/shell/shell_bridge_message_fuzz -max_len=65536 /tmp/bridge_message
//   desktop/shell/tests/corpus/bridge_message
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::shell::fuzz::bridge_message_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
