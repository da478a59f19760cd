#pragma once
// The parser every HTTP message of the router is read with (agent requests and relay
// answers): the body arrives frame by frame, and trailer fields are kept apart from the
// head and bounded like it. Beast's own parser throws on a field value above 65,535 bytes,
// which a trailer can carry since the head limit does not cover it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "asio_types.hpp"

namespace lorq::router {

// The head and the trailer section are each bounded by this.
inline constexpr std::size_t kMessageHeadLimit = 64 * 1024;
// The read buffer of a connection holds at most a head or trailer section and the bytes
// of one read beyond it, so an endless trailer cannot fill memory.
inline constexpr std::size_t kReadBufferLimit = 2 * kMessageHeadLimit;

template <bool isRequest>
class MessageParser : public http::parser<isRequest, http::buffer_body> {
 public:
  MessageParser() {
    this->header_limit(static_cast<std::uint32_t>(kMessageHeadLimit));
    // Bodies are streamed without a size limit.
    this->body_limit(boost::none);
    this->eager(false);
  }

  // The trailer fields of a chunked body, once the body is done.
  [[nodiscard]] const http::fields& trailers() const { return trailers_; }

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (!this->is_header_done()) {
      this->get().insert(name, name_string, value);
      return;
    }
    trailer_bytes_ += name_string.size() + value.size() + 4;
    if (trailer_bytes_ > kMessageHeadLimit) {
      ec = http::error::header_limit;
      return;
    }
    trailers_.insert(name, name_string, value);
  }

  http::fields trailers_;
  std::size_t trailer_bytes_ = 0;
};

// What a read of the next bytes would do before reading: parse what `buffer` holds
// already. Gives the parse's error (need_buffer when the body's buffer is full) and the
// bytes it took; nullopt when the parser needs more bytes from the stream first.
template <bool isRequest>
std::optional<std::pair<beast::error_code, std::size_t>> parse_buffered(beast::flat_buffer& buffer,
                                                                        MessageParser<isRequest>& parser) {
  if (buffer.size() == 0) return std::nullopt;
  beast::error_code ec;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) return std::nullopt;
  return std::pair{ec, used};
}

}  // namespace lorq::router
