#include "http_wire.hpp"

#include <array>
#include <charconv>

namespace lorq::router {
namespace {

void append_version(std::string& out, unsigned version) {
  out += "HTTP/";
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
  append_version(out, head.version());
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
  append_fields(out, head);
  out += kCrlf;
}

void append_chunk_size(std::string& out, std::size_t size) {
  std::array<char, 2 * sizeof(std::size_t)> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16);
  out.append(digits.data(), written.ptr);
  out += kCrlf;
}

std::array<asio::const_buffer, 3> body_frame_pieces(std::string& prefix, std::string_view data, bool chunked) {
  if (chunked) append_chunk_size(prefix, data.size());
  return {asio::buffer(prefix), asio::buffer(data), chunked ? asio::buffer(kCrlf) : asio::const_buffer()};
}

void append_last_chunk(std::string& out, const http::fields& trailers) {
  out += "0\r\n";
  append_fields(out, trailers);
  out += kCrlf;
}

}  // namespace lorq::router
