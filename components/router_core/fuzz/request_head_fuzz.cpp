// libFuzzer entry for whole agent requests: the parser with the router's limits, the
// framing, target and local-agent checks, then the body and its trailers. Seeds:
// tests/corpus/request_head.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/components/router_core/router_request_head_fuzz -max_len=140000 \
//       /tmp/head-corpus components/router_core/tests/corpus/request_head
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request_checks.hpp"
#include "service_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto own = lorq::router::own_authorities_for("127.0.0.1:19099", 19099);
  lorq::router::examine_request_head(std::string_view(reinterpret_cast<const char*>(data), size), own);
  return 0;
}
