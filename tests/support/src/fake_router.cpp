#include <lorq/test_support/fake_router.hpp>

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "asio_pch.hpp"

namespace lorq::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string models_json(const std::vector<std::string>& ids) {
  std::string out = "{\"object\":\"list\",\"data\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ",";
    out += "{\"id\":\"" + ids[i] + "\",\"object\":\"model\"}";
  }
  return out + "]}";
}

// Chunk sizes go out in hexadecimal: 26 gives "1a".
std::string hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

}  // namespace

// `extra` holds whole header lines, each with its own \r\n, because only the blank line is added
// after it.
RawAnswer http_answer(int status, std::string_view content_type, std::string_view body, std::string_view extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n";
  return RawAnswer{{RawPiece{head + std::string(body), {}}}, false, false};
}

RawAnswer chunked_answer(int status, std::string_view content_type, const std::vector<std::string>& chunks,
                         std::chrono::milliseconds pause) {
  RawAnswer out;
  out.pieces.push_back(RawPiece{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " +
                                    std::string(content_type) + "\r\nTransfer-Encoding: chunked\r\n\r\n",
                                {}});
  // The chunk "hello" becomes "5\r\nhello\r\n". No chunk may be empty, as its size of 0 would end
  // the body early.
  for (const auto& chunk : chunks) out.pieces.push_back(RawPiece{hex(chunk.size()) + "\r\n" + chunk + "\r\n", pause});
  out.pieces.push_back(RawPiece{"0\r\n\r\n", pause});
  return out;
}

std::string chat_event(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    // The text goes inside a JSON string, so a quote or backslash gets a backslash in front and a
    // newline becomes the two characters \n.
    if (c == '"' || c == '\\') escaped.push_back('\\');
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped.push_back(c);
  }
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + escaped + "\"}}]}\n\n";
}

struct FakeRouter::State {
  FakeRouterIdentity identity;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::map<std::string, std::vector<RawAnswer>> scripts;
  std::map<std::string, std::size_t> served;
  std::vector<std::string> log;
  std::vector<std::string> chat_models{"gemini-3.8-flash"};
  std::vector<std::string> image_models{"ag/gemini-3.1-flash-image", "cx/gpt-5.5-image"};

  // A script for the method and path wins over the built-in answers; an empty script counts as
  // none. The answer is returned as a copy, so it stays valid if `script` replaces the list while
  // its pieces are being sent.
  RawAnswer answer_for(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto found = scripts.find(method + " " + path);
    if (found != scripts.end() && !found->second.empty()) {
      std::size_t& n = served[found->first];
      // The last answer repeats: with two scripted, the first four requests get indexes 0, 1, 1,
      // 1.
      const RawAnswer& answer = found->second[std::min(n, found->second.size() - 1)];
      ++n;
      return answer;
    }
    if (method == "GET" && path == "/version") {
      // A pid of 0 in the identity stands for this process.
      const std::int32_t pid = identity.pid != 0 ? identity.pid : static_cast<std::int32_t>(::getpid());
      return http_answer(200, "application/json",
                         "{\"pid\":" + std::to_string(pid) + ",\"deployment_id\":\"" + identity.deployment_id +
                             "\",\"management_protocol_version\":\"" + identity.management_protocol_version +
                             "\",\"upstream_auth\":\"per_user_mtls\",\"auth_protocol_version\":\"1\","
                             "\"version\":\"0.6.1\"}");
    }
    if (method == "GET" && path == "/health") return http_answer(200, "application/json", "{\"status\":\"ok\"}");
    if (method == "GET" && path == "/v1/models") return http_answer(200, "application/json", models_json(chat_models));
    if (method == "GET" && path == "/v1/models/image") {
      return http_answer(200, "application/json", models_json(image_models));
    }
    return http_answer(404, "text/plain", "not found");
  }

  // Waits `pause` unless the router stops first; false when it stops.
  bool pause_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    // The predicate also covers a stop that came before the wait began, which no later
    // notification would announce.
    wake.wait_for(lock, pause, [&] { return stopping; });
    return !stopping;
  }

  void serve(const std::shared_ptr<tcp::socket>& socket) {
    // Kept across requests because a read may take in bytes of the next one. A parser handles a
    // single message, so that is made anew each time.
    beast::flat_buffer buffer;
    beast::error_code error;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64U * 1024 * 1024);
      // Fails when the client closes, when `stop` shuts the socket down or when the body passes 64
      // MiB; each ends the connection.
      http::read(*socket, buffer, parser, error);
      if (error) return;
      const auto& request = parser.get();
      // The raw request as it came: the head Beast parsed plus the body.
      std::string raw = std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/1." +
                        std::to_string(request.version() % 10) + "\r\n";
      for (const auto& field : request) {
        raw += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
      }
      raw += "\r\n" + request.body();
      std::string target(request.target());
      const std::string path = target.substr(0, target.find('?'));
      const std::string method(request.method_string());
      {
        std::lock_guard lock(mutex);
        // Logged before any answer byte goes out, so a test that has its reply also finds the
        // request in the log.
        log.push_back(raw);
      }
      RawAnswer answer = answer_for(method, path);
      for (const auto& piece : answer.pieces) {
        if (piece.pause.count() > 0 && !pause_for(piece.pause)) return;
        asio::write(*socket, asio::buffer(piece.bytes), error);
        if (error) return;
      }
      if (answer.hang_after) {
        pause_for(std::chrono::hours(1));
        return;
      }
      if (answer.close_after) {
        socket->shutdown(tcp::socket::shutdown_both, error);
        return;
      }
    }
  }

  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code error;
      acceptor.accept(*socket, error);
      std::lock_guard lock(mutex);
      // The flag is read under the lock that also guards `sockets`: a new connection is either
      // listed in time for `stop` to shut it down or dropped here. This comes before the error
      // check so that a failed accept cannot keep the loop going after a stop.
      if (stopping) return;
      if (error) continue;
      sockets.push_back(socket);
      threads.emplace_back([this, socket] { serve(socket); });
    }
  }
};

FakeRouter::FakeRouter(FakeRouterIdentity identity) : state_(std::make_shared<State>()) {
  state_->identity = std::move(identity);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  // Listening begins before the thread starts, so clients can connect as soon as the constructor
  // returns.
  state_->acceptor.listen();
  state_->accept_thread = std::thread([state = state_] { state->accept_loop(); });
}

FakeRouter::~FakeRouter() { stop(); }

std::uint16_t FakeRouter::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeRouter::listen_addr() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeRouter::script(std::string_view method, std::string_view path, std::vector<RawAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  const std::string key = std::string(method) + " " + std::string(path);
  state_->scripts[key] = std::move(answers);
  // A new script starts again from its first answer.
  state_->served[key] = 0;
}

void FakeRouter::set_models(std::vector<std::string> chat, std::vector<std::string> image) {
  std::lock_guard lock(state_->mutex);
  state_->chat_models = std::move(chat);
  state_->image_models = std::move(image);
}

std::vector<std::string> FakeRouter::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<std::string> FakeRouter::requests_to(std::string_view path) const {
  std::vector<std::string> out;
  for (auto& raw : requests()) {
    const auto space = raw.find(' ');
    // Matches by prefix, so "/v1/models" also finds "/v1/models/image" and targets with a query.
    if (space != std::string::npos && std::string_view(raw).substr(space + 1).starts_with(path)) out.push_back(raw);
  }
  return out;
}

void FakeRouter::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    for (auto& socket : state_->sockets) {
      beast::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Taken out so the joins run without the lock, which connection threads may need in order to
    // finish; joining under it could deadlock.
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  beast::error_code ignored;
  // Wake the blocked accept with a connection of our own.
  {
    tcp::socket poke(state_->io);
    poke.connect(state_->acceptor.local_endpoint(), ignored);
  }
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  for (auto& thread : threads) thread.join();
  {
    std::lock_guard lock(state_->mutex);
    for (auto& thread : state_->threads) threads.push_back(std::move(thread));
    state_->threads.clear();
  }
  // The threads joined above are still in this list, and joining one twice would throw.
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  state_->acceptor.close(ignored);
}

}  // namespace lorq::testsupport
