#include "stage_times.hpp"

#if defined(LORQ_STAGE_TIMES)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace lorq::router {
namespace {

const char* stage_file() {
  static const char* const file = std::getenv("LORQ_STAGE_TIMES_FILE");
  return file;
}

// The router thread's requests, written out when the thread ends.
struct Kept {
  std::vector<std::array<std::int64_t, kStageCount>> requests;
  ~Kept() {
    if (requests.empty() || stage_file() == nullptr) return;
    std::FILE* out = std::fopen(stage_file(), "a");
    if (out == nullptr) return;
    for (const auto& times : requests) {
      for (std::size_t i = 0; i < kStageCount; ++i)
        std::fprintf(out, i == 0 ? "%lld" : " %lld", static_cast<long long>(times[i]));
      std::fputc('\n', out);
    }
    std::fclose(out);
  }
};

Kept& kept() {
  thread_local Kept list;
  return list;
}

}  // namespace

void StageTimes::stamp(Stage stage) {
  if (stage_file() == nullptr) return;
  auto& at = at_[static_cast<std::size_t>(stage)];
  if (at != 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  at = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void StageTimes::finish() {
  if (at_[static_cast<std::size_t>(Stage::kHeadRead)] != 0 && at_[static_cast<std::size_t>(Stage::kLastByte)] != 0) {
    kept().requests.push_back(at_);
  }
  at_ = {};
}

}  // namespace lorq::router
#endif
