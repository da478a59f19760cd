#pragma once
// The parser every HTTP message of the router is read with (agent requests and relay
// answers): the body arrives frame by frame, and trailer fields are kept apart from the
// head and bounded like it. Beast's own parser throws on a field value above 65,535 bytes,
// which a trailer can carry since the head limit does not cover it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "asio_types.hpp"
#include "block_pool.hpp"

namespace lorq::router {

// The head and the trailer section are each bounded by this.
inline constexpr std::size_t kMessageHeadLimit = 64 * 1024;
// The read buffer of a connection holds at most a head or trailer section and the bytes
// of one read beyond it, so an endless trailer cannot fill memory.
inline constexpr std::size_t kReadBufferLimit = 2 * kMessageHeadLimit;

// The read buffer of a connection, its blocks from the thread's pool.
using ReadBuffer = beast::basic_flat_buffer<PooledAllocator<char>>;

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
std::optional<std::pair<beast::error_code, std::size_t>> parse_buffered(ReadBuffer& buffer,
                                                                        MessageParser<isRequest>& parser) {
  if (buffer.size() == 0) return std::nullopt;
  beast::error_code ec;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more || (!ec && used == 0 && !parser.is_done())) return std::nullopt;
  return std::pair{ec, used};
}

// Reads the next bytes of a message as Beast's read of some does, without its composed
// operations: what the buffer holds is parsed first, the stream is read only when the
// parser needs more. Gives the parse's error (need_buffer when the body's buffer is full)
// and the bytes it took. The end of the stream ends a message that ends with it; before
// any byte of a message it is end_of_stream.
template <typename Stream, bool isRequest>
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_message_some(Stream& stream, ReadBuffer& buffer,
                                                                             MessageParser<isRequest>& parser) {
  if (auto parsed = parse_buffered(buffer, parser)) co_return *parsed;
  for (;;) {
    const std::size_t room = std::min<std::size_t>(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                                   buffer.max_size() - buffer.size());
    const std::size_t size = std::min<std::size_t>(room, 64 * 1024);
    if (size == 0) co_return std::pair{beast::error_code(http::error::buffer_overflow), std::size_t{0}};
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(size), kAwaitTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return std::pair{beast::error_code(http::error::end_of_stream), std::size_t{0}};
      beast::error_code end;
      parser.put_eof(end);
      co_return std::pair{end, std::size_t{0}};
    }
    if (ec) co_return std::pair{ec, std::size_t{0}};
    if (auto parsed = parse_buffered(buffer, parser)) co_return *parsed;
  }
}

// Reads until the parser holds the whole head.
template <typename Stream, bool isRequest>
asio::awaitable<beast::error_code> read_message_head(Stream& stream, ReadBuffer& buffer,
                                                     MessageParser<isRequest>& parser) {
  while (!parser.is_header_done()) {
    auto [ec, n] = co_await read_message_some(stream, buffer, parser);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

}  // namespace lorq::router
