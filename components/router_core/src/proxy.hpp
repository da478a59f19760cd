#pragma once
// The exchange of one forwarded request with the relay: the request rewritten, a fresh
// mutual-TLS connection, the agent's body streamed up, the relay's certificate verdict
// recorded, and the relay's answer handed back with its body still streaming.

#include <expected>

#include "tls.hpp"
#include "upstream.hpp"

namespace lorq::router {

// The relay's answer (head cleaned, body streaming over the exchange's own connection),
// or the failure to answer the agent with.
asio::awaitable<std::expected<StreamedAnswer, ProxyFailure>> forward_upstream(IncomingRequest& request,
                                                                              const UpstreamUrl& relay,
                                                                              RelayTlsContext& tls);

// The relay's path and query for a probe; "/" when the URL has none.
std::string relay_path_and_query(const UpstreamUrl& relay);

// A host the TLS client can take as its server name: a DNS name or an address literal.
[[nodiscard]] bool is_tls_server_name(std::string_view host);

}  // namespace lorq::router
