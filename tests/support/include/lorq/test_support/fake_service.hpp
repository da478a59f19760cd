#pragma once
// A fake HTTPS service on 127.0.0.1 (port chosen by the system) for the enrollment service
// and the relay's renewal endpoint: TLS with a certificate for "localhost" issued by a
// given root, an optional client-certificate request, scripted answers per path, and a log
// of every request with its body and the client certificate it came with.
//
// Each connection is served on its own thread; `stop` (or the destructor) closes every
// connection, wakes every delayed or silent answer and joins the threads, so a test always
// ends by itself. All members are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorq::testsupport {

struct ScriptedAnswer {
  std::uint16_t status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Accepts the request and never answers (until the service stops).
  bool silent = false;
  // Declares this content length instead of the body's size.
  std::optional<std::uint64_t> declared_length;
  // Sends the body chunked, without a declared length.
  bool chunked = false;
};

struct LoggedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // PEM of the certificate the client presented, when it presented one.
  std::optional<std::string> client_certificate_pem;
};

struct FakeServiceOptions {
  // The root that signs the service's "localhost" certificate, with its key (PEM).
  std::string server_root_pem;
  std::string server_root_key_pem;
  // Ask the client for a certificate (verified against `client_ca_pem`).
  bool request_client_certificate = false;
  // Refuse the handshake without a valid client certificate.
  bool require_client_certificate = false;
  std::string client_ca_pem;
  // Unix time at which client certificates are checked (fixtures live at a fixed "now").
  std::optional<std::int64_t> client_verify_time;
};

using AnswerHandler = std::function<ScriptedAnswer(const LoggedRequest&)>;

class FakeService {
 public:
  static std::expected<std::unique_ptr<FakeService>, std::string> start(const FakeServiceOptions& options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "https://localhost:PORT".
  [[nodiscard]] std::string base_url() const;

  // Queues an answer for the next request to `path`; queued answers go first, in order.
  void push_answer(const std::string& path, ScriptedAnswer answer);
  // Answers every request to `path` that finds no queued answer.
  void set_handler(const std::string& path, AnswerHandler handler);
  // Without either, a path answers 404 {"code":"NOT_FOUND"}.

  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  [[nodiscard]] std::vector<LoggedRequest> requests_to(const std::string& path) const;
  void clear_log();

  void stop();

  struct Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The subject alternative names of the "localhost" certificates the test servers present.
inline constexpr std::string_view kLocalhostAltNames = "DNS:localhost,IP:127.0.0.1";

// A certificate with the subject CN=localhost (server authentication) and a fresh P-256
// key, signed by `root_pem`/`root_key_pem`; answers {certificate PEM, key PEM}. Its subject
// alternative names are `alt_names` (OpenSSL's configuration form); nullopt leaves the
// extension out, so only the subject names the host.
std::expected<std::pair<std::string, std::string>, std::string> issue_localhost_certificate(
    const std::string& root_pem, const std::string& root_key_pem,
    std::optional<std::string_view> alt_names = kLocalhostAltNames);

}  // namespace lorq::testsupport
