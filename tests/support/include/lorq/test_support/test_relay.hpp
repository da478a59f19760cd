#pragma once
// A scripted relay for the router's forwarding tests: TLS on 127.0.0.1 (port chosen by the
// system) with a "localhost" certificate from a given root, a client certificate required
// and checked against a given CA, and answers scripted per request: status, headers, body
// chunks with pauses or a gate the test opens, an event stream, a body cut off part-way, a
// TLS alert of the test's choice, or silence. It logs every request head with the client
// certificate it came with.
//
// Each connection is served on its own thread; `stop` (or the destructor) closes every
// connection, wakes every pause and gate and joins the threads, so a test always ends by
// itself. All members are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/test_support/fake_service.hpp>

namespace lorq::testsupport {

struct RelayChunk {
  std::string data;
  // Pauses this long before the chunk is sent.
  std::chrono::milliseconds delay{0};
  // Waits until the test calls `open_gate` before the chunk is sent.
  bool wait_for_gate = false;
};

struct RelayAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<RelayChunk> chunks;
  // Chunked transfer coding; otherwise a Content-Length of the chunks' total (or
  // `declared_length`).
  bool chunked = true;
  std::optional<std::uint64_t> declared_length;
  // Neither chunked nor a length: the body ends with the connection.
  bool close_delimited = false;
  // Sent with the final chunk of a chunked body.
  std::vector<std::pair<std::string, std::string>> trailers;
  // After the chunks, cut the connection: no final chunk, no TLS close.
  bool abort_after_chunks = false;
  // Reads the request and never answers (until the relay stops).
  bool silent = false;
  // Holds the head (and all after it) until the test calls `open_gate`.
  bool head_waits_for_gate = false;
};

// Answers with `status` and one body chunk.
RelayAnswer simple_answer(std::uint16_t status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {});

struct RelayRequest {
  std::string method;
  std::string target;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> client_certificate_pem;

  // The first value of `name` (ASCII case ignored).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct TestRelayOptions {
  // The root that signs the relay's "localhost" certificate, with its key.
  std::string server_root_pem;
  std::string server_root_key_pem;
  // Client certificates must chain to this CA.
  std::string client_ca_pem;
  // The TLS versions the relay speaks (OpenSSL's TLS1_2_VERSION / TLS1_3_VERSION); 0 leaves
  // the library's default.
  int min_tls_version = 0;
  int max_tls_version = 0;
  // Refuse every client certificate with this TLS alert description (48 unknown_ca, 44
  // certificate_revoked, 40 handshake_failure ...). In TLS 1.3 the client learns of it
  // only after its side of the handshake, when it reads.
  std::optional<int> reject_with_alert;
  // Lets clients resume their TLS sessions (tickets and the server's session cache); off,
  // every handshake is a full one.
  bool session_resumption = false;
  // TLS 1.3 tickets sent per connection; none leaves the library's default (two).
  std::optional<std::size_t> tickets_per_connection;
};

// How the relay's TLS handshakes went, counted over all connections.
struct RelayHandshakes {
  // Completed handshakes that checked a client certificate.
  int full = 0;
  // Completed handshakes that resumed an earlier session.
  int resumed = 0;
  // Client hellos that offered a session to resume (a pre-shared key, or a session
  // ticket), whether or not the relay took it.
  int offered = 0;
  // Client hellos that offered TLS 1.3, whether or not the relay speaks it.
  int offered_tls13 = 0;
  // Client hellos whose TLS 1.3 key exchange modes allow resuming without a fresh key
  // exchange (psk_ke), and those that allow it with one (psk_dhe_ke).
  int offered_psk_ke = 0;
  int offered_psk_dhe_ke = 0;
  // Completed handshakes at TLS 1.3.
  int tls13 = 0;
  bool operator==(const RelayHandshakes&) const = default;
};

class TestRelay {
 public:
  static std::expected<std::unique_ptr<TestRelay>, std::string> start(const TestRelayOptions& options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "https://localhost:PORT".
  [[nodiscard]] std::string base_url() const;

  // Queued answers go first, in order; then the default answer (200 "ok").
  void push_answer(RelayAnswer answer);
  void set_default_answer(RelayAnswer answer);

  // Lets every chunk waiting for the gate go, and every later one.
  void open_gate();

  [[nodiscard]] std::vector<RelayRequest> requests() const;
  // TCP connections accepted so far.
  [[nodiscard]] int connections() const;
  // Connections whose answer is complete (or was cut off as scripted).
  [[nodiscard]] int answers_finished() const;
  // Body chunks written so far, over all connections.
  [[nodiscard]] int chunks_sent() const;
  [[nodiscard]] RelayHandshakes handshakes() const;
  // What each client hello that offered a session offered, in order: the first TLS 1.3
  // pre-shared key identity (the ticket) or the TLS 1.2 session ticket.
  [[nodiscard]] std::vector<std::string> offered_sessions() const;
  // The cipher suite (its standard name) of each completed handshake, in order.
  [[nodiscard]] std::vector<std::string> negotiated_suites() const;

  // From now on refuses every client certificate with `alert` (none: accepts them again)
  // and forgets every session it issued, so no earlier session resumes past the refusal.
  void refuse_certificates(std::optional<int> alert);

  // From now on presents a "localhost" certificate signed by `root_pem` (with its key), and
  // forgets every session it issued. Its subject alternative names are `alt_names` (see
  // issue_localhost_certificate; nullopt: none, only the subject CN names localhost).
  [[nodiscard]] std::expected<void, std::string> use_server_root(
      const std::string& root_pem, const std::string& root_key_pem,
      std::optional<std::string_view> alt_names = kLocalhostAltNames);

  // The TLS versions of the connections accepted from now on, as in the options.
  void set_tls_versions(int min_version, int max_version);
  // Closes the listener and every connection; a stopped relay refuses connections.
  void stop();

  struct Impl;

 private:
  explicit TestRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorq::testsupport
