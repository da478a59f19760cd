#pragma once
// A send that never waits: what the socket takes at once leaves now, in one call.

#include <cstddef>
#include <span>

#include "asio_types.hpp"

namespace lorq::router {

// Sends `pieces` in order with one call; gives the bytes the socket took. A full send
// buffer stops it without an error; any other failure sets `error`.
std::size_t send_without_waiting(int descriptor, std::span<const asio::const_buffer> pieces, beast::error_code& error);

}  // namespace lorq::router
