#pragma once
// The desktop's multi-threaded async runtime: one Asio thread pool.
//
// Only code that runs Asio itself includes this header; the manager client's own header
// names the runtime by a forward declaration.

#include <cstddef>

#include <boost/asio/thread_pool.hpp>

namespace lorq::desktop {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t threads = 2) : pool_(threads) {}
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  // Abandons tasks still waiting and joins the threads.
  ~AsyncRuntime() {
    pool_.stop();
    pool_.join();
  }

  boost::asio::thread_pool& pool() { return pool_; }
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace lorq::desktop
