// libFuzzer entry for the release host's update manifest. Seeds: tests/corpus/update_manifest
// (replayed by shell_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/shell/shell_update_manifest_fuzz -max_len=65536 /tmp/update_manifest
//   desktop/shell/tests/corpus/update_manifest
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::shell::fuzz::update_manifest_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
