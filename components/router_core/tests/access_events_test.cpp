// The metering body: byte counts, the one access event and its order after a failure.

#include "access_events.hpp"

#include <deque>
#include <limits>

#include <gtest/gtest.h>

namespace lorq::router {
namespace {

using namespace std::chrono_literals;

// Gives the frames it was made with, in order.
class ScriptedBody final : public StreamBody {
 public:
  explicit ScriptedBody(std::deque<BodyFrame> frames) : frames_(std::move(frames)) {}
  asio::awaitable<BodyFrame> next_frame() override {
    // A script that runs out answers kEnd, on this call and on later ones, so a test lists an End
    // frame only if it wants one earlier.
    if (frames_.empty()) co_return BodyFrame::End();
    const BodyFrame frame = frames_.front();
    frames_.pop_front();
    co_return frame;
  }
  [[nodiscard]] bool is_end_stream() const override { return false; }
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override { return std::nullopt; }

 private:
  std::deque<BodyFrame> frames_;
};

class MeteredBodyTest : public ::testing::Test {
 protected:
  // The body is given observer_ as it stands at this call, so a test that wants no observer must
  // reset it first.
  std::unique_ptr<MeteredBody> metered(std::deque<BodyFrame> frames, std::string target = "/models?limit=5") {
    return std::make_unique<MeteredBody>(std::make_unique<ScriptedBody>(std::move(frames)), observer_, "POST",
                                         std::move(target), 201, std::chrono::steady_clock::now());
  }
  // Reads `count` frames (all when negative) and gives the kinds seen.
  std::vector<BodyFrame::Kind> read(MeteredBody& body, int count = -1) {
    // The coroutine refers to `kinds`, `body` and `count` by reference. That holds because
    // io.run() returns only once the coroutine has finished, before these go out of scope.
    std::vector<BodyFrame::Kind> kinds;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; count < 0 || i < count; ++i) {
            const BodyFrame frame = co_await body.next_frame();
            kinds.push_back(frame.kind);
            // The kind that stops the loop is already recorded, so back() shows how the body
            // ended.
            if (frame.kind != BodyFrame::Kind::kData) break;
          }
        },
        asio::detached);
    io.run();
    return kinds;
  }

  // Declared before the observer that appends to it through `this`, so it is destroyed after it.
  std::vector<RouterEvent> events_;
  std::shared_ptr<const RouterObserver> observer_ =
      std::make_shared<const RouterObserver>([this](RouterEvent event) { events_.push_back(std::move(event)); });
};

// A BodyFrame holds only a view, so the bytes live at namespace scope and outlast every scripted
// frame.
const std::string kTen(10, 'a');
const std::string kTwenty(20, 'b');
const std::string kFive(5, 'c');
const std::string kHundred(100, 'd');

// The sum is 10 + 20 + 5 = 35, and the path loses its query: "/models?limit=5" is reported as
// "/models". Events are counted after the body is destroyed, so a second one from its destructor
// would show.
TEST_F(MeteredBodyTest, EndGivesOneAccessWithTheDataBytes) {
  auto body = metered({BodyFrame::Data(kTen), BodyFrame::Data(kTwenty), BodyFrame::Data(kFive)});
  EXPECT_EQ(read(*body).back(), BodyFrame::Kind::kEnd);
  body.reset();
  ASSERT_EQ(events_.size(), 1U);
  const auto& access = std::get<RouterEvent::Access>(events_[0].value);
  EXPECT_EQ(access.method, "POST");
  EXPECT_EQ(access.path, "/models");
  EXPECT_EQ(access.status, 201);
  EXPECT_EQ(access.bytes, 35U);
}

TEST_F(MeteredBodyTest, FailureGivesStreamFailedThenAccess) {
  // The ten bytes after the failure are never read, so the count stays at 100.
  auto body = metered({BodyFrame::Data(kHundred), BodyFrame::Failed(), BodyFrame::Data(kTen)}, "/");
  EXPECT_EQ(read(*body).back(), BodyFrame::Kind::kFailed);
  body.reset();
  ASSERT_EQ(events_.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<RouterEvent::ProxyStreamFailed>(events_[0].value));
  const auto& access = std::get<RouterEvent::Access>(events_[1].value);
  EXPECT_EQ(access.bytes, 100U);
  EXPECT_EQ(access.path, "/");
}

TEST_F(MeteredBodyTest, DroppedUnfinishedCountsWhatPassed) {
  auto body = metered({BodyFrame::Data(kTen), BodyFrame::Data(kTwenty), BodyFrame::Data(kFive)});
  // One frame passes without an event; destroying the body then reports its 10 bytes, not the 25
  // left unread.
  read(*body, 1);
  EXPECT_TRUE(events_.empty());
  body.reset();
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(std::get<RouterEvent::Access>(events_[0].value).bytes, 10U);
}

TEST_F(MeteredBodyTest, WithoutObserverTheBodyStreamsTheSame) {
  observer_.reset();
  auto body = metered({BodyFrame::Data(kTen)});
  EXPECT_EQ(read(*body), (std::vector{BodyFrame::Kind::kData, BodyFrame::Kind::kEnd}));
  body.reset();
  EXPECT_TRUE(events_.empty());
}

TEST(LatencyMs, WholeMillisecondsSaturating) {
  // Fractions are cut, not rounded: 1.999999 ms gives 1 and 3007.999 ms gives 3007.
  EXPECT_EQ(latency_ms(1999999ns), 1U);
  EXPECT_EQ(latency_ms(3s + 7ms + 999us), 3007U);
  EXPECT_EQ(latency_ms(std::chrono::steady_clock::duration::zero()), 0U);
  // The expected value divides raw ticks by 1'000'000, which takes the steady clock to count
  // nanoseconds.
  EXPECT_EQ(latency_ms(std::chrono::steady_clock::duration::max()),
            static_cast<std::uint64_t>(std::chrono::steady_clock::duration::max().count() / 1'000'000));
}

}  // namespace
}  // namespace lorq::router
