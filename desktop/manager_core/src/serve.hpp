#pragma once
// Serving one request line on the manager thread: read it, give the method its deadline,
// dispatch under that deadline, write the answer.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <lorq/contract/json.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/contract/protocol_error.hpp>

namespace lorq::manager {

struct ManagerSession;

// What a dispatch gives: the result value or the method's protocol error.
using DispatchOutcome = std::expected<contract::Json, contract::ProtocolError>;

using DispatchFunction =
    std::function<boost::asio::awaitable<DispatchOutcome>(ManagerSession& session, contract::Request request)>;

struct ServeOptions {
  // Empty: `dispatch_management_request`.
  DispatchFunction dispatch;
  // Empty: the method's entry of `kMethodTimeoutSecs`.
  std::function<std::chrono::steady_clock::duration(contract::Method)> deadline_for;
  // The monotonic time the deadline counts from. Empty: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// One line in, one response text out; never fails. When the deadline passes while the
// dispatch still waits, the answer is OPERATION_TIMEOUT and the dispatch is abandoned where
// it waits: its pending operation gets terminal cancellation and it must end there without
// further effects (a command already handed to another thread goes on there). A dispatch
// that finishes at the very wake-up at which the deadline passes keeps its own outcome, and
// one whose handler took `own_answer_deadline` gets up to `kOwnAnswerMargin` more to give
// the answer that was due before the deadline (the manager was held up past both).
// `line` must outlive the coroutine.
boost::asio::awaitable<std::string> serve_management_request(ManagerSession& session, std::string_view line,
                                                             ServeOptions options = {});

// Runs `serve_management_request` to completion on `runtime`, which is driven only for
// this. Work the request left behind (an abandoned dispatch unwinding) runs the next time.
// An exception escaping the dispatch is passed on.
std::string run_management_request(boost::asio::io_context& runtime, ManagerSession& session, std::string_view line,
                                   const ServeOptions& options);

}  // namespace lorq::manager
