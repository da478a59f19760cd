#pragma once
// The upstream probe: can the relay be reached right now over the mutual-TLS path that
// forwarded traffic takes, with the device certificate that traffic would carry?

#include <optional>

#include "relay_exchange.hpp"
#include "tls.hpp"
#include "upstream.hpp"

namespace lorq::router {

// GET for the relay URL's path and query with the one header "host"; nothing when the
// URL has no authority.
std::optional<RelayRequest> build_probe_request(const UpstreamUrl& relay);

// One attempt on a connection of its own, under the target's time limit. Also records (or
// clears) the relay's rejection of the device certificate. Never fails otherwise.
asio::awaitable<ProbeOutcome> probe_upstream(const ProbeTarget& target, RelayTlsContext& tls);

}  // namespace lorq::router
