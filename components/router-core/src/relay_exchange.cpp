/*
 * Moves one exchange over a relay stream: write_relay_request sends the head and then the body
 * frame by frame, and the two read functions take in the answer. Both reads of an answer need the
 * same buffer and parser, because bytes that arrive behind the head stay in the buffer for the
 * body.
 */
#include "relay_exchange.hpp"

#include <array>
#include <string>
#include <tuple>

#include "http_wire.hpp"

namespace lorq::router {

bool relay_rejects_certificate(const http::response_header<>& head) {
  const auto field = head.find(kCertificateStatusField);
  return field != head.end() && field->value() == "rejected";
}

asio::awaitable<RelaySendOutcome> write_relay_request(UpstreamStream& stream, RelayRequest& request, StreamBody* body) {
  std::string wire;
  wire.reserve(1024);
  append_request_head(wire, request.base());
  if (body == nullptr || body->is_end_stream()) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire), kAwaitTuple);
    co_return RelaySendOutcome{ec, false};
  }
  // The head goes out before the first frame is awaited, so a slow body does not hold it back.
  auto [head_ec, head_n] = co_await asio::async_write(stream, asio::buffer(wire), kAwaitTuple);
  if (head_ec) co_return RelaySendOutcome{head_ec, false};
  const bool chunked = request.chunked();
  for (;;) {
    const BodyFrame frame = co_await body->next_frame();
    if (frame.kind == BodyFrame::Kind::kFailed) {
      // The true flag marks a failure of the body source; stream errors carry false. No last chunk
      // is written, so a chunked body stays visibly incomplete.
      co_return RelaySendOutcome{beast::error_code(asio::error::connection_aborted), true};
    }
    if (frame.kind == BodyFrame::Kind::kEnd) {
      if (!chunked) co_return RelaySendOutcome{};
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kLastChunk), kAwaitTuple);
      co_return RelaySendOutcome{ec, false};
    }
    // A chunk of size zero would end a chunked body early.
    if (frame.data.empty()) continue;
    beast::error_code ec;
    if (chunked) {
      wire.clear();
      append_chunk_size(wire, frame.data.size());
      // One gathered write per chunk: 26 bytes of data go out as the hex size 1a, the data and a
      // closing CRLF.
      const std::array<asio::const_buffer, 3> pieces{asio::buffer(wire), asio::buffer(frame.data), asio::buffer(kCrlf)};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, pieces, kAwaitTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(frame.data), kAwaitTuple);
    }
    if (ec) co_return RelaySendOutcome{ec, false};
  }
}

asio::awaitable<beast::error_code> read_relay_head(UpstreamStream& stream, beast::flat_buffer& buffer,
                                                   RelayParser& parser) {
  co_return co_await read_message_head(stream, buffer, parser);
}

asio::awaitable<std::pair<beast::error_code, std::size_t>> read_relay_body(UpstreamStream& stream,
                                                                           beast::flat_buffer& buffer,
                                                                           RelayParser& parser) {
  // A small answer's body comes with its head: no read, no trip through the executor.
  auto result = co_await read_message_some(stream, buffer, parser);
  // A full body buffer is no failure: the caller empties it and reads on.
  if (result.first == http::error::need_buffer) result.first = {};
  co_return result;
}

}  // namespace lorq::router
