#pragma once
// The listen-address rule: the router listens only on a numeric loopback address.

#include <expected>
#include <string>
#include <string_view>

namespace lorq::contract {

// The address callers use when the setting is blank.
inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:19099";

// The three refusals, tested in this order.
inline constexpr std::string_view kListenFormatError = "listen must be a numeric loopback host:port";
inline constexpr std::string_view kListenAddressError = "listen must use a numeric 127/8 or ::1 address";
inline constexpr std::string_view kListenPortError = "listen port must be between 1 and 65535";

struct ListenEndpoint {
  // "127.0.0.1:19099" or "[::1]:8080", address and port in canonical form.
  std::string listen_addr;
  // "http://" + listen_addr
  std::string base_url;
  // base_url + "/v1"
  std::string api_base_url;

  bool operator==(const ListenEndpoint&) const = default;
};

// Checks "host:port" or "[host]:port": the host an IPv4 address in 127.0.0.0/8 or the IPv6
// address ::1 (numeric only: no names, no zone suffix; a bracketed IPv4 or an unbracketed
// IPv6 address is accepted too), the port a decimal number 1 to 65535 with an optional
// leading "+". Nothing is trimmed. The error is one of the three texts above.
std::expected<ListenEndpoint, std::string> validate_listen_addr(std::string_view text);

}  // namespace lorq::contract
