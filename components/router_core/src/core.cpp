/*
 * Lets the holder of a router handle steer a router running on its own thread, with a command
 * channel one way and a shared status cell the other. A request creates a reply channel, moves its
 * sending end into the command, sends that under a deadline and then blocks for the answer. The
 * status cell is written under its lock, apart from a few atomics, and readers get a copy.
 * Destroying a handle drops its command sender and then joins the thread.
 */
#include <lorq/router/core.hpp>

#include "command_channel.hpp"

namespace lorq::router {

// The sending side of one channel: closed when the last copy of its sender is gone.
struct RouterCommandSender::Guard {
  explicit Guard(std::shared_ptr<RouterCommandChannel> c) : channel(std::move(c)) {}
  ~Guard() { channel->close_sender(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  std::shared_ptr<RouterCommandChannel> channel;
};

RouterCommandSender::RouterCommandSender(std::shared_ptr<RouterCommandChannel> channel)
    : guard_(std::make_shared<Guard>(std::move(channel))) {}

std::expected<void, RouterCoreError> RouterCommandSender::send(
    RouterCommand command, std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (!guard_) return std::unexpected(RouterCoreError::unavailable());
  switch (guard_->channel->send_until(deadline, std::move(command))) {
    case contract::QueueSend::kSent:
      return {};
    case contract::QueueSend::kTimedOut:
    case contract::QueueSend::kFull:
      return std::unexpected(RouterCoreError::timed_out());
    case contract::QueueSend::kClosed:
      break;
  }
  return std::unexpected(RouterCoreError::unavailable());
}

void set_router_core_status(RouterCoreStatus& cell, RouterCoreState state, std::optional<std::string> text, bool ready,
                            std::uint8_t stage, std::uint8_t code, std::uint8_t failure) {
  // `ready` goes first, outside the lock: a reader may see it with the previous state.
  cell.ready.store(ready);
  std::lock_guard lock(cell.lock);
  cell.state = static_cast<std::uint8_t>(state);
  if (state == RouterCoreState::kStopped) {
    cell.local_addr_text.reset();
  } else {
    cell.local_addr_text = std::move(text);
  }
  // A new start forgets the stage and failure of the run before and ignores the ones passed in.
  // `code` keeps its old value, which snapshots report as 0 while there is no stage.
  if (state == RouterCoreState::kStarting) {
    cell.stage = kNoStage;
    cell.failure = kNoFailure;
    return;
  }
  if (state == RouterCoreState::kStopped) cell.ready.store(false);
  // kNoStage, and kNoFailure below, mean "keep what is stored", so a later update without a cause
  // does not wipe an earlier one.
  if (stage != kNoStage) {
    cell.stage = stage;
    cell.code = code;
  }
  if (failure != kNoFailure) cell.failure = failure;
}

// Requests count themselves without taking this lock, so `in_flight` and `peak` may be a moment
// newer than the state copied beside them.
RouterCoreSnapshot snapshot_router_core_status(RouterCoreStatus& cell) {
  std::lock_guard lock(cell.lock);
  return RouterCoreSnapshot{
      .local_addr_text = cell.local_addr_text,
      .router_thread_id = cell.router_thread_id,
      .in_flight = cell.in_flight.load(),
      .peak = cell.peak.load(),
      .stage = cell.stage,
      .code = cell.stage == kNoStage ? std::uint8_t{0} : cell.code,
      .ready = cell.ready.load(),
      .state = cell.state,
      .failure = cell.failure,
  };
}

RouterCoreHandle::~RouterCoreHandle() {
  // Closing our side of the command channel ends the supervisor, which lets the thread end.
  commands.reset();
  // Must follow the reset: joined first, the thread would still be waiting for commands and this
  // would block.
  if (thread.joinable()) thread.join();
}

std::expected<void, RouterCoreError> send_router_command(const RouterCoreHandle& handle, RouterCommand command) {
  if (!handle.commands) return std::unexpected(RouterCoreError::unavailable());
  return handle.commands->send(std::move(command), deadline_after(handle.timings.control_timeout));
}

namespace {

template <class T, class MakeCommand>
std::expected<T, RouterCoreError> request_with_reply(const RouterCoreHandle& handle, MakeCommand make_command) {
  auto [sender, receiver] = make_reply_channel<T>();
  if (auto sent = send_router_command(handle, make_command(std::move(sender))); !sent) {
    return std::unexpected(sent.error());
  }
  // The reply gets a fresh deadline, so one call can take up to twice `control_timeout`: with 5 s,
  // up to 5 s to queue the command and 5 s more for the answer. Nothing here withdraws a command
  // already sent.
  return receiver.wait(deadline_after(handle.timings.control_timeout));
}

}  // namespace

std::expected<void, RouterCoreError> request_router_command(const RouterCoreHandle& handle) {
  return request_with_reply<void>(
      handle, [](ReplySender<void> reply) { return RouterCommand{RouterCommand::Stop{std::move(reply)}}; });
}

std::expected<std::string, RouterCoreError> request_router_start(const RouterCoreHandle& handle) {
  return request_with_reply<std::string>(
      handle, [](ReplySender<std::string> reply) { return RouterCommand{RouterCommand::Start{std::move(reply)}}; });
}

RouterCoreSnapshot router_core_status(const RouterCoreHandle& handle) {
  if (!handle.status) return RouterCoreSnapshot{};
  auto snapshot = snapshot_router_core_status(*handle.status);
  // A thread that finished without the state reaching kStopped is shown as kEnded. Only the copy
  // is changed: the cell keeps what was last written, and `failure` still comes from it.
  if (handle.thread.joinable() && handle.status->thread_finished.load() &&
      snapshot.state != static_cast<std::uint8_t>(RouterCoreState::kStopped)) {
    snapshot.state = static_cast<std::uint8_t>(RouterCoreState::kEnded);
    snapshot.stage = static_cast<std::uint8_t>(RouterStartStage::kLogDirectory);
    snapshot.code = static_cast<std::uint8_t>(contract::ErrorCode::kRouterDegraded);
    snapshot.ready = false;
  }
  return snapshot;
}

}  // namespace lorq::router
