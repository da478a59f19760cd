#pragma once
// Access and failure events of forwarded requests, and the metering body through which the
// byte count and the end of a streamed relay answer become known.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <lorq/router/observer.hpp>

#include "upstream.hpp"

namespace lorq::router {

// Whole milliseconds of `elapsed`, held at the largest value on overflow.
std::uint64_t latency_ms(std::chrono::steady_clock::duration elapsed);

// Hands `event` to the observer, or drops it when there is none.
void notify_router_observer(const std::shared_ptr<const RouterObserver>& observer, RouterEvent event);

// Wraps a relay answer body: counts the data bytes passed on and produces the one access
// event of the request when the body ends, fails (after the stream failure event) or is
// dropped unfinished. A failure of the inner body is reported as kFailed, so the
// connection can cut the agent's answer short.
class MeteredBody final : public StreamBody {
 public:
  MeteredBody(std::unique_ptr<StreamBody> inner, std::shared_ptr<const RouterObserver> observer, std::string method,
              std::string target, std::uint16_t status, std::chrono::steady_clock::time_point started);
  ~MeteredBody() override;
  MeteredBody(const MeteredBody&) = delete;
  MeteredBody& operator=(const MeteredBody&) = delete;

  asio::awaitable<BodyFrame> next_frame() override;
  [[nodiscard]] bool is_end_stream() const override { return inner_->is_end_stream(); }
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
  [[nodiscard]] const http::fields* trailers() const override { return inner_->trailers(); }
  [[nodiscard]] bool has_buffered_bytes() const override { return inner_->has_buffered_bytes(); }

  // Produces the access event, at most once.
  void emit_access_event();

 private:
  std::unique_ptr<StreamBody> inner_;
  std::shared_ptr<const RouterObserver> observer_;
  std::string method_;
  std::string target_;
  std::uint16_t status_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

// The relay's answer with its body replaced by a metering body over it.
StreamedAnswer instrument_response_body(const std::shared_ptr<const RouterObserver>& observer, StreamedAnswer answer,
                                        std::string method, std::string target,
                                        std::chrono::steady_clock::time_point started);

}  // namespace lorq::router
