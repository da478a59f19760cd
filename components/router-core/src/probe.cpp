/*
 * Checks whether the relay answers by sending it one GET and judging the response head alone.
 * probe_upstream sets the time limit and runs probe_once, which connects, writes the request,
 * reads the head and turns it into a ProbeOutcome. On the way it tells the shared TLS context
 * whether the relay turned the certificate down.
 */
#include "probe.hpp"

#include "proxy.hpp"

namespace lorq::router {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kCertificateStatus = "x-vornelith-certificate-status";

asio::awaitable<ProbeOutcome> probe_once(const ProbeTarget& target, RelayTlsContext& tls) {
  const auto failed = ProbeOutcome::Failed(RouterFailureCode::kUpstreamProbeFailed);
  if (!is_tls_server_name(target.url.host)) co_return ProbeOutcome::Failed(RouterFailureCode::kProbeSetupFailed);

  // A rejection alert in the handshake is already recorded by the connection setup.
  auto connection = co_await connect_upstream(target.url, tls);
  if (!connection) co_return failed;

  auto request = build_probe_request(target.url);
  if (!request) co_return ProbeOutcome::Failed(RouterFailureCode::kProbeSetupFailed);

  auto& stream = *connection->stream;
  auto [write_ec, written] = co_await http::async_write(stream, *request, kAwaitTuple);
  beast::error_code exchange_error = write_ec;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  if (!exchange_error) {
    auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, kAwaitTuple);
    exchange_error = read_ec;
  }
  if (exchange_error) {
    // In TLS 1.3 the client can finish its handshake before the server has judged the certificate,
    // so a rejection alert may surface only in this write or read.
    if (is_certificate_rejection_alert(exchange_error)) co_await report_certificate_status(tls, connection->key, true);
    co_return failed;
  }

  const auto& head = parser.get().base();
  const auto status_field = head.find(kCertificateStatus);
  const bool rejected = status_field != head.end() && status_field->value() == "rejected";
  // Reported for an accepted certificate too, not just a refused one. A missing field counts as
  // accepted, so a 404 without it still means reachable, while a 503 fails.
  co_await report_certificate_status(tls, connection->key, rejected);
  // The body is never read; the connection closes with the stream.
  if (!rejected && head.result_int() < 500) co_return ProbeOutcome::Reachable();
  co_return failed;
}

}  // namespace

std::optional<http::request<http::empty_body>> build_probe_request(const UpstreamUrl& relay) {
  const auto authority = upstream_authority_text(relay);
  if (!authority) return std::nullopt;
  http::request<http::empty_body> request{http::verb::get, relay_path_and_query(relay), 11};
  request.set(http::field::host, *authority);
  return request;
}

asio::awaitable<ProbeOutcome> probe_upstream(const ProbeTarget& target, RelayTlsContext& tls) {
  const auto deadline = deadline_after(target.time_limit);
  if (!deadline) co_return co_await probe_once(target, tls);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  // Whichever side ends first cancels the other and waits for it to finish, so probe_once never
  // outlives the references it holds.
  auto outcome = co_await (probe_once(target, tls) || timer.async_wait(kAwaitTuple));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return ProbeOutcome::Failed(RouterFailureCode::kUpstreamProbeFailed);
}

}  // namespace lorq::router
