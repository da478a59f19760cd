/*
 * Runs the router on a thread of its own: a supervisor coroutine takes start and stop commands
 * from a channel, opens the listener, accepts agent connections and drains them on a stop. Senders
 * on other threads only post a wake-up; the supervisor's state is touched on the router thread
 * alone, so it has no locks. The accept loop and the connections run beside the command loop and
 * meet it through the current listener, the connection list and three wake signals. The status
 * cell is updated before a start or stop is answered, so a caller holding the reply finds the
 * matching state there.
 */
#include "supervisor.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <thread>

#include <lorq/contract/error_code.hpp>

#include "connection.hpp"

namespace lorq::router {
namespace {

constexpr std::string_view kThreadName = "lorq-router-core";
constexpr int kListenBacklog = 1024;
constexpr Duration kDefaultProbeLimit = std::chrono::seconds(5);

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Rethrows the fault to get at its message. `fault` must not be null, since rethrowing a null
// exception pointer is undefined; the completion handler in spawn_connection() checks for that
// first.
void report_connection_fault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "router: connection closed after a fault: %s\n", error.what());
  } catch (...) {
    std::fputs("router: connection closed after a fault\n", stderr);
  }
}

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Descriptors kept for everything else of the process (files, the window, the manager).
constexpr std::uint64_t kReservedDescriptors = 256;
constexpr std::size_t kMinConnections = 16;

// Raises the soft descriptor limit to the hard one; gives the soft limit in force.
std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise is no failure: `limit` then keeps the old soft limit, and the cap is worked
    // out from that.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
}

// Each agent connection may hold a second descriptor toward the relay.
std::size_t connection_cap(std::uint64_t descriptor_limit) {
  // The test comes before the subtraction because the values are unsigned and would wrap. A limit
  // of 1024 leaves 768 spare and allows 384 connections; a limit of 256 or less leaves 0 and falls
  // back to the minimum of 16.
  const auto spare = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
  return std::max<std::size_t>(kMinConnections, static_cast<std::size_t>(std::min<std::uint64_t>(spare / 2, 1U << 20)));
}

// Accept failures that say the process is short of a resource, not that the listener broke.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  // The values below are errno numbers, so they mean something only in the system category.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

Duration probe_limit(Duration configured) { return configured == Duration::zero() ? kDefaultProbeLimit : configured; }

std::uint8_t byte(auto value) { return static_cast<std::uint8_t>(value); }

// Lets one coroutine wait for a notification from the same thread; a notification that
// arrives while nobody waits is kept for the next wait.
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    // Set before the cancel, so a notification with no wait pending is not lost. Several
    // notifications before the next wait collapse into one, which is why the callers check their
    // condition again in a loop.
    pending_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!pending_) {
      // Without a deadline the timer is set to the end of the clock's range, so in practice only
      // notify() ends the wait.
      timer_.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
      co_await timer_.async_wait(kAwaitTuple);
    }
    // Reached after a timeout as well. The caller is not told which of the two ended the wait and
    // has to look at the clock itself.
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// The errno of a failed socket call, when it carries one.
std::optional<std::int64_t> os_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() && ec.value() > 0) return ec.value();
  return std::nullopt;
}

// "127.0.0.1:80" or "[::1]:80" as a socket address; nothing for anything else.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The closing bracket must be followed directly by a colon. In "[::1]:80" the bracket is at 4,
    // so the host is the 3 characters from 1, "::1", and the port text starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the last group could not be
    // told from a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::uint32_t port = 0;
  const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number has to use up the whole text: "80x" stops at the x and is refused, as are an empty
  // port, one above 65535 and one too large for 32 bits.
  if (port_text.empty() || parsed.ec != std::errc{} || parsed.ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  // These calls parse literals only and look nothing up, so "localhost:80" gives nothing here and
  // open_listener() goes on to the resolver.
  const auto address = text.starts_with('[') ? asio::ip::address(asio::ip::make_address_v6(std::string(host), ec))
                                             : asio::ip::address(asio::ip::make_address_v4(std::string(host), ec));
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

struct OpenedListener {
  std::shared_ptr<tcp::acceptor> acceptor;
};

// Owns the listener and the connections for as long as commands are served. It lives in a
// shared_ptr because the accept loop holds it past a stop, while connection callbacks and the
// channel's notifier refer to it weakly.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(asio::any_io_executor executor, RouterCoreConfig config, std::shared_ptr<RouterCommandChannel> commands,
             std::shared_ptr<RouterCoreStatus> status, RouterRuntimeHooks hooks)
      : executor_(executor),
        config_(std::move(config)),
        commands_(std::move(commands)),
        status_(std::move(status)),
        hooks_(std::move(hooks)),
        command_wake_(executor),
        connections_wake_(executor),
        capacity_wake_(executor) {}

  void notify_command() { command_wake_.notify(); }

  // Handles one command at a time, to its end: while a stop drains connections, later commands
  // wait in the channel. The channel is read before the senders are checked, so commands still
  // queued are served even when their senders have gone.
  asio::awaitable<void> run() {
    for (;;) {
      auto command = commands_->try_receive();
      if (!command) {
        if (commands_->senders_gone()) {
          co_await abandon();
          co_return;
        }
        co_await command_wake_.wait(std::nullopt);
        // A wake-up is only a hint that something changed; the channel is asked again, and an
        // empty one leads back to the wait.
        continue;
      }
      if (auto* start_command = std::get_if<RouterCommand::Start>(&command->value)) {
        co_await start(std::move(start_command->reply));
      } else if (auto* stop_command = std::get_if<RouterCommand::Stop>(&command->value)) {
        auto result = co_await stop_router_service();
        stop_command->reply.send(std::move(result));
      } else {
        // The remaining kind of command stops the service like a stop, but discards the result and
        // ends the loop.
        co_await stop_router_service();
        co_return;
      }
    }
  }

 private:
  void set_status(RouterCoreState state, std::optional<std::string> text, bool ready, std::uint8_t stage,
                  std::uint8_t code, std::uint8_t failure) {
    set_router_core_status(*status_, state, std::move(text), ready, stage, code, failure);
  }

  void record_listen_failure() {
    set_status(RouterCoreState::kFailed, std::nullopt, false, byte(RouterStartStage::kProcessLaunch),
               byte(contract::ErrorCode::kRouterStartFailed), byte(RouterFailureCode::kListenFailed));
  }

  RouterCoreError listen_error(const boost::system::error_code& ec) {
    if (auto os_error = os_error_of(ec)) {
      return RouterCoreError::failed_with_os_error(*os_error, RouterFailureCode::kListenFailed);
    }
    return RouterCoreError::failed(RouterFailureCode::kListenFailed);
  }

  asio::awaitable<void> start(ReplySender<std::string> reply) {
    // A set listener is what counts as running. After the accept loop has dropped a broken
    // listener, a new start is therefore taken even if older connections are still being served.
    if (listener_) {
      reply.send(std::unexpected(RouterCoreError::already_running()));
      co_return;
    }
    set_status(RouterCoreState::kStarting, std::nullopt, false, kNoStage, 0, kNoFailure);

    // Every path out of start() must answer `reply` exactly once, so each use of this helper is
    // followed by co_return.
    auto fail = [&](RouterCoreError error) {
      set_status(RouterCoreState::kFailed, std::nullopt, false, kNoStage, 0, byte(error.failure));
      reply.send(std::unexpected(error));
    };

    // Merged afresh from the stored configuration at every start; nothing from an earlier run's
    // merge is carried over.
    auto settings = merge_router_config(config_.settings, config_.lenient_overrides, config_.strict_overrides);
    if (!settings) {
      fail(settings.error());
      co_return;
    }
    if (settings->unsupported_backend) {
      fail(RouterCoreError::failed(RouterFailureCode::kBackendStartFailed));
      co_return;
    }
    auto upstream = hooks_.upstream_factory(config_.tls_material, settings->tls13_only);
    if (!upstream) {
      fail(RouterCoreError::failed(RouterFailureCode::kTlsMaterialInvalid));
      co_return;
    }
    auto probe_url = parse_upstream_url(settings->upstream_url);
    if (!probe_url) {
      fail(RouterCoreError::failed(RouterFailureCode::kProbeSetupFailed));
      co_return;
    }
    // With a fixed client certificate the relay must answer before the router listens;
    // with the device identity a missing identity must not keep the router down.
    if (!(*upstream)->has_identity_source()) {
      const ProbeTarget target{.url = *probe_url, .time_limit = probe_limit(settings->probe_timeout)};
      const auto outcome = co_await (*upstream)->probe(target);
      if (!outcome.reachable) {
        fail(RouterCoreError::failed(outcome.failure));
        co_return;
      }
    }

    auto opened = co_await open_listener(settings->listen_addr);
    if (!opened) {
      // Used in place of fail() because a listen failure also records a stage and an error code in
      // the status.
      record_listen_failure();
      reply.send(std::unexpected(opened.error()));
      co_return;
    }
    boost::system::error_code ec;
    // Asked of the socket rather than taken from the settings: with port 0 the kernel picks the
    // port, and only the bound endpoint knows it. The status, the reply and the accepted Host
    // values all build on this one.
    const auto local = opened->acceptor->local_endpoint(ec);
    if (ec) {
      opened->acceptor->close(ec);
      fail(listen_error(ec));
      co_return;
    }
    const auto local_text = endpoint_text(local);

    auto context = build_service_context(*settings, *upstream, config_, hooks_, executor_, local_text, local.port());
    if (!context) {
      opened->acceptor->close(ec);
      fail(context.error());
      co_return;
    }

    // Raises the limit for the whole process, not just this thread, and works the cap out again at
    // each start.
    max_connections_ = connection_cap(raise_descriptor_limit());
    // Must be set before the accept loop runs, because the loop ends as soon as its own acceptor
    // is not the current `listener_`.
    listener_ = opened->acceptor;
    context_ = std::make_shared<RouterServiceContext>(std::move(*context));
    asio::co_spawn(executor_, accept_loop(shared_from_this(), listener_, context_), asio::detached);
    set_status(RouterCoreState::kRunning, local_text, true, kNoStage, 0, kNoFailure);
    reply.send(local_text);
  }

  // Collects the candidate endpoints, one for a literal address or all that the resolver gives for
  // a name, and returns the first that opens, binds and listens. When none does, the error of the
  // last one tried is reported.
  asio::awaitable<std::expected<OpenedListener, RouterCoreError>> open_listener(const std::string& text) {
    std::vector<tcp::endpoint> candidates;
    if (auto address = parse_socket_address(text)) {
      candidates.push_back(*address);
    } else {
      // Not an address: a host name and a port, resolved by the system resolver.
      const auto colon = text.rfind(':');
      if (colon == std::string::npos)
        co_return std::unexpected(RouterCoreError::failed(RouterFailureCode::kListenFailed));
      tcp::resolver resolver(executor_);
      // With numeric_service the port must be a number; a service name such as "http" fails
      // instead of being looked up.
      auto [resolve_error, results] = co_await resolver.async_resolve(text.substr(0, colon), text.substr(colon + 1),
                                                                      tcp::resolver::numeric_service, kAwaitTuple);
      if (resolve_error) co_return std::unexpected(RouterCoreError::failed(RouterFailureCode::kListenFailed));
      for (const auto& entry : results) candidates.push_back(entry.endpoint());
    }
    if (candidates.empty()) co_return std::unexpected(RouterCoreError::failed(RouterFailureCode::kListenFailed));

    boost::system::error_code last_error;
    for (const auto& endpoint : candidates) {
      // A new acceptor for each candidate, so one that failed halfway closes its socket when it
      // goes out of scope. Each step below runs only if those before it succeeded, which keeps the
      // first error of this candidate in `ec`.
      auto acceptor = std::make_shared<tcp::acceptor>(executor_);
      boost::system::error_code ec;
      acceptor->open(endpoint.protocol(), ec);
      // Only TIME_WAIT leftovers may be reused; another listener on the port still fails.
      if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(kListenBacklog, ec);
      if (!ec) co_return OpenedListener{std::move(acceptor)};
      last_error = ec;
    }
    co_return std::unexpected(listen_error(last_error));
  }

  // Holds the supervisor: a closed listener's last accept completes after a stop.
  asio::awaitable<void> accept_loop(std::shared_ptr<Supervisor> self, std::shared_ptr<tcp::acceptor> acceptor,
                                    std::shared_ptr<RouterServiceContext> context) {
    asio::steady_timer pause(executor_);
    for (;;) {
      // At the cap new agents wait in the backlog until a connection closes.
      while (connections_.size() >= max_connections_ && self->listener_ == acceptor) {
        // Woken when a connection is forgotten or the listener is dropped. The loop condition
        // covers both, so a stop also gets a loop out that is waiting at the cap with no accept
        // pending.
        co_await capacity_wake_.wait(std::nullopt);
      }
      if (self->listener_ != acceptor) co_return;
      auto [ec, socket] = co_await acceptor->async_accept(kAwaitTuple);
      // Stopped (or stopped and started again) meanwhile: this listener is done.
      if (self->listener_ != acceptor) co_return;
      // Errors are looked at only after the listener check: closing the listener makes the pending
      // accept fail too, and that must not be recorded as a listen failure.
      if (ec && is_transient_accept_error(ec)) {
        // Out of descriptors or memory for a moment; the listener itself is fine.
        pause.expires_after(kAcceptPause);
        // A stop during the pause is not noticed here but at the top of the loop, which compares
        // the listener again before accepting.
        co_await pause.async_wait(kAwaitTuple);
        continue;
      }
      if (ec) {
        record_listen_failure();
        // Leaves the open connections running and clears `listener_`, so a later start is not
        // refused as already running.
        drop_listener();
        co_return;
      }
      // Answers go out at once; without this a keep-alive agent waits out its delayed ACK.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      spawn_connection(std::move(socket), *context);
    }
  }

  void spawn_connection(tcp::socket socket, const RouterServiceContext& context) {
    auto control = std::make_shared<LocalConnection>(executor_);
    // Listed before the task is spawned, so the cap and a stop count the connection from the
    // start.
    connections_.push_back(control);
    // The supervisor is held weakly so that a connection does not keep it alive, and the
    // connection by raw pointer so that its own callback does not keep it alive. The pointer is
    // only compared with the list's entries, never followed.
    control->on_closed([weak = weak_from_this(), raw = control.get()] {
      if (auto self = weak.lock()) self->forget_connection(raw);
    });
    auto slot = control->cancellation_slot();
    // Binding the slot to the completion handler ties it to the whole coroutine: a signal emitted
    // through `control` cancels whatever operation the connection is waiting on.
    asio::co_spawn(executor_, serve_local_connection(std::move(socket), context, config_.timings, status_, control),
                   asio::bind_cancellation_slot(slot, [](const std::exception_ptr& fault) {
                     // One connection's fault ends that connection only.
                     if (fault) report_connection_fault(fault);
                   }));
  }

  void forget_connection(const LocalConnection* control) {
    connections_.remove_if([control](const auto& held) { return held.get() == control; });
    // Two signals for two waiters: the first lets a stop see the list shrink, the second lets the
    // accept loop take another agent.
    connections_wake_.notify();
    capacity_wake_.notify();
  }

  // Also called when nothing is running, and then only leaves a notification behind. Closing the
  // acceptor ends a pending accept, while clearing `listener_` tells the accept loop that the end
  // was intended.
  void drop_listener() {
    if (listener_) {
      boost::system::error_code ignored;
      listener_->close(ignored);
    }
    listener_.reset();
    context_.reset();
    // An accept loop waiting at the cap has no operation on the acceptor, so closing that would
    // not wake it.
    capacity_wake_.notify();
  }

  // Has no time limit of its own: it ends once forget_connection() has removed the last entry, so
  // callers abort the connections first.
  asio::awaitable<void> wait_for_connections() {
    while (!connections_.empty()) co_await connections_wake_.wait(std::nullopt);
  }

  void abort_connections() {
    // Aborting may end a task at once, which removes it from the list.
    auto remaining = connections_;
    for (auto& connection : remaining) connection->abort();
  }

  // Stops accepting first, so that no new connection joins the list, then lets requests finish
  // until the drain deadline and aborts the rest. With nothing running it passes straight through
  // and reports success.
  asio::awaitable<std::expected<void, RouterCoreError>> stop_router_service() {
    drop_listener();
    const auto deadline = deadline_after(config_.timings.drain_timeout);

    // Idle keep-alive connections close now; requests in flight may finish first.
    auto current = connections_;
    for (auto& connection : current) connection->stop_after_request();

    bool drained = true;
    while (!connections_.empty()) {
      // Checked on every turn because wait() does not say whether a connection closed or the time
      // ran out. Without a deadline the drain lasts as long as the connections do.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        drained = false;
        break;
      }
      co_await connections_wake_.wait(deadline);
    }
    abort_connections();
    // Waits even after a timeout, so the stopped state is not set while a connection is still
    // listed.
    co_await wait_for_connections();

    set_status(RouterCoreState::kStopped, std::nullopt, false, kNoStage, 0, kNoFailure);
    if (!drained) {
      // After a drain that ran out of time the service is down all the same: the state stays
      // stopped, with the timeout recorded beside it, and the caller gets an error.
      set_status(RouterCoreState::kStopped, std::nullopt, false, byte(RouterStartStage::kProcessInspect),
                 byte(contract::ErrorCode::kOperationTimeout), byte(RouterFailureCode::kShutdownFailed));
      co_return std::unexpected(
          RouterCoreError::coded(RouterStartStage::kProcessInspect, contract::ErrorCode::kOperationTimeout));
    }
    co_return std::expected<void, RouterCoreError>{};
  }

  // Every sender is gone: cut everything and end; the status cell keeps its last state.
  asio::awaitable<void> abandon() {
    drop_listener();
    abort_connections();
    co_await wait_for_connections();
  }

  asio::any_io_executor executor_;
  RouterCoreConfig config_;
  std::shared_ptr<RouterCommandChannel> commands_;
  std::shared_ptr<RouterCoreStatus> status_;
  RouterRuntimeHooks hooks_;
  // Three signals rather than one, because a wait uses up the kept notification; with a shared
  // signal one waiter could swallow the wake-up meant for another.
  WakeSignal command_wake_;
  WakeSignal connections_wake_;
  WakeSignal capacity_wake_;
  std::size_t max_connections_ = kMinConnections;
  // Serves as the identity of the current run too: an accept loop whose acceptor differs from it
  // belongs to an earlier run and ends.
  std::shared_ptr<tcp::acceptor> listener_;
  std::shared_ptr<RouterServiceContext> context_;
  std::list<std::shared_ptr<LocalConnection>> connections_;
};

void router_thread_main(RouterCoreConfig config, std::shared_ptr<RouterCommandChannel> commands,
                        std::promise<std::shared_ptr<RouterCoreStatus>> handback, RouterRuntimeHooks hooks) {
  // Linux keeps 15 characters of a thread name.
  const std::string name(kThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());

  auto status = std::make_shared<RouterCoreStatus>();
  status->router_thread_id = static_cast<std::uint64_t>(::gettid());
  // Handed over only after the thread id is filled in, as the spawning thread goes on reading the
  // status from here.
  handback.set_value(status);

  try {
    asio::io_context runtime(1);
    // `commands` and `status` are passed as copies because both are needed again below, after the
    // runtime has been destroyed.
    asio::co_spawn(runtime, run_router_supervisor(std::move(config), commands, status, std::move(hooks)),
                   asio::detached);
    // A handler that throws unwinds only its own operation (and with it the connection
    // that started it); the runtime goes on serving everything else.
    for (;;) {
      try {
        // Returns normally only when no work is left, which takes the supervisor's end. After a
        // handler's exception run() may be called again without a restart.
        runtime.run();
        break;
      } catch (...) {
        report_connection_fault(std::current_exception());
      }
    }
  } catch (const std::exception&) {
    std::fputs("fatal: dedicated router runtime\n", stderr);
  }
  commands->close_receiver();
  // Set last, so whoever sees it knows that the runtime is gone and the channel's receiving side
  // has been closed.
  status->thread_finished.store(true);
}

}  // namespace

// Puts an IPv6 address in brackets, "[::1]:80", so that its colons stay apart from the port's;
// parse_socket_address() reads the same form.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

std::vector<std::string> own_authorities_for(const std::string& local_addr_text, std::uint16_t port) {
  const auto suffix = ":" + std::to_string(port);
  std::vector<std::string> out = {local_addr_text};
  for (const auto* host : {"localhost", "127.0.0.1", "[::1]"}) {
    auto text = host + suffix;
    if (text != local_addr_text) out.push_back(std::move(text));
  }
  return out;
}

// Needs the address and port the listener is really bound to, so start() calls it only after
// opening one, and closes that listener again if this fails.
std::expected<RouterServiceContext, RouterCoreError> build_service_context(
    const EffectiveSettings& settings, std::shared_ptr<UpstreamLink> upstream, const RouterCoreConfig& config,
    const RouterRuntimeHooks& hooks, asio::any_io_executor executor, const std::string& local_addr_text,
    std::uint16_t port) {
  auto forward_url = parse_upstream_url(settings.upstream_url);
  if (!forward_url) return std::unexpected(RouterCoreError::failed(RouterFailureCode::kConfigInvalid));
  auto probe_url = parse_upstream_url(settings.upstream_url);
  if (!probe_url) return std::unexpected(RouterCoreError::failed(RouterFailureCode::kProbeSetupFailed));

  return RouterServiceContext{
      .build_identity = config.build_identity,
      .started_at = contract::format_rfc3339(hooks.clock->now(), 0),
      .upstream = std::move(upstream),
      .upstream_url = std::move(*forward_url),
      .probe = ProbeTarget{.url = std::move(*probe_url), .time_limit = probe_limit(settings.probe_timeout)},
      .observer = config.observer,
      .request_semaphore = RequestSemaphore::create(std::move(executor), config.timings.max_concurrent_requests),
      .own_authorities = own_authorities_for(local_addr_text, port),
  };
}

asio::awaitable<void> run_router_supervisor(RouterCoreConfig config, std::shared_ptr<RouterCommandChannel> commands,
                                            std::shared_ptr<RouterCoreStatus> status, RouterRuntimeHooks hooks) {
  const auto executor = co_await asio::this_coro::executor;
  auto supervisor =
      std::make_shared<Supervisor>(executor, std::move(config), commands, std::move(status), std::move(hooks));
  // Called on the sending thread: hand the wake-up over to the router thread.
  commands->set_notifier([executor, weak = std::weak_ptr<Supervisor>(supervisor)] {
    asio::post(executor, [weak] {
      if (auto target = weak.lock()) target->notify_command();
    });
  });
  // Commands sent before the notifier was set are not missed: run() reads the channel before it
  // first waits.
  co_await supervisor->run();
  // The notifier holds an executor of the runtime, which the router thread destroys once its work
  // is done; a later send must not post to it.
  commands->set_notifier(nullptr);
}

RouterCoreHandle spawn_router_thread_with(RouterCoreConfig config, RouterRuntimeHooks hooks) {
  auto channel = std::make_shared<RouterCommandChannel>(config.timings.command_capacity);
  RouterCoreHandle handle;
  // Copied, like the channel capacity above, before `config` is moved into the thread.
  handle.timings = config.timings;
  handle.commands.emplace(channel);

  std::promise<std::shared_ptr<RouterCoreStatus>> handback;
  auto status = handback.get_future();
  try {
    handle.thread = std::thread(router_thread_main, std::move(config), channel, std::move(handback), std::move(hooks));
  } catch (const std::exception&) {
    fatal("dedicated router thread");
  }
  try {
    // Blocks until the router thread has handed over its status cell. If the promise is dropped
    // unfulfilled, get() throws and the process ends.
    handle.status = status.get();
  } catch (const std::exception&) {
    fatal("router shared state");
  }
  return handle;
}

RouterCoreHandle spawn_router_thread(RouterCoreConfig config) {
  return spawn_router_thread_with(std::move(config), RouterRuntimeHooks{});
}

}  // namespace lorq::router
