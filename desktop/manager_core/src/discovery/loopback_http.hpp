#pragma once
// A small blocking HTTP/1.1 client for the router on its loopback address: GET only, one
// response per request, every step bounded by one absolute deadline.
//
// It never reads past the response it is reading (the header block and every line are
// read one byte at a time), so one connection can carry several exchanges. Beast's parser
// reads the status line, the framing fields (Connection, Content-Length, Transfer-Encoding)
// and the chunk framing; the rules on top of it (the header block's size and UTF-8, no
// folded lines, every other header line ignored whatever it holds, one Content-Length only,
// bodies above the caller's limit, unframed answers) are this client's. Every failure is a
// bare failure: the caller says what it means.
//
// Nothing is shared; a connection belongs to one caller at a time.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <lorq/platform/file_ops.hpp>

namespace lorq::manager {

using Deadline = std::chrono::steady_clock::time_point;

// A numeric "host:port" or "[v6]:port"; names are never resolved.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A connected TCP socket with TCP_NODELAY on.
struct LoopbackConnection {
  platform::UniqueFd fd;
};

struct HttpResponse {
  std::string body;
  std::uint16_t status = 0;
  // The router closes the connection after this response: send nothing more on it.
  bool close = false;
};

using HttpFailure = std::monostate;

std::expected<LoopbackConnection, HttpFailure> connect_with_deadline(std::string_view addr, Deadline deadline);

// Writes "GET <path> HTTP/1.1", Host, Authorization (only when given), "Connection:
// keep-alive" and the empty line, then reads one response. Host, path and authorization
// holding CR or LF (host and path also a space) are refused before anything is written.
// A Content-Length above `body_limit` reads nothing of the body and gives `body_limit`
// zero bytes. A non-200 answer without framing is read until the peer closes (at most
// `body_limit` bytes of it) and gives its status, an empty body and `close`; an unframed 200
// fails. A status line may lack its reason phrase.
std::expected<HttpResponse, HttpFailure> send_get_request(LoopbackConnection& connection, std::string_view host,
                                                          std::string_view path,
                                                          std::optional<std::string_view> authorization,
                                                          Deadline deadline, std::size_t body_limit);

// Accepts only a plain http URL with a host, no user information, query or fragment, and
// exactly `expected_path` (an empty path counting as "/").
bool check_router_endpoint_url(std::string_view url, std::string_view expected_path);

}  // namespace lorq::manager
