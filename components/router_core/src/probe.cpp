/*
 * Sends one GET to the relay over a new mutual-TLS connection and turns what happens into a
 * ProbeOutcome. probe_upstream runs the attempt against the target's deadline; probe_once
 * connects, writes the request, reads the answer's head and reports the certificate verdict to the
 * TLS context it shares with forwarded traffic.
 */
#include "probe.hpp"

#include "proxy.hpp"
#include "relay_exchange.hpp"

namespace lorq::router {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<ProbeOutcome> probe_once(const ProbeTarget& target, RelayTlsContext& tls) {
  const auto failed = ProbeOutcome::Failed(RouterFailureCode::kUpstreamProbeFailed);
  if (!is_tls_server_name(target.url.host)) co_return ProbeOutcome::Failed(RouterFailureCode::kProbeSetupFailed);

  // A rejection alert in the handshake is already recorded by the connection setup. The
  // probe shows the certificate in a full handshake every time, and keeps no session.
  auto connection = co_await connect_upstream(target.url, tls, SessionUse::kFresh);
  if (!connection) co_return failed;

  auto request = build_probe_request(target.url);
  if (!request) co_return ProbeOutcome::Failed(RouterFailureCode::kProbeSetupFailed);

  auto& stream = *connection->stream;
  beast::error_code exchange_error = (co_await write_relay_request(stream, *request, nullptr)).error;
  ReadBuffer buffer(kReadBufferLimit);
  RelayParser parser;
  if (!exchange_error) exchange_error = co_await read_relay_head(stream, buffer, parser);
  if (exchange_error) {
    // In TLS 1.3 the client's handshake ends before the server has judged its certificate, so the
    // rejection alert may first appear in this write or read.
    if (is_certificate_rejection_alert(exchange_error)) co_await report_certificate_status(tls, connection->key, true);
    co_return failed;
  }

  const auto& head = parser.get().base();
  const bool rejected = relay_rejects_certificate(head);
  // Reported for an accepting answer too, which is how an earlier rejection gets cleared.
  co_await report_certificate_status(tls, connection->key, rejected, connection->unmarked_at);
  // The body is never read; the connection closes with the stream.
  if (!rejected && head.result_int() < 500) co_return ProbeOutcome::Reachable();
  // A 404 has already returned as reachable; 500 and above, or a rejected certificate with
  // whatever status, ends here.
  co_return failed;
}

}  // namespace

std::optional<RelayRequest> build_probe_request(const UpstreamUrl& relay) {
  const auto authority = upstream_authority_text(relay);
  if (!authority) return std::nullopt;
  RelayRequest request{http::verb::get, relay_path_and_query(relay), 11};
  request.set(http::field::host, *authority);
  return request;
}

asio::awaitable<ProbeOutcome> probe_upstream(const ProbeTarget& target, RelayTlsContext& tls) {
  const auto deadline = deadline_after(target.time_limit);
  if (!deadline) co_return co_await probe_once(target, tls);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  // The first side to finish cancels the other; index 0 is the probe, index 1 the timer.
  auto outcome = co_await (probe_once(target, tls) || timer.async_wait(kAwaitTuple));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return ProbeOutcome::Failed(RouterFailureCode::kUpstreamProbeFailed);
}

}  // namespace lorq::router
