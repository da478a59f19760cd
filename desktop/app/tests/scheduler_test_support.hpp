#pragma once
// Helpers of the scheduler, diagnostics and orchestration tests: a clock that moves only
// when a test moves it, and a scratch folder.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <lorq/contract/time.hpp>
#include <lorq/test_support/temp_dir.hpp>

namespace lorq::desktop::testing {

// Wall and monotonic time that move together, only through advance().
class ManualClock final : public contract::Clock {
 public:
  explicit ManualClock(contract::Timestamp wall = contract::from_unix_seconds(1'800'000'000)) : wall_(wall) {}

  [[nodiscard]] contract::Timestamp now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
    mono_ += by;
  }

 private:
  mutable std::mutex mutex_;
  contract::Timestamp wall_;
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

// A scratch folder that also writes small files into itself.
class ScratchFolder : public contract::testing::TempDir {
 public:
  ScratchFolder() : TempDir("lorq-desktop") {}

  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path() / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
};

}  // namespace lorq::desktop::testing
