#include "relay_exchange.hpp"

namespace lorq::router {

bool relay_rejects_certificate(const http::response_header<>& head) {
  const auto field = head.find(kCertificateStatusField);
  return field != head.end() && field->value() == "rejected";
}

asio::awaitable<RelaySendOutcome> write_relay_request(UpstreamStream& stream, RelayRequest& request, StreamBody* body) {
  http::request_serializer<http::buffer_body> serializer(request);
  if (body == nullptr || body->is_end_stream()) {
    request.body().data = nullptr;
    request.body().size = 0;
    request.body().more = false;
    auto [ec, n] = co_await http::async_write(stream, serializer, kAwaitTuple);
    co_return RelaySendOutcome{ec, false};
  }
  auto [head_ec, head_n] = co_await http::async_write_header(stream, serializer, kAwaitTuple);
  if (head_ec) co_return RelaySendOutcome{head_ec, false};
  for (;;) {
    const BodyFrame frame = co_await body->next_frame();
    if (frame.kind == BodyFrame::Kind::kFailed) {
      co_return RelaySendOutcome{beast::error_code(asio::error::connection_aborted), true};
    }
    const bool last = frame.kind == BodyFrame::Kind::kEnd;
    if (!last && frame.data.empty()) continue;
    request.body().data = last ? nullptr : const_cast<char*>(frame.data.data());
    request.body().size = last ? 0 : frame.data.size();
    request.body().more = !last;
    auto [ec, n] = co_await http::async_write(stream, serializer, kAwaitTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return RelaySendOutcome{ec, false};
    if (last) co_return RelaySendOutcome{};
  }
}

asio::awaitable<beast::error_code> read_relay_head(UpstreamStream& stream, beast::flat_buffer& buffer,
                                                   RelayParser& parser) {
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwaitTuple);
  co_return ec;
}

asio::awaitable<std::pair<beast::error_code, std::size_t>> read_relay_body(UpstreamStream& stream,
                                                                           beast::flat_buffer& buffer,
                                                                           RelayParser& parser) {
  auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kAwaitTuple);
  if (ec == http::error::need_buffer) ec = {};
  co_return std::pair{ec, n};
}

}  // namespace lorq::router
