#include "relay_tls_stream.hpp"

#include "socket_send.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace lorq::router {

const BIO_METHOD* RelayTlsStream::bio_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
    if (made == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(made, &RelayTlsStream::bio_write);
    BIO_meth_set_read(made, &RelayTlsStream::bio_read);
    BIO_meth_set_ctrl(made, &RelayTlsStream::bio_ctrl);
    return made;
  }();
  return method;
}

RelayTlsStream::RelayTlsStream(const executor_type& executor, asio::ssl::context& context) : socket_(executor) {
  const BIO_METHOD* method = bio_method();
  ssl_ = method != nullptr ? SSL_new(context.native_handle()) : nullptr;
  BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    const beast::error_code error(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    throw boost::system::system_error(error, "relay tls stream");
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The library takes all the input at hand at once, not a record header and then its body.
  SSL_set_read_ahead(ssl_, 1);
}

RelayTlsStream::~RelayTlsStream() {
  if (ssl_ == nullptr) return;
  // However the router ends the connection (the answer complete, the agent gone, the
  // deadline passed, the relay still thinking), the session the relay gave stays resumable
  // unless the relay failed the connection: OpenSSL spoils the session of a connection
  // freed unclosed, and that session is the object later hellos offer. Marking the close as
  // done sends nothing; the relay sees the TCP connection end either way.
  if (!relay_failed_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  // Frees the BIO too; the socket closes after it.
  SSL_free(ssl_);
}

bool RelayTlsStream::set_peer_name(const std::string& host) {
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // The certificate names its host by its subject alternative names alone, as WebPKI has
  // it: a leaf without a matching one is refused even when its subject CN names the host.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  boost::system::error_code address_error;
  (void)asio::ip::make_address(host, address_error);
  if (!address_error) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

RelayTlsStream::Next RelayTlsStream::step(Call call, void* data, std::size_t size, beast::error_code& error,
                                          std::size_t& transferred) {
  ERR_clear_error();
  const int length = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
  int result = 0;
  switch (call) {
    case Call::kHandshake:
      result = SSL_do_handshake(ssl_);
      break;
    case Call::kRead:
      result = SSL_read(ssl_, data, length);
      break;
    case Call::kWrite:
      result = SSL_write(ssl_, data, length);
      break;
  }
  const int code = SSL_get_error(ssl_, result);
  error = {};
  transferred = 0;
  switch (code) {
    case SSL_ERROR_NONE:
      if (call != Call::kHandshake) transferred = static_cast<std::size_t>(result);
      return Next::kDone;
    case SSL_ERROR_WANT_READ:
      return Next::kWantRead;
    case SSL_ERROR_ZERO_RETURN:
      error = asio::error::eof;
      return Next::kDone;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL: {
      const unsigned long queued = ERR_get_error();
      if (input_errno_ != 0) {
        error = beast::error_code(input_errno_, boost::system::system_category());
      } else if (queued != 0) {
        error = beast::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      } else if (input_ended_) {
        // As Asio's stream has it: only after the peer's close alert is the end clean.
        const bool closed = (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
        error = closed ? beast::error_code(asio::error::eof) : beast::error_code(asio::ssl::error::stream_truncated);
      } else {
        error = asio::ssl::error::unspecified_system_error;
      }
      return Next::kDone;
    }
    default:
      // Writes never wait: the output is gathered in memory.
      error = asio::ssl::error::unexpected_result;
      return Next::kDone;
  }
}

bool RelayTlsStream::send_now(beast::error_code& error) {
  error = {};
  while (unsent() > 0) {
    const asio::const_buffer rest(output_.get().data() + output_sent_, unsent());
    const std::size_t sent = send_without_waiting(socket_.native_handle(), {&rest, 1}, error);
    if (error) return true;
    if (sent == 0) return false;
    output_sent_ += sent;
  }
  return true;
}

int RelayTlsStream::bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  auto* self = static_cast<RelayTlsStream*>(BIO_get_data(bio));
  self->output_.get().append(data, static_cast<std::size_t>(size));
  return size;
}

void RelayTlsStream::take_input(const beast::error_code& error, std::size_t received) {
  input_begin_ = 0;
  input_end_ = error ? 0 : received;
  if (error == asio::error::eof) {
    input_ended_ = true;
  } else if (error) {
    input_errno_ = error.category() == boost::system::system_category() ? error.value() : EIO;
  }
}

int RelayTlsStream::bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  auto* self = static_cast<RelayTlsStream*>(BIO_get_data(bio));
  if (self->input_begin_ < self->input_end_) {
    const std::size_t take = std::min(static_cast<std::size_t>(size), self->input_end_ - self->input_begin_);
    std::memcpy(data, self->input_.data() + self->input_begin_, take);
    self->input_begin_ += take;
    return static_cast<int>(take);
  }
  if (self->input_errno_ != 0) return -1;
  if (self->input_ended_) return 0;
  // Nothing at hand: the stream receives when the TLS call returns, after any bytes of ours
  // (the hello, a flight of the handshake) have left.
  BIO_set_retry_read(bio);
  return -1;
}

long RelayTlsStream::bio_ctrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Sent when the TLS call returns.
      return 1;
    case BIO_CTRL_PENDING: {
      const auto* self = static_cast<const RelayTlsStream*>(BIO_get_data(bio));
      return static_cast<long>(self->input_end_ - self->input_begin_);
    }
    default:
      return 0;
  }
}

}  // namespace lorq::router
