#pragma once
// What the router core reports about forwarded requests. The router writes no log of its
// own; whoever creates it may install an observer that turns these events into lines.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace lorq::router {

struct RouterEvent {
  // Once per forwarded request, when it is over.
  struct Access {
    std::string method;
    std::string path;  // without query or fragment
    std::uint16_t status = 0;
    std::uint64_t bytes = 0;
    std::uint64_t latency_ms = 0;
    bool operator==(const Access&) const = default;
  };
  // A forward failed before the relay's answer head arrived.
  struct ProxyRequestFailed {
    std::string method;
    std::string path;
    std::uint16_t status = 0;
    std::string reason;  // the failure's fixed name, "upstream_timeout", "CLIENT_CERT_REJECTED", ...
    bool operator==(const ProxyRequestFailed&) const = default;
  };
  // The relay's answer body failed while it was being streamed.
  struct ProxyStreamFailed {
    bool operator==(const ProxyStreamFailed&) const = default;
  };

  std::variant<Access, ProxyRequestFailed, ProxyStreamFailed> value;
  bool operator==(const RouterEvent&) const = default;
};

// Called on the router thread, synchronously, while the manager thread runs: it must be
// thread-safe and return quickly. It owns the event it is given.
using RouterObserver = std::function<void(RouterEvent)>;

}  // namespace lorq::router
