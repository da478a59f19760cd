/*
 * Runs a scripted HTTPS relay on loopback that demands a client certificate, records what every
 * ClientHello offered and what each finished handshake agreed on, and answers a request with the
 * next queued answer or a fallback. `start` sets up the TLS context completely before it listens;
 * from then on a connection passes through `client_hello`, `verify`, `serve` and `serve_request`
 * on its own thread. Those threads and the test share the log, queue and counters under one mutex,
 * while a single condition variable announces both the gate and the stop. Stopping has to set the
 * flag and wake the waiters before the server joins its threads.
 */
#include <lorq/test_support/test_relay.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "tls_test_server.hpp"

namespace lorq::testsupport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The certificate-check error that makes OpenSSL send the wanted alert.
int verify_error_for_alert(int alert) {
  // The cases are TLS alert descriptions: 44 certificate_revoked, 45 certificate_expired, 48
  // unknown_ca, 40 handshake_failure. OpenSSL picks the alert from the verify error, so the alert
  // can only be chosen indirectly; a number without a case of its own goes out as bad_certificate.
  switch (alert) {
    case 44:
      return X509_V_ERR_CERT_REVOKED;
    case 45:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case 48:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case 40:
      return X509_V_ERR_APPLICATION_VERIFICATION;
    default:
      return X509_V_ERR_CERT_REJECTED;
  }
}

// Rebuilt from pointer and length because Beast's string view need not be the standard one. The
// text has static storage, so the view stays valid after the return.
std::string_view reason_text(std::uint16_t status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return {reason.data(), reason.size()};
}

// Header names compare without regard to case. The size check comes first because `std::equal`
// would otherwise read past a shorter `b`, and the casts are there because `tolower` is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The whole body becomes one chunk with no delay and no gate, framed by Content-Length. An empty
// body still makes one chunk, so it still counts in `chunks_sent`.
RelayAnswer simple_answer(std::uint16_t status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  RelayAnswer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.chunks.push_back(RelayChunk{std::move(body), {}, false});
  answer.chunked = false;
  return answer;
}

// When a field was sent more than once the first one wins, since `headers` keeps the order
// received. The value is returned as a copy.
std::optional<std::string> RelayRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (iequals(field, name)) return value;
  }
  return std::nullopt;
}

// State shared by the connection threads and the test's thread. `mutex` guards all of it except
// `reject_alert`, which is atomic, and `server`, which locks for itself. The TLS callbacks and the
// serve handler hold this object's raw address, so it must stay at one place on the heap for as
// long as the server runs.
struct TestRelay::Impl {
  // The alert description, or 0 to accept certificates; read by the verify callback.
  std::atomic<int> reject_alert{0};

  mutable std::mutex mutex;
  // Signals a change of `stopping` or `gate_open`. Waiters recheck their own condition, so one
  // variable serves both.
  std::condition_variable wake;
  bool stopping = false;
  // Goes from false to true once and is not closed again: gated chunks that come later pass
  // without waiting.
  bool gate_open = false;
  std::deque<RelayAnswer> queued;
  RelayAnswer fallback = simple_answer(200, "ok");
  std::vector<RelayRequest> log;
  // Counts connections whose serving is over, whatever the outcome: refused handshakes, unreadable
  // requests and silent answers are included.
  int finished = 0;
  int chunks = 0;
  RelayHandshakes handshakes;
  // Raw identity or ticket bytes, one entry per ClientHello that offered a session.
  std::vector<std::string> offered;
  std::vector<std::string> suites;
  // Last, so its threads are joined while the state they use is still there.
  detail::TlsTestServer server;

  // Asio keeps its own callback in the context's application data, so ours uses a slot of
  // its own.
  static int ex_index() {
    // A function-local static is initialised once even with several threads, so all relays in the
    // process share one slot number while each context stores its own pointer there.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  static int verify(int preverified, X509_STORE_CTX* store) {
    // The store leads to the connection, the connection to its context, and the context to the
    // relay; this callback has no user argument to carry the pointer directly.
    auto* handle = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(handle), ex_index()));
    const int alert = self->reject_alert.load();
    // Depth 0 is the client's own certificate, so the refusal falls there and not on a CA above
    // it. The error must be set before returning 0, because the alert is derived from it. With no
    // alert wanted, OpenSSL's own verdict is passed on unchanged.
    if (alert != 0 && X509_STORE_CTX_get_error_depth(store) == 0) {
      X509_STORE_CTX_set_error(store, verify_error_for_alert(alert));
      return 0;
    }
    return preverified;
  }

  // The first identity of a TLS 1.3 pre_shared_key extension: a list length, then per
  // identity a length, its bytes and a four-byte age.
  static std::string first_psk_identity(const unsigned char* data, std::size_t length) {
    if (length < 4) return {};
    // Big-endian length after the two bytes of list length. Bytes 2 and 3 of 00 20 give 32, so the
    // extension must hold at least 36 bytes; anything shorter yields an empty identity instead of
    // a read past the end.
    const std::size_t size = (static_cast<std::size_t>(data[2]) << 8) | data[3];
    if (4 + size > length) return {};
    return std::string(reinterpret_cast<const char*>(data) + 4, size);
  }

  // A TLS 1.3 pre-shared key, or a TLS 1.2 session ticket with content.
  static int client_hello(SSL* handle, int* /*alert*/, void* arg) {
    // Runs before OpenSSL has settled version or session, so a hello is counted even when its
    // handshake fails later. It only observes and lets every handshake go on.
    auto* self = static_cast<Impl*>(arg);
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    std::string session;
    const bool psk = SSL_client_hello_get0_ext(handle, TLSEXT_TYPE_psk, &data, &length) == 1;
    if (psk) session = first_psk_identity(data, length);
    // A client that supports tickets but holds none sends the extension empty, hence the length
    // test. If a hello carries both forms, the pre-shared key identity is the one recorded and the
    // hello counts once.
    const bool ticket =
        SSL_client_hello_get0_ext(handle, TLSEXT_TYPE_session_ticket, &data, &length) == 1 && length > 0;
    if (ticket && !psk) session.assign(reinterpret_cast<const char*>(data), length);
    // supported_versions: a length byte, then two bytes per version.
    bool tls13 = false;
    if (SSL_client_hello_get0_ext(handle, TLSEXT_TYPE_supported_versions, &data, &length) == 1 && length > 0) {
      // The declared length is capped by the bytes present. A first byte of 4 gives an end of 5,
      // so pairs are read at 1 and 3; the loop condition keeps half a pair from being read.
      const std::size_t end = std::min<std::size_t>(length, 1U + data[0]);
      for (std::size_t i = 1; i + 2 <= end; i += 2) {
        tls13 = tls13 || ((data[i] << 8) | data[i + 1]) == TLS1_3_VERSION;
      }
    }
    // psk_key_exchange_modes: a length byte, then one byte per mode (0 psk_ke, 1 psk_dhe_ke).
    bool psk_ke = false;
    bool psk_dhe_ke = false;
    if (SSL_client_hello_get0_ext(handle, TLSEXT_TYPE_psk_kex_modes, &data, &length) == 1 && length > 0) {
      const std::size_t end = std::min<std::size_t>(length, 1U + data[0]);
      for (std::size_t i = 1; i < end; ++i) {
        psk_ke = psk_ke || data[i] == 0;
        psk_dhe_ke = psk_dhe_ke || data[i] == 1;
      }
    }
    // Parsing is done without the lock; taking it once for all updates means a reader sees either
    // none or all of this hello's counts.
    std::lock_guard lock(self->mutex);
    if (psk || ticket) {
      ++self->handshakes.offered;
      self->offered.push_back(std::move(session));
    }
    if (tls13) ++self->handshakes.offered_tls13;
    if (psk_ke) ++self->handshakes.offered_psk_ke;
    if (psk_dhe_ke) ++self->handshakes.offered_psk_dhe_ke;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  RelayAnswer pick(RelayRequest request) {
    // Logging the request and taking its answer happen under one lock, so with parallel
    // connections the log order is also the order in which answers were dealt out.
    std::lock_guard lock(mutex);
    log.push_back(std::move(request));
    if (queued.empty()) return fallback;
    RelayAnswer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }

  // Waits for the gate (or `delay`); false when the relay stops first.
  bool pause(const RelayChunk& chunk) {
    std::unique_lock lock(mutex);
    // `wait_for` returns the value of its predicate: true means the relay is stopping, while a
    // plain timeout gives false and goes on. A chunk with both a delay and a gate waits out the
    // delay first.
    if (chunk.delay.count() > 0 && wake.wait_for(lock, chunk.delay, [&] { return stopping; })) return false;
    if (chunk.wait_for_gate) wake.wait(lock, [&] { return stopping || gate_open; });
    return !stopping;
  }

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping; });
  }

  // After a refused handshake the client's remaining bytes are read, so the close sends
  // no reset that could overtake the alert.
  static void drain(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Limits each single read to two seconds, so a client that goes quiet but keeps its side open
    // cannot hold this thread for good.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[4096];
    // The bytes are thrown away. Zero means the client closed and a negative result means a
    // timeout or error; either ends the loop.
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }

  void serve(detail::TlsStream& stream, const boost::system::error_code& handshake) {
    if (handshake) {
      drain(stream.next_layer().native_handle());
    } else {
      {
        // This scope must close before `serve_request`, which locks the same non-recursive mutex
        // again through `pick` and `pause`.
        std::lock_guard lock(mutex);
        // The conditional yields a reference to one of the two counters, and that one is
        // incremented.
        ++(SSL_session_reused(stream.native_handle()) == 1 ? handshakes.resumed : handshakes.full);
        if (SSL_version(stream.native_handle()) == TLS1_3_VERSION) ++handshakes.tls13;
        suites.emplace_back(SSL_CIPHER_standard_name(SSL_get_current_cipher(stream.native_handle())));
      }
      serve_request(stream);
    }
    // Reached on every path, because `serve_request` returns early instead of ending the
    // connection itself.
    std::lock_guard lock(mutex);
    ++finished;
  }

  void serve_request(detail::TlsStream& stream) {
    RelayRequest request;
    // A request that cannot be read, or whose body is over 16 MiB, is not logged and uses up no
    // queued answer.
    if (!detail::read_request(stream, 16 * 1024 * 1024, request)) return;
    RelayAnswer answer = pick(std::move(request));
    // The client gets no byte at all, but the connection stays open until `stop` wakes this
    // thread.
    if (answer.silent) {
      wait_for_stop();
      return;
    }
    // Borrows the chunk wait with an empty chunk: with no delay set, only the gate and the stop
    // matter.
    if (answer.head_waits_for_gate && !pause(RelayChunk{.wait_for_gate = true})) return;

    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason_text(answer.status)) + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // Takes precedence over `chunked` and clears it, so the code below adds no chunk framing.
    // Without a length or an encoding the client has to read until the connection closes.
    if (answer.close_delimited) {
      answer.chunked = false;
    } else if (answer.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      std::uint64_t total = 0;
      // Chunks of 3 and 4 bytes announce 7. A `declared_length` replaces that sum in the header
      // only, so an answer can promise a different length from the one it sends.
      for (const auto& chunk : answer.chunks) total += chunk.data.size();
      head += "Content-Length: " + std::to_string(answer.declared_length.value_or(total)) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    for (const auto& chunk : answer.chunks) {
      // The head is already out, so a client can act on the status and earlier chunks while this
      // one waits. A write error from the previous round is caught here too.
      if (ec || !pause(chunk)) return;
      std::string bytes = chunk.data;
      if (answer.chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: 26 bytes are sent as "1a", a line end, the data and another
        // line end.
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        bytes = size + bytes + "\r\n";
      }
      asio::write(stream, asio::buffer(bytes), ec);
      // Locked only after the write returns, so a slow client does not block the other threads.
      std::lock_guard lock(mutex);
      ++chunks;
    }
    if (ec) return;
    if (answer.abort_after_chunks) {
      // The TCP stream ends with no final chunk and no TLS close: a truncated answer.
      drain(stream.next_layer().native_handle());
      return;
    }
    if (answer.chunked) {
      // The zero-size chunk ends the body; trailers follow it, and the empty line closes the
      // message.
      std::string last = "0\r\n";
      for (const auto& [name, value] : answer.trailers) last += name + ": " + value + "\r\n";
      last += "\r\n";
      asio::write(stream, asio::buffer(last), ec);
    }
    // One close_notify, without waiting for the client's.
    if (!ec) ::SSL_shutdown(stream.native_handle());
  }
};

TestRelay::TestRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The server's destructor joins the connection threads but knows nothing of `wake`. Without this
// call, a thread waiting for the gate would make that join hang.
TestRelay::~TestRelay() { stop(); }

std::expected<std::unique_ptr<TestRelay>, std::string> TestRelay::start(const TestRelayOptions& options) {
  auto impl = std::make_unique<Impl>();
  auto& server = impl->server;
  if (auto loaded =
          server.use_localhost_certificate(options.server_root_pem, options.server_root_key_pem, "relay credential");
      !loaded) {
    return std::unexpected(loaded.error());
  }
  boost::system::error_code ec;
  server.tls().add_certificate_authority(asio::buffer(options.client_ca_pem), ec);
  if (ec) return std::unexpected("client CA: " + ec.message());
  SSL_CTX* ctx = server.tls().native_handle();
  // Gives `verify` its way back to the relay. Moving the `unique_ptr` into the TestRelay below
  // leaves the address unchanged.
  SSL_CTX_set_ex_data(ctx, Impl::ex_index(), impl.get());
  // Zero leaves the context's own bound in place.
  if (options.min_tls_version != 0) SSL_CTX_set_min_proto_version(ctx, options.min_tls_version);
  if (options.max_tls_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_tls_version);
  if (options.session_resumption) {
    static constexpr unsigned char kContext[] = "lorq-test-relay";
    // With client certificates in use, OpenSSL refuses to resume a session that has no context id.
    // The size leaves out the literal's closing null.
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    if (options.tickets_per_connection) SSL_CTX_set_num_tickets(ctx, *options.tickets_per_connection);
  } else {
    // Tickets would let a client resume without showing its certificate again.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // For TLS 1.3 the option alone only changes the kind of ticket, so the count has to be zero as
    // well. The cache is switched off against resumption by session id.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  SSL_CTX_set_client_hello_cb(ctx, &Impl::client_hello, impl.get());
  impl->reject_alert = options.reject_with_alert.value_or(0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Impl::verify);

  // Last step, because connections can arrive as soon as this returns and the threads use
  // everything configured above.
  if (auto listening = server.listen(std::bind_front(&Impl::serve, impl.get())); !listening) {
    return std::unexpected(listening.error());
  }
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(impl)));
}

std::uint16_t TestRelay::port() const { return impl_->server.port(); }
std::string TestRelay::base_url() const { return impl_->server.base_url(); }

// Goes to the next request read once the answers already queued are used up.
void TestRelay::push_answer(RelayAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued.push_back(std::move(answer));
}

void TestRelay::set_default_answer(RelayAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

void TestRelay::open_gate() {
  {
    // The flag changes under the lock so that a thread between checking its condition and going to
    // sleep cannot miss the notification.
    std::lock_guard lock(impl_->mutex);
    impl_->gate_open = true;
  }
  impl_->wake.notify_all();
}

std::vector<RelayRequest> TestRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Counts TCP accepts, so it can run ahead of `answers_finished` and of the handshake counts.
int TestRelay::connections() const { return impl_->server.accepted(); }

int TestRelay::answers_finished() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->finished;
}

int TestRelay::chunks_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->chunks;
}

RelayHandshakes TestRelay::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::vector<std::string> TestRelay::offered_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->offered;
}

std::vector<std::string> TestRelay::negotiated_suites() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->suites;
}

namespace {

void forget_sessions(SSL_CTX* ctx) {
  // New ticket keys make every ticket handed out so far undecryptable.
  unsigned char keys[80];
  if (RAND_bytes(keys, sizeof keys) == 1) SSL_CTX_set_tlsext_ticket_keys(ctx, keys, sizeof keys);
  // Measured against the furthest possible time the cached sessions count as expired, which covers
  // those resumed by id and not by ticket.
  SSL_CTX_flush_sessions(ctx, std::numeric_limits<long>::max());
}

}  // namespace

void TestRelay::refuse_certificates(std::optional<int> alert) {
  // Set before the sessions are dropped: a resumed handshake does not check the certificate again,
  // so an old session would slip past the refusal. No value means 0, which accepts certificates
  // again.
  impl_->reject_alert = alert.value_or(0);
  forget_sessions(impl_->server.tls().native_handle());
}

std::expected<void, std::string> TestRelay::use_server_root(const std::string& root_pem,
                                                            const std::string& root_key_pem,
                                                            std::optional<std::string_view> alt_names) {
  auto used = impl_->server.use_localhost_certificate(root_pem, root_key_pem, "relay credential", alt_names);
  // A resumed handshake shows no server certificate, so clients would not meet the new one while
  // their old sessions still worked.
  forget_sessions(impl_->server.tls().native_handle());
  return used;
}

void TestRelay::set_tls_versions(int min_version, int max_version) {
  // Applies to connections accepted later, as OpenSSL copies the limits when a connection object
  // is made. Existing sessions are kept.
  SSL_CTX* ctx = impl_->server.tls().native_handle();
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
}

void TestRelay::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    // The order matters: flag, wake-up, then the server's stop, which joins threads that may be
    // waiting on `wake`. A repeated call finds the server already stopping and returns.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
}

}  // namespace lorq::testsupport
