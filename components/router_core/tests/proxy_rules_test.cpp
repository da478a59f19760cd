/*
 * Checks the rules applied to a request on its way to the relay and to what comes back. Header
 * tests compare the remaining fields as an ordered list, so a lost, extra or moved field fails.
 * Request heads are compared as finished text, and target URIs both as text and as a bare yes or
 * no verdict. The last tests cover event-stream marking, the fixed error answers, and the sorting
 * of transport errors into the failures those answers are made from.
 */
#include "proxy_rules.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>

namespace lorq::router {
namespace {

// Copies names and values into owned strings, keeping order, repeats and the spelling of names, so
// one comparison covers all of them.
std::vector<std::pair<std::string, std::string>> header_list(const http::fields& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : headers) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// "bad piece" contains a space and cannot be a header name, so it is skipped and the field "Bad"
// stays. Empty pieces between commas are skipped too, without spoiling the valid X-Trace next to
// them.
TEST(StripForwardingHeaders, RemovesNamesListedInConnectionAndIgnoresBadPieces) {
  http::fields headers;
  headers.insert("Connection", "keep-alive,  X-Trace , , bad piece");
  headers.insert("Keep-Alive", "timeout=5");
  headers.insert("X-Trace", "1");
  headers.insert("Bad", "stays");
  headers.insert("Authorization", "Bearer k");
  strip_forwarding_headers(headers, HeaderDirection::kToRelay);
  EXPECT_EQ(header_list(headers),
            (std::vector<std::pair<std::string, std::string>>{{"Bad", "stays"}, {"Authorization", "Bearer k"}}));
}

// One byte outside ASCII makes the whole Connection value unusable, so X-Trace stays although its
// own piece is well formed. Connection, TE and Upgrade go in any case, because they are removed by
// name.
TEST(StripForwardingHeaders, ConnectionValueWithHighByteIsIgnoredButFixedListsGo) {
  http::fields headers;
  headers.insert("Connection", "x-trace, caf\xC3\xA9");
  headers.insert("X-Trace", "1");
  headers.insert("TE", "trailers");
  headers.insert("Upgrade", "websocket");
  strip_forwarding_headers(headers, HeaderDirection::kToRelay);
  EXPECT_EQ(header_list(headers), (std::vector<std::pair<std::string, std::string>>{{"X-Trace", "1"}}));
}

// The prefix includes the hyphen after the name, so "X-Vornelithish" is an ordinary header and
// stays. An unknown name behind the prefix goes as well, so a client cannot pass on an identity
// header of its own making.
TEST(StripForwardingHeaders, TowardTheRelayEveryIdentityPrefixGoesInAnyCase) {
  http::fields headers;
  headers.insert("X-Vornelith-Session", "forged");
  headers.insert("x-VORNELITH-serial", "forged");
  headers.insert("X-Vornelith-Anything-Else", "forged");
  headers.insert("X-Vornelithish", "stays");
  headers.insert("Transfer-Encoding", "chunked");
  strip_forwarding_headers(headers, HeaderDirection::kToRelay);
  EXPECT_EQ(header_list(headers), (std::vector<std::pair<std::string, std::string>>{{"X-Vornelithish", "stays"}}));
}

// In this direction whole names are matched and not the prefix: "x-vornelith-request-id" reaches
// the agent, although the same header would be removed on its way to the relay.
TEST(StripForwardingHeaders, FromTheRelayOnlyTheSevenIdentityNamesGo) {
  http::fields headers;
  headers.insert("x-vornelith-user", "u");
  headers.insert("x-vornelith-client-cert", "c");
  headers.insert("x-vornelith-request-id", "r");
  headers.insert("Proxy-Authenticate", "Basic");
  strip_forwarding_headers(headers, HeaderDirection::kFromRelay);
  EXPECT_EQ(header_list(headers), (std::vector<std::pair<std::string, std::string>>{{"x-vornelith-request-id", "r"}}));
}

// The relay's request head as the router writes it, for an agent head given as fields.
std::string relay_head(const std::vector<std::pair<std::string, std::string>>& fields,
                       std::optional<std::uint64_t> length, std::string_view method = "POST") {
  http::request_header<> agent;
  agent.method_string(method);
  // The agent's target is absolute and differs from the path given to the writer, so the request
  // line shows which of the two was used.
  agent.target("http://127.0.0.1:4000/v1/messages?beta=1");
  agent.version(11);
  for (const auto& [name, value] : fields) agent.insert(name, value);
  std::string out;
  append_relay_request_head(out, agent, "/v1/messages?beta=1", "relay.example:8443", length);
  return out;
}

// A given length is written as one Content-Length, whatever number of them the agent sent. Without
// a length the head says chunked only if the agent's did; a request with neither gets no framing
// at all. Host and framing are the router's own and come last. A bearer token makes every
// x-api-key field drop out, and without one the key goes on unchanged.
TEST(RelayRequestHead, KeepsTheAgentsFieldsInOrderAndAppendsTheRoutersHostAndFraming) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::uint64_t> length;
    std::string expected;
  };
  const std::string line = "POST /v1/messages?beta=1 HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {"agent host and both lengths replaced",
       {{"host", "127.0.0.1:4000"},
        {"User-Agent", "sdk/1"},
        {"Content-Length", "4"},
        {"content-length", "4"},
        {"Accept", "*/*"}},
       4,
       line + "User-Agent: sdk/1\r\nAccept: */*\r\nHost: relay.example:8443\r\nContent-Length: 4\r\n\r\n"},
      {"chunked body: the agent's framing goes, the router's follows",
       {{"Transfer-Encoding", "chunked"}, {"TE", "trailers"}, {"Anthropic-Version", "2023-06-01"}},
       std::nullopt,
       line + "Anthropic-Version: 2023-06-01\r\nHost: relay.example:8443\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"names listed in Connection, hop-by-hop and identity names stay behind",
       {{"Connection", "keep-alive, X-Trace, bad piece"},
        {"X-Trace", "1"},
        {"Keep-Alive", "timeout=5"},
        {"X-Vornelith-Serial", "forged"},
        {"x-VORNELITH-custom", "forged"},
        {"X-Vornelithish", "stays"},
        {"Proxy-Authorization", "Basic x"}},
       std::nullopt,
       line + "X-Vornelithish: stays\r\nHost: relay.example:8443\r\n\r\n"},
      {"the bearer token leaves the provider key behind",
       {{"X-Api-Key", "sk-user"}, {"Authorization", "Bearer router-token"}, {"x-api-key", "sk-2"}},
       std::nullopt,
       line + "Authorization: Bearer router-token\r\nHost: relay.example:8443\r\n\r\n"},
      {"without a bearer token the provider key goes on",
       {{"x-api-key", "sk-only"}},
       std::nullopt,
       line + "x-api-key: sk-only\r\nHost: relay.example:8443\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_head(c.fields, c.length), c.expected);
  }
  // With no agent fields the Host line is still written, and a method Beast has no enum for keeps
  // its text.
  EXPECT_EQ(relay_head({}, std::nullopt, "PROPFIND"),
            "PROPFIND /v1/messages?beta=1 HTTP/1.1\r\nHost: relay.example:8443\r\n\r\n");
}

TEST(UpstreamUri, UsesOnlyTheRelaySchemeAndAuthority) {
  const UpstreamUrl with_port{.scheme = "https", .host = "relay.example", .port = 8443, .path = "/base"};
  const UpstreamUrl without_port{.scheme = "https", .host = "relay.example", .path = "/base"};
  const UpstreamUrl ipv6{.scheme = "https", .host = "[::1]", .port = 9443};
  struct Case {
    std::string_view target;
    const UpstreamUrl* relay;
    std::optional<std::string> uri;
  };
  const std::vector<Case> cases = {
      {"/models?limit=5", &with_port, "https://relay.example:8443/models?limit=5"},
      {"/models?limit=5", &without_port, "https://relay.example/models?limit=5"},
      {"relay.example:443", &without_port, "https://relay.example/"},
      {"http://other.example/v1/chat?x=1", &without_port, "https://relay.example/v1/chat?x=1"},
      {"/v1", &ipv6, "https://[::1]:9443/v1"},
      {"/bad path", &without_port, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_upstream_uri(c.target, *c.relay), c.uri) << c.target;
  // Scheme and host are both required; with either one empty there is no URI to build, even for a
  // good target.
  EXPECT_EQ(build_upstream_uri("/x", UpstreamUrl{.scheme = "https"}), std::nullopt);
  EXPECT_EQ(build_upstream_uri("/x", UpstreamUrl{.host = "relay.example"}), std::nullopt);
}

// The verdict taken without building the URI is the built URI's, for relays that parse and
// relays that do not, in an order that makes the thread's kept verdict change hands.
TEST(UpstreamUri, VerdictWithoutBuildingIsTheBuiltOnes) {
  // The last relay equals the first, so a verdict kept for it has been pushed out by others before
  // it is needed again. The broken ones fail in different places: an open bracket, a space, a path
  // or query inside the host, a bad percent escape, a scheme that starts with a digit, and empty
  // parts.
  const std::vector<UpstreamUrl> relays = {
      {.scheme = "https", .host = "relay.example", .port = 8443},
      {.scheme = "https", .host = "relay.example"},
      {.scheme = "https", .host = "[::1]", .port = 9443},
      {.scheme = "https", .host = "[::1"},
      {.scheme = "https", .host = "relay example"},
      {.scheme = "https", .host = "relay.example/base"},
      {.scheme = "https", .host = "relay.example?q"},
      {.scheme = "https", .host = "relay%zz"},
      {.scheme = "https", .host = "relay%4"},
      {.scheme = "https", .host = "user@relay.example"},
      {.scheme = "1https", .host = "relay.example"},
      {.scheme = "https", .host = ""},
      {.scheme = "", .host = "relay.example"},
      {.scheme = "https", .host = "relay.example", .port = 8443},
  };
  const std::vector<std::string_view> targets = {
      "/",
      "/v1/messages?beta=true",
      "//x//y",
      "/a?b?c/d",
      "/%2F%aa",
      "/:@!$&'()*+,;=-._~",
      "/%",
      "/%4",
      "/%zz",
      "/bad path",
      "/a#frag",
      "/\x7F",
      "*",
      "relay.example:443",
      "http://o/v?x",
      "http://o/bad path",
      "",
      "x",
  };
  // The relay loop is the outer one, so each relay is asked about 18 targets in a row before the
  // next takes over. That exercises both reuse and replacement of a kept verdict.
  for (const auto& relay : relays) {
    for (const auto target : targets) {
      // Only agreement between the two functions is checked here; the exact URIs are pinned by the
      // test before this one.
      EXPECT_EQ(upstream_uri_is_valid(target, relay), build_upstream_uri(target, relay).has_value())
          << relay.scheme << "://" << relay.host << " " << target;
    }
  }
}

TEST(MarkEventStream, QualifyingTypesGetExactlyTheThreeMarks) {
  struct Case {
    std::string content_type;
    bool marked;
  };
  // The type is compared without regard to case, outer spaces or parameters after the semicolon,
  // but as a whole: "text/event-streams" only begins the same way and does not qualify.
  const std::vector<Case> cases = {
      {"TEXT/EVENT-STREAM;charset=utf-8", true},
      {" text/event-stream ", true},
      {"text/event-streams", false},
      {"application/json", false},
  };
  for (const auto& c : cases) {
    http::fields headers;
    headers.insert(http::field::content_type, c.content_type);
    headers.insert(http::field::cache_control, "max-age=60");
    mark_event_stream(headers);
    if (c.marked) {
      // The old values are replaced, not added to: the charset parameter disappears and
      // "max-age=60" gives way to "no-cache". A type that does not qualify leaves the headers as
      // they were.
      EXPECT_EQ(header_list(headers),
                (std::vector<std::pair<std::string, std::string>>{
                    {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"x-accel-buffering", "no"}}))
          << c.content_type;
    } else {
      EXPECT_EQ(headers[http::field::cache_control], "max-age=60") << c.content_type;
      EXPECT_EQ(headers.count("x-accel-buffering"), 0U) << c.content_type;
    }
  }
}

TEST(ProxyErrors, AnswersCarryTheFixedBodiesAndLengths) {
  struct Case {
    ProxyFailure failure;
    unsigned status;
    std::string body;
  };
  // A certificate verdict cannot change on a retry; agents that honour the header stop.
  const auto retry_header = [](ProxyFailure failure) {
    // The full list is compared in order, so it also shows that the answers carry no
    // Content-Length field at this point.
    std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "application/json"}};
    if (failure == ProxyFailure::kClientCertRequired || failure == ProxyFailure::kClientCertExpired ||
        failure == ProxyFailure::kClientCertRejected) {
      fields.emplace_back("x-should-retry", "false");
    }
    return fields;
  };
  const std::vector<Case> cases = {
      {ProxyFailure::kClientCertRequired, 401,
       R"({"code":"CLIENT_CERT_REQUIRED","error":"client certificate required"})"},
      {ProxyFailure::kClientCertExpired, 401, R"({"code":"CLIENT_CERT_EXPIRED","error":"client certificate expired"})"},
      {ProxyFailure::kClientCertRejected, 403,
       R"({"code":"CLIENT_CERT_REJECTED","error":"client certificate rejected"})"},
      {ProxyFailure::kCertServiceUnavailable, 503,
       R"({"code":"CERT_SERVICE_UNAVAILABLE","error":"certificate service unavailable"})"},
      {ProxyFailure::kClientBodyReadFailure, 400, R"({"error":"Bad Request"})"},
      {ProxyFailure::kUpstreamTimeout, 504, R"({"error":"Gateway Timeout"})"},
      {ProxyFailure::kUpstreamFailure, 502, R"({"error":"Bad Gateway"})"},
  };
  for (const auto& c : cases) {
    const auto answer = proxy_error_response(c.failure);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body + "\n");
    // The length function must agree with the body actually sent, and that includes the newline,
    // which is why one is added.
    EXPECT_EQ(proxy_error_body_len(c.failure), c.body.size() + 1);
    EXPECT_EQ(header_list(answer.base()), retry_header(c.failure));
  }
  // Fixed numbers as a second check, since the loop would follow any edit to the table: "Bad
  // Gateway" gives 23 bytes of JSON plus the newline, so 24.
  EXPECT_EQ(proxy_error_body_len(ProxyFailure::kClientCertRequired), 70U);
  EXPECT_EQ(proxy_error_body_len(ProxyFailure::kClientCertExpired), 68U);
  EXPECT_EQ(proxy_error_body_len(ProxyFailure::kUpstreamTimeout), 28U);
  EXPECT_EQ(proxy_error_body_len(ProxyFailure::kUpstreamFailure), 24U);
}

// Builds the error OpenSSL reports when the peer sends a TLS alert: the reason is the alert number
// plus `SSL_AD_REASON_OFFSET`, which is 1000, so alert 48 becomes reason 1048. The cast is there
// because an error code holds an `int`, while the packed value is wider.
boost::system::error_code received_alert(int description) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + description)),
          asio::error::get_ssl_category()};
}

// Only alerts about the certificate may become a rejection, because that answer tells agents not
// to retry; other alerts stay ordinary upstream failures. A failed client body outranks the error
// code: the same timeout is an upstream timeout with `body_failed` false and a body read failure
// with it true. Beast and Asio have separate timeout codes, and both must be recognised.
TEST(ForwardErrorClassification, SortsAlertsTimeoutsAndBodyFailures) {
  struct Case {
    boost::system::error_code ec;
    bool body_failed;
    ProxyFailure expected;
  };
  const std::vector<Case> cases = {
      {received_alert(48), false, ProxyFailure::kClientCertRejected},
      {received_alert(116), false, ProxyFailure::kClientCertRejected},
      {received_alert(44), false, ProxyFailure::kClientCertRejected},
      {received_alert(40), false, ProxyFailure::kUpstreamFailure},
      {received_alert(47), false, ProxyFailure::kUpstreamFailure},
      {received_alert(50), false, ProxyFailure::kUpstreamFailure},
      {beast::error::timeout, false, ProxyFailure::kUpstreamTimeout},
      {asio::error::timed_out, false, ProxyFailure::kUpstreamTimeout},
      {beast::error::timeout, true, ProxyFailure::kClientBodyReadFailure},
      {asio::error::connection_reset, false, ProxyFailure::kUpstreamFailure},
      {http::error::end_of_stream, false, ProxyFailure::kUpstreamFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_forward_error(c.ec, c.body_failed), c.expected) << c.ec.message();
  EXPECT_TRUE(is_certificate_rejection_alert(received_alert(48)));
  EXPECT_FALSE(is_certificate_rejection_alert(received_alert(40)));
  // A plain socket error must not pass for an alert, whatever its number, since it does not come
  // from the TLS category.
  EXPECT_FALSE(is_certificate_rejection_alert(asio::error::connection_reset));
}

}  // namespace
}  // namespace lorq::router
