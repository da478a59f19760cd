#pragma once
// The TLS client stream of one exchange with the relay. OpenSSL works through a small BIO,
// in place of a pair of memory BIOs with a copy of every record through them and two zeroed
// record buffers per connection: what it writes during one TLS call is gathered and leaves
// in one send when the call returns (the handshake's last flight and the request written
// behind it share one send). What it reads comes from the stream's own input block, filled
// by a receive on the socket's reactor: the socket stays registered with epoll as it was
// opened (edge-triggered), where a wait for readiness would register it anew each time, and
// a receive that emptied the socket waits for its next edge without another system call.
//
// Completions never run inside the initiating call; errors read as those of Asio's TLS
// stream (an end of the connection without the peer's close alert is stream_truncated,
// the close alert itself eof, a TLS failure the first error of OpenSSL's queue, a socket
// failure the socket's error).

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "asio_types.hpp"
#include "block_pool.hpp"
#include "stage_times.hpp"

namespace lorq::router {

class RelayTlsStream {
 public:
  using executor_type = asio::any_io_executor;  // NOLINT(readability-identifier-naming): the name Asio asks for

  // Throws boost::system::system_error when the TLS objects cannot be made.
  RelayTlsStream(const executor_type& executor, asio::ssl::context& context);
  ~RelayTlsStream();
  RelayTlsStream(const RelayTlsStream&) = delete;
  RelayTlsStream& operator=(const RelayTlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The peer the handshake expects: its chain must lead to the context's anchors and its
  // leaf must name `host` among its subject alternative names (never by its subject CN), a
  // DNS name (also sent as the server name) or an address literal (checked against the
  // certificate's addresses; the server name carries names only).
  [[nodiscard]] bool set_peer_name(const std::string& host);

  // Where the end of the handshake is stamped (see stage_times.hpp); null for none.
  void set_stages(StageTimes* stages) { stages_ = stages; }

  // The exchange takes the connection's end as complete (a body that ends with it), so the
  // cut that ended it is no failure of the relay's.
  void accept_end() { relay_failed_ = false; }

  // The client handshake on its own; otherwise the first write runs it.
  template <typename Token>
  auto async_handshake(Token&& token) {
    return asio::async_compose<Token, void(beast::error_code)>(Op<false>{*this, Call::kHandshake, nullptr, 0}, token,
                                                               socket_);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer piece = *it;
      if (piece.size() > 0) {
        first = piece;
        break;
      }
    }
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        Op<true>{*this, Call::kRead, first.data(), first.size()}, token, socket_);
  }

  // Writes at most kWriteLimit bytes; several buffers are gathered into one record.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const void* data = nullptr;
    std::size_t size = 0;
    const auto begin = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    std::size_t pieces = 0;
    for (auto it = begin; it != end; ++it) {
      const asio::const_buffer piece = *it;
      if (piece.size() == 0) continue;
      ++pieces;
      data = piece.data();
      size = piece.size();
    }
    if (pieces > 1) {
      gathered_.clear();
      for (auto it = begin; it != end && gathered_.size() < kWriteLimit; ++it) {
        const asio::const_buffer piece = *it;
        const auto* bytes = static_cast<const char*>(piece.data());
        const std::size_t take = std::min(piece.size(), kWriteLimit - gathered_.size());
        gathered_.insert(gathered_.end(), bytes, bytes + take);
      }
      data = gathered_.data();
      size = gathered_.size();
    }
    if (size > kWriteLimit) size = kWriteLimit;
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        Op<true>{*this, Call::kWrite, const_cast<void*>(data), size}, token, socket_);
  }

  // One record's worth of application data.
  static constexpr std::size_t kWriteLimit = 16 * 1024;
  // A record of the largest size with its header and expansion.
  static constexpr std::size_t kInputBytes = 18 * 1024;

 private:
  enum class Call : std::uint8_t { kHandshake, kRead, kWrite };
  enum class Next : std::uint8_t { kDone, kWantRead };

  // Runs one TLS call on (data, size); on kDone, `error` and `transferred` are its outcome.
  Next step(Call call, void* data, std::size_t size, beast::error_code& error, std::size_t& transferred);
  // Sends the gathered output without waiting; false when some is left for an async write.
  bool send_now(beast::error_code& error);
  // The outcome of a receive into the input block.
  void take_input(const beast::error_code& error, std::size_t received);
  [[nodiscard]] std::size_t unsent() const { return output_.get().size() - output_sent_; }
  void clear_output() {
    output_.get().clear();
    output_sent_ = 0;
  }

  static int bio_write(BIO* bio, const char* data, int size);
  static int bio_read(BIO* bio, char* data, int size);
  static long bio_ctrl(BIO* bio, int command, long number, void* pointer);
  static const BIO_METHOD* bio_method();

  template <bool Sized>
  struct Op {
    RelayTlsStream& stream;
    Call call;
    void* data;
    std::size_t size;
    enum class State : std::uint8_t { kStart, kSending, kReading, kPosted } state = State::kStart;
    Next pending = Next::kDone;
    beast::error_code result;
    std::size_t transferred = 0;

    template <typename Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t read = 0) {
      switch (state) {
        case State::kStart:
          if (call != Call::kHandshake && size == 0) {
            post(self);
            return;
          }
          break;
        case State::kSending:
          stream.clear_output();
          if (ec) return finish(self, ec, 0);
          if (pending == Next::kWantRead) return wait(self);
          return finish(self, result, transferred);
        case State::kReading:
          // The socket's bytes (or its end) for the TLS library's next read.
          if (ec == asio::error::operation_aborted) return finish(self, ec, 0);
          stream.take_input(ec, read);
          break;
        case State::kPosted:
          return finish(self, result, transferred);
      }
      const bool first = state == State::kStart;
      pending = stream.step(call, data, size, result, transferred);
      if constexpr (kStageTimesBuild) {
        if (stream.stages_ != nullptr && SSL_is_init_finished(stream.ssl_) == 1) {
          stream.stages_->stamp(Stage::kHandshakeDone);
        }
      }
      if (stream.unsent() > 0) {
        beast::error_code send_error;
        if (!stream.send_now(send_error)) {
          state = State::kSending;
          const char* rest = stream.output_.get().data() + stream.output_sent_;
          asio::async_write(stream.socket_, asio::buffer(rest, stream.unsent()), std::move(self));
          return;
        }
        stream.clear_output();
        if (send_error) {
          result = send_error;
          transferred = 0;
          pending = Next::kDone;
        }
      }
      if (pending == Next::kWantRead) return wait(self);
      if (first) return post(self);
      finish(self, result, transferred);
    }

    // The TLS library has taken all the input: receive more. The reactor tries the socket
    // at once unless its last receive emptied it, and otherwise waits for its next edge.
    template <typename Self>
    void wait(Self& self) {
      state = State::kReading;
      stream.socket_.async_receive(asio::buffer(stream.input_.data(), kInputBytes), std::move(self));
    }
    // An outcome known in the initiating call is handed on from the executor's queue.
    template <typename Self>
    void post(Self& self) {
      state = State::kPosted;
      asio::post(stream.socket_.get_executor(), std::move(self));
    }
    template <typename Self>
    void finish(Self& self, beast::error_code ec, std::size_t n) {
      if (ec && ec != asio::error::operation_aborted && ec != asio::error::eof) stream.relay_failed_ = true;
      if constexpr (Sized) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // What the TLS library wrote during the current call, and how much of it has left; its
  // string comes from the thread's pool.
  PooledText output_;
  std::size_t output_sent_ = 0;
  // Several write buffers gathered into one.
  std::vector<char> gathered_;
  // The relay's bytes not yet taken by the TLS library: [input_begin_, input_end_) of the
  // block, which holds a whole record of the largest size.
  PooledBlock<kInputBytes> input_;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  // What the socket's reads met: its end, or the errno of its failure.
  bool input_ended_ = false;
  int input_errno_ = 0;
  // The relay failed the connection: an operation ended with an error of the peer's side (a
  // TLS failure or alert, a cut without the close alert, a socket error), not with the
  // router's own cancellation or the relay's close alert. Its session is then left to spoil.
  bool relay_failed_ = false;
  StageTimes* stages_ = nullptr;
};

}  // namespace lorq::router
