/*
 * Stamps a request's stages with wall-clock nanoseconds and collects finished requests in a
 * per-thread block, which is appended to the file once it holds 2048 requests or when the thread
 * ends.
 */
#include "stage_times.hpp"

#if defined(LORQ_STAGE_TIMES)
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lorq::router {
namespace {

const char* stage_file() {
  static const char* const file = std::getenv("LORQ_STAGE_TIMES_FILE");
  return file;
}

// The router thread's requests, written out a block at a time and when the thread ends: a
// bounded buffer keeps the router's resident memory what it is without the records.
struct Kept {
  static constexpr std::size_t kBlock = 2048;
  std::array<std::array<std::int64_t, kStageCount>, kBlock> requests{};
  std::size_t count = 0;

  void add(const std::array<std::int64_t, kStageCount>& times) {
    requests[count++] = times;
    if (count == kBlock) write_out();
  }
  void write_out() {
    if (count == 0 || stage_file() == nullptr) return;
    std::FILE* out = std::fopen(stage_file(), "a");
    if (out != nullptr) {
      for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t i = 0; i < kStageCount; ++i) {
          std::fprintf(out, i == 0 ? "%lld" : " %lld", static_cast<long long>(requests[r][i]));
        }
        std::fputc('\n', out);
      }
      std::fclose(out);
    }
    // Cleared even when the file did not open: those records are lost, but the next add() stays
    // within the block.
    count = 0;
  }
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() { write_out(); }
};

Kept& kept() {
  // Destroyed at thread exit, which writes out the last, partly filled block.
  thread_local Kept list;
  return list;
}

}  // namespace

void StageTimes::stamp(Stage stage) {
  // Without a file every time stays 0, so finish() never adds a request.
  if (stage_file() == nullptr) return;
  auto& at = at_[static_cast<std::size_t>(stage)];
  if (at != 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  at = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void StageTimes::finish() {
  if (at_[static_cast<std::size_t>(Stage::kHeadRead)] != 0 && at_[static_cast<std::size_t>(Stage::kLastByte)] != 0) {
    kept().add(at_);
  }
  // Also clears an unfinished request's times, since stamp() skips a stage already set.
  at_ = {};
}

}  // namespace lorq::router
#endif
