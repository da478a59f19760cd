// libFuzzer entry for the readers of the router's answers: the loopback client's response
// framing (over a socket pair), the model catalog and the usage answer. Seeds:
// tests/corpus/{loopback_response,model_catalog,usage_answer}.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/desktop/manager_core/manager_answer_parsers_fuzz -max_len=65536 /tmp/answers \
//       desktop/manager_core/tests/corpus/*
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <lorq/contract/codec.hpp>

#include "apikeyusage/usage_answer.hpp"
#include "discovery/loopback_exchange.hpp"
#include "discovery/model_catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)lorq::manager::exchange_over_socket_pair(bytes, 4096);
  if (lorq::contract::is_valid_utf8(bytes)) {
    (void)lorq::manager::parse_model_catalog(bytes, true);
    (void)lorq::manager::parse_usage_answer(bytes);
  }
  return 0;
}
