/*
 * Finds the processes at the other end of a local TCP connection by reading /proc.
 * peer_socket_inode turns both addresses of a connected socket into endpoints, looks for the
 * mirrored row in the kernel's TCP tables and yields its inode; socket_owners maps an inode to the
 * pids that hold it. The comparison depends on one common form: 16 address bytes in network order,
 * IPv4 written as ::ffff:a.b.c.d, and the port in host order. Nothing is cached, so an answer is a
 * snapshot that may be outdated when it is used.
 */
#include <lorq/platform/proc_net.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <fcntl.h>

#include <cerrno>

namespace lorq::platform {
namespace {

// Sixteen hex digits fill exactly 64 bits, so the length limit keeps the sum from overflowing.
// "1F90" gives 8080; an empty text, a sign or a "0x" prefix gives nullopt.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits; a twentieth
  // could wrap.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Writes just the last six address bytes, so a new TcpEndpoint must start with the first ten at
// zero. The mapped form lets an IPv4 address match a row of the IPv6 table.
TcpEndpoint mapped_v4(const std::uint8_t bytes[4], std::uint16_t port) {
  TcpEndpoint out;
  out.address[10] = 0xff;
  out.address[11] = 0xff;
  std::memcpy(out.address.data() + 12, bytes, 4);
  out.port = port;
  return out;
}

// "0100007F:1F90" (v4) or 32 hex digits and a port (v6); the kernel prints each 32-bit word
// of the address in host byte order.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text, bool ipv6) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_hex(text.substr(colon + 1));
  const std::string_view address = text.substr(0, colon);
  if (!port || *port > 0xffff || address.size() != (ipv6 ? 32u : 8u)) return std::nullopt;
  std::uint8_t bytes[16] = {};
  for (std::size_t word = 0; word < address.size() / 8; ++word) {
    const auto value = parse_hex(address.substr(word * 8, 8));
    if (!value) return std::nullopt;
    const auto host = static_cast<std::uint32_t>(*value);
    // Storing the number in host order undoes the kernel's printing: on a little-endian machine
    // 0100007F becomes the bytes 7F 00 00 01, which is 127.0.0.1. The port is printed as a plain
    // number and needs no such step.
    std::memcpy(bytes + word * 4, &host, 4);
  }
  if (!ipv6) return mapped_v4(bytes, static_cast<std::uint16_t>(*port));
  TcpEndpoint out;
  std::memcpy(out.address.data(), bytes, 16);
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

// Runs of spaces act as one separator, since the table pads its columns. The views point into line
// and must not outlive its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto begin = line.find_first_not_of(' ', at);
    if (begin == std::string_view::npos) break;
    auto end = line.find(' ', begin);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return out;
}

std::optional<std::string> read_proc_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool TcpEndpoint::is_wildcard() const {
  static const std::array<std::uint8_t, 16> kAny{};
  std::array<std::uint8_t, 16> mapped_any{};
  mapped_any[10] = 0xff;
  mapped_any[11] = 0xff;
  return address == kAny || address == mapped_any;
}

std::vector<TcpRow> parse_tcp_table(std::string_view text, bool ipv6) {
  std::vector<TcpRow> rows;
  bool heading = true;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (heading) {
      heading = false;
      continue;
    }
    const auto fields = words(line);
    // sl local rem st queues timer retrnsmt uid timeout inode ...
    if (fields.size() < 10) continue;
    auto local = parse_endpoint(fields[1], ipv6);
    auto remote = parse_endpoint(fields[2], ipv6);
    auto state = parse_hex(fields[3]);
    auto uid = parse_decimal(fields[7]);
    auto inode = parse_decimal(fields[9]);
    // One unusable field drops its row and leaves the rest of the table usable. The limits on
    // state and uid make the narrowing casts below lossless.
    if (!local || !remote || !state || !uid || !inode || *state > 0xff || *uid > 0xffffffffu) continue;
    rows.push_back(
        TcpRow{*local, *remote, static_cast<std::uint8_t>(*state), static_cast<std::uint32_t>(*uid), *inode});
  }
  return rows;
}

std::expected<std::vector<TcpRow>, std::monostate> read_tcp_tables() {
  auto v4 = read_proc_text("/proc/net/tcp");
  auto v6 = read_proc_text("/proc/net/tcp6");
  // A kernel without IPv6 has no tcp6 table; the v4 table must be there.
  if (!v4) return std::unexpected(std::monostate{});
  auto rows = parse_tcp_table(*v4, false);
  if (v6) {
    auto more = parse_tcp_table(*v6, true);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

TcpEndpoint endpoint_from_sockaddr(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return mapped_v4(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), ntohs(v4->sin_port));
  }
  TcpEndpoint out;
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(out.address.data(), &v6->sin6_addr, 16);
    out.port = ntohs(v6->sin6_port);
  }
  return out;
}

std::optional<TcpEndpoint> endpoint_from_text(std::string_view text) {
  // The last colon is the one before the port, as IPv6 addresses contain colons themselves:
  // "[::1]:8080" splits into "[::1]" and 8080. The host must be a numeric address, because
  // inet_pton looks up no names.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = parse_decimal(text.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return mapped_v4(v4, static_cast<std::uint16_t>(*port));
  TcpEndpoint out;
  if (::inet_pton(AF_INET6, host.c_str(), out.address.data()) != 1) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminating NUL, hence the view of exactly n bytes. A longer link is cut at
    // 64 bytes, but the wanted text has at most 29, so a cut link cannot match by accident.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::vector<std::uint32_t> socket_owners(std::uint64_t inode) {
  std::vector<std::uint32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (dirent* entry = ::readdir(proc)) {
    // Process folders are the ones with purely numeric names, so entries such as "self" fail to
    // parse and are skipped. Several pids can hold one socket, for example after a fork, so the
    // scan goes on after a hit.
    const auto pid = parse_decimal(entry->d_name);
    if (!pid || *pid == 0 || *pid > 0x7fffffff) continue;
    if (process_holds_socket(static_cast<std::uint32_t>(*pid), inode))
      owners.push_back(static_cast<std::uint32_t>(*pid));
  }
  ::closedir(proc);
  return owners;
}

std::optional<std::uint64_t> peer_socket_inode(int connected_fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_length = sizeof own;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
      ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return std::nullopt;
  }
  const TcpEndpoint ours = endpoint_from_sockaddr(own);
  const TcpEndpoint theirs = endpoint_from_sockaddr(peer);
  auto rows = read_tcp_tables();
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.local == theirs && row.remote == ours && row.inode != 0) return row.inode;
  }
  return std::nullopt;
}

}  // namespace lorq::platform
