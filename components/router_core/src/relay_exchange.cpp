/*
 * Sends one request to the relay and reads the answer through the caller's stream. Both write
 * overloads end in the one taking text, which pulls the next body frame only after the previous
 * one is written, so a slow relay holds back the pulling of frames. The answer's head and body
 * share one buffer and parser, because body bytes can arrive with the head.
 */
#include "relay_exchange.hpp"

#include <string>

#include "http_wire.hpp"

namespace lorq::router {

bool relay_rejects_certificate(const http::response_header<>& head) {
  const auto field = head.find(kCertificateStatusField);
  return field != head.end() && field->value() == "rejected";
}

asio::awaitable<RelaySendOutcome> write_relay_request(UpstreamStream& stream, RelayRequest& request, StreamBody* body) {
  std::string head;
  head.reserve(1024);
  append_request_head(head, request.base());
  co_return co_await write_relay_request(stream, head, request.chunked(), body);
}

asio::awaitable<RelaySendOutcome> write_relay_request(UpstreamStream& stream, std::string_view head, bool chunked,
                                                      StreamBody* body) {
  auto [head_ec, head_n] = co_await asio::async_write(stream, asio::buffer(head), kAwaitTuple);
  if (head_ec || body == nullptr || body->is_end_stream()) co_return RelaySendOutcome{head_ec, false};
  std::string wire;
  for (;;) {
    const BodyFrame frame = co_await body->next_frame();
    if (frame.kind == BodyFrame::Kind::kFailed) {
      // No last chunk goes out, so the relay cannot take a cut chunked body for a whole one.
      co_return RelaySendOutcome{beast::error_code(asio::error::connection_aborted), true};
    }
    if (frame.kind == BodyFrame::Kind::kEnd) {
      if (!chunked) co_return RelaySendOutcome{};
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kLastChunk), kAwaitTuple);
      co_return RelaySendOutcome{ec, false};
    }
    // A chunk of size zero ends a chunked body, so an empty frame must not be written as one.
    if (frame.data.empty()) continue;
    wire.clear();
    auto [ec, n] = co_await asio::async_write(stream, body_frame_pieces(wire, frame.data, chunked), kAwaitTuple);
    if (ec) co_return RelaySendOutcome{ec, false};
  }
}

asio::awaitable<beast::error_code> read_relay_head(UpstreamStream& stream, ReadBuffer& buffer, RelayParser& parser) {
  co_return co_await read_message_head(stream, buffer, parser);
}

asio::awaitable<std::pair<beast::error_code, std::size_t>> read_relay_body(UpstreamStream& stream, ReadBuffer& buffer,
                                                                           RelayParser& parser) {
  // A small answer's body comes with its head: no read, no trip through the executor.
  auto result = co_await read_message_some(stream, buffer, parser);
  // A full body buffer is no failure: the caller empties it and calls again for the rest.
  if (result.first == http::error::need_buffer) result.first = {};
  co_return result;
}

}  // namespace lorq::router
