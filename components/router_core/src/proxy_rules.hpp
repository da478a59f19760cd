#pragma once
// The fixed rules of forwarding: which headers never cross the router, how the relay's
// request URI is formed, how an event stream is marked for unbuffered delivery, and the
// closed set of forwarding failures with their answers. Nothing here performs I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/router/config.hpp>

#include "asio_types.hpp"

namespace lorq::router {

// The order matters: the certificate failures are exactly the values below 4.
enum class ProxyFailure : std::uint8_t {
  kClientCertRequired = 0,
  kClientCertExpired = 1,
  kClientCertRejected = 2,
  kCertServiceUnavailable = 3,
  kClientBodyReadFailure = 4,
  kUpstreamTimeout = 5,
  kUpstreamFailure = 6,
};

// "CLIENT_CERT_REQUIRED", ..., "upstream_failure": what the observer is told.
std::string_view proxy_failure_text(ProxyFailure failure);
std::uint16_t proxy_failure_status(ProxyFailure failure);
[[nodiscard]] inline bool is_certificate_failure(ProxyFailure failure) {
  return static_cast<std::uint8_t>(failure) < 4;
}

enum class HeaderDirection : std::uint8_t { kToRelay, kFromRelay };

// Removes the headers named in "connection", the hop-by-hop headers and the identity
// headers. Toward the relay every name starting "x-vornelith-" goes, so no agent can speak
// for the device; from the relay only the seven identity names go.
void strip_forwarding_headers(http::fields& headers, HeaderDirection direction);

// The head of the relay's request for the agent's `agent` head, written into `out` with no
// field object made: the request line with `target` (the agent's path and query) and
// HTTP/1.1; the agent's fields in their order, without those strip_forwarding_headers
// removes toward the relay, its Host and Content-Length, and its x-api-key when it carries
// an Authorization; then "Host: `authority`", and "Transfer-Encoding: chunked" for a
// chunked agent body or else "Content-Length: `content_length`" when given.
void append_relay_request_head(std::string& out, const http::request_header<>& agent, std::string_view target,
                               std::string_view authority, std::optional<std::uint64_t> content_length);

// scheme "://" authority of the relay, then the agent's path and query; nothing when the
// result is no URI.
std::optional<std::string> build_upstream_uri(std::string_view request_target, const UpstreamUrl& relay);

// A request target in origin form: "/" then only what a path and query may hold (unreserved
// characters, sub-delims, ":", "@", "/", "?"), every "%" starting an escape of two hex digits.
[[nodiscard]] bool is_origin_form_target(std::string_view target);

// The same verdict as build_upstream_uri(request_target, relay).has_value(). An origin-form
// target cannot make a URI invalid that the relay's scheme and authority begin, so for one
// the verdict is that of the relay's root, which the calling thread keeps for the relay it
// last saw; any other target is built and parsed whole.
[[nodiscard]] bool upstream_uri_is_valid(std::string_view request_target, const UpstreamUrl& relay);

// host[":" port] of the relay URL, without user information.
std::optional<std::string> upstream_authority_text(const UpstreamUrl& relay);

// The path and query of a request target or absolute URI; "/" when it has none.
std::string path_and_query_text(std::string_view target);

// A text/event-stream answer gets exactly "content-type: text/event-stream",
// "cache-control: no-cache" and "x-accel-buffering: no".
void mark_event_stream(http::fields& headers);

// TLS alert descriptions that mean the relay refused the device certificate.
[[nodiscard]] bool is_certificate_rejection_alert_code(int alert_description);
// True when `ec` is a TLS error reporting a received rejection alert.
[[nodiscard]] bool is_certificate_rejection_alert(const boost::system::error_code& ec);
// True when `ec` reports the peer's protocol_version alert: it speaks none of the versions
// the hello offered.
[[nodiscard]] bool is_version_refusal_alert(const boost::system::error_code& ec);

// Sorts the error of a failed exchange; `body_failed` is the request body watch.
ProxyFailure classify_forward_error(const boost::system::error_code& ec, bool body_failed);

contract::Json proxy_error_body(ProxyFailure failure);
RouterAnswer proxy_error_response(ProxyFailure failure);
std::uint64_t proxy_error_body_len(ProxyFailure failure);

}  // namespace lorq::router
