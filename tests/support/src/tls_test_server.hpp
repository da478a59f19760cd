#pragma once
// The TLS-on-loopback plumbing under the fake enrollment service and the test relay: a
// "localhost" server credential issued by a test root, a listener on 127.0.0.1 on a port
// the system picks, one thread per connection, the request read together with the client
// certificate it came with, and a stop that closes every connection and joins every thread.
//
// What a connection does after the handshake, and any waiting it does, belongs to the
// owner; the owner wakes its own waits before it calls `stop`.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <lorq/test_support/fake_service.hpp>

namespace lorq::testsupport::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// PEM text of `cert`.
std::string certificate_pem(X509* cert);

// PEM text of the certificate the peer presented on `handle`, when it presented one.
std::optional<std::string> peer_certificate_pem(SSL* handle);

class TlsTestServer {
 public:
  // Runs on the connection's own thread once the server side of the handshake is over;
  // `handshake` holds its failure, if any. The socket stays open until this returns.
  using Serve = std::function<void(TlsStream& stream, const boost::system::error_code& handshake)>;

  TlsTestServer() = default;
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // For settings beyond the credential (client CA, verify mode, versions).
  boost::asio::ssl::context& tls() { return tls_; }

  // Presents a fresh "localhost" certificate signed by the root, with `alt_names` as in
  // issue_localhost_certificate; a failure to load it reads "<what>: <reason>".
  std::expected<void, std::string> use_localhost_certificate(
      const std::string& root_pem, const std::string& root_key_pem, std::string_view what,
      std::optional<std::string_view> alt_names = kLocalhostAltNames);

  // Listens on 127.0.0.1 and serves every accepted connection with `serve`.
  std::expected<void, std::string> listen(Serve serve);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://localhost:PORT".
  [[nodiscard]] std::string base_url() const;
  // TCP connections accepted so far.
  [[nodiscard]] int accepted() const;

  // Closes the listener, shuts every open connection down and joins every thread. Safe to
  // call more than once.
  void stop();

 private:
  void accept_loop();
  void run(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  Serve serve_;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
};

// Reads one request from `stream` into `out`: method, target, fields in the order received
// with their names as sent, body (at most `body_limit` bytes) and the client certificate.
// False when the request could not be read.
template <class Request>
bool read_request(TlsStream& stream, std::size_t body_limit, Request& out) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  http::read(stream, buffer, parser, ec);
  if (ec) return false;
  const auto& message = parser.get();
  out.method = std::string(message.method_string());
  out.target = std::string(message.target());
  for (const auto& field : message) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = message.body();
  out.client_certificate_pem = peer_certificate_pem(stream.native_handle());
  return true;
}

}  // namespace lorq::testsupport::detail
