/*
 * Writes message heads and chunk framing as plain bytes at the end of a buffer the caller owns.
 * Nothing is cleared first, so a head and the first chunk's size line can share one buffer. A
 * chunked body is a head, then a size line, data and line end for each piece, and finally the last
 * chunk with its trailers.
 */
#include "http_wire.hpp"

#include <array>
#include <charconv>

namespace lorq::router {
namespace {

void append_version(std::string& out, unsigned version) {
  out += "HTTP/";
  // Beast holds the version as major times ten plus minor: 11 gives '1' and '1', 10 gives '1' and
  // '0'.
  out += static_cast<char>('0' + (version / 10) % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

void append_fields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += kCrlf;
  }
}

void append_status_line(std::string& out, unsigned version, const http::response_header<>& head) {
  append_version(out, version);
  const unsigned code = head.result_int();
  std::array<char, 8> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), code);
  out += ' ';
  out.append(digits.data(), written.ptr);
  out += ' ';
  auto reason = head.reason();
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out += kCrlf;
}

}  // namespace

void append_request_head(std::string& out, const http::request_header<>& head) {
  const auto method = head.method_string();
  const auto target = head.target();
  out.append(method.data(), method.size());
  out += ' ';
  out.append(target.data(), target.size());
  out += ' ';
  append_version(out, head.version());
  out += kCrlf;
  append_fields(out, head);
  out += kCrlf;
}

void append_response_head(std::string& out, const http::response_header<>& head) {
  append_status_line(out, head.version(), head);
  append_fields(out, head);
  out += kCrlf;
}

void append_relayed_response_head(std::string& out, const http::response_header<>& head, unsigned version,
                                  AnswerFraming framing, std::uint64_t length, bool keep_alive) {
  append_status_line(out, version, head);
  const bool reframed = framing != AnswerFraming::kAsRelayed;
  for (const auto& field : head) {
    const auto name = field.name();
    if (name == http::field::connection) continue;
    // The relay's framing fields would contradict the ones written below, and the agent could
    // misread where the body ends.
    if (reframed && (name == http::field::content_length || name == http::field::transfer_encoding)) continue;
    const auto name_text = field.name_string();
    const auto value = field.value();
    out.append(name_text.data(), name_text.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += kCrlf;
  }
  if (framing == AnswerFraming::kLength) {
    // The largest 64-bit length has 20 digits, so the conversion always fits.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), length);
    out += "Content-Length: ";
    out.append(digits.data(), written.ptr);
    out += kCrlf;
  } else if (framing == AnswerFraming::kChunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so the field is written
  // only when the answer departs from its version's default.
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += kCrlf;
}

void append_chunk_size(std::string& out, std::size_t size) {
  // Two hex digits for each byte of the size are enough for any value. A size of 300 is written as
  // "12c".
  std::array<char, 2 * sizeof(std::size_t)> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16);
  out.append(digits.data(), written.ptr);
  out += kCrlf;
}

// The buffers only point at `prefix` and `data`: both must stay alive and unchanged until the
// write is done. With `chunked`, `data` must not be empty, because a chunk of size 0 ends the
// body.
std::array<asio::const_buffer, 3> body_frame_pieces(std::string& prefix, std::string_view data, bool chunked) {
  // Appended before the buffers are taken, since growing the string may move its bytes.
  if (chunked) append_chunk_size(prefix, data.size());
  return {asio::buffer(prefix), asio::buffer(data), chunked ? asio::buffer(kCrlf) : asio::const_buffer()};
}

void append_last_chunk(std::string& out, const http::fields& trailers) {
  out += "0\r\n";
  // With no trailers this adds nothing, and the result equals kLastChunk.
  append_fields(out, trailers);
  out += kCrlf;
}

}  // namespace lorq::router
