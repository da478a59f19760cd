// router_proxy_load: the benchmark's load client. wrk cannot present a client certificate,
// so the direct baseline needs a client of its own; every row uses this one so the rows
// differ only in what stands between the client and the upstream.
//
//   router_proxy_load --url URL [--cert FILE --key FILE --ca FILE]
//                     [--mode requests|events] [--concurrency N] [--requests N]
//                     [--warmup N] [--keep-alive on|off] [--time-limit S]
//   router_proxy_load --free-ports N
//
// The second form prints N distinct ports that were free on 127.0.0.1 a moment ago, for
// servers that must be given a port in their configuration (nginx).
//
// URL is http://HOST:PORT/PATH or https://HOST:PORT/PATH; HOST is resolved to IPv4 only,
// so "localhost" reaches a server on 127.0.0.1. With https the client checks the server's
// certificate against --ca and its host name, sends SNI, and presents --cert (a chain) and
// --key when given.
//
// Mode requests: N workers (one thread each, blocking I/O) share a bounded number of GET
// requests; warm-up requests run first and are not measured. Each latency runs from the
// moment a worker starts the request (the connect and handshake included when it needs a
// new connection) to the last byte of the answer. Prints one line:
//   mode=requests ok=.. errors=.. median_us=.. p99_us=.. rps=..
//
// Mode events: N workers read --requests event streams in all. Each event must begin
// "data: <CLOCK_REALTIME ns>", the moment its writer wrote it; the client takes the same
// clock as soon as a read returns the event's last byte. Prints one line:
//   mode=events streams=.. events=.. errors=.. median_us=.. p99_us=.. max_us=..
//
// Failures are counted, never retried; the first one is described on standard error. The
// exit status is 0 only when every request and stream succeeded.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;     // origin form: path and query
  std::string authority;  // the Host header: host[:port] as given
};

enum class Mode : std::uint8_t { kRequests, kEvents };

struct Options {
  Target target;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  Mode mode = Mode::kRequests;
  int concurrency = 1;
  int requests = 1000;
  int warmup = 100;
  bool keep_alive = true;
  int time_limit_s = 300;
};

std::optional<Target> parse_url(std::string_view url) {
  Target t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    t.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  t.authority = std::string(rest.substr(0, slash));
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = t.authority.rfind(':');
  if (colon == std::string::npos) {
    t.host = t.authority;
    t.port = t.tls ? "443" : "80";
  } else {
    t.host = t.authority.substr(0, colon);
    t.port = t.authority.substr(colon + 1);
  }
  if (t.host.empty() || t.port.empty()) return std::nullopt;
  return t;
}

bool parse_count(std::string_view text, int& out, int minimum) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out >= minimum;
}

std::int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What every worker shares.
struct Shared {
  const Options& options;
  ssl::context* tls = nullptr;
  std::atomic<int> next{0};
  std::atomic<int> errors{0};
  std::mutex first_error_lock;
  std::string first_error;

  void fail(const std::string& what) {
    if (errors.fetch_add(1) == 0) {
      std::lock_guard lock(first_error_lock);
      first_error = what;
    }
  }
};

using TlsStream = ssl::stream<tcp::socket>;

// A connected stream, ready for HTTP: TCP alone, or TCP with a finished TLS handshake.
template <class Stream>
std::unique_ptr<Stream> open_stream(net::io_context& io, Shared& shared, error_code& ec) {
  const Target& t = shared.options.target;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(tcp::v4(), t.host, t.port, ec);
  if (ec) return nullptr;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    auto stream = std::make_unique<tcp::socket>(io);
    net::connect(*stream, endpoints, ec);
    if (ec) return nullptr;
    stream->set_option(tcp::no_delay(true), ec);
    return stream;
  } else {
    auto stream = std::make_unique<TlsStream>(io, *shared.tls);
    // Server names are DNS names only; an address literal goes without one.
    error_code not_an_address;
    net::ip::make_address(t.host, not_an_address);
    if (not_an_address && !SSL_set_tlsext_host_name(stream->native_handle(), t.host.c_str())) {
      ec = error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
      return nullptr;
    }
    stream->set_verify_callback(ssl::host_name_verification(t.host));
    net::connect(stream->lowest_layer(), endpoints, ec);
    if (ec) return nullptr;
    stream->lowest_layer().set_option(tcp::no_delay(true), ec);
    stream->handshake(ssl::stream_base::client, ec);
    if (ec) return nullptr;
    return stream;
  }
}

template <class Stream>
void close_stream(std::unique_ptr<Stream>& stream) {
  if (!stream) return;
  error_code ignored;
  beast::get_lowest_layer(*stream).close(ignored);
  stream.reset();
}

http::request<http::empty_body> make_request(const Options& options, bool keep_alive) {
  http::request<http::empty_body> request{http::verb::get, options.target.target, 11};
  request.set(http::field::host, options.target.authority);
  request.set(http::field::user_agent, "router-proxy-bench");
  if (options.mode == Mode::kEvents) request.set(http::field::accept, "text/event-stream");
  request.keep_alive(keep_alive);
  return request;
}

// Takes the next request index of a phase; false once `limit` are taken.
bool take(std::atomic<int>& next, int limit) { return next.fetch_add(1) < limit; }

template <class Stream>
void request_phase(Shared& shared, std::atomic<int>& next, int limit, std::vector<double>* latencies) {
  net::io_context io;
  std::unique_ptr<Stream> stream;
  const auto request = make_request(shared.options, shared.options.keep_alive);
  beast::flat_buffer buffer;
  while (take(next, limit)) {
    const auto started = Clock::now();
    error_code ec;
    if (!stream) {
      buffer.clear();
      stream = open_stream<Stream>(io, shared, ec);
      if (!stream) {
        shared.fail("connect: " + ec.message());
        continue;
      }
    }
    http::write(*stream, request, ec);
    http::response<http::string_body> response;
    if (!ec) http::read(*stream, buffer, response, ec);
    if (ec) {
      shared.fail("exchange: " + ec.message());
      close_stream(stream);
      continue;
    }
    const auto finished = Clock::now();
    if (response.result() != http::status::ok) {
      shared.fail("status " + std::to_string(response.result_int()) + ": " + response.body().substr(0, 200));
    } else if (latencies != nullptr) {
      latencies->push_back(std::chrono::duration<double, std::micro>(finished - started).count());
    }
    if (!shared.options.keep_alive || !response.keep_alive()) close_stream(stream);
  }
  close_stream(stream);
}

// One event stream: every complete event's delay goes to `delays`.
template <class Stream>
bool read_event_stream(Shared& shared, std::vector<double>& delays, std::size_t& events) {
  net::io_context io;
  error_code ec;
  auto stream = open_stream<Stream>(io, shared, ec);
  if (!stream) {
    shared.fail("connect: " + ec.message());
    return false;
  }
  http::write(*stream, make_request(shared.options, false), ec);
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  if (!ec) http::read_header(*stream, buffer, parser, ec);
  if (ec) {
    shared.fail("stream head: " + ec.message());
    close_stream(stream);
    return false;
  }
  if (parser.get().result() != http::status::ok) {
    shared.fail("stream status " + std::to_string(parser.get().result_int()));
    close_stream(stream);
    return false;
  }
  std::string pending;
  char chunk[16384];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    // read_some returns as soon as the parser made progress, so each event is seen as it
    // arrives and not when a buffer fills.
    http::read_some(*stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      shared.fail("stream body: " + ec.message());
      close_stream(stream);
      return false;
    }
    const std::int64_t now = realtime_ns();
    pending.append(chunk, sizeof chunk - parser.get().body().size);
    std::size_t end;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      const std::string_view event(pending.data(), end);
      constexpr std::string_view kPrefix = "data: ";
      std::int64_t written = 0;
      if (!event.starts_with(kPrefix) ||
          std::from_chars(event.data() + kPrefix.size(), event.data() + event.size(), written).ec != std::errc{}) {
        shared.fail("event without a timestamp");
        close_stream(stream);
        return false;
      }
      delays.push_back(static_cast<double>(now - written) / 1000.0);
      ++events;
      pending.erase(0, end + 2);
    }
  }
  close_stream(stream);
  return true;
}

template <class Stream>
void event_phase(Shared& shared, std::atomic<int>& next, int limit, std::vector<double>* delays, std::size_t& events) {
  std::vector<double> ignored;
  std::size_t ignored_events = 0;
  while (take(next, limit)) {
    read_event_stream<Stream>(shared, delays != nullptr ? *delays : ignored,
                              delays != nullptr ? events : ignored_events);
  }
}

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

template <class Stream>
int run(const Options& options, ssl::context* tls) {
  Shared shared{options, tls};
  std::atomic<int> warmup_next{0};
  std::atomic<int> measured_next{0};
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(options.concurrency));
  std::vector<std::size_t> event_counts(samples.size(), 0);
  // The workers and this thread meet after the warm-up and after the measured phase.
  std::barrier meeting(options.concurrency + 1);

  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    workers.emplace_back([&, i] {
      if (options.mode == Mode::kRequests) {
        request_phase<Stream>(shared, warmup_next, options.warmup, nullptr);
        meeting.arrive_and_wait();
        request_phase<Stream>(shared, measured_next, options.requests, &samples[i]);
      } else {
        event_phase<Stream>(shared, warmup_next, options.warmup, nullptr, event_counts[i]);
        meeting.arrive_and_wait();
        event_phase<Stream>(shared, measured_next, options.requests, &samples[i], event_counts[i]);
      }
      meeting.arrive_and_wait();
    });
  }
  meeting.arrive_and_wait();
  // Warm-up failures say the row is broken; they are counted but the phase goes on.
  const auto started = Clock::now();
  meeting.arrive_and_wait();
  const auto finished = Clock::now();
  for (auto& worker : workers) worker.join();

  std::vector<double> all;
  std::size_t events = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    all.insert(all.end(), samples[i].begin(), samples[i].end());
    events += event_counts[i];
  }
  std::sort(all.begin(), all.end());
  const double seconds = std::chrono::duration<double>(finished - started).count();
  if (options.mode == Mode::kRequests) {
    std::printf("mode=requests ok=%zu errors=%d median_us=%.1f p99_us=%.1f rps=%.1f\n", all.size(),
                shared.errors.load(), percentile(all, 0.5), percentile(all, 0.99),
                seconds > 0 ? static_cast<double>(all.size()) / seconds : 0.0);
  } else {
    std::printf("mode=events streams=%d events=%zu errors=%d median_us=%.1f p99_us=%.1f max_us=%.1f\n",
                options.requests, events, shared.errors.load(), percentile(all, 0.5), percentile(all, 0.99),
                all.empty() ? 0.0 : all.back());
  }
  std::fflush(stdout);
  if (shared.errors.load() > 0) {
    std::lock_guard lock(shared.first_error_lock);
    std::fprintf(stderr, "router_proxy_load: %d failed; first: %s\n", shared.errors.load(), shared.first_error.c_str());
    return 1;
  }
  return 0;
}

void on_time_limit(int) {
  constexpr char kText[] = "router_proxy_load: time limit reached\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(3);
}

// Binds N sockets to port 0 at once so the ports differ, then lets them go.
int print_free_ports(std::string_view count_text) {
  int count = 0;
  if (!parse_count(count_text, count, 1)) return 2;
  try {
    net::io_context io;
    std::vector<tcp::acceptor> held;
    for (int i = 0; i < count; ++i) {
      held.emplace_back(io, tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
      std::printf("%s%u", i == 0 ? "" : " ", static_cast<unsigned>(held.back().local_endpoint().port()));
    }
    std::printf("\n");
    return 0;
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "router_proxy_load: %s\n", e.what());
    return 1;
  }
}

int usage(const char* why) {
  std::fprintf(stderr,
               "router_proxy_load: %s\n"
               "usage: router_proxy_load --url URL [--cert FILE --key FILE --ca FILE]\n"
               "         [--mode requests|events] [--concurrency N] [--requests N] [--warmup N]\n"
               "         [--keep-alive on|off] [--time-limit SECONDS]\n"
               "       router_proxy_load --free-ports N\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--free-ports") return print_free_ports(argv[2]);
  Options options;
  bool have_url = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("missing value");
    const std::string_view value = argv[i + 1];
    bool ok = true;
    if (flag == "--url") {
      auto target = parse_url(value);
      ok = target.has_value();
      if (ok) options.target = *target;
      have_url = ok;
    } else if (flag == "--cert") {
      options.cert_file = value;
    } else if (flag == "--key") {
      options.key_file = value;
    } else if (flag == "--ca") {
      options.ca_file = value;
    } else if (flag == "--mode") {
      ok = value == "requests" || value == "events";
      options.mode = value == "events" ? Mode::kEvents : Mode::kRequests;
    } else if (flag == "--concurrency") {
      ok = parse_count(value, options.concurrency, 1);
    } else if (flag == "--requests") {
      ok = parse_count(value, options.requests, 1);
    } else if (flag == "--warmup") {
      ok = parse_count(value, options.warmup, 0);
    } else if (flag == "--keep-alive") {
      ok = value == "on" || value == "off";
      options.keep_alive = value == "on";
    } else if (flag == "--time-limit") {
      ok = parse_count(value, options.time_limit_s, 1);
    } else {
      ok = false;
    }
    if (!ok) return usage(("bad option " + std::string(flag)).c_str());
  }
  if (!have_url) return usage("--url is required");
  if (options.target.tls && options.ca_file.empty()) return usage("https needs --ca");
  if (options.cert_file.empty() != options.key_file.empty()) return usage("--cert and --key go together");

  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGALRM, on_time_limit);
  ::alarm(static_cast<unsigned>(options.time_limit_s));

  if (!options.target.tls) return run<tcp::socket>(options, nullptr);
  try {
    ssl::context tls(ssl::context::tls_client);
    tls.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                    ssl::context::no_tlsv1_1);
    tls.set_verify_mode(ssl::verify_peer);
    tls.load_verify_file(options.ca_file);
    if (!options.cert_file.empty()) {
      tls.use_certificate_chain_file(options.cert_file);
      tls.use_private_key_file(options.key_file, ssl::context::pem);
    }
    // Every new connection makes a full handshake, as a proxy without session reuse does.
    SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
    return run<TlsStream>(options, &tls);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "router_proxy_load: TLS setup: %s\n", e.what());
    return 1;
  }
}
