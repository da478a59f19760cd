#pragma once
// Opens a TCP connection without a trip through the reactor when none is needed.

#include "asio_types.hpp"

namespace lorq::router {

// Opens `socket` and connects it to `endpoint`. A connect to a near relay (loopback above
// all) has usually finished by the time the kernel returns from it; asking the kernel again
// tells, and only a connect still under way waits for the socket to become writable. The
// wait takes the caller's cancellation like any other operation on the socket.
asio::awaitable<beast::error_code> connect_socket(tcp::socket& socket, const tcp::endpoint& endpoint);

}  // namespace lorq::router
