// The bytes of heads and chunk framing the router writes itself.

#include <gtest/gtest.h>

#include "http_wire.hpp"

namespace lorq::router {
namespace {

// A repeated name sits after its first occurrence, as the fields hold it.
TEST(HttpWire, RequestHeadKeepsTheFieldsInTheirOrderWithRepeats) {
  // Fields inserted by enum are written with Beast's own spelling, such as "Host", and those
  // inserted by text keep the spelling given. An empty value still gets its colon and space.
  http::request_header<> head;
  head.method(http::verb::post);
  head.target("/v1/messages?beta=true");
  head.version(11);
  head.insert(http::field::host, "relay.test:8443");
  head.insert("x-custom", "one");
  head.insert(http::field::content_type, "application/json");
  head.insert("x-custom", "two");
  head.insert("x-empty", "");
  std::string wire;
  append_request_head(wire, head);
  EXPECT_EQ(wire,
            "POST /v1/messages?beta=true HTTP/1.1\r\n"
            "Host: relay.test:8443\r\n"
            "x-custom: one\r\n"
            "x-custom: two\r\n"
            "Content-Type: application/json\r\n"
            "x-empty: \r\n"
            "\r\n");
}

TEST(HttpWire, RequestHeadOfAnUnknownMethodAndAnOlderVersion) {
  http::request_header<> head;
  head.method_string("PROPFIND");
  head.target("/dav");
  head.version(10);
  // Text already in the buffer must survive, since the function appends and does not start afresh.
  std::string wire = "kept|";
  append_request_head(wire, head);
  EXPECT_EQ(wire, "kept|PROPFIND /dav HTTP/1.0\r\n\r\n");
}

// A reason set on the head wins over the standard text, as "Fine Thanks" does for 200. Without one
// the text is looked up by code, and a code Beast does not know, here 299, gets its
// "<unknown-status>" placeholder.
TEST(HttpWire, StatusLineTakesTheHeadsReasonOrTheStandardOne) {
  struct Case {
    unsigned code;
    std::string_view reason;
    unsigned version;
    std::string_view line;
  };
  const Case cases[] = {
      {200, "OK", 11, "HTTP/1.1 200 OK\r\n"},
      {404, "", 11, "HTTP/1.1 404 Not Found\r\n"},
      {200, "Fine Thanks", 10, "HTTP/1.0 200 Fine Thanks\r\n"},
      {299, "", 11, "HTTP/1.1 299 <unknown-status>\r\n"},
      {503, "", 11, "HTTP/1.1 503 Service Unavailable\r\n"},
  };
  for (const auto& c : cases) {
    http::response_header<> head;
    head.result(c.code);
    head.version(c.version);
    if (!c.reason.empty()) head.reason(c.reason);
    head.set(http::field::content_length, "2");
    std::string wire;
    append_response_head(wire, head);
    EXPECT_EQ(wire, std::string(c.line) + "Content-Length: 2\r\n\r\n") << c.code;
  }
}

TEST(HttpWire, AWrittenHeadParsesBackToTheSameFields) {
  http::response_header<> head;
  head.result(http::status::ok);
  head.version(11);
  head.set(http::field::content_type, "text/event-stream");
  head.insert("x-request-id", "r-1");
  head.insert("x-request-id", "r-2");
  head.set(http::field::transfer_encoding, "chunked");
  std::string wire;
  append_response_head(wire, head);
  // The head announces a chunked body, so the parser is done only after one 5-byte chunk, the
  // zero-size chunk and the closing blank line.
  wire += "5\r\nhello\r\n0\r\n\r\n";

  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  std::string_view rest = wire;
  // One `put` may use only part of its input, for instance just the head. The rest is offered
  // again until the parser reports the end.
  while (!rest.empty() && !parser.is_done()) {
    const auto used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    ASSERT_FALSE(ec) << ec.message();
    rest.remove_prefix(used);
  }
  ASSERT_TRUE(parser.is_done());
  const auto& parsed = parser.get();
  EXPECT_EQ(parsed.body(), "hello");
  std::vector<std::string> ids;
  // Repeats of a name sit next to each other in the fields, so the walk can stop at the first
  // different name.
  for (auto it = parsed.find("x-request-id"); it != parsed.end() && it->name_string() == "x-request-id"; ++it) {
    ids.emplace_back(it->value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r-1", "r-2"}));
  EXPECT_EQ(parsed[http::field::content_type], "text/event-stream");
}

// The relayed head, written without an answer object, is byte for byte what Beast's message
// writes once its framing and keep-alive are set on the relay's (stripped) head.
TEST(HttpWire, RelayedAnswerHeadIsTheHeadOfTheAnswerMessage) {
  const auto relay_head = [](unsigned code, std::string_view reason, bool with_length) {
    http::response_header<> head;
    head.result(code);
    head.version(11);
    if (!reason.empty()) head.reason(reason);
    head.insert(http::field::server, "relay");
    // A length from the relay that differs from the one passed in below. With length framing the
    // new value must replace it, and with the relayed framing it must stay.
    if (with_length) head.insert("content-length", "94");
    head.insert("x-request-id", "r-1");
    head.insert(http::field::content_type, "application/json");
    head.insert("x-request-id", "r-2");
    head.insert("x-empty", "");
    return head;
  };
  struct Case {
    bool with_length;
    AnswerFraming framing;
  };
  const Case framings[] = {{true, AnswerFraming::kLength},
                           {false, AnswerFraming::kLength},
                           {false, AnswerFraming::kChunked},
                           {false, AnswerFraming::kAsRelayed},
                           {true, AnswerFraming::kAsRelayed}};
  for (const auto& c : framings) {
    for (const unsigned version : {10U, 11U}) {
      for (const bool keep_alive : {false, true}) {
        for (const std::string_view reason : {"", "Fine"}) {
          // The relayed framing is tried with 204, a status that has no body, so the router adds
          // no framing of its own.
          const auto head = relay_head(c.framing == AnswerFraming::kAsRelayed ? 204 : 200, reason, c.with_length);
          http::response<http::empty_body> answer{http::response_header<>(head)};
          // The version must be set before `keep_alive`, because Beast chooses the Connection
          // field by version: 1.0 needs "keep-alive" to stay open, while 1.1 needs "close" to end.
          answer.version(version);
          // The length is larger than 32 bits can hold, so a narrowed value would show up as a
          // difference.
          if (c.framing == AnswerFraming::kLength) answer.content_length(123456789012ULL);
          if (c.framing == AnswerFraming::kChunked) answer.chunked(true);
          answer.keep_alive(keep_alive);
          std::string expected;
          append_response_head(expected, answer.base());

          std::string wire = "kept|";
          append_relayed_response_head(wire, head, version, c.framing, 123456789012ULL, keep_alive);
          EXPECT_EQ(wire, "kept|" + expected) << static_cast<int>(c.framing) << " " << version << " " << keep_alive;
        }
      }
    }
  }
}

// Sizes are written in lower-case hex without leading zeros: 16 * 1024 is 0x4000, so its line is
// "4000". Zero gives "0" and not an empty line.
TEST(HttpWire, ChunkFraming) {
  const std::pair<std::size_t, std::string_view> sizes[] = {{0, "0\r\n"},
                                                            {1, "1\r\n"},
                                                            {10, "a\r\n"},
                                                            {255, "ff\r\n"},
                                                            {16 * 1024, "4000\r\n"},
                                                            {0x12345678, "12345678\r\n"}};
  for (const auto& [size, line] : sizes) {
    std::string wire;
    append_chunk_size(wire, size);
    EXPECT_EQ(wire, line) << size;
  }

  // The pieces only point at their bytes, so they are joined while the prefix and the data still
  // exist.
  const auto joined = [](const std::array<asio::const_buffer, 3>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out.append(static_cast<const char*>(piece.data()), piece.size());
    return out;
  };
  std::string prefix = "HEAD|";
  EXPECT_EQ(joined(body_frame_pieces(prefix, "hello", true)), "HEAD|5\r\nhello\r\n");
  // Set again so that the unchunked result does not depend on what the first call left in the
  // string.
  prefix = "HEAD|";
  EXPECT_EQ(joined(body_frame_pieces(prefix, "hello", false)), "HEAD|hello");

  http::fields trailers;
  trailers.insert("x-checksum", "abc");
  trailers.insert("x-usage", "12");
  std::string last;
  append_last_chunk(last, trailers);
  // Trailers go between the zero-size line and the closing blank line. Without any, the same
  // ending is the constant checked next.
  EXPECT_EQ(last, "0\r\nx-checksum: abc\r\nx-usage: 12\r\n\r\n");
  EXPECT_EQ(kLastChunk, "0\r\n\r\n");
}

}  // namespace
}  // namespace lorq::router
