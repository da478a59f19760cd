#include "proxy.hpp"

#include <array>
#include <atomic>

#include "block_pool.hpp"
#include "relay_exchange.hpp"

namespace lorq::router {
namespace {

constexpr std::size_t kFrameBytes = 16 * 1024;

bool is_header_value(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// The relay's body over the exchange's own connection; dropping it closes the connection.
class RelayBody final : public StreamBody {
 public:
  RelayBody(UpstreamConnection connection, ReadBuffer buffer, std::unique_ptr<RelayParser> parser)
      : connection_(std::move(connection)), buffer_(std::move(buffer)), parser_(std::move(parser)) {}

  ~RelayBody() override {
    // The stream keeps the session resumable unless the relay failed the connection.
    beast::error_code ignored;
    connection_.stream->socket().close(ignored);
  }

  asio::awaitable<BodyFrame> next_frame() override {
    for (;;) {
      if (done_ || parser_->is_done()) {
        done_ = true;
        co_return BodyFrame::End();
      }
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      auto [ec, n] = co_await read_relay_body(*connection_.stream, buffer_, *parser_);
      const std::size_t got = chunk_.size() - body.size;
      // A body that ends with the connection is complete when the connection ends, with
      // or without the TLS close alert; only a declared length or chunking can be cut short.
      if (ec == asio::ssl::error::stream_truncated && is_close_delimited()) {
        parser_->put_eof(ec);
        if (!ec) connection_.stream->accept_end();
        if (!ec && got > 0) co_return BodyFrame::Data(std::string_view(chunk_.data(), got));
      }
      if (ec) {
        done_ = true;
        co_return BodyFrame::Failed();
      }
      if (got > 0) co_return BodyFrame::Data(std::string_view(chunk_.data(), got));
    }
  }

  [[nodiscard]] bool is_end_stream() const override { return parser_->is_done(); }
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override {
    const auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  [[nodiscard]] const http::fields* trailers() const override {
    return parser_->is_done() && parser_->chunked() ? &parser_->trailers() : nullptr;
  }
  // Body bytes that came with the head (a small answer arrives whole in one read). With
  // chunking, bytes at hand may be no more than a chunk's size line.
  [[nodiscard]] bool has_buffered_bytes() const override { return !parser_->chunked() && buffer_.size() > 0; }

 private:
  [[nodiscard]] bool is_close_delimited() const { return !parser_->chunked() && !parser_->content_length(); }

  UpstreamConnection connection_;
  ReadBuffer buffer_;
  std::unique_ptr<RelayParser> parser_;
  // Every frame is read into it before it is handed on; a block of the thread's pool.
  PooledBlock<kFrameBytes> chunk_;
  bool done_ = false;
};

class StringBody final : public StreamBody {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<BodyFrame> next_frame() override {
    if (sent_ || bytes_.empty()) co_return BodyFrame::End();
    sent_ = true;
    co_return BodyFrame::Data(bytes_);
  }
  [[nodiscard]] bool is_end_stream() const override { return bytes_.empty(); }
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  bool sent_ = false;
};

}  // namespace

std::unique_ptr<StreamBody> make_string_body(std::string bytes) {
  return std::make_unique<StringBody>(std::move(bytes));
}

std::string relay_path_and_query(const UpstreamUrl& relay) {
  std::string text = relay.path.empty() ? "/" : relay.path;
  if (relay.query) text += "?" + *relay.query;
  if (text.front() != '/') text.insert(text.begin(), '/');
  return text;
}

bool is_tls_server_name(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec;
  }
  boost::system::error_code ec;
  (void)asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    const bool ok = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

asio::awaitable<std::expected<StreamedAnswer, ProxyFailure>> forward_upstream(IncomingRequest& request,
                                                                              const UpstreamUrl& relay,
                                                                              RelayTlsContext& tls) {
  const auto& agent = request.head;
  const std::string_view target(agent.target().data(), agent.target().size());
  // The relay's URI with the agent's path and query must parse as a whole.
  if (!upstream_uri_is_valid(target, relay)) co_return std::unexpected(ProxyFailure::kUpstreamFailure);
  const auto authority = upstream_authority_text(relay);
  if (!authority || !is_header_value(*authority)) co_return std::unexpected(ProxyFailure::kUpstreamFailure);

  // The relay's head is written straight from the agent's fields, without a field object
  // per header. Repeated equal lengths (the framing check refused differing ones) go on as one.
  const bool agent_chunked = agent.count(http::field::transfer_encoding) > 0;
  std::optional<std::uint64_t> content_length;
  if (!agent_chunked && agent.count(http::field::content_length) > 0) {
    content_length = request.body != nullptr ? request.body->size_hint().value_or(0) : 0;
  }
  PooledText head_text;
  std::string& out = head_text.get();
  // An origin-form target is its own path and query.
  std::string other_form;
  if (!target.starts_with('/')) other_form = path_and_query_text(target);
  append_relay_request_head(out, agent, target.starts_with('/') ? target : std::string_view(other_form), *authority,
                            content_length);

  StageTimes no_stages;
  StageTimes& stages = request.stages != nullptr ? *request.stages : no_stages;
  stages.stamp(Stage::kConnectStarted);
  auto connection = co_await connect_upstream(relay, tls, SessionUse::kResume, HandshakeTiming::kWithFirstWrite);
  if (!connection) co_return std::unexpected(connection.error());
  stages.stamp(Stage::kConnectDone);
  connection->stream->set_stages(&stages);
  RelaySendOutcome sent = co_await write_relay_request(*connection->stream, out, agent_chunked, request.body);
  stages.stamp(Stage::kRequestWritten);
  if (sent.error && offers_tls12_alone(*connection) && !handshake_done(*connection)) {
    // A hello of TLS 1.2 alone failed: the next one offers both versions.
    connection->sessions->cache->forget_tls12_choice(connection->sessions->relay);
    // A relay that no longer speaks TLS 1.2 refused it. The handshake runs inside the head's
    // write, so nothing of the request has left: ask again, once, offering both. Any other
    // failure (the router refusing the relay's certificate among them) stands.
    if (is_version_refusal_alert(sent.error)) {
      connection =
          co_await connect_upstream(relay, tls, SessionUse::kResumeOfferingBoth, HandshakeTiming::kWithFirstWrite);
      if (!connection) co_return std::unexpected(connection.error());
      connection->stream->set_stages(&stages);
      sent = co_await write_relay_request(*connection->stream, out, agent_chunked, request.body);
    }
  }
  auto& stream = *connection->stream;
  ReadBuffer buffer(kReadBufferLimit);
  auto parser = std::make_unique<RelayParser>();
  beast::error_code exchange_error = sent.error;
  if (!exchange_error) {
    // Interim answers (100 Continue and the like) are not passed on.
    for (;;) {
      if (agent.method() == http::verb::head) parser->skip(true);
      const auto ec = co_await read_relay_head(stream, buffer, *parser);
      exchange_error = ec;
      if (ec) break;
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
      parser = std::make_unique<RelayParser>();
    }
  }
  if (exchange_error) {
    // The handshake runs inside the first write; its failures keep their own meaning.
    if (!handshake_done(*connection))
      co_return std::unexpected(co_await handshake_failure(tls, connection->key, exchange_error));
    const auto failure = classify_forward_error(exchange_error, sent.body_failed);
    if (failure == ProxyFailure::kClientCertRejected) co_await report_certificate_status(tls, connection->key, true);
    co_return std::unexpected(failure);
  }

  stages.stamp(Stage::kAnswerHead);
  // The stream outlives this frame in the answer's body.
  connection->stream->set_stages(nullptr);
  auto& head = parser->get().base();
  const bool rejected = relay_rejects_certificate(head);
  co_await report_certificate_status(tls, connection->key, rejected, connection->unmarked_at);
  head.erase(kCertificateStatusField);
  strip_forwarding_headers(head, HeaderDirection::kFromRelay);
  mark_event_stream(head);

  // The parser keeps what it needs for the body (its framing) apart from the head's fields.
  StreamedAnswer answer;
  answer.head = std::move(head);
  answer.body = std::make_unique<RelayBody>(std::move(*connection), std::move(buffer), std::move(parser));
  co_return answer;
}

}  // namespace lorq::router
