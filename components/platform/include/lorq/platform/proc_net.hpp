#pragma once
// The TCP tables of /proc/net/tcp and /proc/net/tcp6 and the socket descriptors of a
// process: who holds which socket.
//
// Addresses are kept as 16 IPv6 bytes, an IPv4 address in its mapped form (::ffff:a.b.c.d),
// so a v4 row and a v6 row naming the same endpoint compare equal. Everything reads /proc
// afresh and blocks briefly; nothing is shared.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lorq::platform {

struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const TcpEndpoint&) const = default;
  [[nodiscard]] bool is_wildcard() const;  // 0.0.0.0 or ::
};

// /proc/net/tcp state numbers.
inline constexpr std::uint8_t kTcpEstablished = 0x01;
inline constexpr std::uint8_t kTcpListen = 0x0A;

struct TcpRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The rows of one table text (the heading line is skipped; a malformed row is skipped).
std::vector<TcpRow> parse_tcp_table(std::string_view text, bool ipv6);

// The rows of both tables; a table that cannot be read gives nothing.
std::expected<std::vector<TcpRow>, std::monostate> read_tcp_tables();

TcpEndpoint endpoint_from_sockaddr(const sockaddr_storage& address);
// "127.0.0.1:8080" or "[::1]:8080" as an endpoint; nothing for anything but a numeric literal.
std::optional<TcpEndpoint> endpoint_from_text(std::string_view text);

// Whether /proc/<pid>/fd holds "socket:[inode]". False when the folder cannot be read.
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// The pids whose /proc/<pid>/fd hold "socket:[inode]" (only the processes we may look into).
std::vector<std::uint32_t> socket_owners(std::uint64_t inode);

// The inode of the socket at the other end of a connected socket: the row whose local
// endpoint is our peer and whose remote endpoint is our own. Nothing when it is not found.
std::optional<std::uint64_t> peer_socket_inode(int connected_fd);

}  // namespace lorq::platform
