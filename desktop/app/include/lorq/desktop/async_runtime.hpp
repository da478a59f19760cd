#pragma once
// The desktop's multi-threaded async runtime: one Asio thread pool and the record of the
// tasks it runs.
//
// Every task of this library is spawned through the runtime, which counts it, and every
// long-lived task registers a close hook. Shutdown runs in order: the hooks ask each task
// to finish (manager clients close their queues and answer what waits with
// MANAGER_FAILED, poll loops end their pause), the threads keep running until every
// counted task has completed and its frame is gone, and only then is the pool stopped and
// joined. No coroutine frame outlives the pool or the objects it was given.
//
// Only code that runs Asio itself includes this header; the manager client's own header
// names the runtime by a forward declaration.

#include <cstddef>
#include <memory>

#include <boost/asio/thread_pool.hpp>

namespace lorq::desktop {

namespace detail {
class RuntimeState;
}

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t threads = 2);
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  // shutdown(), then the pool is gone.
  ~AsyncRuntime();

  // Ends every task as described above and joins the threads. Idempotent; later calls
  // wait for the first one to finish. Must not run on a thread of this runtime. Tasks
  // spawned while it runs still run (and are waited for); afterwards none are started.
  void shutdown();
  // True from the start of shutdown().
  [[nodiscard]] bool closing() const;

  boost::asio::thread_pool& pool() { return pool_; }
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  [[nodiscard]] const std::shared_ptr<detail::RuntimeState>& state() const { return state_; }

 private:
  // Declared first: it outlives the pool and every handler the pool still holds.
  std::shared_ptr<detail::RuntimeState> state_;
  boost::asio::thread_pool pool_;
};

}  // namespace lorq::desktop
