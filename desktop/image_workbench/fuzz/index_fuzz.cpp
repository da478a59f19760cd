// libFuzzer entry for the workbench store's index.json. Seeds: tests/corpus/index (replayed by workbench_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/image_workbench/workbench_index_fuzz -max_len=65536 /tmp/index
//   desktop/image_workbench/tests/corpus/index
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workbench_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::workbench::fuzz::index_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
