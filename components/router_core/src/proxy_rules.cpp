/*
 * Decides which header fields cross the router, how the relay's request head and URI are put
 * together, and what the agent is told when an exchange fails. For a request,
 * upstream_uri_is_valid runs first and append_relay_request_head then writes the head; for an
 * answer, strip_forwarding_headers cleans the fields before mark_event_stream adjusts them. Both
 * directions drop fields through is_stripped. An exchange error becomes a ProxyFailure in
 * classify_forward_error, and proxy_error_response turns that into a status and JSON body. The one
 * state kept between calls is a per-thread verdict on the relay's root.
 */
#include "proxy_rules.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/url/parse.hpp>
#include <lorq/contract/redaction.hpp>

namespace lorq::router {
namespace {

// Matched without regard to case, in both directions. Because "transfer-encoding" is among them,
// append_relay_request_head has to write that field itself for a chunked body.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection", "proxy-connection",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailer",    "transfer-encoding", "upgrade"};

// These exact names are dropped in both directions, whereas the bare prefix below counts only
// toward the relay.
constexpr std::array<std::string_view, 7> kIdentityHeaders = {
    "x-vornelith-user",    "x-vornelith-device",        "x-vornelith-issuer",     "x-vornelith-serial",
    "x-vornelith-session", "x-vornelith-client-verify", "x-vornelith-client-cert"};

constexpr std::string_view kIdentityPrefix = "x-vornelith-";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One control character or byte above 0x7E fails the whole value. The cast matters where char is
// signed: 0x80 and up would otherwise compare as negative.
bool is_visible_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= '0' && b <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
  // out, as '@' gives 0x60 and '[' gives 0x7B.
  if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The result is a view into the same characters, which connection_listed relies on when it keeps
// the pieces.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, sub-delims, ":", "@", "/" and "?": what a path and query may hold unescaped.
bool is_uri_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // "%" is missing because is_origin_form_target checks escapes itself. "#" is missing too, so a
  // target with a fragment takes the full parse.
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// The names the Connection fields list (pieces of visible values made of token characters),
// as views into those fields' values.
using ConnectionListed = boost::container::small_vector<std::string_view, 8>;

ConnectionListed connection_listed(const http::fields& headers) {
  ConnectionListed listed;
  for (const auto& field : headers) {
    if (!iequals(std::string_view(field.name_string().data(), field.name_string().size()), "connection")) continue;
    const std::string_view value(field.value().data(), field.value().size());
    // A value with one unprintable byte is skipped whole, so none of its names count as listed.
    if (!is_visible_value(value)) continue;
    std::size_t start = 0;
    // For "close, X-Foo" (12 characters) the pieces start at 0 and 6, and the next start, 13, ends
    // the loop. An empty value gives one empty piece, which is dropped below.
    while (start <= value.size()) {
      auto end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      const auto piece = trim(value.substr(start, end - start));
      if (!piece.empty() && std::ranges::all_of(piece, is_token_char)) listed.push_back(piece);
      start = end + 1;
    }
  }
  return listed;
}

// Whether a field of this name never crosses the router in `direction`: a name the
// Connection fields list, a hop-by-hop or identity name, and toward the relay every name
// starting "x-vornelith-".
bool is_stripped(std::string_view name, const ConnectionListed& listed, HeaderDirection direction) {
  const auto same = [name](std::string_view other) { return iequals(name, other); };
  if (std::ranges::any_of(listed, same) || std::ranges::any_of(kHopByHop, same) ||
      std::ranges::any_of(kIdentityHeaders, same)) {
    return true;
  }
  // "X-Vornelith-Foo" is therefore dropped on the way to the relay but kept in the relay's answer,
  // unless a Connection field lists it.
  return direction == HeaderDirection::kToRelay && name.size() >= kIdentityPrefix.size() &&
         iequals(name.substr(0, kIdentityPrefix.size()), kIdentityPrefix);
}

}  // namespace

std::string_view proxy_failure_text(ProxyFailure failure) {
  switch (failure) {
    case ProxyFailure::kClientCertRequired:
      return "CLIENT_CERT_REQUIRED";
    case ProxyFailure::kClientCertExpired:
      return "CLIENT_CERT_EXPIRED";
    case ProxyFailure::kClientCertRejected:
      return "CLIENT_CERT_REJECTED";
    case ProxyFailure::kCertServiceUnavailable:
      return "CERT_SERVICE_UNAVAILABLE";
    case ProxyFailure::kClientBodyReadFailure:
      return "client_body_read_failure";
    case ProxyFailure::kUpstreamTimeout:
      return "upstream_timeout";
    case ProxyFailure::kUpstreamFailure:
      break;
  }
  return "upstream_failure";
}

// kUpstreamFailure and a value outside the enum both end at 502. With no default label, a compiler
// that checks enum switches can point out a new enumerator missing here.
std::uint16_t proxy_failure_status(ProxyFailure failure) {
  switch (failure) {
    case ProxyFailure::kClientCertRequired:
    case ProxyFailure::kClientCertExpired:
      return 401;
    case ProxyFailure::kClientCertRejected:
      return 403;
    case ProxyFailure::kCertServiceUnavailable:
      return 503;
    case ProxyFailure::kClientBodyReadFailure:
      return 400;
    case ProxyFailure::kUpstreamTimeout:
      return 504;
    case ProxyFailure::kUpstreamFailure:
      break;
  }
  return 502;
}

void strip_forwarding_headers(http::fields& headers, HeaderDirection direction) {
  const ConnectionListed listed = connection_listed(headers);
  // The Connection fields go last: the listed names are views into their values.
  for (auto it = headers.begin(); it != headers.end();) {
    const std::string_view name(it->name_string().data(), it->name_string().size());
    if (is_stripped(name, listed, direction) && !iequals(name, "connection")) {
      // erase returns the iterator after the removed field, so only the other branch may advance;
      // doing both would skip a field.
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.erase(http::field::connection);
}

// Appends to `out` without clearing it, so the caller passes an empty string. `target` is written
// as given and must already be a path and query.
void append_relay_request_head(std::string& out, const http::request_header<>& agent, std::string_view target,
                               std::string_view authority, std::optional<std::uint64_t> content_length) {
  const bool chunked = agent.count(http::field::transfer_encoding) > 0;
  // Any Authorization field counts, whatever its scheme. Without one, x-api-key follows the same
  // rules as other fields.
  const bool bearer = agent.count(http::field::authorization) > 0;
  const auto method = agent.method_string();
  out.append(method.data(), method.size());
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  const ConnectionListed listed = connection_listed(agent);
  for (const auto& field : agent) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (is_stripped(name, listed, HeaderDirection::kToRelay)) continue;
    // The router's own Host follows, and the agent's framing is the connection's own: the
    // relay gets ours. The bearer token is the router's credential for the relay; a provider
    // key the agent picked up from the user's environment beside it must not travel on.
    if (iequals(name, "host") || iequals(name, "content-length") || (bearer && iequals(name, "x-api-key"))) continue;
    const auto value = field.value();
    out += name;
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "Host: ";
  out += authority;
  out += "\r\n";
  // Chunked wins over a length, so the two are never sent together. With neither, no framing field
  // is written, which in HTTP/1.1 means a request without a body; a length of 0 is still written
  // out.
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (content_length) {
    out += "Content-Length: ";
    out += std::to_string(*content_length);
    out += "\r\n";
  }
  out += "\r\n";
}

std::optional<std::string> upstream_authority_text(const UpstreamUrl& relay) {
  if (relay.host.empty()) return std::nullopt;
  std::string text = relay.host;
  // A port that is set is written even when it is the scheme's default: host "relay" with port 443
  // gives "relay:443".
  if (relay.port) text += ":" + std::to_string(*relay.port);
  return text;
}

std::string path_and_query_text(std::string_view target) {
  if (target.empty() || target == "*") return "/";
  if (target.starts_with('/')) return std::string(target);
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(target.data(), target.size()));
  if (!parsed) return "/";
  const auto& ref = *parsed;
  // An authority-form target ("host:port") parses as a scheme and path; it has no path.
  if (!ref.has_authority()) return "/";
  // The encoded parts keep escapes as the agent sent them; decoding would turn "/a%2Fb" into a
  // different path, "/a/b".
  std::string text(ref.encoded_path());
  if (ref.has_query()) text += "?" + std::string(ref.encoded_query());
  if (text.empty() || text.front() != '/') return "/";
  return text;
}

// The relay's own path and query play no part here: the result joins its scheme and authority with
// the agent's target. The final parse covers the whole text, so a bad host fails as surely as a
// bad target.
std::optional<std::string> build_upstream_uri(std::string_view request_target, const UpstreamUrl& relay) {
  if (relay.scheme.empty()) return std::nullopt;
  const auto authority = upstream_authority_text(relay);
  if (!authority) return std::nullopt;
  std::string text = relay.scheme + "://" + *authority + path_and_query_text(request_target);
  if (!boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()))) return std::nullopt;
  return text;
}

bool is_origin_form_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '%') {
      // In "/a%2" the "%" is at index 2 and 2 + 2 reaches the size 4, so the cut escape fails. In
      // "/a%2F" both digits are there, and i skips them.
      if (i + 2 >= target.size() || !is_hex_digit(target[i + 1]) || !is_hex_digit(target[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_uri_char(c)) return false;
  }
  return true;
}

bool upstream_uri_is_valid(std::string_view request_target, const UpstreamUrl& relay) {
  if (!is_origin_form_target(request_target)) return build_upstream_uri(request_target, relay).has_value();
  // After the relay's root the target's characters are all a path, query or fragment may
  // hold, and its "%" escapes are whole; only the relay's part can fail.
  struct RootVerdict {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    bool valid = false;
  };
  // One entry per thread, so threads need no lock; calls that alternate between two relays parse
  // again each time. A part of the relay that starts to affect build_upstream_uri must join this
  // comparison, or a stale verdict would be returned.
  thread_local std::optional<RootVerdict> last;
  if (!last || last->scheme != relay.scheme || last->host != relay.host || last->port != relay.port) {
    last = RootVerdict{.scheme = relay.scheme,
                       .host = relay.host,
                       .port = relay.port,
                       .valid = build_upstream_uri("/", relay).has_value()};
  }
  return last->valid;
}

// Changes only answers whose media type is text/event-stream, so that events reach the agent as
// they come and are not held back or cached along the way.
void mark_event_stream(http::fields& headers) {
  const auto found = headers.find(http::field::content_type);
  if (found == headers.end()) return;
  const std::string_view value(found->value().data(), found->value().size());
  if (!is_visible_value(value)) return;
  // Parameters are cut off before the comparison, so "text/event-stream; charset=utf-8" matches.
  // Without a ";" find gives npos and the whole value is compared.
  if (!iequals(trim(value.substr(0, value.find(';'))), "text/event-stream")) return;
  // `value` points into the field replaced here and must not be read from this line on.
  headers.set(http::field::content_type, "text/event-stream");
  headers.set(http::field::cache_control, "no-cache");
  // nginx reads this field and turns off its buffering of the answer.
  headers.set("x-accel-buffering", "no");
}

// Takes the bare TLS alert description, without OpenSSL's offset. The 70 that
// is_version_refusal_alert looks for is not listed, so one error never satisfies both checks.
bool is_certificate_rejection_alert_code(int alert_description) {
  switch (alert_description) {
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 48:
    case 49:
    case 51:
    case 116:
      return true;
    default:
      return false;
  }
}

namespace {

// The description of the alert the peer sent, when `ec` reports one.
std::optional<int> received_alert(const boost::system::error_code& ec) {
  // The category comes first because error values are plain integers: the same number in the
  // system category means something unrelated.
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  const auto packed = static_cast<unsigned long>(ec.value());
  if (ERR_GET_LIB(packed) != ERR_LIB_SSL) return std::nullopt;
  // OpenSSL reports a received alert as its reason code offset by SSL_AD_REASON_OFFSET.
  const int reason = ERR_GET_REASON(packed);
  // With OpenSSL's offset of 1000, reason 1070 gives description 70. Reasons up to 1000 are the
  // library's own errors or description 0, and count as no alert.
  if (reason <= SSL_AD_REASON_OFFSET || reason > SSL_AD_REASON_OFFSET + 255) return std::nullopt;
  return reason - SSL_AD_REASON_OFFSET;
}

}  // namespace

bool is_certificate_rejection_alert(const boost::system::error_code& ec) {
  const auto alert = received_alert(ec);
  return alert && is_certificate_rejection_alert_code(*alert);
}

bool is_version_refusal_alert(const boost::system::error_code& ec) {
  constexpr int kProtocolVersion = 70;
  // An empty optional never equals a number, so an error that is not a received alert gives false.
  // forward_upstream sends the request a second time on the strength of this answer.
  return received_alert(ec) == kProtocolVersion;
}

ProxyFailure classify_forward_error(const boost::system::error_code& ec, bool body_failed) {
  // Checked before `ec`, since a body the agent failed to deliver also breaks the exchange: the
  // agent then gets 400, even if the error reads as a timeout.
  if (body_failed) return ProxyFailure::kClientBodyReadFailure;
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return ProxyFailure::kUpstreamTimeout;
  if (is_certificate_rejection_alert(ec)) return ProxyFailure::kClientCertRejected;
  return ProxyFailure::kUpstreamFailure;
}

contract::Json proxy_error_body(ProxyFailure failure) {
  switch (failure) {
    case ProxyFailure::kClientCertRequired:
      return contract::Json{{"code", "CLIENT_CERT_REQUIRED"}, {"error", "client certificate required"}};
    case ProxyFailure::kClientCertExpired:
      return contract::Json{{"code", "CLIENT_CERT_EXPIRED"}, {"error", "client certificate expired"}};
    case ProxyFailure::kClientCertRejected:
      return contract::Json{{"code", "CLIENT_CERT_REJECTED"}, {"error", "client certificate rejected"}};
    case ProxyFailure::kCertServiceUnavailable:
      return contract::Json{{"code", "CERT_SERVICE_UNAVAILABLE"}, {"error", "certificate service unavailable"}};
    default:
      // The body read failure, the timeout and the general upstream failure land here, with a body
      // built from status 400, 504 or 502 alone.
      return contract::gateway_error_json(proxy_failure_status(failure));
  }
}

namespace {
// Both the answer's body and proxy_error_body_len come from this text, so the length includes the
// final newline and the two cannot drift apart.
std::string proxy_error_text(ProxyFailure failure) { return contract::to_compact(proxy_error_body(failure)) + "\n"; }
}  // namespace

RouterAnswer proxy_error_response(ProxyFailure failure) {
  RouterAnswer answer{static_cast<http::status>(proxy_failure_status(failure)), 11};
  answer.set(http::field::content_type, "application/json");
  answer.body() = proxy_error_text(failure);
  // Retrying cannot change a certificate verdict; agents that honour this show it at once.
  if (is_certificate_failure(failure) && failure != ProxyFailure::kCertServiceUnavailable) {
    // A kCertServiceUnavailable answer (503) goes without this field, as a later try may find the
    // service back.
    answer.set("x-should-retry", "false");
  }
  return answer;
}

// Builds the full text just to measure it, so its cost is that of making the body.
std::uint64_t proxy_error_body_len(ProxyFailure failure) { return proxy_error_text(failure).size(); }

}  // namespace lorq::router
