#pragma once
// The router's way to the relay, as the supervisor and the request handlers see it: one
// link per router run, built at start from the TLS material, shared by every exchange.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include <lorq/router/config.hpp>
#include <lorq/router/errors.hpp>

#include "asio_types.hpp"

namespace lorq::router {

struct ProbeOutcome {
  bool reachable = false;
  RouterFailureCode failure = RouterFailureCode::kUpstreamProbeFailed;  // when not reachable

  static ProbeOutcome Reachable() { return {.reachable = true}; }
  static ProbeOutcome Failed(RouterFailureCode code) { return {.reachable = false, .failure = code}; }
  bool operator==(const ProbeOutcome&) const = default;
};

// The inputs of one probe.
struct ProbeTarget {
  UpstreamUrl url;
  // Already defaulted: a configured zero is 5 s here.
  Duration time_limit{};
};

// One agent request as the forwarding step receives it.
struct IncomingRequest {
  const http::request_header<>& head;
};

class UpstreamLink {
 public:
  virtual ~UpstreamLink() = default;

  // True when exchanges present the device identity read per request; false for a fixed
  // client certificate, in which case every start probes the relay once.
  [[nodiscard]] virtual bool has_identity_source() const = 0;

  // One probe under the target's time limit; never fails otherwise.
  virtual asio::awaitable<ProbeOutcome> probe(const ProbeTarget& target) = 0;

  // Carries one request to the relay and gives the answer to pass on; every failure is
  // already an HTTP answer.
  virtual asio::awaitable<RouterAnswer> forward(IncomingRequest& request, const UpstreamUrl& upstream) = 0;
};

// Builds a start's link from the TLS material, or refuses it with a failure code.
using UpstreamLinkFactory = std::function<std::expected<std::shared_ptr<UpstreamLink>, RouterFailureCode>(
    const RelayTlsMaterial& material, bool tls13_only)>;

// Until the relay connection exists the router behaves as with a device identity store
// that holds no identity: forwards answer 401 CLIENT_CERT_REQUIRED and probes fail.
UpstreamLinkFactory standin_upstream_factory();

}  // namespace lorq::router
