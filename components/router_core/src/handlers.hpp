#pragma once
// Per-request handling: the router's own answers for "/health" and "/version", the
// concurrency permit and deadline around everything that is forwarded.

#include <cstdint>
#include <functional>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/router/config.hpp>
#include <lorq/router/core.hpp>

#include "asio_types.hpp"
#include "request_watch.hpp"
#include "service_context.hpp"
#include "upstream.hpp"

namespace lorq::router {

// The path of a request target without its query; an empty path is "/".
std::string_view request_path(std::string_view target);

// A JSON answer that is never cached: members in ascending name order, a final line
// feed, "content-type" and "cache-control", and "allow: GET" when asked for.
RouterAnswer management_json_response(http::status status, const contract::Json& value, bool allow_get);

// 405 {"error":"method not allowed"} with "allow: GET".
RouterAnswer method_not_allowed();

// The "/version" answer, or 405 for any method but GET. `extra_members`, when given,
// yields an object whose members are added first (and may be replaced).
RouterAnswer version_response(http::verb method, const RouterBuildIdentity& identity,
                              const std::function<contract::Json()>& extra_members);

// The "/health" answer for one probe outcome (status 200 either way).
RouterAnswer health_response(const ProbeOutcome& outcome);

// 504 {"error":"Gateway Timeout"} with "content-type: application/json".
RouterAnswer timeout_response();

// "/health" and "/version" for every method, without a permit; anything else is forwarded,
// reported to the observer and, on failure, answered with the failure's fixed answer.
asio::awaitable<RouterReply> route_request(IncomingRequest& request, const RouterServiceContext& context);

// The per-request entry: local answers at once, forwarded requests under a permit and the
// request deadline, with the in-flight counters of `status` kept. The calling task must be
// spawned with `watch`'s slot: the deadline cancels it through that.
asio::awaitable<RouterReply> handle_router_request(IncomingRequest& request, const RouterServiceContext& context,
                                                   const RouterTimings& timings, RouterCoreStatus& status,
                                                   RequestWatch& watch);

}  // namespace lorq::router
