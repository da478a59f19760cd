#include "discovery/loopback_exchange.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace lorq::manager {

std::expected<HttpResponse, HttpFailure> exchange_over_socket_pair(std::string_view response, std::size_t body_limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(HttpFailure{});
  LoopbackConnection connection{platform::UniqueFd(fds[0])};
  // The far end answers from its own thread, so a large answer cannot fill the pair's buffer
  // while the client still writes its request.
  std::thread far([fd = fds[1], response] {
    std::size_t sent = 0;
    while (sent < response.size()) {
      const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  });
  auto answer = send_get_request(connection, "127.0.0.1:19099", "/version", std::nullopt,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(5), body_limit);
  connection.fd.reset();
  far.join();
  return answer;
}

}  // namespace lorq::manager
