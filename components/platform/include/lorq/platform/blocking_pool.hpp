#pragma once
// The blocking pool: a fixed number of named threads that run the jobs which may block for a
// long time (router commands, process probes, file dialogs and openers, Agent operations), so
// that no runtime thread waits on them and no job needs a thread of its own.
//
// Jobs run in the order they are posted, as threads come free. A job must catch what it
// throws: one that escapes ends the process. A job that its caller stopped waiting for runs
// to its end; it must own everything it touches.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace lorq::platform {

class BlockingPool {
 public:
  // Starts `threads` threads (at least one), named "<name>-<n>" cut to Linux's 15 characters.
  BlockingPool(std::string_view name, std::size_t threads);
  // Waits for the queued and running jobs, then ends the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's one blocking pool, "lorq-blocking", started on first use. It is never
// destroyed: a job still blocked at exit must not hold the exit up.
BlockingPool& blocking_pool();

}  // namespace lorq::platform
