#pragma once
// The HTTP/1.1 steps of one exchange with the relay over its TLS stream: write the request,
// read the answer head, read the answer body. The operations over the TLS stream are
// instantiated once, in this module, and the forwarding flow and the probe call these
// plain functions.

#include <cstddef>
#include <string_view>
#include <utility>

#include "message_parser.hpp"
#include "tls.hpp"
#include "upstream.hpp"

namespace lorq::router {

using RelayRequest = http::request<http::buffer_body>;
using RelayParser = MessageParser<false>;

// The relay's verdict on the device certificate, in the head of its answer.
inline constexpr std::string_view kCertificateStatusField = "x-vornelith-certificate-status";

// True exactly when the first verdict field holds the eight bytes "rejected" (case counts).
bool relay_rejects_certificate(const http::response_header<>& head);

struct RelaySendOutcome {
  beast::error_code error;
  // The agent's body broke; the error above only stops the upstream write.
  bool body_failed = false;
};

// Writes the head, then `body` frame by frame as it arrives; a null or empty body sends
// the head alone.
asio::awaitable<RelaySendOutcome> write_relay_request(UpstreamStream& stream, RelayRequest& request, StreamBody* body);
// The same for a head already in wire form (`head` must stay valid until the write ends);
// `chunked` says whether it announces a chunked body.
asio::awaitable<RelaySendOutcome> write_relay_request(UpstreamStream& stream, std::string_view head, bool chunked,
                                                      StreamBody* body);

// Reads one answer head into `parser` (interim answers included: the caller decides).
asio::awaitable<beast::error_code> read_relay_head(UpstreamStream& stream, ReadBuffer& buffer, RelayParser& parser);

// Reads the next body bytes into the buffer that the parser's body points at; gives the
// error (need_buffer already cleared) and the bytes consumed from the stream buffer.
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_relay_body(UpstreamStream& stream, ReadBuffer& buffer,
                                                                           RelayParser& parser);

}  // namespace lorq::router
