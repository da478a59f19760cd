#include "request_watch.hpp"

namespace lorq::router {

// Shared with the pending timer and socket waits, whose handlers may run after the watch
// is gone; a round number tells them whether they still count.
struct RequestWatch::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  asio::cancellation_signal signal;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The expiry of the pending timer wait, when one is pending.
  std::optional<std::chrono::steady_clock::time_point> timer_at;
  std::uint64_t timer_round = 0;
  asio::cancellation_signal hangup_cancel;
  bool hangup_pending = false;
  // The byte the hang-up watch peeks at.
  char peeked = 0;
  std::uint64_t hangup_round = 0;
  Reason reason = Reason::kNone;
  bool closed = false;
};

namespace {

void start_timer(const std::shared_ptr<RequestWatch::State>& state, std::chrono::steady_clock::time_point at);

void on_timer(const std::shared_ptr<RequestWatch::State>& state, std::uint64_t round,
              const boost::system::error_code& ec) {
  // A later arm moved the timer; its own wait is the one that counts.
  if (round != state->timer_round) return;
  state->timer_at.reset();
  if (ec || state->closed || !state->deadline) return;
  if (std::chrono::steady_clock::now() < *state->deadline) {
    start_timer(state, *state->deadline);
    return;
  }
  state->deadline.reset();
  state->reason = RequestWatch::Reason::kDeadline;
  state->signal.emit(asio::cancellation_type::terminal);
}

void start_timer(const std::shared_ptr<RequestWatch::State>& state, std::chrono::steady_clock::time_point at) {
  state->timer.expires_at(at);
  state->timer_at = at;
  const auto round = ++state->timer_round;
  state->timer.async_wait([state, round](const boost::system::error_code& ec) { on_timer(state, round, ec); });
}

void on_readable(const std::shared_ptr<RequestWatch::State>& state, std::uint64_t round,
                 const boost::system::error_code& ec, std::size_t peeked) {
  // Stopped meanwhile: the socket may be gone already.
  if (round != state->hangup_round || !state->hangup_pending) return;
  state->hangup_pending = false;
  if (ec == asio::error::operation_aborted) return;
  // A pipelined request waits for its turn; the watch ends without a verdict.
  if (!ec && peeked > 0) return;
  state->reason = RequestWatch::Reason::kHangup;
  state->signal.emit(asio::cancellation_type::terminal);
}

// A peek of one byte, not a wait for readiness: a wait registers the socket with epoll anew
// every time, where a receive on a socket whose last read emptied it waits for its next
// edge without a system call.
void start_hangup_wait(const std::shared_ptr<RequestWatch::State>& state, tcp::socket& socket) {
  state->hangup_pending = true;
  const auto round = ++state->hangup_round;
  socket.async_receive(asio::buffer(&state->peeked, 1), tcp::socket::message_peek,
                       asio::bind_cancellation_slot(state->hangup_cancel.slot(),
                                                    [state, round](const boost::system::error_code& ec, std::size_t n) {
                                                      on_readable(state, round, ec, n);
                                                    }));
}

}  // namespace

RequestWatch::RequestWatch(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

RequestWatch::~RequestWatch() { close(); }

asio::cancellation_slot RequestWatch::slot() { return state_->signal.slot(); }

asio::cancellation_signal& RequestWatch::signal() { return state_->signal; }

void RequestWatch::arm_deadline(std::chrono::steady_clock::time_point deadline) {
  state_->deadline = deadline;
  if (!state_->timer_at || *state_->timer_at > deadline) start_timer(state_, deadline);
}

void RequestWatch::disarm_deadline() { state_->deadline.reset(); }

void RequestWatch::watch_hangup(tcp::socket& socket) {
  if (!state_->hangup_pending) start_hangup_wait(state_, socket);
}

void RequestWatch::stop_hangup_watch() {
  if (!state_->hangup_pending) return;
  state_->hangup_pending = false;
  ++state_->hangup_round;
  state_->hangup_cancel.emit(asio::cancellation_type::terminal);
}

RequestWatch::Reason RequestWatch::reason() const { return state_->reason; }

void RequestWatch::clear_reason() { state_->reason = Reason::kNone; }

void RequestWatch::close() {
  state_->closed = true;
  state_->deadline.reset();
  stop_hangup_watch();
  if (state_->timer_at) state_->timer.cancel();
}

}  // namespace lorq::router
