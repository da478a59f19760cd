#include "serve.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lorq/manager/framing.hpp>
#include <lorq/manager/protocol_errors.hpp>

#include "dispatcher.hpp"
#include "session_state.hpp"

namespace lorq::manager {
namespace asio = boost::asio;

namespace {

// The dispatch and its deadline race on the manager thread; whichever is looked at first
// after a wake-up is the dispatch.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : deadline(executor) {}

  asio::steady_timer deadline;
  asio::cancellation_signal cancel;
  std::optional<DispatchOutcome> outcome;
  std::exception_ptr failure;
  bool finished = false;
  bool abandoned = false;
};

// The dispatch function travels in the coroutine frame, so a dispatch abandoned at its
// deadline never outlives the function it runs.
asio::awaitable<DispatchOutcome> run_dispatch(DispatchFunction dispatch, ManagerSession& session,
                                              contract::Request request) {
  co_return co_await dispatch(session, std::move(request));
}

asio::awaitable<DispatchOutcome> dispatch_with_deadline(ManagerSession& session, contract::Request request,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const DispatchFunction& dispatch) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->deadline.expires_at(deadline);

  asio::co_spawn(
      executor, run_dispatch(dispatch, session, std::move(request)),
      asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr failure, DispatchOutcome outcome) {
        // An abandoned dispatch is dropped, whatever it ends with.
        if (race->abandoned) return;
        race->finished = true;
        race->failure = failure;
        if (!failure) race->outcome = std::move(outcome);
        race->deadline.cancel();
      }));

  co_await race->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!race->finished) {
    // The deadline passed. A dispatch whose last step is already queued at this wake-up
    // still finishes first.
    co_await asio::post(executor, asio::use_awaitable);
  }
  if (!race->finished && session.own_answer_promised) {
    // Its handler's own deadline, earlier still, has passed too: the manager was held up
    // (stopped, or starved) while the handler waited. Its answer is due and comes first,
    // given the time to get through.
    race->deadline.expires_after(kOwnAnswerMargin);
    co_await race->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!race->finished) co_await asio::post(executor, asio::use_awaitable);
  }
  if (race->finished) {
    if (race->failure) std::rethrow_exception(race->failure);
    co_return std::move(*race->outcome);
  }
  race->abandoned = true;
  race->cancel.emit(asio::cancellation_type::terminal);
  co_return std::unexpected(operation_timeout_error());
}

}  // namespace

asio::awaitable<std::string> serve_management_request(ManagerSession& session, std::string_view line,
                                                      ServeOptions options) {
  auto read = read_management_request(line);
  if (!read) co_return write_management_response(read.error());

  contract::Request request = std::move(*read);
  std::string id = request.id;
  const auto timeout = options.deadline_for ? options.deadline_for(request.method)
                                            : std::chrono::steady_clock::duration(method_timeout(request.method));
  const auto deadline = (options.now ? options.now() : std::chrono::steady_clock::now()) + timeout;
  const DispatchFunction dispatch =
      options.dispatch ? options.dispatch : DispatchFunction(&dispatch_management_request);

  // One request at a time on this thread: the handlers read it while the dispatch starts.
  session.request_deadline = deadline;
  session.own_answer_promised = false;
  DispatchOutcome outcome = co_await dispatch_with_deadline(session, std::move(request), deadline, dispatch);

  ManagementResponse response{.id = std::move(id), .result = std::nullopt, .error = std::nullopt};
  if (outcome) {
    response.result = std::move(*outcome);
  } else {
    response.error = std::move(outcome.error());
  }
  co_return write_management_response(response);
}

std::string run_management_request(asio::io_context& runtime, ManagerSession& session, std::string_view line,
                                   const ServeOptions& options) {
  std::optional<std::string> response;
  std::exception_ptr failure;
  // The guard keeps the runtime waiting for completions that other threads post to it.
  auto guard = asio::make_work_guard(runtime);
  asio::co_spawn(runtime, serve_management_request(session, line, options),
                 [&](std::exception_ptr error, std::string text) {
                   failure = error;
                   response = std::move(text);
                   guard.reset();
                   runtime.stop();
                 });
  runtime.restart();
  runtime.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(response).value_or(std::string{});
}

}  // namespace lorq::manager
