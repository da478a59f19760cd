#include "request_body.hpp"

#include <algorithm>

namespace lorq::shell::detail {

std::optional<std::string> read_body(GInputStream* stream, std::size_t limit) {
  std::string body;
  std::size_t used = 0;
  for (;;) {
    if (used == body.size()) {
      if (used > limit) return std::nullopt;
      // The engine's body is in memory: a free space of any size is filled in one read. The
      // buffer doubles from 1 MiB; a long-lived process serves its blocks from memory it has
      // already touched, which a buffer of the limit's whole size would not be.
      const std::size_t grown = std::min(std::max<std::size_t>(used * 2, std::size_t{1} << 20), limit + 1);
      // The size asked for, not the operation's argument: libstdc++ 12 passes the grown
      // capacity there, which let a read run up to twice the limit.
      body.resize_and_overwrite(grown, [grown](char*, std::size_t) { return grown; });
    }
    const gssize got = g_input_stream_read(stream, body.data() + used, body.size() - used, nullptr, nullptr);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  body.resize(used);
  return body;
}

}  // namespace lorq::shell::detail
