#pragma once
// The HTTP/1.1 bytes of a message head and of a chunked body's framing, written straight
// into one buffer: a head leaves in one write, with no serializer stepping field by field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio_types.hpp"

namespace lorq::router {

// The request line, the fields in their order, and the blank line that ends the head.
void append_request_head(std::string& out, const http::request_header<>& head);
// The status line (the head's reason, or the standard one when it has none), the fields in
// their order, and the blank line.
void append_response_head(std::string& out, const http::response_header<>& head);

// How the body of a relayed answer is framed toward the agent.
enum class AnswerFraming : std::uint8_t {
  kAsRelayed,  // the relay's framing fields stay (no body, or one that ends with the connection)
  kLength,     // "Content-Length" with the body's length
  kChunked,    // "Transfer-Encoding: chunked"
};

// The head of a relay answer as the agent gets it, written from the relay's head without
// changing it: the status line of `version` with the relay's status and reason, the relay's
// fields in their order, then the answer's framing and its Connection field. With kLength
// and kChunked the relay's own Content-Length and Transfer-Encoding fields are left out;
// the relay's Connection fields never cross (strip_forwarding_headers removed them). An
// HTTP/1.1 answer that ends the connection says "Connection: close", an older one that
// keeps it says "Connection: keep-alive".
void append_relayed_response_head(std::string& out, const http::response_header<>& head, unsigned version,
                                  AnswerFraming framing, std::uint64_t length, bool keep_alive);

// "<size in hex>\r\n", the line that opens a chunk of `size` bytes.
void append_chunk_size(std::string& out, std::size_t size);

inline constexpr std::string_view kCrlf = "\r\n";
// The last chunk of a body without trailers, and its end.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The pieces that carry `data` as one body frame: `prefix` (with the chunk's size line
// appended to it when `chunked`), the data, and the line end that closes a chunk.
std::array<asio::const_buffer, 3> body_frame_pieces(std::string& prefix, std::string_view data, bool chunked);

// The last chunk carrying `trailers`, and its end.
void append_last_chunk(std::string& out, const http::fields& trailers);

}  // namespace lorq::router
