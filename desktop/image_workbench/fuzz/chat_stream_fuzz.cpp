// libFuzzer entry for the relay's streamed chat answer. Seeds: tests/corpus/chat_stream (replayed by workbench_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/image_workbench/workbench_chat_stream_fuzz -max_len=65536 /tmp/chat_stream
//   desktop/image_workbench/tests/corpus/chat_stream
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workbench_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::workbench::fuzz::chat_stream_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
