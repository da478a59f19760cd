#include <lorq/testsupport/fake_service.hpp>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace lorq::testsupport {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string openssl_error(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string text = bio_text(bio);
  BIO_free(bio);
  return text;
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> issue_localhost_certificate(
    const std::string& root_pem, const std::string& root_key_pem) {
  BIO* root_bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = PEM_read_bio_X509(root_bio, nullptr, nullptr, nullptr);
  BIO_free(root_bio);
  BIO* key_bio = BIO_new_mem_buf(root_key_pem.data(), static_cast<int>(root_key_pem.size()));
  EVP_PKEY* root_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::expected<std::pair<std::string, std::string>, std::string> result =
      std::unexpected(std::string("localhost certificate"));
  if (root != nullptr && root_key != nullptr && key != nullptr && cert != nullptr) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), static_cast<std::int64_t>(std::random_device{}()) + 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(root));
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, root, cert, nullptr, nullptr, 0);
    bool ok = true;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_ext_key_usage, "serverAuth"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    if (ok && X509_sign(cert, root_key, EVP_sha256()) > 0) {
      BIO* out = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
      result = std::pair{certificate_pem(cert), bio_text(out)};
      BIO_free(out);
    } else {
      result = std::unexpected(openssl_error("signing the localhost certificate"));
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(root_key);
  X509_free(root);
  return result;
}

struct FakeService::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, std::deque<ScriptedAnswer>> queued;
  std::map<std::string, AnswerHandler> handlers;
  std::vector<LoggedRequest> log;
  std::set<int> open_fds;
  std::vector<std::thread> connections;

  ScriptedAnswer pick(const LoggedRequest& request) {
    auto path = request.target.substr(0, request.target.find('?'));
    AnswerHandler handler;
    {
      std::lock_guard lock(mutex);
      log.push_back(request);
      auto found = queued.find(path);
      if (found != queued.end() && !found->second.empty()) {
        ScriptedAnswer answer = std::move(found->second.front());
        found->second.pop_front();
        return answer;
      }
      if (auto h = handlers.find(path); h != handlers.end()) handler = h->second;
    }
    if (handler) return handler(request);
    return ScriptedAnswer{404, R"({"code":"NOT_FOUND"})", {}, {}, false, {}, false};
  }

  // Waits until the service stops or `delay` passes (forever when silent); true when stopping.
  bool wait(std::optional<std::chrono::milliseconds> delay) {
    std::unique_lock lock(mutex);
    if (!delay) {
      wake.wait(lock, [&] { return stopping; });
      return true;
    }
    return wake.wait_for(lock, *delay, [&] { return stopping; });
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    boost::system::error_code ec;
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(4 * 1024 * 1024);
      http::read(stream, buffer, parser, ec);
      if (!ec) {
        const auto& message = parser.get();
        LoggedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
          request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        if (X509* peer = SSL_get1_peer_certificate(stream.native_handle()); peer != nullptr) {
          request.client_certificate_pem = certificate_pem(peer);
          X509_free(peer);
        }
        ScriptedAnswer answer = pick(request);
        bool stopped = false;
        if (answer.silent) {
          stopped = wait(std::nullopt);
        } else if (answer.delay.count() > 0) {
          stopped = wait(answer.delay);
        }
        if (!stopped) {
          http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
          for (const auto& [name, value] : answer.headers) response.set(name, value);
          response.set(http::field::connection, "close");
          response.body() = std::move(answer.body);
          if (answer.chunked) {
            response.chunked(true);
          } else if (answer.declared_length) {
            response.content_length(*answer.declared_length);
          } else {
            response.prepare_payload();
          }
          http::response_serializer<http::string_body> serializer(response);
          http::write(stream, serializer, ec);
          if (!ec) stream.shutdown(ec);
        }
      }
    }
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
  }

  void accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      open_fds.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeService::~FakeService() { stop(); }

std::expected<std::unique_ptr<FakeService>, std::string> FakeService::start(const FakeServiceOptions& options) {
  auto cert = issue_localhost_certificate(options.server_root_pem, options.server_root_key_pem);
  if (!cert) return std::unexpected(cert.error());
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(cert->first), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(cert->second), ssl::context::pem, ec);
  if (ec) return std::unexpected("server credential: " + ec.message());
  if (options.request_client_certificate || options.require_client_certificate) {
    if (!options.client_ca_pem.empty()) impl->tls.add_certificate_authority(asio::buffer(options.client_ca_pem), ec);
    if (ec) return std::unexpected("client CA: " + ec.message());
    int mode = ssl::verify_peer;
    if (options.require_client_certificate) mode |= ssl::verify_fail_if_no_peer_cert;
    impl->tls.set_verify_mode(mode);
    if (options.client_verify_time) {
      X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(impl->tls.native_handle()),
                                 static_cast<time_t>(*options.client_verify_time));
    }
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

std::uint16_t FakeService::port() const { return impl_->port; }
std::string FakeService::base_url() const { return "https://localhost:" + std::to_string(impl_->port); }

void FakeService::push_answer(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[path].push_back(std::move(answer));
}

void FakeService::set_handler(const std::string& path, AnswerHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<LoggedRequest> FakeService::requests_to(const std::string& path) const {
  std::vector<LoggedRequest> out;
  for (auto& request : requests()) {
    if (request.target.substr(0, request.target.find('?')) == path) out.push_back(std::move(request));
  }
  return out;
}

void FakeService::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void FakeService::stop() {
  if (!impl_) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->wake.notify_all();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    threads = std::move(impl_->connections);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace lorq::testsupport
