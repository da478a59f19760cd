#pragma once
// A relay link that never leaves the process: it counts what reaches it and answers
// after an optional hold, so tests can keep a request in flight.

#include <atomic>
#include <chrono>
#include <memory>

#include "upstream.hpp"

namespace lorq::router::testing {

struct FakeUpstreamState {
  std::atomic<int> forwards{0};
  std::atomic<int> forwards_done{0};
  std::atomic<int> probes{0};
  // How long a forward (or probe) takes before it answers.
  std::chrono::milliseconds forward_hold{0};
  std::chrono::milliseconds probe_hold{0};
  bool reachable = false;
  bool identity_source = true;
};

class FakeUpstream final : public UpstreamLink {
 public:
  explicit FakeUpstream(std::shared_ptr<FakeUpstreamState> state) : state_(std::move(state)) {}

  [[nodiscard]] bool has_identity_source() const override { return state_->identity_source; }

  asio::awaitable<ProbeOutcome> probe(const ProbeTarget& /*target*/) override {
    ++state_->probes;
    co_await hold(state_->probe_hold);
    co_return state_->reachable ? ProbeOutcome::Reachable()
                                : ProbeOutcome::Failed(RouterFailureCode::kUpstreamProbeFailed);
  }

  asio::awaitable<std::expected<StreamedAnswer, ProxyFailure>> forward(IncomingRequest& request,
                                                                       const UpstreamUrl& /*upstream*/) override {
    ++state_->forwards;
    // An abandoned forward ends here, as a real one would at its next wait.
    if (!co_await hold(state_->forward_hold)) co_return std::unexpected(ProxyFailure::kUpstreamFailure);
    StreamedAnswer answer;
    answer.head.result(http::status::ok);
    answer.head.set(http::field::content_type, "text/plain");
    answer.body = make_string_body("relayed " + std::string(request.head.target()));
    ++state_->forwards_done;
    co_return answer;
  }

  static UpstreamLinkFactory factory(std::shared_ptr<FakeUpstreamState> state) {
    return [state](const RelayTlsMaterial&, bool) -> std::expected<std::shared_ptr<UpstreamLink>, RouterFailureCode> {
      return std::make_shared<FakeUpstream>(state);
    };
  }

 private:
  // False when the wait was cancelled.
  static asio::awaitable<bool> hold(std::chrono::milliseconds duration) {
    if (duration.count() == 0) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto [ec] = co_await timer.async_wait(kAwaitTuple);
    co_return !ec;
  }

  std::shared_ptr<FakeUpstreamState> state_;
};

// A reply as one whole answer: a streamed body is read to its end.
inline asio::awaitable<RouterAnswer> collect_reply(RouterReply reply) {
  if (!reply.streamed) co_return std::move(reply.answer);
  RouterAnswer answer{reply.streamed->head.result(), 11};
  for (const auto& field : reply.streamed->head) answer.insert(field.name_string(), field.value());
  for (;;) {
    const BodyFrame frame = co_await reply.streamed->body->next_frame();
    if (frame.kind != BodyFrame::Kind::kData) break;
    answer.body().append(frame.data);
  }
  co_return answer;
}

}  // namespace lorq::router::testing
