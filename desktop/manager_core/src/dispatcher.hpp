#pragma once
// The dispatcher: one decoded request in, its result value or protocol error out.
//
// Every method is one row of a table: the method, its parameter record, its handler and
// whether the handler blocks. The row decodes the params through the record codec and
// encodes the handler's result through it too, so a handler sees only its own record and
// gives only its own result. A blocking row's handler runs on the manager thread, refuses
// what it can at once and otherwise gives a job that runs off the manager thread.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <lorq/contract/json.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/contract/params.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/results.hpp>

#include "serve.hpp"

namespace lorq::manager {

struct ManagerSession;

// The part of a blocking method that runs off the manager thread; its outcome is encoded.
using BlockingJob = std::move_only_function<DispatchOutcome()>;

// A blocking handler's manager-thread step: its job, or the refusal that answers at once.
using BlockingStep = std::expected<BlockingJob, contract::ProtocolError>;

// What a row gives on the manager thread: the answer, or the job that will give it.
using PreparedCall = std::variant<DispatchOutcome, BlockingJob>;

struct MethodRow {
  contract::Method method{};
  bool blocking = false;
  // Checked before the parameters are decoded; an error refuses the request. May be empty.
  std::optional<contract::ProtocolError> (*precheck)(const ManagerSession& session) = nullptr;
  // Decodes the params and runs the handler's manager-thread step.
  std::function<PreparedCall(ManagerSession& session, const contract::Json& params)> prepare;
};

namespace dispatch_detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// A handler's result as the answer: an outcome passes as it is, an expected result's error
// is the answer's error, and a result record is encoded through the record codec.
template <class R>
DispatchOutcome to_outcome(R result) {
  if constexpr (std::is_same_v<R, DispatchOutcome>) {
    return result;
  } else if constexpr (IsExpected<R>::value) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_same_v<typename R::value_type, contract::Json>) {
      return std::move(*result);
    } else {
      return contract::encode_result(std::move(*result));
    }
  } else {
    return contract::encode_result(std::move(result));
  }
}

}  // namespace dispatch_detail

// A row whose handler answers at once: `handler(ManagerSession&, Params)` gives a result
// record, an expected result or a `DispatchOutcome`.
template <class Params, class Handler>
MethodRow inline_row(contract::Method method, Handler handler,
                     std::optional<contract::ProtocolError> (*precheck)(const ManagerSession&) = nullptr) {
  return MethodRow{
      .method = method,
      .blocking = false,
      .precheck = precheck,
      .prepare = [handler = std::move(handler)](ManagerSession& session, const contract::Json& params) -> PreparedCall {
        auto decoded = contract::decode_method_params<Params>(params);
        if (!decoded) return DispatchOutcome(std::unexpected(std::move(decoded.error())));
        return dispatch_detail::to_outcome(handler(session, std::move(*decoded)));
      }};
}

// A row whose handler blocks: `handler(ManagerSession&, Params)` gives
// `std::expected<Job, ProtocolError>`, and `Job()` gives what an inline handler gives. The
// job owns everything it uses: it may outlive the request that made it.
template <class Params, class Handler>
MethodRow blocking_row(contract::Method method, Handler handler,
                       std::optional<contract::ProtocolError> (*precheck)(const ManagerSession&) = nullptr) {
  return MethodRow{
      .method = method,
      .blocking = true,
      .precheck = precheck,
      .prepare = [handler = std::move(handler)](ManagerSession& session, const contract::Json& params) -> PreparedCall {
        auto decoded = contract::decode_method_params<Params>(params);
        if (!decoded) return DispatchOutcome(std::unexpected(std::move(decoded.error())));
        auto job = handler(session, std::move(*decoded));
        if (!job) return DispatchOutcome(std::unexpected(std::move(job.error())));
        return BlockingJob(
            [job = std::move(*job)]() mutable -> DispatchOutcome { return dispatch_detail::to_outcome(job()); });
      }};
}

// Runs `job` on the process's blocking pool while the calling coroutine waits on the manager
// thread. Nothing when the wait was cancelled (the request's deadline passed): the job runs
// on to its end and its outcome is dropped.
boost::asio::awaitable<std::optional<DispatchOutcome>> run_on_blocking_pool(BlockingJob job);

// The table, one row a method, in method order (row i serves the method of value i).
std::span<const MethodRow> method_rows();

// Runs on the manager thread, one request at a time. An absent or null params counts as {}.
// Blocking rows run their job off the manager thread; the rest answer at once.
boost::asio::awaitable<DispatchOutcome> dispatch_management_request(ManagerSession& session, contract::Request request);

}  // namespace lorq::manager
