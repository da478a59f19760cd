#include "connection.hpp"

#include "block_pool.hpp"
#include "handlers.hpp"
#include "http_wire.hpp"
#include "request_checks.hpp"
#include "socket_send.hpp"

#include <array>
#include <string>
#include <utility>

namespace lorq::router {
namespace {

// What a failed head read means for the connection: the client went away or was too
// slow (close quietly), or it sent something that is no HTTP request (answer 400).
bool is_refused_head(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

// An answer to HEAD carries the head (with the length GET would have) and no body.
asio::awaitable<bool> write_answer(tcp::socket& stream, RouterAnswer& answer, bool head_only = false) {
  answer.prepare_payload();
  if (head_only) {
    http::response_serializer<http::string_body> serializer(answer);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kAwaitTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, answer, kAwaitTuple);
  co_return !ec;
}

// The agent's request body, read from the connection frame by frame as the relay takes it.
class AgentBody final : public StreamBody {
 public:
  AgentBody(tcp::socket& stream, ReadBuffer& buffer, RequestParser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<BodyFrame> next_frame() override {
    for (;;) {
      if (failed_) co_return BodyFrame::Failed();
      if (parser_.is_done()) co_return BodyFrame::End();
      auto& body = parser_.get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      // Body bytes that came with the head are taken without a read.
      auto [ec, n] = co_await read_message_some(stream_, buffer_, parser_);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = chunk_.size() - body.size;
      if (ec) {
        failed_ = true;
        co_return BodyFrame::Failed();
      }
      if (got > 0) co_return BodyFrame::Data(std::string_view(chunk_.data(), got));
    }
  }
  [[nodiscard]] bool is_end_stream() const override { return parser_.is_done(); }
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override {
    const auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

 private:
  tcp::socket& stream_;
  ReadBuffer& buffer_;
  RequestParser& parser_;
  // Left uninitialised: every frame is read into it before it is handed on.
  std::array<char, 16 * 1024> chunk_;
  bool failed_ = false;
};

enum class StreamEnd : std::uint8_t { kKeepOpen, kClose, kAbort };

// Sends `pieces` whole: what the socket takes at once leaves without a trip through the
// executor, the rest once the socket has room.
template <std::size_t N>
asio::awaitable<beast::error_code> send_all(tcp::socket& stream, std::array<asio::const_buffer, N> pieces) {
  beast::error_code ec;
  const std::size_t sent = send_without_waiting(stream.native_handle(), pieces, ec);
  if (ec) co_return ec;
  beast::buffers_suffix<std::array<asio::const_buffer, N>> rest(pieces);
  rest.consume(sent);
  if (beast::buffer_bytes(rest) == 0) co_return ec;
  std::tie(ec, std::ignore) = co_await asio::async_write(stream, rest, kAwaitTuple);
  co_return ec;
}

asio::awaitable<beast::error_code> send_all(tcp::socket& stream, std::string_view bytes) {
  return send_all(stream, std::array{asio::const_buffer(bytes.data(), bytes.size())});
}

// The head and body of a relay answer, the body frame by frame as it arrives. A chunked
// answer ends with the relay's trailers, when it sent any.
asio::awaitable<StreamEnd> write_answer_bytes(tcp::socket& stream, std::string& wire, bool has_body, bool chunked,
                                              StreamBody& body, StreamEnd done) {
  if (!has_body) {
    if (co_await send_all(stream, wire)) co_return StreamEnd::kClose;
    // Lets the metering see the end of an answer that has no body.
    const BodyFrame end = co_await body.next_frame();
    co_return end.kind == BodyFrame::Kind::kFailed ? StreamEnd::kAbort : done;
  }
  // The head goes out at once, so an event stream's headers never wait for its first
  // event; when body bytes came with it, head and bytes go out together.
  if (!body.has_buffered_bytes()) {
    if (co_await send_all(stream, wire)) co_return StreamEnd::kClose;
    wire.clear();
  }
  for (;;) {
    const BodyFrame frame = co_await body.next_frame();
    if (frame.kind == BodyFrame::Kind::kFailed) co_return StreamEnd::kAbort;
    if (frame.kind == BodyFrame::Kind::kEnd) {
      if (chunked) {
        const auto* trailers = body.trailers();
        if (trailers != nullptr && trailers->begin() != trailers->end()) {
          append_last_chunk(wire, *trailers);
        } else {
          wire += kLastChunk;
        }
      }
      if (wire.empty()) co_return done;
      co_return co_await send_all(stream, wire) ? StreamEnd::kClose : done;
    }
    if (frame.data.empty()) continue;
    const auto ec = co_await send_all(stream, body_frame_pieces(wire, frame.data, chunked));
    wire.clear();
    if (ec) co_return StreamEnd::kClose;
  }
}

// Writes a relay answer to the agent as its body arrives. A body with a declared length
// keeps it; any other body is chunked for an HTTP/1.1 agent and ends with the connection
// for an older one. When the relay's body fails the answer is cut off (kAbort): no final
// chunk, so the agent can never take a truncated answer for a complete one. An agent
// that leaves while the answer is written ends the exchange at once, so the relay
// connection does not outlive it.
asio::awaitable<StreamEnd> write_streamed(tcp::socket& stream, StreamedAnswer& streamed, unsigned version,
                                          bool keep_alive, bool head_only, RequestWatch& watch) {
  StreamBody& body = *streamed.body;
  const bool has_body = !head_only && !body.is_end_stream();
  AnswerFraming framing = AnswerFraming::kAsRelayed;
  std::uint64_t length = 0;
  bool close_delimited = false;
  if (has_body) {
    if (const auto declared = body.size_hint()) {
      framing = AnswerFraming::kLength;
      length = *declared;
    } else if (version >= 11) {
      framing = AnswerFraming::kChunked;
    } else {
      close_delimited = true;
    }
  }
  keep_alive = keep_alive && !close_delimited;
  const StreamEnd done = keep_alive ? StreamEnd::kKeepOpen : StreamEnd::kClose;

  // The head is written from the relay's fields as they are, with no answer object made
  // around them.
  PooledText wire_text;
  std::string& wire = wire_text.get();
  append_relayed_response_head(wire, streamed.head, version, framing, length, keep_alive);
  // Still armed when the request waited under it.
  watch.watch_hangup(stream);
  StreamEnd end = StreamEnd::kClose;
  try {
    end = co_await write_answer_bytes(stream, wire, has_body, framing == AnswerFraming::kChunked, body, done);
  } catch (const std::exception&) {
    // A hang-up that lands between two steps cancels the next one by throwing.
    if (watch.reason() != RequestWatch::Reason::kHangup) throw;
  }
  watch.stop_hangup_watch();
  co_return watch.reason() == RequestWatch::Reason::kHangup ? StreamEnd::kClose : end;
}

// Cuts the connection with a reset, so even a close-delimited answer reads as broken.
void abort_connection(tcp::socket& stream) {
  beast::error_code ignored;
  stream.set_option(asio::socket_base::linger(true, 0), ignored);
  stream.close(ignored);
}

}  // namespace

void LocalConnection::stop_after_request() {
  stopping_ = true;
  if (!busy_) close_stream();
}

void LocalConnection::abort() {
  stopping_ = true;
  watch_.signal().emit(asio::cancellation_type::terminal);
  close_stream();
}

void LocalConnection::close_stream() {
  if (stream_ != nullptr) {
    beast::error_code ignored;
    stream_->shutdown(tcp::socket::shutdown_both, ignored);
    stream_->close(ignored);
  }
}

asio::awaitable<void> serve_local_connection(tcp::socket socket, RouterServiceContext context, RouterTimings timings,
                                             std::shared_ptr<RouterCoreStatus> status,
                                             std::shared_ptr<LocalConnection> control) {
  tcp::socket stream(std::move(socket));
  control->stream_ = &stream;
  struct Detach {
    LocalConnection& control;
    ~Detach() {
      control.watch_.close();
      control.stream_ = nullptr;
      control.busy_ = false;
      if (auto closed = std::exchange(control.on_closed_, nullptr)) closed();
    }
  } detach{*control};

  ReadBuffer buffer(kReadBufferLimit);
  auto& watch = control->watch_;
  StageTimes stages;
  stages.stamp(Stage::kAccepted);
  while (!control->stopping_) {
    control->busy_ = false;
    RequestParser parser;
    // Armed before every head read, so an idle keep-alive connection is closed after it too.
    // Its expiry cancels the read, and the connection closes without an answer.
    if (const auto head_deadline = deadline_after(timings.header_read_timeout)) watch.arm_deadline(*head_deadline);
    const auto read_error = co_await read_message_head(stream, buffer, parser);
    watch.disarm_deadline();
    if (watch.reason() != RequestWatch::Reason::kNone) break;
    if (read_error) {
      if (is_refused_head(read_error) && !control->stopping_) {
        auto answer = bad_request_response();
        co_await write_answer(stream, answer);
      }
      break;
    }
    control->busy_ = true;
    stages.stamp(Stage::kHeadRead);

    auto& head = parser.get().base();
    if (has_ambiguous_framing(head)) {
      auto answer = bad_request_response();
      answer.version(head.version());
      co_await write_answer(stream, answer);
      break;
    }
    if (!is_forwardable_target(head.method(), head.target())) {
      auto answer = bad_request_response();
      answer.version(head.version());
      co_await write_answer(stream, answer);
      break;
    }
    if (!is_local_agent_request(head, context.own_authorities)) {
      auto answer = forbidden_response();
      answer.version(head.version());
      co_await write_answer(stream, answer);
      break;
    }

    AgentBody agent_body(stream, buffer, parser);
    IncomingRequest request{head, parser.is_done() ? nullptr : &agent_body, &stages};
    RouterReply reply;
    if (parser.is_done()) {
      // A client that hangs up while its request waits (for a permit or the relay) takes
      // its request with it, so it holds no permit it cannot use.
      watch.watch_hangup(stream);
      reply = co_await handle_router_request(request, context, timings, *status, watch);
      // A relay answer streams under the same watch; the router's own answer is written
      // without one.
      if (!reply.streamed) watch.stop_hangup_watch();
      if (watch.reason() == RequestWatch::Reason::kHangup) break;
    } else {
      reply = co_await handle_router_request(request, context, timings, *status, watch);
    }
    const bool head_only = head.method() == http::verb::head;
    if (reply.streamed) {
      // The relay has read the agent's body; what it left unread cannot be told from the
      // next request's head.
      const bool keep_alive = parser.keep_alive() && parser.is_done() && !control->stopping_;
      const auto end = co_await write_streamed(stream, *reply.streamed, head.version(), keep_alive, head_only, watch);
      reply.streamed.reset();
      stages.stamp(Stage::kLastByte);
      stages.finish();
      if (end == StreamEnd::kAbort) {
        abort_connection(stream);
        co_return;
      }
      if (end == StreamEnd::kClose || control->stopping_) break;
      continue;
    }
    auto& answer = reply.answer;
    answer.version(head.version());
    // A body the handler left unread would be taken for the next request's head.
    const bool keep_alive = parser.keep_alive() && parser.is_done() && !control->stopping_;
    answer.keep_alive(keep_alive);
    const bool written = co_await write_answer(stream, answer, head_only);
    stages.finish();
    if (!written || !keep_alive) break;
  }

  beast::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

}  // namespace lorq::router
