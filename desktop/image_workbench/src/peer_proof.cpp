// Which process holds the other end of a loopback TCP connection: the connection's row in
// /proc/net/tcp(6) names the peer socket's inode, and the process holds it when one of
// /proc/<pid>/fd links to "socket:[inode]".
#include <cstdint>

#include <lorq/platform/proc_net.hpp>
#include <lorq/workbench/channel.hpp>

namespace lorq::workbench {

bool socket_peer_owned_by(int fd, std::int32_t pid) {
  if (pid <= 0) return false;
  auto inode = platform::peer_socket_inode(fd);
  return inode && platform::process_holds_socket(static_cast<std::uint32_t>(pid), *inode);
}

}  // namespace lorq::workbench
