// libFuzzer entry for credentials.json: the reader of the stored API key. Seeds:
// tests/corpus/credentials (replayed by desktop_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/app/credential_file_fuzz -max_len=65536 /tmp/credentials desktop/app/tests/corpus/credentials
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <lorq/desktop/credential_store.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lorq::desktop::decode_credential_file(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
