/*
 * Issues week-long localhost certificates from a test root and runs the TLS listener that presents
 * them. The credential goes into the context first; `listen` then stores the handler and starts
 * the accept thread, which registers each socket and gives it a thread for the handshake and the
 * handler. `accept_loop`, `run` and `stop` meet at one mutex: once the stop flag is set no further
 * connection is registered, so the list of threads to join is complete.
 */
#include "tls_test_server.hpp"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <random>
#include <utility>

#include <lorq/test_support/fake_service.hpp>

namespace lorq::testsupport {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Reports the earliest queued error, or just `what` when the queue is empty. The rest is cleared
// so that it cannot be mistaken for the cause of a later failure.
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

// The pointer leads into the BIO's own buffer, so the text must be copied before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Returns the certificate first and its new P-256 key second, both as PEM. The result starts out
// as an error, so an unreadable root or key simply falls through to the frees at the end, which
// accept null.
std::expected<std::pair<std::string, std::string>, std::string> issue_localhost_certificate(
    const std::string& root_pem, const std::string& root_key_pem, std::optional<std::string_view> alt_names) {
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
    // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    // Widened to 64 bits before the addition, so the serial runs from 1 to 4294967296 and is
    // neither zero nor negative.
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), static_cast<std::int64_t>(std::random_device{}()) + 1);
    // Offsets are in seconds from the present: valid from one hour ago until 604800 seconds, or
    // seven days, ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(root));
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, root, cert, nullptr, nullptr, 0);
    bool ok = true;
    // OpenSSL needs a null-terminated string, which a string view does not promise; this copy also
    // outlives the loop that uses its pointer.
    const std::string names(alt_names.value_or(""));
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, names.c_str()}, std::pair{NID_ext_key_usage, "serverAuth"},
          std::pair{NID_basic_constraints, "critical,CA:FALSE"},
          std::pair{NID_key_usage, "critical,digitalSignature"}}) {
      // Without `alt_names` the certificate carries no subject alternative name at all, and
      // "localhost" stands only in the common name.
      if (nid == NID_subject_alt_name && !alt_names) continue;
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // Once false, `ok` stays false and skips the remaining additions. Adding copies the
      // extension, so this one is freed in each round.
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (ok && X509_sign(cert, root_key, EVP_sha256()) > 0) {
      BIO* out = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
      result = std::pair{detail::certificate_pem(cert), bio_text(out)};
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

namespace detail {

std::string certificate_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string text = bio_text(bio);
  BIO_free(bio);
  return text;
}

std::optional<std::string> peer_certificate_pem(SSL* handle) {
  // This call takes a reference of its own, which has to be released below.
  X509* peer = SSL_get1_peer_certificate(handle);
  if (peer == nullptr) return std::nullopt;
  std::string text = certificate_pem(peer);
  X509_free(peer);
  return text;
}

// Destroying a thread that is still joinable would terminate the program.
TlsTestServer::~TlsTestServer() { stop(); }

std::expected<void, std::string> TlsTestServer::use_localhost_certificate(const std::string& root_pem,
                                                                          const std::string& root_key_pem,
                                                                          std::string_view what,
                                                                          std::optional<std::string_view> alt_names) {
  auto cert = issue_localhost_certificate(root_pem, root_key_pem, alt_names);
  if (!cert) return std::unexpected(cert.error());
  boost::system::error_code ec;
  // The certificate must go in before the key: OpenSSL checks a new key against the certificate in
  // place, and on a replacement it would not match the old one.
  tls_.use_certificate_chain(asio::buffer(cert->first), ec);
  if (!ec) tls_.use_private_key(asio::buffer(cert->second), ssl::context::pem, ec);
  if (ec) return std::unexpected(std::string(what) + ": " + ec.message());
  return {};
}

std::expected<void, std::string> TlsTestServer::listen(Serve serve) {
  // Written before the accept thread exists and not changed afterwards, so connection threads can
  // read it without the lock.
  serve_ = std::move(serve);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  // The endpoint asked for port 0, so the real number is known only after the bind.
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
  return {};
}

std::string TlsTestServer::base_url() const { return "https://localhost:" + std::to_string(port_); }

int TlsTestServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void TlsTestServer::accept_loop() {
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    // Taken after the blocking accept, not around it, or `stop` could not get the lock to end the
    // wait.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (ec) continue;
    ++accepted_;
    // Registered under the same lock that checked `stopping_`: `stop` sees both the descriptor and
    // its thread, or the connection is dropped.
    open_fds_.insert(socket.native_handle());
    connections_.emplace_back([this, s = std::move(socket)]() mutable { run(std::move(s)); });
  }
}

void TlsTestServer::run(tcp::socket socket) {
  // Read before the socket moves into the stream, since it is the key for the removal below.
  const int fd = socket.native_handle();
  boost::system::error_code ec;
  TlsStream stream(std::move(socket), tls_);
  // A failed handshake is still passed to the handler, which decides how the connection ends.
  stream.handshake(ssl::stream_base::server, ec);
  serve_(stream, ec);
  // Forgotten before the stream closes it, so `stop` never shuts down a reused number.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
}

void TlsTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Shutting down wakes blocked reads and writes but leaves each descriptor open, so the owning
    // thread remains the one that closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined before the acceptor is closed and before the connection list is taken; after this
  // nothing can add to the list.
  if (accept_thread_.joinable()) accept_thread_.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads = std::move(connections_);
  }
  // Joined without the lock, because `run` needs it to remove its descriptor before it can finish.
  for (auto& thread : threads) thread.join();
}

}  // namespace detail
}  // namespace lorq::testsupport
