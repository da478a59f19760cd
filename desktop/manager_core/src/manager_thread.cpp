// The manager thread and the transport that reaches it.
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// What a launch hands to its thread. The session has one owner and moves in whole; the channels
// are shared with the transport and response ends that the caller keeps.
struct ThreadData {
  std::shared_ptr<detail::RequestChannel> requests;
  std::unique_ptr<ManagerSession> session;
  std::shared_ptr<detail::ResponseChannel> responses;
};

// Every manager thread launched so far. A running thread is held by its id; at its end it
// moves itself to `ended`, and the next launch or wait joins it there.
struct LiveThreads {
  // Guards both `running` and `ended`.
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread> ended;

  // The handles are swapped out under the lock and joined outside it, so that other threads
  // reaching their end can still register while a join waits.
  void join_ended() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mutex);
      joining.swap(ended);
    }
    for (auto& thread : joining) thread.join();
  }
};

LiveThreads& live_threads() {
  static LiveThreads* threads = new LiveThreads();  // never destroyed: a thread may end after exit begins
  return *threads;
}

// Serves one request line at a time: the next is not received until the response of the last has
// been handed on. The loop ends when no further line comes, when a request throws, or when a
// response cannot be sent; the cleanup below then runs in every case.
void manager_core_thread_main(ThreadData data) {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  std::optional<boost::asio::io_context> runtime;
  try {
    // Single-threaded: the manager's work runs only inside each request's run.
    runtime.emplace(1);
  } catch (...) {
    std::fputs("lorq-manager-core: fatal: manager-core runtime\n", stderr);
  }
  // Without a runtime no request is served, but the channels are still closed below, so the other
  // side is not left waiting.
  if (runtime) {
    while (auto line = data.requests->receive()) {
      std::string response;
      try {
        response = run_management_request(*runtime, *data.session, *line, data.session->serve_options);
      } catch (...) {
        std::fputs("lorq-manager-core: fatal: protocol response\n", stderr);
        // This path leaves the loop before the wipe below, so the line is wiped here too. No
        // response is sent for the failed request.
        contract::secure_wipe(*line);
        break;
      }
      // Request lines can carry the user's API key.
      contract::secure_wipe(*line);
      if (!data.responses->send(ManagerOutput{std::move(response)})) break;
    }
  }
  // The runtime and the session are gone before this thread closes its channel ends, and the
  // thread reports itself ended last of all.
  runtime.reset();
  data.session.reset();
  data.requests->close_receiver();
  data.responses->close_sender();
  auto& live = live_threads();
  std::lock_guard lock(live.mutex);
  // The launch registered this thread before it could take the lock.
  auto self = live.running.find(std::this_thread::get_id());
  if (self != live.running.end()) {
    // A thread cannot join itself, so it only hands over its handle. Leaving `running` is what a
    // waiter's condition looks for, hence the notification after the move.
    live.ended.push_back(std::move(self->second));
    live.running.erase(self);
  }
  live.ended_cv.notify_all();
}

}  // namespace

ManagerTransport::ManagerTransport(std::shared_ptr<detail::RequestChannel> channel) : channel_(std::move(channel)) {}

ManagerTransport& ManagerTransport::operator=(ManagerTransport&& other) noexcept {
  // Without this test a self-assignment would close the channel it is meant to keep. Otherwise the
  // channel held so far is closed before the other is taken over.
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ManagerTransport::~ManagerTransport() { close(); }

// A closed or moved-from transport has no channel and answers with the same error as a channel
// that refuses the line.
std::expected<void, contract::CommandError> ManagerTransport::send(std::string_view line) const {
  if (!channel_ || !channel_->send(std::string(line))) return std::unexpected(contract::manager_failed_error());
  return {};
}

// Dropping the pointer makes a second close do nothing, so an explicit close followed by the
// destructor is fine.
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
  // With no channel the end is reported at once, without waiting for the deadline.
  if (!channel_) return ReceiveStatus::kEnded;
  switch (channel_->receive_until(deadline, out)) {
    case contract::QueueReceive::kItem:
      return ReceiveStatus::kItem;
    case contract::QueueReceive::kTimedOut:
      return ReceiveStatus::kTimedOut;
    case contract::QueueReceive::kEnded:
      break;
  }
  return ReceiveStatus::kEnded;
}

void ManagerResponses::async_receive(std::function<void(std::optional<ManagerOutput>)> handler) {
  if (!channel_) {
    // Here the handler runs inside this call, before it returns, so a caller must not hold a lock
    // that the handler takes.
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

// Builds the session on the calling thread, then starts the manager thread that takes it over. The
// two ends returned control that thread's channels, not its handle, which stays in the live list.
std::expected<ManagerConnection, contract::CommandError> spawn_manager_core(
    const std::shared_ptr<const ManagerSetup>& setup) {
  if (!setup) return std::unexpected(contract::manager_failed_error());
  auto session = bootstrap_manager_session(*setup);
  auto responses = std::make_shared<detail::ResponseChannel>(kResponseCapacity);
  auto requests = std::make_shared<detail::RequestChannel>();
  auto& live = live_threads();
  // Each launch first joins the threads that have finished, so their handles do not pile up.
  live.join_ended();
  try {
    // Started under the lock, so that the thread finds itself registered when it ends.
    std::lock_guard lock(live.mutex);
    std::thread thread(manager_core_thread_main, ThreadData{requests, std::move(session), responses});
    const auto id = thread.get_id();
    live.running.emplace(id, std::move(thread));
  } catch (...) {
    requests->close_sender();
    responses->close_receiver();
    return std::unexpected(contract::manager_failed_error());
  }
  return ManagerConnection{ManagerTransport(std::move(requests)), ManagerResponses(std::move(responses))};
}

bool wait_for_manager_threads(std::chrono::milliseconds limit) {
  auto& live = live_threads();
  bool none_running = false;
  {
    std::unique_lock lock(live.mutex);
    // The predicate is checked before waiting, so a limit of zero only asks for the present state.
    // Threads still running at the limit stay registered for a later join.
    none_running = live.ended_cv.wait_for(lock, limit, [&live] { return live.running.empty(); });
  }
  live.join_ended();
  return none_running;
}

ManagerLauncher make_manager_launcher(std::shared_ptr<const ManagerSetup> setup) {
  return [setup = std::move(setup)] { return spawn_manager_core(setup); };
}

std::expected<void, contract::CommandError> send_manager_request_line(const ManagerTransport& transport,
                                                                      std::string_view line) {
  return transport.send(line);
}

void close_manager_transport(ManagerTransport&& transport) {
  // Taking the transport into a local leaves the caller's object without a channel, so its later
  // sends fail.
  ManagerTransport closing = std::move(transport);
  closing.close();
}

}  // namespace lorq::manager
