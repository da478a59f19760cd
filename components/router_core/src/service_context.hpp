#pragma once
// What every connection of one listener shares: built at each successful start.

#include <memory>
#include <string>
#include <vector>

#include <lorq/router/config.hpp>
#include <lorq/router/observer.hpp>

#include "semaphore.hpp"
#include "upstream.hpp"

namespace lorq::router {

struct RouterServiceContext {
  RouterBuildIdentity build_identity;
  // When the listener was set up, RFC 3339 UTC with whole seconds; "/version" reports it.
  std::string started_at;
  // Forwarding: the link of this run and the parsed relay URL.
  std::shared_ptr<UpstreamLink> upstream;
  UpstreamUrl upstream_url;
  // "/health": a second parse of the relay URL and the probe time limit, over the same link.
  ProbeTarget probe;
  std::shared_ptr<const RouterObserver> observer;
  std::shared_ptr<RequestSemaphore> request_semaphore;
  // The Host values that name this router (compared without regard to ASCII case): the
  // bound address and localhost, 127.0.0.1 and [::1] with its port.
  std::vector<std::string> own_authorities;
};

// The Host values a listener bound to `local_addr_text` (host:port) accepts.
std::vector<std::string> own_authorities_for(const std::string& local_addr_text, std::uint16_t port);

}  // namespace lorq::router
