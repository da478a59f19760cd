// libFuzzer entry for Codex's config.toml: the gated reader, our writer and its read-back,
// the merge of the router's provider and its removal. Seeds: tests/corpus/toml (replayed by
// agent_engine_tests in every build).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/agent_engine/agent_engine_toml_fuzz -max_len=65536 /tmp/toml \
//       desktop/agent_engine/tests/corpus/toml
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/toml_document.hpp"
#include "render/render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorq::agent_engine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto table = read_toml_document(bytes);
  if (!table) return 0;
  // What the writer gives is read back inside it; a failure is a refusal, never a crash.
  (void)serialize_toml_document(*table);
  lorq::agent::desktop::CodexConfig config;
  config.model = "gpt-5";
  (void)merge_codex_provider(bytes, config, "http://127.0.0.1:8787/v1", {"model_verbosity"}, true);
  (void)remove_codex_provider_fragment(bytes, config);
  return 0;
}
