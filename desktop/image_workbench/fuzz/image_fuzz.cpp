// libFuzzer entry for the image check (pasted, dropped and picked images, and the relay's image answers). Seeds:
// tests/corpus/image (replayed by workbench_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/image_workbench/workbench_image_fuzz -max_len=65536 /tmp/image
//   desktop/image_workbench/tests/corpus/image
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workbench_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::workbench::fuzz::image_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
