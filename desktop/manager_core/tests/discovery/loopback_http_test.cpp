// The loopback HTTP client against a scripted server: request bytes, refusals before
// writing, the framing rules, and several exchanges on one connection.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/loopback_http.hpp"
#include "scripted_server.hpp"

namespace lorq::manager {
namespace {

using testing::ScriptedServer;

// Each call gives a new absolute deadline five seconds ahead, so a connect and each exchange after
// it get their own full allowance and do not share one. The steady clock keeps a change of the
// wall clock from shortening or stretching it.
Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// Makes a script that gives the same bytes to every request, whatever the request says. The string
// is moved into the closure, so the script owns its text and may outlive the caller's copy.
ScriptedServer::Script fixed(std::string bytes, bool close = false) {
  // The bytes are copied into each answer and stay whole in the closure, so a second request on
  // the same server gets the full answer again.
  return [bytes = std::move(bytes), close](const std::string&) { return ScriptedServer::Answer{bytes, close}; };
}

// Runs one exchange against a new server over a new connection, so bytes left unread or a close in
// one table row cannot reach the next. `peer_closes` is handed to the script, while `limit` goes
// to the client.
std::expected<HttpResponse, HttpFailure> get_once(const std::string& answer, std::size_t limit = 65536,
                                                  bool peer_closes = false) {
  // Declared before the connection and so destroyed after it: the server still exists while the
  // client end is torn down.
  ScriptedServer server(fixed(answer, peer_closes));
  auto connection = connect_with_deadline(server.addr(), soon());
  // A failed connect is reported through the same error type as a failed exchange, so callers have
  // one result to look at.
  if (!connection) return std::unexpected(HttpFailure{});
  return send_get_request(*connection, server.addr(), "/version", std::nullopt, soon(), limit);
}

// Pins the exact request bytes, including header order and the final empty line. A change to what
// the client sends must be made here too.
TEST(LoopbackHttp, RequestBytesWithAndWithoutAuthorization) {
  ScriptedServer server(fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  auto connection = connect_with_deadline(server.addr(), soon());
  ASSERT_TRUE(connection);
  // The authorization value is passed with its scheme and must arrive verbatim, inner space
  // included; the client adds only the header name.
  ASSERT_TRUE(send_get_request(*connection, server.addr(), "/v1/models", "Bearer sk-test key", soon(), 100));
  ASSERT_TRUE(send_get_request(*connection, server.addr(), "/version", std::nullopt, soon(), 100));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /v1/models HTTP/1.1\r\nHost: " + server.addr() +
                             "\r\nAuthorization: Bearer sk-test key\r\nConnection: keep-alive\r\n\r\n");
  // With nullopt the Authorization line is left out altogether, not sent with an empty value.
  EXPECT_EQ(requests[1], "GET /version HTTP/1.1\r\nHost: " + server.addr() + "\r\nConnection: keep-alive\r\n\r\n");
  // Two requests but one connection: the second exchange must reuse the stream that the first one
  // left open.
  EXPECT_EQ(server.connections(), 1);
}

// Each bad argument must fail before a byte is sent. The proof comes at the end: the same
// connection still serves a good request, and the server has seen that one alone.
TEST(LoopbackHttp, RefusedArgumentsWriteNothingAndKeepTheConnection) {
  ScriptedServer server(fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  auto connection = connect_with_deadline(server.addr(), soon());
  ASSERT_TRUE(connection);
  struct Case {
    std::string host;
    std::string path;
    std::optional<std::string> authorization;
  };
  // One bad argument per row: a path without its leading slash, an empty host, white space or a
  // line break in the host or the path, and a line break in the authorization value. A space in
  // the path would split the request line, and CR LF in a value would start a header line of its
  // own.
  const std::vector<Case> cases = {{server.addr(), "version", std::nullopt},
                                   {"", "/version", std::nullopt},
                                   {"127.0.0.1 :1", "/version", std::nullopt},
                                   {server.addr() + "\r\nX: y", "/version", std::nullopt},
                                   {server.addr(), "/a b", std::nullopt},
                                   {server.addr(), "/a\nb", std::nullopt},
                                   {server.addr(), "/version", std::string("Bearer a\r\nX-Injected: 1")},
                                   {server.addr(), "/version", std::string("Bearer a\n")}};
  for (const auto& c : cases) {
    // Stays nullopt when the row has no value, which is different from an empty header value. When
    // set, it views the string held by the row, which outlives the call.
    std::optional<std::string_view> authorization;
    if (c.authorization) authorization = *c.authorization;
    EXPECT_FALSE(send_get_request(*connection, c.host, c.path, authorization, soon(), 100)) << c.path;
  }
  // A passed deadline fails before anything is written, too.
  EXPECT_FALSE(send_get_request(*connection, server.addr(), "/version", std::nullopt,
                                std::chrono::steady_clock::now() - std::chrono::milliseconds(1), 100));
  auto response = send_get_request(*connection, server.addr(), "/version", std::nullopt, soon(), 100);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok");
  // Eight refused rows and one passed deadline add nothing to the count, so the single request is
  // the good one just above.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Each row is a raw answer and the result the client must reach. The fields with defaults come
// last, so a row spells out values only up to the last one that differs; since rows are filled by
// position, a new field belongs at the end.
TEST(LoopbackHttp, FramingTable) {
  struct Case {
    std::string name;
    std::string answer;
    // An empty string is not the same as nullopt: it means the exchange succeeds with no body, as
    // in the 204 row.
    std::optional<std::string> body;  // nullopt: the exchange fails
    // What the client must report about the connection after the answer. Whether the server really
    // closes is set separately by `peer_closes`.
    bool close = false;
    std::uint16_t status = 200;
    // For chunked answers the limit covers the sum of the chunks: with a limit of 5, chunks of 3
    // and 2 bytes pass, and chunks of 3 and 3 are refused. A body that is dropped does not count,
    // so the 502 row succeeds with 9000 bytes and a limit of 16.
    std::size_t limit = 65536;
    bool peer_closes = false;
  };
  // Chunk sizes are hexadecimal: 1A is 1 * 16 + 10 = 26, the length of this string. In the same
  // way the rows with size 15 carry 21 bytes, so a decimal reading would fail them.
  const std::string chunk26(26, 'z');
  // Two rows need care with C++ literals. The one with \x01 is split before the "b", because a hex
  // escape takes in every hex digit that follows. The one with NUL is joined from std::string
  // pieces, because a plain literal would be cut at the NUL when converted.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"http/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", "x", true},
      {"http/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", "x", false},
      {"keep-alive then close", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, CLOSE\r\nContent-Length: 1\r\n\r\nx", "x",
       true},
      {"later connection wins",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", "x", false},
      {"two equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"length then chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", std::nullopt},
      {"chunked then length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n1\r\nx\r\n0\r\n\r\n", std::nullopt},
      {"gzip alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", std::nullopt},
      {"204 unframed", "HTTP/1.1 204 No Content\r\n\r\n", "", false, 204},
      {"200 unframed", "HTTP/1.1 200 OK\r\n\r\nabc", std::nullopt},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt},
      {"lone plus", "HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n", std::nullopt},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", std::nullopt},
      {"chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;name=value\r\n" + chunk26 + "\r\n0\r\n\r\n", chunk26},
      {"two chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", "abcde"},
      {"chunk not followed by an empty line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", std::nullopt},
      {"chunks past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", std::nullopt, false,
       200, 5},
      {"chunks at the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde", false, 200, 5},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", std::nullopt},
      {"length above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", std::string(65536, '\0')},
      {"401 body read", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\nno!", "no!", false, 401},
      {"no colon", "HTTP/1.1 200 OK\r\nBroken header\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"not utf-8", "HTTP/1.1 200 OK\r\nX-Name: \xC3\x28\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"http/2", "HTTP/2 200\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"lower-case version", "http/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"no reason phrase, 401", "HTTP/1.1 401\r\nContent-Length: 0\r\n\r\n", "", false, 401},
      {"status without a space", "HTTP/1.1200\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"leading plus in the status", "HTTP/1.1 +200 OK\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"leading plus in the length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", std::nullopt},
      {"space before a colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", std::nullopt},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       std::nullopt},
      // Runs of white space part the status line's words; white space around a chunk size
      // is trimmed. A "+" and white space inside a number stay refused.
      {"runs of spaces in the status line", "HTTP/1.1  200  OK\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"tabs in the status line", "HTTP/1.1\t401 \t Unauthorized\r\nContent-Length: 0\r\n\r\n", "", false, 401},
      {"status line ending in spaces", "HTTP/1.1 200   \r\nContent-Length: 1\r\n\r\nx", "x"},
      {"run of spaces before a plus", "HTTP/1.1   +200 OK\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"status of two words", "HTTP/1.1 2 00 OK\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"chunk size with spaces around it",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 15 \r\n" + std::string(21, 'q') + "\r\n 0 \r\n\r\n",
       std::string(21, 'q')},
      {"chunk size with tabs before an extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\t1A\t;name=value\r\n" + chunk26 + "\r\n0\r\n\r\n",
       chunk26},
      {"plus in a chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\n\r\n",
       std::nullopt},
      {"space inside a chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 5\r\n" + std::string(21, 'q') + "\r\n0\r\n\r\n",
       std::nullopt},
      {"blank chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n  \r\n0\r\n\r\n", std::nullopt},
      // There is no line folding: a line that begins with white space fails.
      {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"folded line with a tab", "HTTP/1.1 200 OK\r\nX: a\r\n\tb\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"folded chunked after gzip",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n , chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", std::nullopt},
      {"white space before the first header", "HTTP/1.1 200 OK\r\n Content-Length: 1\r\n\r\nx", std::nullopt},
      // Headers other than the three framing ones are ignored, whatever their name or value
      // holds; each still ends at its CR LF.
      {"control byte in a value",
       "HTTP/1.1 200 OK\r\nX: a\x01"
       "b\r\nContent-Length: 1\r\n\r\nx",
       "x"},
      {"DEL in a value", "HTTP/1.1 200 OK\r\nX: a\x7f\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nX: a") + '\0' + "b\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"bare CR ending a value", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX: a\r\r\n\r\nx", "x"},
      {"a length behind a bare CR is not one",
       "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 9\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"space in a name", "HTTP/1.1 200 OK\r\nX Y: 1\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"empty name", "HTTP/1.1 200 OK\r\n: 1\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"ignored lines do not frame", "HTTP/1.1 200 OK\r\nX Y: 1\r\n: 2\r\n\r\nabc", std::nullopt},
      // A bare LF is the end of a line to some readers: refused, so the framing is read one way.
      {"bare LF in a value", "HTTP/1.1 200 OK\r\nX: a\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      // The framing headers keep their strict rules.
      {"control byte in a length", "HTTP/1.1 200 OK\r\nContent-Length: 1\x01\r\n\r\nx", std::nullopt},
      {"bare CR in a transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: x\rchunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       std::nullopt},
      {"tab before a colon", "HTTP/1.1 200 OK\r\nContent-Length\t: 1\r\n\r\nx", std::nullopt},
      {"space before the colon of transfer-encoding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", std::nullopt},
      // A non-200 answer without framing ends at the close; its body is dropped.
      {"401 until close", "HTTP/1.1 401 Unauthorized\r\n\r\nno", "", true, 401, 65536, true},
      {"403 until close, no reason", "HTTP/1.1 403\r\nContent-Type: text/plain\r\n\r\n" + std::string(9000, 'n'), "",
       true, 403, 65536, true},
      {"502 until close past the limit", "HTTP/1.1 502 Bad Gateway\r\n\r\n" + std::string(9000, 'n'), "", true, 502, 16,
       true},
      {"200 unframed until close", "HTTP/1.1 200 OK\r\n\r\nabc", std::nullopt, false, 200, 65536, true},
  };
  for (const auto& c : cases) {
    auto response = get_once(c.answer, c.limit, c.peer_closes);
    // A refused row checks only that the exchange fails; its status and close fields are not
    // compared.
    if (!c.body) {
      EXPECT_FALSE(response) << c.name;
      continue;
    }
    EXPECT_TRUE(response) << c.name;
    // Reading through a failed result is undefined, so the row ends here. The expectation above
    // has already recorded the failure, and the remaining rows still run.
    if (!response) continue;
    EXPECT_EQ(response->body, *c.body) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->close, c.close) << c.name;
  }
}

// Pins the edge of the header block limit: 65536 bytes are accepted and one more is refused. The
// count runs from the status line through the final empty line, without the body.
TEST(LoopbackHttp, HeaderBlockLimit) {
  // Status line, a filler header sized so the block with its final empty line has `size`
  // bytes, and a one-byte body.
  auto block_of = [](std::size_t size) {
    // The head is 44 bytes and the tail 4, so a block of 65536 bytes gets 65488 filler bytes.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Fill: ";
    const std::string tail = "\r\n\r\n";
    // The size must be at least the 48 fixed bytes, or the unsigned subtraction wraps round. The
    // first CR LF of the tail ends the filler header and the second is the empty line.
    return head + std::string(size - head.size() - tail.size(), 'f') + tail + "x";
  };
  auto accepted = get_once(block_of(65536));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body, "x");
  EXPECT_FALSE(get_once(block_of(65537)));
}

// Answers framed by length, by chunks and by length again follow each other on one connection.
// Each must be consumed to its last byte, including the closing zero chunk, or the next status
// line would be looked for among leftovers.
TEST(LoopbackHttp, ResponsesFollowEachOtherOnOneConnection) {
  // Captured by reference in the script, so it is declared before the server and outlives it.
  int served = 0;
  ScriptedServer server([&served](const std::string&) {
    ++served;
    if (served == 1) return ScriptedServer::Answer{"HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope", false};
    if (served == 2) {
      return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                                    false};
    }
    return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast", false};
  });
  auto connection = connect_with_deadline(server.addr(), soon());
  ASSERT_TRUE(connection);
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto response = send_get_request(*connection, server.addr(), "/x", std::nullopt, soon(), 100);
    // Stops the test at the first failure, since the later answers depend on the stream being left
    // at the right place.
    ASSERT_TRUE(response) << i;
    bodies.push_back(response->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"nope", "abc", "last"}));
}

// Three refusals: a host name where the other tests give a numeric address, port zero, and a
// deadline that has already passed.
TEST(LoopbackHttp, ConnectRefusals) {
  EXPECT_FALSE(connect_with_deadline("localhost:80", soon()));
  EXPECT_FALSE(connect_with_deadline("127.0.0.1:0", soon()));
  EXPECT_FALSE(connect_with_deadline("127.0.0.1:1", std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

// The URL must be plain http with a host and exactly the expected path. The scheme may be in any
// case and an IPv6 host stands in brackets. User info, a query, a fragment, a trailing slash, an
// empty host or a missing scheme each cause refusal.
TEST(LoopbackHttp, EndpointUrlCheck) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:19099/v1/models", true},
      {"HTTP://127.0.0.1:19099/v1/models", true},
      {"http://[::1]:8080/v1/models", true},
      {"https://127.0.0.1:19099/v1/models", false},
      {"http://user@127.0.0.1:19099/v1/models", false},
      {"http://127.0.0.1:19099/v1/models?x=1", false},
      {"http://127.0.0.1:19099/v1/models#top", false},
      {"http://127.0.0.1:19099/v1/models/", false},
      {"http:///v1/models", false},
      {"127.0.0.1:19099/v1/models", false},
  };
  for (const auto& [url, accepted] : cases) EXPECT_EQ(check_router_endpoint_url(url, "/v1/models"), accepted) << url;
  // A URL that ends after the port counts as having the path "/".
  EXPECT_TRUE(check_router_endpoint_url("http://127.0.0.1:19099", "/"));
}

}  // namespace
}  // namespace lorq::manager
