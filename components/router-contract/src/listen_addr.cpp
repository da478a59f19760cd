#include <lorq/contract/listen_addr.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace lorq::contract {
namespace {

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// The canonical text of a loopback host, bracketed when it is IPv6, or nullopt when the host
// is not a numeric address of 127.0.0.0/8 or ::1.
std::optional<std::string> loopback_host(std::string_view host) {
  // inet_pton reads a C string: an embedded NUL would hide whatever follows it.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so the first byte in memory is the first octet on any
    // machine.
    const auto* octets = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (octets[0] != 127) return std::nullopt;
    if (inet_ntop(AF_INET, &v4, buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    return std::string(buffer.data());
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (std::memcmp(&v6, &in6addr_loopback, sizeof(v6)) != 0) return std::nullopt;
    if (inet_ntop(AF_INET6, &v6, buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    return "[" + std::string(buffer.data()) + "]";
  }
  return std::nullopt;
}

// An unsigned 16-bit decimal: digits with one optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `value` at 655359 or less before the test, so long input
    // cannot wrap around.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<ListenEndpoint, std::string> validate_listen_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length is tested before text[close + 1] is read; "[::1]" without a port stops here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return refuse(kListenFormatError);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon lets an unbracketed "::1:80" through as host "::1" and port
    // "80"; the result is written as "[::1]:80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return refuse(kListenFormatError);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return refuse(kListenFormatError);

  const auto canonical_host = loopback_host(host);
  if (!canonical_host) return refuse(kListenAddressError);

  const auto number = parse_port(port);
  // Zero parses as a number, so it needs its own refusal.
  if (!number || *number == 0) return refuse(kListenPortError);

  ListenEndpoint endpoint;
  endpoint.listen_addr = *canonical_host + ":" + std::to_string(*number);
  endpoint.base_url = "http://" + endpoint.listen_addr;
  endpoint.api_base_url = endpoint.base_url + "/v1";
  return endpoint;
}

}  // namespace lorq::contract
