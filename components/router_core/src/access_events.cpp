/*
 * Turns the course of a forwarded request's answer into observer events. instrument_response_body
 * puts a MeteredBody between the relay's body and its reader, so each frame passes through
 * next_frame, which adds up the data bytes and notices the end. The end, a failure and destruction
 * all lead to emit_access_event, where finished_ lets only the first one through.
 */
#include "access_events.hpp"

#include <limits>

#include <lorq/contract/redaction.hpp>

namespace lorq::router {

std::uint64_t latency_ms(std::chrono::steady_clock::duration elapsed) {
  // A zero or negative span gives 0, so the unsigned casts below never see a negative count.
  if (elapsed.count() <= 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Seconds and remainder are scaled apart so the overflow test can run before the multiplication.
  // 1'234'567'890 ns gives 1 s and 234 ms, so 1234; the part below a millisecond is cut off.
  const auto seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto rest_ms = static_cast<std::uint64_t>((ns % 1'000'000'000) / 1'000'000);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > (kMax - rest_ms) / 1000) return kMax;
  return seconds * 1000 + rest_ms;
}

void notify_router_observer(const std::shared_ptr<const RouterObserver>& observer, RouterEvent event) {
  // The pointer may be null and the function it holds may be empty; calling an empty std::function
  // would throw.
  if (observer && *observer) (*observer)(std::move(event));
}

MeteredBody::MeteredBody(std::unique_ptr<StreamBody> inner, std::shared_ptr<const RouterObserver> observer,
                         std::string method, std::string target, std::uint16_t status,
                         std::chrono::steady_clock::time_point started)
    : inner_(std::move(inner)),
      observer_(std::move(observer)),
      method_(std::move(method)),
      target_(std::move(target)),
      status_(status),
      started_(started) {}

// A body dropped midway still gets its access event, with the bytes counted so far. The observer
// then runs inside a destructor, so it must not throw.
MeteredBody::~MeteredBody() { emit_access_event(); }

asio::awaitable<BodyFrame> MeteredBody::next_frame() {
  // Once the event is out the inner body is not read again: a call after kEnd or kFailed gets
  // kEnd.
  if (finished_) co_return BodyFrame::End();
  const BodyFrame frame = co_await inner_->next_frame();
  switch (frame.kind) {
    case BodyFrame::Kind::kData:
      bytes_ += frame.data.size();
      break;
    case BodyFrame::Kind::kEnd:
      emit_access_event();
      break;
    case BodyFrame::Kind::kFailed:
      // A read cut short because the agent left is no failure of the relay's stream.
      if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
        notify_router_observer(observer_, RouterEvent{RouterEvent::ProxyStreamFailed{}});
      }
      emit_access_event();
      break;
  }
  co_return frame;
}

void MeteredBody::emit_access_event() {
  if (finished_) return;
  // Set before the observer check and the call, so the destructor finds the work done after a
  // normal end.
  finished_ = true;
  if (!observer_ || !*observer_) return;
  (*observer_)(RouterEvent{RouterEvent::Access{.method = method_,
                                               .path = contract::url_path_for_log(target_),
                                               .status = status_,
                                               .bytes = bytes_,
                                               .latency_ms = latency_ms(std::chrono::steady_clock::now() - started_)}});
}

StreamedAnswer instrument_response_body(const std::shared_ptr<const RouterObserver>& observer, StreamedAnswer answer,
                                        std::string method, std::string target,
                                        std::chrono::steady_clock::time_point started) {
  const auto status = static_cast<std::uint16_t>(answer.head.result_int());
  // The right side is evaluated first: the wrapper takes over the relay's body, and only then does
  // the emptied pointer receive the wrapper.
  answer.body = std::make_unique<MeteredBody>(std::move(answer.body), observer, std::move(method), std::move(target),
                                              status, started);
  return answer;
}

}  // namespace lorq::router
