#pragma once
// The router's way to the relay, as the supervisor and the request handlers see it: one
// link per router run, built at start from the TLS material, shared by every exchange.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <lorq/router/config.hpp>
#include <lorq/router/errors.hpp>

#include "asio_types.hpp"
#include "proxy_rules.hpp"
#include "stage_times.hpp"

namespace lorq::router {

struct ProbeOutcome {
  bool reachable = false;
  RouterFailureCode failure = RouterFailureCode::kUpstreamProbeFailed;  // when not reachable

  static ProbeOutcome Reachable() { return {.reachable = true}; }
  static ProbeOutcome Failed(RouterFailureCode code) { return {.reachable = false, .failure = code}; }
  bool operator==(const ProbeOutcome&) const = default;
};

// The inputs of one probe.
struct ProbeTarget {
  UpstreamUrl url;
  // Already defaulted: a configured zero is 5 s here.
  Duration time_limit{};
};

// One step of a streamed body.
struct BodyFrame {
  enum class Kind : std::uint8_t { kData, kEnd, kFailed };
  Kind kind = Kind::kEnd;
  // For kData: the bytes, valid until the next call on the body.
  std::string_view data;

  static BodyFrame Data(std::string_view bytes) { return {Kind::kData, bytes}; }
  static BodyFrame End() { return {Kind::kEnd, {}}; }
  static BodyFrame Failed() { return {Kind::kFailed, {}}; }
};

// A body read frame by frame as it arrives, never collected whole.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // After kEnd or kFailed nothing more comes.
  virtual asio::awaitable<BodyFrame> next_frame() = 0;
  // True when the message carries no body at all.
  [[nodiscard]] virtual bool is_end_stream() const = 0;
  // The exact body length when the message declared one.
  [[nodiscard]] virtual std::optional<std::uint64_t> size_hint() const = 0;
  // The trailer fields that ended a chunked body; null when there are none.
  [[nodiscard]] virtual const http::fields* trailers() const { return nullptr; }
  // True when the next frame is already at hand, so waiting for it delays nothing.
  [[nodiscard]] virtual bool has_buffered_bytes() const { return false; }
};

// A relay answer whose head is ready and whose body still streams.
struct StreamedAnswer {
  http::response_header<> head;
  std::unique_ptr<StreamBody> body;
};

// What a request handler gives its connection: the router's own answer, or a relay answer
// to stream.
struct RouterReply {
  RouterReply() = default;
  RouterReply(RouterAnswer local) : answer(std::move(local)) {}          // NOLINT: implicit on purpose
  RouterReply(StreamedAnswer relayed) : streamed(std::move(relayed)) {}  // NOLINT

  RouterAnswer answer;
  std::optional<StreamedAnswer> streamed;

  [[nodiscard]] unsigned status() const { return streamed ? streamed->head.result_int() : answer.result_int(); }
};

// One agent request as the forwarding step receives it.
struct IncomingRequest {
  const http::request_header<>& head;
  // The agent's body as it arrives on the connection; null when the request carries none.
  StreamBody* body = nullptr;
  // Where the request's stages are stamped (recorded by the benchmark's build alone); may be null.
  StageTimes* stages = nullptr;
};

class UpstreamLink {
 public:
  virtual ~UpstreamLink() = default;

  // True when exchanges present the device identity read per request; false for a fixed
  // client certificate, in which case every start probes the relay once.
  [[nodiscard]] virtual bool has_identity_source() const = 0;

  // One probe under the target's time limit; never fails otherwise.
  virtual asio::awaitable<ProbeOutcome> probe(const ProbeTarget& target) = 0;

  // Carries one request to the relay over a connection of its own and gives the relay's
  // answer once its head has arrived, or the failure to answer with.
  virtual asio::awaitable<std::expected<StreamedAnswer, ProxyFailure>> forward(IncomingRequest& request,
                                                                               const UpstreamUrl& upstream) = 0;
};

// Builds a start's link from the TLS material, or refuses it with a failure code.
using UpstreamLinkFactory = std::function<std::expected<std::shared_ptr<UpstreamLink>, RouterFailureCode>(
    const RelayTlsMaterial& material, bool tls13_only)>;

// The relay over mutual TLS: the material's trust anchors, the device identity of the
// material's store (or its fixed certificate), a fresh connection per exchange.
UpstreamLinkFactory relay_upstream_factory();

// A body held whole in memory, for answers made inside the process.
std::unique_ptr<StreamBody> make_string_body(std::string bytes);

}  // namespace lorq::router
