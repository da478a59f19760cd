#pragma once
// Launching the in-process manager and talking to it.
//
// Each launch builds a fresh manager session and starts the thread "lorq-manager-core"
// (named "lorq-manager-co", cut to the system's 15 characters). The desktop hands it
// request lines through a `ManagerTransport` and reads one response per request, in order,
// from `ManagerResponses`. There is no stop message: closing the transport is the stop
// signal; the thread answers what it already holds and then ends, which ends the response
// stream. Dropping `ManagerResponses` ends the thread too.
//
// Thread safety: a transport and a response stream are each used by one owner at a time;
// the two may be used from different threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>

namespace lorq::manager {

struct ManagerSetup;

namespace detail {
class RequestChannel;
class ResponseChannel;
}  // namespace detail

// Room of the response stream; the manager thread waits while it is full.
inline constexpr std::size_t kResponseCapacity = 16;

// One event of the response stream. The manager sends only response lines: one complete
// JSON object text, without a line terminator.
struct ManagerOutput {
  std::string response_line;
};

// The sending end of the request channel, and nothing else. Move-only.
class ManagerTransport {
 public:
  ManagerTransport() = default;
  explicit ManagerTransport(std::shared_ptr<detail::RequestChannel> channel);
  ManagerTransport(ManagerTransport&&) noexcept = default;
  ManagerTransport& operator=(ManagerTransport&& other) noexcept;
  ManagerTransport(const ManagerTransport&) = delete;
  ManagerTransport& operator=(const ManagerTransport&) = delete;
  // Closes the channel (see close_manager_transport).
  ~ManagerTransport();

  // Copies the bytes of one request line (terminator included) onto the request channel.
  // Never waits. Fails with MANAGER_FAILED when the manager thread has ended (or the
  // transport was closed); the line is then discarded.
  std::expected<void, contract::CommandError> send(std::string_view line) const;

  // Drops the sending end. The thread finishes the lines it holds and ends.
  void close();

 private:
  std::shared_ptr<detail::RequestChannel> channel_;
};

enum class ReceiveStatus : std::uint8_t { kItem, kEnded, kTimedOut };

// The receiving end of the response stream. Move-only; dropping it closes the stream.
class ManagerResponses {
 public:
  ManagerResponses() = default;
  explicit ManagerResponses(std::shared_ptr<detail::ResponseChannel> channel);
  ManagerResponses(ManagerResponses&&) noexcept = default;
  ManagerResponses& operator=(ManagerResponses&& other) noexcept;
  ManagerResponses(const ManagerResponses&) = delete;
  ManagerResponses& operator=(const ManagerResponses&) = delete;
  ~ManagerResponses();

  // Waits for the next item; nothing once the manager side has ended and every queued item
  // was taken.
  std::optional<ManagerOutput> receive();

  // As receive, but gives up at `deadline` (kTimedOut leaves `out` untouched).
  ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, ManagerOutput& out);

  // Asks for the next item without waiting. `handler` is called exactly once (unless the
  // request is cancelled): at once when an item is queued or the stream has ended,
  // otherwise later on the manager thread, so it should only hand the item on (post it to
  // the caller's executor). Nothing means the stream has ended. One request at a time.
  void async_receive(std::function<void(std::optional<ManagerOutput>)> handler);

  // Withdraws a pending async_receive; true when one was pending (its handler is dropped
  // without being called). An item that arrives later stays queued for the next receive.
  bool cancel_async_receive();

  // Closes the receiving end: queued items are dropped and the manager thread ends after
  // its next answer.
  void close();

 private:
  std::shared_ptr<detail::ResponseChannel> channel_;
};

// What a launch gives: the transport and the response stream of one new manager thread.
struct ManagerConnection {
  ManagerTransport transport;
  ManagerResponses responses;
};

// Launches one manager: builds a new session from the shared setup, creates both channels
// and starts the manager thread; once it has ended, a later launch or
// `wait_for_manager_threads` joins it. Fails with MANAGER_FAILED when the thread cannot be
// started. Runs synchronously in its caller.
std::expected<ManagerConnection, contract::CommandError> spawn_manager_core(
    const std::shared_ptr<const ManagerSetup>& setup);

// A shared callable that launches a new manager on every call.
using ManagerLauncher = std::function<std::expected<ManagerConnection, contract::CommandError>()>;
ManagerLauncher make_manager_launcher(std::shared_ptr<const ManagerSetup> setup);

// Waits until every manager thread launched so far has ended (its session released), at
// most `limit`; true when none runs any more. For a clean process exit: the caller closes
// every transport first.
bool wait_for_manager_threads(std::chrono::milliseconds limit);

// The free forms of the transport's two operations.
std::expected<void, contract::CommandError> send_manager_request_line(const ManagerTransport& transport,
                                                                      std::string_view line);
void close_manager_transport(ManagerTransport&& transport);

}  // namespace lorq::manager
