#include <lorq/platform/blocking_pool.hpp>

#include <algorithm>
#include <latch>
#include <memory>
#include <string>
#include <utility>

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lorq::platform {

namespace {

constexpr std::size_t kLinuxThreadNameLength = 15;
constexpr std::size_t kProcessPoolThreads = 8;

}  // namespace

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads), size(threads) {}
  boost::asio::thread_pool pool;
  std::size_t size;
};

BlockingPool::BlockingPool(std::string_view name, std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {
  // The pool starts its threads unnamed: one naming job a thread, each held at the latch
  // until all have arrived, so that every thread takes exactly one.
  // The latch is shared: a thread may still be leaving it when the constructor returns.
  auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(impl_->size));
  for (std::size_t i = 0; i < impl_->size; ++i) {
    std::string thread_name = std::string(name) + "-" + std::to_string(i + 1);
    if (thread_name.size() > kLinuxThreadNameLength) thread_name.resize(kLinuxThreadNameLength);
    boost::asio::post(impl_->pool, [named, thread_name = std::move(thread_name)] {
      ::pthread_setname_np(::pthread_self(), thread_name.c_str());
      named->arrive_and_wait();
    });
  }
  named->wait();
}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

void BlockingPool::post(std::move_only_function<void()> job) { boost::asio::post(impl_->pool, std::move(job)); }

std::size_t BlockingPool::size() const { return impl_->size; }

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool("lorq-blocking", kProcessPoolThreads);
  return *pool;
}

}  // namespace lorq::platform
