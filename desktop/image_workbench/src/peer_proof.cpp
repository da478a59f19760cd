// Which process holds the other end of a loopback TCP connection: the connection's row in
// /proc/net/tcp(6) names the peer socket's inode, and the process holds it when one of
// /proc/<pid>/fd links to "socket:[inode]".
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <lorq/workbench/channel.hpp>

namespace lorq::workbench {
namespace {

// The kernel's text of an address and port: IPv4 as one host-order word in hex, IPv6 as
// four, then ":" and the port in hex.
std::optional<std::string> proc_address(const sockaddr_storage& address) {
  char text[64];
  if (address.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(text, sizeof text, "%08X:%04X", in4.sin_addr.s_addr, ntohs(in4.sin_port));
    return std::string(text);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::array<std::uint32_t, 4> words{};
    std::memcpy(words.data(), &in6.sin6_addr, 16);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  ntohs(in6.sin6_port));
    return std::string(text);
  }
  return std::nullopt;
}

// The inode of the socket whose local end is `local` and remote end `remote`.
std::optional<std::string> socket_inode(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, row_local, row_remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> row_local >> row_remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (row_local == local && row_remote == remote && inode != "0") return inode;
  }
  return std::nullopt;
}

bool process_holds_socket(std::int32_t pid, const std::string& inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const std::string wanted = "socket:[" + inode + "]";
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = folder + "/" + entry->d_name;
    char target[128];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool socket_peer_owned_by(int fd, std::int32_t pid) {
  if (pid <= 0) return false;
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t size = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0) return false;
  size = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return false;
  auto local = proc_address(ours);
  auto remote = proc_address(theirs);
  if (!local || !remote) return false;
  // The peer's row has the peer's address as its local end and ours as its remote end.
  const char* table = ours.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  auto inode = socket_inode(table, *remote, *local);
  return inode && process_holds_socket(pid, *inode);
}

}  // namespace lorq::workbench
