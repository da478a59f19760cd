#pragma once
// The one parser of loopback addresses. Loopback means an IP literal in 127.0.0.0/8 or the
// IPv6 literal ::1, read with inet_pton: a name is never resolved, a zone suffix or an
// embedded NUL never accepted. Callers differ only in the forms of "host:port" they allow.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lorq::contract {

struct LoopbackHost {
  bool v6 = false;
  // As written, without brackets.
  std::string literal;
  // inet_ntop's form: "127.0.0.1", "::1".
  std::string canonical;

  bool operator==(const LoopbackHost&) const = default;
};

// A bare host (no brackets) that is a loopback literal; nothing for anything else.
std::optional<LoopbackHost> parse_loopback_host(std::string_view host);

// Why "host:port" was refused, in the order the parts are judged.
enum class LoopbackRefusal : std::uint8_t { kFormat, kAddress, kPort };

// The forms a caller accepts besides "127.0.0.1:80" and "[::1]:80".
struct LoopbackForms {
  bool bracketed_ipv4 = false;  // "[127.0.0.1]:80"
  bool bare_ipv6 = false;       // "::1:80": the last colon starts the port
  bool plus_sign = false;       // "127.0.0.1:+80"
  // At most this many port digits; 0 allows any number (the value stays 1 to 65535).
  std::size_t max_port_digits = 5;
};

struct LoopbackEndpoint {
  LoopbackHost host;
  std::uint16_t port = 0;
  // The port's digits as written (without a plus sign).
  std::string port_text;

  // "127.0.0.1:80" or "[::1]:80", from the canonical host and the port's value.
  [[nodiscard]] std::string authority() const;

  bool operator==(const LoopbackEndpoint&) const = default;
};

// Checks "[host]:port" (a bracket, the host, "]:" and the port) or "host:port" (split at the
// last colon). Format: no port separator, or an empty host or port; address: the host is
// not a loopback literal in an accepted form; port: not 1 to 65535 in decimal digits.
// Nothing is trimmed.
std::expected<LoopbackEndpoint, LoopbackRefusal> parse_loopback_endpoint(std::string_view text,
                                                                         const LoopbackForms& forms = {});

}  // namespace lorq::contract
