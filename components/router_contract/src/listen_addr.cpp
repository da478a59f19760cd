/*
 * Turns listen address text into a canonical loopback authority and the two HTTP URLs built on it.
 * Parsing is left to parse_loopback_endpoint, and each kind of refusal becomes its own error text.
 */
#include <lorq/contract/listen_addr.hpp>

#include <lorq/contract/loopback.hpp>

namespace lorq::contract {

std::expected<ListenEndpoint, std::string> validate_listen_addr(std::string_view text) {
  constexpr LoopbackForms kForms{.bracketed_ipv4 = true, .bare_ipv6 = true, .plus_sign = true, .max_port_digits = 0};
  auto parsed = parse_loopback_endpoint(text, kForms);
  if (!parsed) {
    switch (parsed.error()) {
      case LoopbackRefusal::kFormat:
        return std::unexpected(std::string(kListenFormatError));
      case LoopbackRefusal::kAddress:
        return std::unexpected(std::string(kListenAddressError));
      case LoopbackRefusal::kPort:
        break;
    }
    return std::unexpected(std::string(kListenPortError));
  }
  ListenEndpoint endpoint;
  endpoint.listen_addr = parsed->authority();
  endpoint.base_url = "http://" + endpoint.listen_addr;
  endpoint.api_base_url = endpoint.base_url + "/v1";
  return endpoint;
}

}  // namespace lorq::contract
