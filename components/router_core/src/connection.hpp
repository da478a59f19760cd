#pragma once
// One accepted agent connection: HTTP/1.1 with keep-alive, a time limit on every
// request-head read, and the checks that run before anything is answered.

#include <functional>
#include <memory>

#include <lorq/router/config.hpp>
#include <lorq/router/core.hpp>

#include "asio_types.hpp"
#include "request_watch.hpp"
#include "service_context.hpp"

namespace lorq::router {

// The supervisor's hold on a connection task.
class LocalConnection {
 public:
  explicit LocalConnection(const asio::any_io_executor& executor) : watch_(executor) {}

  // Between requests (waiting for or reading a head) the connection is idle; from a
  // complete head until its answer is written it has a request in flight.
  [[nodiscard]] bool busy() const { return busy_; }

  // Lets the request in flight finish and then closes; an idle connection closes at once.
  void stop_after_request();
  // Cuts the connection now, cancelling its request in flight.
  void abort();

  // The connection task's cancellation slot (bound when the task is spawned).
  asio::cancellation_slot cancellation_slot() { return watch_.slot(); }

  // Called once when the connection task ends, however it ends (even when its frame is
  // destroyed by a fault that never resumed it).
  void on_closed(std::function<void()> callback) { on_closed_ = std::move(callback); }

 private:
  friend asio::awaitable<void> serve_local_connection(tcp::socket socket, RouterServiceContext context,
                                                      RouterTimings timings, std::shared_ptr<RouterCoreStatus> status,
                                                      std::shared_ptr<LocalConnection> control);
  void close_stream();

  std::function<void()> on_closed_;
  bool busy_ = false;
  bool stopping_ = false;
  tcp::socket* stream_ = nullptr;
  // The request deadline and the hang-up watch; its signal also serves abort().
  RequestWatch watch_;
};

// Serves the connection until the client closes it, a head read passes
// `header_read_timeout`, an I/O or protocol error happens, or `control` ends it.
asio::awaitable<void> serve_local_connection(tcp::socket socket, RouterServiceContext context, RouterTimings timings,
                                             std::shared_ptr<RouterCoreStatus> status,
                                             std::shared_ptr<LocalConnection> control);

}  // namespace lorq::router
