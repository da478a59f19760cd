// libFuzzer entry for the Agents' JSON files (Claude Code's settings.json, opencode's
// opencode.json and .jsonc): the JSONC reader, both JSON readers, and the merge and removal
// of our keys. Seeds: tests/corpus/json (replayed by agent_engine_tests in every build).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/agent_engine/agent_engine_json_fuzz -max_len=65536 /tmp/json \
//       desktop/agent_engine/tests/corpus/json
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::agent_engine::fuzz::run_json_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
