/*
 * Gathers up to eight non-empty buffers into one sendmsg call on a socket and reports how many
 * bytes the kernel took, without ever blocking.
 */
#include "socket_send.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace lorq::router {

std::size_t send_without_waiting(int descriptor, std::span<const asio::const_buffer> pieces, beast::error_code& error) {
  error = {};
  constexpr std::size_t kMaxPieces = 8;
  std::array<iovec, kMaxPieces> vectors{};
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    if (piece.size() == 0) continue;
    // Pieces past the eighth stay unsent; the returned count simply leaves them out.
    if (count == kMaxPieces) break;
    vectors[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE in `error` instead of a SIGPIPE.
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = beast::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace lorq::router
