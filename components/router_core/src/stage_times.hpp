#pragma once
// When a forwarded request reached each stage of its way, for the benchmark's look at where
// a request waits. Only a build configured with LORQ_STAGE_TIMES records anything, and only
// when LORQ_STAGE_TIMES_FILE names a file: the router thread appends its requests' times
// there, a block of requests at a time and when it ends, one request a line, each stage in
// nanoseconds of CLOCK_REALTIME (0 when the request never reached it). In every other build
// the type is empty and its calls compile to nothing.

#include <array>
#include <cstdint>

namespace lorq::router {

enum class Stage : std::uint8_t {
  kAccepted,  // the connection's first request only
  kHeadRead,
  kConnectStarted,
  kConnectDone,
  kHandshakeDone,
  kRequestWritten,
  kAnswerHead,
  kLastByte,
};
inline constexpr std::size_t kStageCount = 8;

#if defined(LORQ_STAGE_TIMES)
inline constexpr bool kStageTimesBuild = true;

class StageTimes {
 public:
  // The first time a stage is reached counts.
  void stamp(Stage stage);
  // Keeps the request's times when it reached its head and its last byte, then starts over.
  void finish();

 private:
  std::array<std::int64_t, kStageCount> at_{};
};
#else
inline constexpr bool kStageTimesBuild = false;

class StageTimes {
 public:
  void stamp(Stage /*stage*/) {}
  void finish() {}
};
#endif

}  // namespace lorq::router
