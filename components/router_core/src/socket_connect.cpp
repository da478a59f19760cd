#include "socket_connect.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace lorq::router {
namespace {

beast::error_code system_error(int value) { return {value, boost::system::system_category()}; }

}  // namespace

asio::awaitable<beast::error_code> connect_socket(tcp::socket& socket, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int descriptor = socket.native_handle();
  const auto length = static_cast<socklen_t>(endpoint.size());
  // The first call starts the connect; the second says whether it is done (0), still under
  // way (EALREADY), or failed, with the failure itself.
  for (int call = 0; call < 2; ++call) {
    if (::connect(descriptor, endpoint.data(), length) == 0) co_return ec;
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) co_return system_error(errno);
  }
  auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kAwaitTuple);
  if (wait_ec) co_return wait_ec;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) co_return system_error(errno);
  if (failure != 0) co_return system_error(failure);
  co_return ec;
}

}  // namespace lorq::router
