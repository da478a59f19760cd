#include "discovery/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/secure_buffer.hpp>

namespace lorq::manager {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

constexpr std::size_t kHeaderLimit = 65536;
constexpr std::size_t kLineLimit = 1024;

const auto kFailed = std::unexpected(HttpFailure{});

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_header_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Whole milliseconds left, a started millisecond counting as one; nothing once passed.
std::optional<std::uint64_t> millis_left(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return std::nullopt;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<std::uint64_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

bool apply_deadline(int fd, Deadline deadline) {
  auto ms = millis_left(deadline);
  if (!ms) return false;
  timeval limit{.tv_sec = static_cast<time_t>(*ms / 1000), .tv_usec = static_cast<suseconds_t>((*ms % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// One receive into `into`; 0 bytes (the end of the stream), an error or a time-out fail.
bool receive_some(int fd, char* into, std::size_t size, std::size_t& got, Deadline deadline) {
  for (;;) {
    if (!apply_deadline(fd, deadline)) return false;
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got = static_cast<std::size_t>(n);
    return true;
  }
}

bool read_exact(int fd, std::string& out, std::size_t count, Deadline deadline) {
  const std::size_t start = out.size();
  out.resize(start + count);
  std::size_t filled = 0;
  while (filled < count) {
    std::size_t got = 0;
    if (!receive_some(fd, out.data() + start + filled, count - filled, got, deadline)) return false;
    filled += got;
  }
  return true;
}

// Reads up to and including `terminator`, one byte at a time, at most `limit` bytes.
bool read_until(int fd, std::string& out, std::string_view terminator, std::size_t limit, Deadline deadline) {
  out.clear();
  while (!out.ends_with(terminator)) {
    if (out.size() >= limit) return false;
    char byte = 0;
    std::size_t got = 0;
    if (!receive_some(fd, &byte, 1, got, deadline)) return false;
    out.push_back(byte);
  }
  return true;
}

// Beast reads the syntax; this class adds the client's own rules on the way.
class ResponseParser final : public http::basic_parser<false> {
 public:
  explicit ResponseParser(std::size_t body_limit) : limit_(body_limit) {}

  std::uint16_t status = 0;
  bool close = false;
  bool until_close = false;    // a non-200 answer without framing: its body ends at the close
  bool chunk_pending = false;  // a chunk header with data was read; its data comes next
  std::uint64_t chunk_size = 0;
  std::string body;

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, string_view, int version, error_code& ec) override {
    if (version != 10 && version != 11) {
      ec = http::error::bad_version;
      return;
    }
    status = static_cast<std::uint16_t>(code);
    close = version == 10;
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    const std::string_view field(name.data(), name.size());
    if (iequals(field, "connection")) {
      // A later Connection header replaces what an earlier one said.
      close = false;
      std::string_view rest(value.data(), value.size());
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (iequals(trim_header_space(rest.substr(0, comma)), "close")) close = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (iequals(field, "transfer-encoding")) {
      // "chunked" anywhere but last leaves the answer without framing: refused outright.
      std::string_view rest(value.data(), value.size());
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const bool last = comma == std::string_view::npos;
        if (iequals(trim_header_space(rest.substr(0, comma)), "chunked") && !last)
          ec = http::error::bad_transfer_encoding;
        rest = last ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (iequals(field, "content-length")) {
      // One Content-Length only, even when a second one repeats the value.
      if (seen_length_) ec = http::error::multiple_content_length;
      seen_length_ = true;
    }
  }
  void on_header_impl(error_code& ec) override {
    const bool framed = content_length().has_value() || chunked();
    if (framed || status == 204 || status == 304) return;
    // Only a 200's body is ever used; any other answer is read to its end and mapped by status.
    if (status == 200) {
      ec = http::error::unexpected_body;
      return;
    }
    until_close = true;
    close = true;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    if (size == 0) return;
    // Refused before any byte of the chunk is read.
    if (size > limit_ || total_ > limit_ - size) {
      ec = http::error::body_limit;
      return;
    }
    total_ += size;
    chunk_pending = true;
    chunk_size = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  std::size_t limit_;
  std::uint64_t total_ = 0;
  bool seen_length_ = false;
};

// Hands `pending` to the parser; what it took is removed. False on a parse error.
bool feed(ResponseParser& parser, std::string& pending) {
  error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (ec) return false;
  pending.erase(0, used);
  return true;
}

// Reads and drops what the peer sends until it closes. Past `limit` bytes the rest is left
// unread: the answer's status is all the caller takes, and the connection is dropped.
bool drain_until_close(int fd, std::size_t limit, Deadline deadline) {
  char buffer[4096];
  std::size_t total = 0;
  while (total <= limit) {
    if (!apply_deadline(fd, deadline)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return false;
    total += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::string_view kWhiteSpace = " \t";

// The next word of `rest`, parted from it by a run of white space; empty at the end.
std::string_view next_word(std::string_view& rest) {
  const auto begin = rest.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const auto end = std::min(rest.find_first_of(kWhiteSpace), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// The status line's words are parted by runs of white space, and the reason phrase is not
// used: the line is rewritten as the parser reads it, its version and status code parted by
// one space and followed by one (a line without a reason phrase gets the space the parser
// wants). The parser still checks both words.
bool normalize_status_line(std::string& block) {
  const auto end = block.find("\r\n");
  if (end == std::string::npos) return false;
  std::string_view rest(block.data(), end);
  const std::string_view version = next_word(rest);
  const std::string_view status = next_word(rest);
  if (version.empty() || status.empty()) return false;
  std::string line;
  line.reserve(version.size() + status.size() + 2);
  line.append(version).append(" ").append(status).append(" ");
  block.replace(0, end, line);
  return true;
}

bool is_framing_header(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

// The header lines as the parser reads them. Only Connection, Content-Length and
// Transfer-Encoding matter to this client: their lines go on unchanged, so the parser's
// strict rules hold for them (a name that becomes one of them once trimmed goes on too, and
// is refused for its white space). Every other line is dropped unread, whatever its name or
// value holds (a NUL, a bare CR, a control byte); it still ends at its CR LF. A line that
// begins with white space (a folded line) fails, and so does a line without a colon. A bare
// LF fails as well: some readers end a line there, and then the framing would be read two ways.
bool keep_framing_header_lines(std::string& block) {
  const auto status_end = block.find("\r\n");
  if (status_end == std::string::npos) return false;
  std::string kept = block.substr(0, status_end + 2);
  std::size_t begin = status_end + 2;
  for (;;) {
    const auto end = block.find("\r\n", begin);
    if (end == std::string::npos) return false;
    const std::string_view line(block.data() + begin, end - begin);
    begin = end + 2;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t' || line.find('\n') != std::string_view::npos) return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!is_framing_header(trim_header_space(line.substr(0, colon)))) continue;
    kept.append(line).append("\r\n");
  }
  if (begin != block.size()) return false;
  kept.append("\r\n");
  block = std::move(kept);
  return true;
}

// A chunk-size line as the parser reads it: the size alone, its extensions cut off and the
// white space around it trimmed. A size that is not hexadecimal digits alone (a "+", a space
// inside, nothing) is refused. `last` tells whether it is the zero size that ends the body.
std::optional<std::string> chunk_size_line(std::string_view line, bool& last) {
  line.remove_suffix(2);
  const std::string_view size = trim_header_space(line.substr(0, line.find(';')));
  if (size.empty()) return std::nullopt;
  for (const char c : size) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  last = size.find_first_not_of('0') == std::string_view::npos;
  return std::string(size) + "\r\n";
}

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

std::expected<LoopbackConnection, HttpFailure> connect_with_deadline(std::string_view addr, Deadline deadline) {
  const auto left = millis_left(deadline);
  if (!left) return kFailed;
  auto address = parse_socket_address(addr);
  if (!address) return kFailed;
  platform::UniqueFd fd(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return kFailed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
    if (errno != EINPROGRESS) return kFailed;
    pollfd pfd{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    int rc = 0;
    do {
      const auto wait = millis_left(deadline);
      if (!wait) return kFailed;
      rc = ::poll(&pfd, 1, static_cast<int>(std::min<std::uint64_t>(*wait, 1u << 30)));
    } while (rc < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (rc != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return kFailed;
  }
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return kFailed;
  const int on = 1;
  if (!apply_deadline(fd.get(), deadline) || ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return kFailed;
  }
  return LoopbackConnection{std::move(fd)};
}

std::expected<HttpResponse, HttpFailure> send_get_request(LoopbackConnection& connection, std::string_view host,
                                                          std::string_view path,
                                                          std::optional<std::string_view> authorization,
                                                          Deadline deadline, std::size_t body_limit) {
  if (host.empty() || has_any(host, " \r\n")) return kFailed;
  if (path.empty() || path.front() != '/' || has_any(path, " \r\n")) return kFailed;
  if (authorization && has_any(*authorization, "\r\n")) return kFailed;
  const int fd = connection.fd.get();
  if (!apply_deadline(fd, deadline)) return kFailed;

  // The request may carry the API key: it lives in a buffer that is wiped.
  contract::SecureBuffer request;
  request.append("GET ");
  request.append(path);
  request.append(" HTTP/1.1\r\nHost: ");
  request.append(host);
  request.append("\r\n");
  if (authorization) {
    request.append("Authorization: ");
    request.append(*authorization);
    request.append("\r\n");
  }
  request.append("Connection: keep-alive\r\n\r\n");
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!apply_deadline(fd, deadline)) return kFailed;
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kFailed;
    sent += static_cast<std::size_t>(n);
  }

  std::string pending;
  if (!read_until(fd, pending, "\r\n\r\n", kHeaderLimit, deadline)) return kFailed;
  if (!contract::is_valid_utf8(pending)) return kFailed;
  if (!normalize_status_line(pending)) return kFailed;
  if (!keep_framing_header_lines(pending)) return kFailed;
  ResponseParser parser(body_limit);
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.body_limit(boost::none);
  if (!feed(parser, pending) || !parser.is_header_done() || !pending.empty()) return kFailed;

  if (parser.until_close) {
    if (!drain_until_close(fd, body_limit, deadline)) return kFailed;
    return HttpResponse{std::string(), parser.status, true};
  }
  if (!parser.is_done() && !parser.chunked()) {
    const std::uint64_t length = *parser.content_length();
    if (length > body_limit) {
      // Nothing of the body is taken from the stream.
      return HttpResponse{std::string(body_limit, '\0'), parser.status, parser.close};
    }
    if (!read_exact(fd, pending, static_cast<std::size_t>(length), deadline)) return kFailed;
    if (!feed(parser, pending) || !parser.is_done()) return kFailed;
  }

  // Chunked: a size line, its data and the empty line after it, until the last chunk and
  // the end of its trailer.
  std::string line;
  // After the last chunk's size line come the lines of the trailer section.
  bool size_line = true;
  while (!parser.is_done()) {
    if (!read_until(fd, line, "\r\n", kLineLimit, deadline)) return kFailed;
    if (!contract::is_valid_utf8(std::string_view(line).substr(0, line.size() - 2))) return kFailed;
    if (size_line) {
      bool last = false;
      auto size = chunk_size_line(line, last);
      if (!size) return kFailed;
      pending += *size;
      size_line = !last;
    } else {
      pending += line;
    }
    if (!feed(parser, pending)) return kFailed;
    if (parser.chunk_pending) {
      parser.chunk_pending = false;
      if (!read_exact(fd, pending, static_cast<std::size_t>(parser.chunk_size), deadline)) return kFailed;
      if (!feed(parser, pending)) return kFailed;
      if (!read_until(fd, line, "\r\n", kLineLimit, deadline) || line != "\r\n") return kFailed;
      pending += line;
      if (!feed(parser, pending)) return kFailed;
    }
  }
  return HttpResponse{std::move(parser.body), parser.status, parser.close};
}

bool check_router_endpoint_url(std::string_view url, std::string_view expected_path) {
  if (has_any(url, "#?")) return false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!iequals(url.substr(0, colon), "http")) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.empty() || has_any(authority, "@ ") || has_any(url, " \r\n\t")) return false;
  std::string_view host = authority;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const auto port = host.rfind(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  if (host.empty()) return false;
  return path == expected_path;
}

}  // namespace lorq::manager
