#pragma once
// Awaiting a callback-style operation from the desktop's coroutines.
//
// Every coroutine of this library runs straight on the runtime's pool: each is one
// sequential task, so it needs no strand. The callback may run on any thread; the
// coroutine is resumed on the pool, whose executor is held as its concrete type (no
// reference count to race on).

#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lorq::desktop {

using LoopExecutor = boost::asio::thread_pool::executor_type;

// `start(reply)` begins the operation; `reply(Result)` may be called once, from any thread.
template <class Result, class Start>
boost::asio::awaitable<Result> await_callback(Start start) {
  auto executor = co_await boost::asio::this_coro::executor;
  const LoopExecutor pool = *executor.template target<LoopExecutor>();
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [&start, pool](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared, pool](Result result) {
          // The handler itself goes into the posted operation, which releases its own
          // memory before the upcall that may end the whole coroutine.
          boost::asio::post(pool, boost::asio::append(std::move(*shared), std::move(result)));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace lorq::desktop
