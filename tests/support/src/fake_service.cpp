/*
 * Serves scripted answers over TLS, one request per connection. The server hands each connection
 * to `serve`, which reads the request; `pick` then logs it and chooses a queued answer, a
 * handler's answer or a 404, in that order. Test calls and connections meet in `Impl`, where one
 * mutex guards the queues, handlers, log and stop flag. The certificate settings have to be in
 * place before `listen`, the last step of `start` that can fail.
 */
#include <lorq/test_support/fake_service.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "tls_test_server.hpp"

namespace lorq::testsupport {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

}  // namespace

struct FakeService::Impl {
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, std::deque<ScriptedAnswer>> queued;
  std::map<std::string, AnswerHandler> handlers;
  std::vector<LoggedRequest> log;
  // Last, so its threads are joined while the state they use is still there.
  detail::TlsTestServer server;

  ScriptedAnswer pick(const LoggedRequest& request) {
    // Queues and handlers are looked up by path alone: "/v1/models?limit=5" finds "/v1/models".
    auto path = request.target.substr(0, request.target.find('?'));
    AnswerHandler handler;
    {
      std::lock_guard lock(mutex);
      log.push_back(request);
      auto found = queued.find(path);
      if (found != queued.end() && !found->second.empty()) {
        // A queued answer is used up, so requests fall back to the handler once the queue is
        // empty.
        ScriptedAnswer answer = std::move(found->second.front());
        found->second.pop_front();
        return answer;
      }
      if (auto h = handlers.find(path); h != handlers.end()) handler = h->second;
    }
    // Runs on a copy and without the lock, so a handler may itself call methods such as
    // `push_answer` without a deadlock.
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
    // Gives the predicate's value: false after a full delay, true as soon as the service stops.
    return wake.wait_for(lock, *delay, [&] { return stopping; });
  }

  void serve(detail::TlsStream& stream, const boost::system::error_code& handshake) {
    // A failed handshake leaves no entry in the log.
    if (handshake) return;
    LoggedRequest request;
    if (!detail::read_request(stream, 4 * 1024 * 1024, request)) return;
    ScriptedAnswer answer = pick(request);
    bool stopped = false;
    if (answer.silent) {
      stopped = wait(std::nullopt);
    } else if (answer.delay.count() > 0) {
      stopped = wait(answer.delay);
    }
    if (stopped) return;
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    // Set after the scripted headers, so it replaces any Connection header among them.
    response.set(http::field::connection, "close");
    response.body() = std::move(answer.body);
    if (answer.chunked) {
      response.chunked(true);
    } else if (answer.declared_length) {
      // The scripted length goes out as it is and need not match the body, so a test can announce
      // more bytes than arrive.
      response.content_length(*answer.declared_length);
    } else {
      response.prepare_payload();
    }
    boost::system::error_code ec;
    http::response_serializer<http::string_body> serializer(response);
    http::write(stream, serializer, ec);
    if (!ec) stream.shutdown(ec);
  }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeService::~FakeService() { stop(); }

std::expected<std::unique_ptr<FakeService>, std::string> FakeService::start(const FakeServiceOptions& options) {
  auto impl = std::make_unique<Impl>();
  auto& server = impl->server;
  if (auto loaded =
          server.use_localhost_certificate(options.server_root_pem, options.server_root_key_pem, "server credential");
      !loaded) {
    return std::unexpected(loaded.error());
  }
  if (options.request_client_certificate || options.require_client_certificate) {
    boost::system::error_code ec;
    if (!options.client_ca_pem.empty()) server.tls().add_certificate_authority(asio::buffer(options.client_ca_pem), ec);
    if (ec) return std::unexpected("client CA: " + ec.message());
    // With `verify_peer` alone a client may still come without a certificate; the second flag
    // makes that fail the handshake.
    int mode = ssl::verify_peer;
    if (options.require_client_certificate) mode |= ssl::verify_fail_if_no_peer_cert;
    server.tls().set_verify_mode(mode);
    // Clients resume their sessions; with peer verification OpenSSL refuses a resumption
    // (and so the handshake) unless the server names a session context, as real servers do.
    static constexpr unsigned char kSessionContext[] = "lorq-fake-service";
    SSL_CTX_set_session_id_context(server.tls().native_handle(), kSessionContext, sizeof kSessionContext - 1);
    // Checks client certificates as of this time instead of the clock, so a test can use ones with
    // fixed dates.
    if (options.client_verify_time) {
      X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(server.tls().native_handle()),
                                 static_cast<time_t>(*options.client_verify_time));
    }
  }
  // The bound pointer stays good because the `Impl` keeps its place on the heap when its owner
  // moves into the FakeService.
  if (auto listening = server.listen(std::bind_front(&Impl::serve, impl.get())); !listening) {
    return std::unexpected(listening.error());
  }
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

std::uint16_t FakeService::port() const { return impl_->server.port(); }
std::string FakeService::base_url() const { return impl_->server.base_url(); }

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
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock, or a thread about to wait could miss the wake-up. The waits are ended
    // before the server is stopped, as its connections may be sitting in them.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
}

}  // namespace lorq::testsupport
