#include "connection.hpp"

#include "handlers.hpp"
#include "request_checks.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace lorq::router {
namespace {

using namespace asio::experimental::awaitable_operators;

// What a failed head read means for the connection: the client went away or was too
// slow (close quietly), or it sent something that is no HTTP request (answer 400).
bool is_refused_head(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

std::chrono::steady_clock::duration as_steady(Duration limit) {
  using steady = std::chrono::steady_clock::duration;
  const auto max_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::max()).count();
  if (limit.count() > static_cast<std::uint64_t>(max_ns)) return steady::max();
  return std::chrono::duration_cast<steady>(std::chrono::nanoseconds(static_cast<std::int64_t>(limit.count())));
}

// An answer to HEAD carries the head (with the length GET would have) and no body.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, RouterAnswer& answer, bool head_only = false) {
  answer.prepare_payload();
  if (head_only) {
    http::response_serializer<http::string_body> serializer(answer);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kAwaitTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, answer, kAwaitTuple);
  co_return !ec;
}

// Ends once the client has closed the connection (or it failed); pending bytes of a
// pipelined request are left alone and the wait goes on until it is cancelled.
asio::awaitable<void> watch_for_hangup(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwaitTuple);
    if (ec) co_return;
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (n > 0) {
      asio::steady_timer forever(socket.get_executor(), std::chrono::steady_clock::time_point::max());
      co_await forever.async_wait(kAwaitTuple);
      co_return;
    }
  }
}

}  // namespace

void LocalConnection::stop_after_request() {
  stopping_ = true;
  if (!busy_) close_stream();
}

void LocalConnection::abort() {
  stopping_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
  close_stream();
}

void LocalConnection::close_stream() {
  if (stream_ != nullptr) {
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->close();
  }
}

asio::awaitable<void> serve_local_connection(tcp::socket socket, RouterServiceContext context, RouterTimings timings,
                                             std::shared_ptr<RouterCoreStatus> status,
                                             std::shared_ptr<LocalConnection> control) {
  beast::tcp_stream stream(std::move(socket));
  control->stream_ = &stream;
  struct Detach {
    LocalConnection& control;
    ~Detach() {
      control.stream_ = nullptr;
      control.busy_ = false;
    }
  } detach{*control};

  beast::flat_buffer buffer;
  const auto head_limit = as_steady(timings.header_read_timeout);
  while (!control->stopping_) {
    control->busy_ = false;
    RequestParser parser;
    configure_request_parser(parser);
    // Armed before every head read, so an idle keep-alive connection is closed after it too.
    if (head_limit == std::chrono::steady_clock::duration::max()) {
      stream.expires_never();
    } else {
      stream.expires_after(head_limit);
    }
    auto [read_error, read_bytes] = co_await http::async_read_header(stream, buffer, parser, kAwaitTuple);
    if (read_error) {
      if (is_refused_head(read_error) && !control->stopping_) {
        stream.expires_never();
        auto answer = bad_request_response();
        co_await write_answer(stream, answer);
      }
      break;
    }
    control->busy_ = true;
    stream.expires_never();

    auto& head = parser.get().base();
    if (has_ambiguous_framing(head)) {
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

    IncomingRequest request{head};
    RouterAnswer answer;
    if (parser.is_done()) {
      // A client that hangs up while its request waits (for a permit or the relay) takes
      // its request with it, so it holds no permit it cannot use.
      auto outcome =
          co_await (handle_router_request(request, context, timings, *status) || watch_for_hangup(stream.socket()));
      if (outcome.index() == 1) break;
      answer = std::move(std::get<0>(outcome));
    } else {
      answer = co_await handle_router_request(request, context, timings, *status);
    }
    answer.version(head.version());
    // A body the handler left unread would be taken for the next request's head.
    const bool keep_alive = parser.get().keep_alive() && parser.is_done() && !control->stopping_;
    answer.keep_alive(keep_alive);
    if (!co_await write_answer(stream, answer, head.method() == http::verb::head) || !keep_alive) break;
  }

  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace lorq::router
