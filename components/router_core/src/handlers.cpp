/*
 * Takes one parsed request to its reply. Management paths are answered straight away, while other
 * requests first wait for a permit, are counted as in flight and run under a deadline that cancels
 * the route where it waits. The route forwards the request upstream and either wraps the relayed
 * body for the observer or reports the failure and builds a fixed error answer. When the deadline
 * has fired, whatever the route returned is dropped for a 504, and the cancellation is cleared so
 * the connection's task can go on.
 */
#include "handlers.hpp"

#include <unistd.h>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/redaction.hpp>

#include "access_events.hpp"

namespace lorq::router {
namespace {

using contract::Json;

RouterAnswer json_answer(http::status status, std::string body, std::string_view content_type) {
  RouterAnswer answer{status, 11};
  answer.set(http::field::content_type, content_type);
  answer.body() = std::move(body);
  return answer;
}

// Runs the request's route; a fault inside it becomes the gateway's 502 answer instead of
// escaping the deadline race.
asio::awaitable<RouterReply> guarded_route(IncomingRequest& request, const RouterServiceContext& context) {
  try {
    // The inner co_await matters: it makes an exception from the route surface inside this try
    // block.
    co_return co_await route_request(request, context);
  } catch (const std::exception&) {
    co_return json_answer(http::status::bad_gateway, contract::to_compact(contract::gateway_error_json(502)) + "\n",
                          "application/json");
  }
}

void raise_peak(std::atomic<std::uint32_t>& peak, std::uint32_t value) {
  auto current = peak.load();
  // A failed exchange reloads `current`, so the loop ends as soon as another thread has stored a
  // peak at least as high. With value 5 and a stored 3 that becomes 6 meanwhile, the exchange
  // fails, `current` is 6 and the peak stays 6.
  while (current < value && !peak.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

// The result points into `target` or at a literal, so it must not outlive the request's target.
std::string_view request_path(std::string_view target) {
  if (target == "*") return target;
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    // Authority form (host:port) has no path.
    if (scheme_end == std::string_view::npos) return "/";
    rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
    rest = rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find('?'));
  return rest.empty() ? std::string_view("/") : rest;
}

RouterAnswer management_json_response(http::status status, const Json& value, bool allow_get) {
  RouterAnswer answer{status, 11};
  answer.set(http::field::content_type, "application/json; charset=utf-8");
  answer.set(http::field::cache_control, "no-store");
  if (allow_get) answer.set(http::field::allow, "GET");
  answer.body() = contract::to_sorted(value) + "\n";
  return answer;
}

RouterAnswer method_not_allowed() {
  return management_json_response(http::status::method_not_allowed, Json{{"error", "method not allowed"}}, true);
}

RouterAnswer version_response(http::verb method, const RouterBuildIdentity& identity,
                              const std::function<Json()>& extra_members) {
  if (method != http::verb::get) return method_not_allowed();
  Json payload = Json::object();
  if (extra_members) {
    const Json extra = extra_members();
    if (extra.is_object()) {
      for (const auto& [name, value] : extra.items()) payload[name] = value;
    }
  }
  // Assigned after the extra members, so on a name clash such as "version" or "pid" the router's
  // own value wins.
  payload["version"] = identity.version;
  payload["commit"] = identity.commit;
  payload["build_date"] = identity.build_date;
  payload["deployment_id"] = identity.deployment_id;
  payload["management_protocol_version"] = std::string(contract::kManagementProtocolVersion);
  payload["pid"] = static_cast<std::uint64_t>(::getpid());
  // Neither may come from the extra members.
  payload.erase("upstream_auth");
  payload.erase("auth_protocol_version");
  if (identity.per_user_identity) {
    payload["upstream_auth"] = "per_user_mtls";
    payload["auth_protocol_version"] = "1";
  }
  return management_json_response(http::status::ok, payload, false);
}

RouterAnswer health_response(const ProbeOutcome& outcome) {
  if (outcome.reachable) {
    return management_json_response(http::status::ok, Json{{"status", "ok"}, {"upstream", "reachable"}}, false);
  }
  return management_json_response(
      http::status::ok, Json{{"error", "upstream probe failed"}, {"status", "degraded"}, {"upstream", "unreachable"}},
      false);
}

RouterAnswer timeout_response() {
  return json_answer(http::status::gateway_timeout, contract::to_compact(contract::gateway_error_json(504)) + "\n",
                     "application/json");
}

asio::awaitable<RouterReply> route_request(IncomingRequest& request, const RouterServiceContext& context) {
  const auto path = request_path(request.head.target());
  if (path == "/health") {
    if (request.head.method() != http::verb::get) co_return method_not_allowed();
    const auto outcome = co_await context.upstream->probe(context.probe);
    co_return health_response(outcome);
  }
  if (path == "/version") {
    co_return version_response(request.head.method(), context.build_identity, [&] {
      return Json{{"started_at", context.started_at}};
    });
  }

  // Latency is counted from here, after the permit was granted, so time spent queueing is not part
  // of it.
  const auto started = std::chrono::steady_clock::now();
  // Method and target are copied before the forward, which gets the request as mutable; the events
  // need both afterwards.
  std::string method(request.head.method_string());
  const std::string_view raw_target(request.head.target().data(), request.head.target().size());
  std::string target = raw_target.empty() ? std::string("/") : std::string(raw_target);
  auto forwarded = co_await context.upstream->forward(request, context.upstream_url);
  // A forward abandoned at the request deadline reports nothing; the deadline answers.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return timeout_response();
  if (forwarded) {
    co_return instrument_response_body(context.observer, std::move(*forwarded), std::move(method), std::move(target),
                                       started);
  }
  const ProxyFailure failure = forwarded.error();
  const auto status = proxy_failure_status(failure);
  // A failed forward sends two events, the failure and then the access record. `method` is copied
  // into the first and may be moved only into the second.
  notify_router_observer(context.observer, RouterEvent{RouterEvent::ProxyRequestFailed{
                                               .method = method,
                                               .path = contract::url_path_for_log(target),
                                               .status = status,
                                               .reason = std::string(proxy_failure_text(failure))}});
  auto answer = proxy_error_response(failure);
  notify_router_observer(context.observer, RouterEvent{RouterEvent::Access{
                                               .method = std::move(method),
                                               .path = contract::url_path_for_log(target),
                                               .status = status,
                                               .bytes = proxy_error_body_len(failure),
                                               .latency_ms = latency_ms(std::chrono::steady_clock::now() - started)}});
  co_return answer;
}

asio::awaitable<RouterReply> handle_router_request(IncomingRequest& request, const RouterServiceContext& context,
                                                   const RouterTimings& timings, RouterCoreStatus& status,
                                                   RequestWatch& watch) {
  // The management paths never queue behind relay traffic.
  const auto path = request_path(request.head.target());
  if (path == "/health" || path == "/version") co_return co_await guarded_route(request, context);

  // The wait for a permit has its own deadline, and the route gets a new one below: with a 30 s
  // request timeout a request can take up to 60 s. A request that gets no permit is not counted in
  // flight.
  auto permit = co_await context.request_semaphore->acquire(deadline_after(timings.request_timeout));
  if (!permit) co_return timeout_response();

  // fetch_add gives the count before this request, so one is added: with 4 already running, the
  // peak is raised to at least 5.
  const auto now_in_flight = status.in_flight.fetch_add(1) + 1;
  raise_peak(status.peak, now_in_flight);
  // Lowers the count on every way out, exceptions included. Declared after `permit`, it is
  // destroyed first, so the count drops before the permit object goes away.
  struct InFlight {
    RouterCoreStatus& status;
    ~InFlight() { status.in_flight.fetch_sub(1); }
  } in_flight{status};

  const auto deadline = deadline_after(timings.request_timeout);
  // Without a configured deadline the route runs with no time limit and the watch is not armed.
  if (!deadline) co_return co_await guarded_route(request, context);

  // The deadline cancels the route where it waits; the route then reports nothing.
  watch.arm_deadline(*deadline);
  auto reply = co_await guarded_route(request, context);
  watch.disarm_deadline();
  // A deadline that fired wins even over a finished reply, including the 502 guarded_route makes
  // when the cancellation surfaces as an exception. After any other reason the route's reply goes
  // back unchanged.
  if (watch.reason() != RequestWatch::Reason::kDeadline) co_return reply;
  // The watch belongs to the connection, so a reason left here would still be set for its next
  // request.
  watch.clear_reason();
  // Asio keeps a task's cancellation state set once it was cancelled, and later awaits would fail
  // with operation_aborted, including those that write this 504.
  co_await asio::this_coro::reset_cancellation_state();
  co_return timeout_response();
}

}  // namespace lorq::router
