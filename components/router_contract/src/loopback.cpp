/*
 * Splits "host:port" text, accepts only loopback hosts written as numeric addresses, and keeps
 * both the spelling given and the canonical one. Checks run in the order format, address, port, so
 * text with several faults is refused for the first. The caller's LoopbackForms decides which
 * looser spellings pass.
 */
#include <lorq/contract/loopback.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace lorq::contract {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text, const LoopbackForms& forms) {
  if (forms.plus_sign && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || (forms.max_port_digits != 0 && text.size() > forms.max_port_digits)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays at or below 655359 and cannot wrap, however many
    // leading zeros or digits come.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<LoopbackHost> parse_loopback_host(std::string_view host) {
  // inet_pton reads a C string: an embedded NUL would hide whatever follows it.
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    if (::inet_ntop(AF_INET, &v4, buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    return LoopbackHost{.v6 = false, .literal = text, .canonical = buffer.data()};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) != 0) return std::nullopt;
    if (::inet_ntop(AF_INET6, &v6, buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    return LoopbackHost{.v6 = true, .literal = text, .canonical = buffer.data()};
  }
  return std::nullopt;
}

std::string LoopbackEndpoint::authority() const {
  const std::string shown = host.v6 ? "[" + host.canonical + "]" : host.canonical;
  return shown + ":" + std::to_string(port);
}

std::expected<LoopbackEndpoint, LoopbackRefusal> parse_loopback_endpoint(std::string_view text,
                                                                         const LoopbackForms& forms) {
  std::string_view host;
  std::string_view port;
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(LoopbackRefusal::kFormat);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon lets bare "::1:8080" give host "::1" and port "8080". A lone
    // "::1" splits into ":" and "1", and is refused as an address.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(LoopbackRefusal::kFormat);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::unexpected(LoopbackRefusal::kFormat);

  auto parsed = parse_loopback_host(host);
  if (!parsed) return std::unexpected(LoopbackRefusal::kAddress);
  // Brackets are the normal form for IPv6 and bare text for IPv4; the opposite pairing needs its
  // flag.
  if (bracketed ? !parsed->v6 && !forms.bracketed_ipv4 : parsed->v6 && !forms.bare_ipv6) {
    return std::unexpected(LoopbackRefusal::kAddress);
  }
  const auto number = parse_port(port, forms);
  if (!number) return std::unexpected(LoopbackRefusal::kPort);
  // A plus sign still here was allowed by parse_port. Leading zeros stay in port_text: "+0080"
  // gives port 80 and text "0080".
  if (port.starts_with('+')) port.remove_prefix(1);
  return LoopbackEndpoint{.host = std::move(*parsed), .port = *number, .port_text = std::string(port)};
}

}  // namespace lorq::contract
