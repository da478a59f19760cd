#pragma once
// Awaiting a callback-style operation from the desktop's coroutines.
//
// Every coroutine of this library runs straight on the runtime's pool: each is one
// sequential task, so it needs no strand. The callback may run on any thread, even before
// the start function has returned; the resumption is held back until it has, so a start
// function may use its frame throughout. The coroutine is resumed on the pool, whose
// executor is held as its concrete type: a copy is a plain pointer, so a reply kept after
// the runtime is gone destroys nothing of it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_runtime_state.hpp"

namespace lorq::desktop {

using LoopExecutor = boost::asio::thread_pool::executor_type;

// `start(reply)` begins the operation; `reply(Result)` is copyable and may be called from
// any thread; the first call answers, later ones are ignored.
template <class Result, class Start>
boost::asio::awaitable<Result> await_callback(Start start) {
  auto executor = co_await boost::asio::this_coro::executor;
  const LoopExecutor pool = *executor.template target<LoopExecutor>();
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [&start, pool](auto handler) {
        using Handler = decltype(handler);
        struct Gate {
          explicit Gate(Handler h) : handler(std::move(h)) {}
          std::mutex mutex;
          Handler handler;
          bool starting = true;
          bool answered = false;
          std::optional<Result> early;
        };
        // The handler itself goes into the posted operation, which releases its own
        // memory before the upcall that may end the whole coroutine.
        auto resume = [pool](Gate& gate, Result result) {
          boost::asio::post(pool, boost::asio::append(std::move(gate.handler), std::move(result)));
        };
        auto gate = std::make_shared<Gate>(std::move(handler));
        start([gate, resume](Result result) {
          std::unique_lock lock(gate->mutex);
          if (gate->answered) return;
          gate->answered = true;
          if (gate->starting) {
            gate->early.emplace(std::move(result));
            return;
          }
          lock.unlock();
          resume(*gate, std::move(result));
        });
        std::unique_lock lock(gate->mutex);
        gate->starting = false;
        if (gate->early) {
          Result result = std::move(*gate->early);
          gate->early.reset();
          lock.unlock();
          resume(*gate, std::move(result));
        }
      },
      boost::asio::use_awaitable);
}

// As await_callback, but the runtime's shutdown answers `on_close` when the operation has
// not answered by then.
template <class Result, class Start>
boost::asio::awaitable<Result> await_callback_until_closed(const std::shared_ptr<detail::RuntimeState>& runtime,
                                                           Result on_close, Start start) {
  detail::CloseHook hook;
  Result result = co_await await_callback<Result>([&](auto reply) {
    hook = detail::on_runtime_close(runtime, [reply, on_close]() mutable { reply(std::move(on_close)); });
    start(reply);
  });
  hook.reset();
  co_return result;
}

}  // namespace lorq::desktop
