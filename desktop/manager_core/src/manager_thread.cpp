// The manager thread and the transport that reaches it.
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <pthread.h>

#include <boost/asio/io_context.hpp>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/manager/transport.hpp>

#include "channels.hpp"
#include "serve.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace {

// "lorq-manager-core" cut to the 15 characters a Linux thread name holds.
constexpr const char* kThreadName = "lorq-manager-co";

struct ThreadData {
  std::shared_ptr<detail::RequestChannel> requests;
  std::unique_ptr<ManagerSession> session;
  std::shared_ptr<detail::ResponseChannel> responses;
};

// Manager threads that have not ended yet, for wait_for_manager_threads.
struct LiveThreads {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

LiveThreads& live_threads() {
  static LiveThreads* threads = new LiveThreads();  // never destroyed: detached threads use it
  return *threads;
}

void manager_core_thread_main(ThreadData data) {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  std::optional<boost::asio::io_context> runtime;
  try {
    // Single-threaded: the manager's work runs only inside each request's run.
    runtime.emplace(1);
  } catch (...) {
    std::fputs("lorq-manager-core: fatal: manager-core runtime\n", stderr);
  }
  if (runtime) {
    while (auto line = data.requests->receive()) {
      std::string response;
      try {
        response = run_management_request(*runtime, *data.session, *line, data.session->serve_options);
      } catch (...) {
        std::fputs("lorq-manager-core: fatal: protocol response\n", stderr);
        contract::secure_wipe(*line);
        break;
      }
      // Request lines can carry the user's API key.
      contract::secure_wipe(*line);
      if (!data.responses->send(ManagerOutput{std::move(response)})) break;
    }
  }
  runtime.reset();
  data.session.reset();
  data.requests->close_receiver();
  data.responses->close_sender();
  auto& live = live_threads();
  std::lock_guard lock(live.mutex);
  --live.count;
  live.ended.notify_all();
}

}  // namespace

ManagerTransport::ManagerTransport(std::shared_ptr<detail::RequestChannel> channel) : channel_(std::move(channel)) {}

ManagerTransport& ManagerTransport::operator=(ManagerTransport&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ManagerTransport::~ManagerTransport() { close(); }

std::expected<void, contract::CommandError> ManagerTransport::send(std::string_view line) const {
  if (!channel_ || !channel_->send(std::string(line))) return std::unexpected(contract::manager_failed_error());
  return {};
}

void ManagerTransport::close() {
  if (channel_) {
    channel_->close_sender();
    channel_.reset();
  }
}

ManagerResponses::ManagerResponses(std::shared_ptr<detail::ResponseChannel> channel) : channel_(std::move(channel)) {}

ManagerResponses& ManagerResponses::operator=(ManagerResponses&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ManagerResponses::~ManagerResponses() { close(); }

std::optional<ManagerOutput> ManagerResponses::receive() {
  if (!channel_) return std::nullopt;
  return channel_->receive();
}

ReceiveStatus ManagerResponses::receive_until(std::chrono::steady_clock::time_point deadline, ManagerOutput& out) {
  if (!channel_) return ReceiveStatus::kEnded;
  return channel_->receive_until(deadline, out);
}

void ManagerResponses::async_receive(std::function<void(std::optional<ManagerOutput>)> handler) {
  if (!channel_) {
    handler(std::nullopt);
    return;
  }
  channel_->async_receive(std::move(handler));
}

bool ManagerResponses::cancel_async_receive() { return channel_ && channel_->cancel_async_receive(); }

void ManagerResponses::close() {
  if (channel_) {
    channel_->close_receiver();
    channel_.reset();
  }
}

std::expected<ManagerConnection, contract::CommandError> spawn_manager_core(
    const std::shared_ptr<const ManagerSetup>& setup) {
  if (!setup) return std::unexpected(contract::manager_failed_error());
  auto session = bootstrap_manager_session(*setup);
  auto responses = std::make_shared<detail::ResponseChannel>(kResponseCapacity);
  auto requests = std::make_shared<detail::RequestChannel>();
  {
    std::lock_guard lock(live_threads().mutex);
    ++live_threads().count;
  }
  try {
    std::thread thread(manager_core_thread_main, ThreadData{requests, std::move(session), responses});
    // The thread is never joined; closing the transport ends it.
    thread.detach();
  } catch (...) {
    {
      std::lock_guard lock(live_threads().mutex);
      --live_threads().count;
    }
    requests->close_sender();
    responses->close_receiver();
    return std::unexpected(contract::manager_failed_error());
  }
  return ManagerConnection{ManagerTransport(std::move(requests)), ManagerResponses(std::move(responses))};
}

bool wait_for_manager_threads(std::chrono::milliseconds limit) {
  auto& live = live_threads();
  std::unique_lock lock(live.mutex);
  return live.ended.wait_for(lock, limit, [&live] { return live.count == 0; });
}

ManagerLauncher make_manager_launcher(std::shared_ptr<const ManagerSetup> setup) {
  return [setup = std::move(setup)] { return spawn_manager_core(setup); };
}

std::expected<void, contract::CommandError> send_manager_request_line(const ManagerTransport& transport,
                                                                      std::string_view line) {
  return transport.send(line);
}

void close_manager_transport(ManagerTransport&& transport) {
  ManagerTransport closing = std::move(transport);
  closing.close();
}

}  // namespace lorq::manager
