// router_proxy_events --port-file FILE [--events N --interval-ms M]: the event stream of the
// benchmark's upstream. It listens for plain HTTP on 127.0.0.1 (a free port, written to
// FILE) and stands behind the upstream nginx, which does the mutual TLS; every request is
// answered with N events of type text/event-stream, M milliseconds apart, and then the end
// of the stream.
//
// Each event carries the moment it was written, "data: <CLOCK_REALTIME nanoseconds> ...",
// taken right before the write, so a client on the same machine measures the delay from
// this write to its own read with the same clock.
//
// It runs until it is signalled; each connection is served on a detached thread.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct Options {
  std::string port_file;
  int events = 200;
  int interval_ms = 10;
};

std::int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// About the size of one event of a streamed model answer.
constexpr std::string_view kPadding =
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"lorem ipsum\"}}";

void serve(tcp::socket socket, const Options& options) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::read(socket, buffer, request, ec);
  if (ec) return;

  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(false);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  http::write_header(socket, serializer, ec);
  if (ec) return;

  socket.set_option(tcp::no_delay(true), ec);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < options.events; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(options.interval_ms);
    std::string event = "data: " + std::to_string(realtime_ns()) + " " + std::string(kPadding) + "\n\n";
    net::write(socket, http::make_chunk(net::buffer(event)), ec);
    if (ec) return;
  }
  net::write(socket, http::make_chunk_last(), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Let the proxy read the end before the socket goes.
  char sink[256];
  while (!ec) socket.read_some(net::buffer(sink), ec);
}

bool parse_int(const char* text, int& out) {
  try {
    std::size_t used = 0;
    out = std::stoi(text, &used);
    return used == std::string_view(text).size() && out >= 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    bool ok = true;
    if (flag == "--port-file") {
      options.port_file = argv[i + 1];
    } else if (flag == "--events") {
      ok = parse_int(argv[i + 1], options.events);
    } else if (flag == "--interval-ms") {
      ok = parse_int(argv[i + 1], options.interval_ms);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "router_proxy_events: bad option %s\n", argv[i]);
      return 2;
    }
  }
  if (options.port_file.empty() || argc % 2 == 0) {
    std::fputs("usage: router_proxy_events --port-file FILE [--events N --interval-ms M]\n", stderr);
    return 2;
  }

  try {
    net::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint{net::ip::make_address("127.0.0.1"), 0}};
    {
      std::ofstream port_out(options.port_file + ".tmp");
      port_out << acceptor.local_endpoint().port() << "\n";
    }
    std::rename((options.port_file + ".tmp").c_str(), options.port_file.c_str());
    // One owned thread a connection (a benchmark opens few); joined if accepting stops.
    std::vector<std::jthread> streams;
    for (;;) {
      tcp::socket socket{io};
      acceptor.accept(socket);
      streams.emplace_back([s = std::move(socket), &options]() mutable { serve(std::move(s), options); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "router_proxy_events: %s\n", e.what());
    return 1;
  }
}
