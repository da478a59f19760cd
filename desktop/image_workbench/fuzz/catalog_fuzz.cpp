// libFuzzer entry for the relay's model catalogs. Seeds: tests/corpus/catalog (replayed by workbench_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/image_workbench/workbench_catalog_fuzz -max_len=65536 /tmp/catalog
//   desktop/image_workbench/tests/corpus/catalog
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workbench_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::workbench::fuzz::catalog_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
