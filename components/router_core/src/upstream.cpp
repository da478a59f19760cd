#include "upstream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "probe.hpp"
#include "proxy.hpp"
#include "tls.hpp"

namespace lorq::router {
namespace {

// The identity folder's event queue, waited on in the router's reactor: requests then look
// at the folder's events only after the queue had some, not with a read of it each.
struct IdentityEventWait {
  IdentityEventWait(const asio::any_io_executor& executor, std::shared_ptr<RelayIdentitySource> source_in)
      : descriptor(executor), source(std::move(source_in)) {}
  asio::posix::stream_descriptor descriptor;
  std::shared_ptr<RelayIdentitySource> source;
};

void wait_for_identity_events(const std::shared_ptr<IdentityEventWait>& wait) {
  wait->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [weak = std::weak_ptr<IdentityEventWait>(wait)](const boost::system::error_code& ec) {
                                auto self = weak.lock();
                                if (!self) return;
                                if (ec) {
                                  self->source->watch.set_driven(false);
                                  return;
                                }
                                self->source->watch.take_events();
                                wait_for_identity_events(self);
                              });
}

// Null when the source's watch is inactive or its queue cannot be waited on.
std::shared_ptr<IdentityEventWait> start_identity_event_wait(const asio::any_io_executor& executor,
                                                             const std::shared_ptr<RelayIdentitySource>& source) {
  const int queue = source->watch.event_descriptor();
  if (queue < 0) return nullptr;
  // A descriptor of its own: the queue is the process's, shared with other watches.
  const int own = ::fcntl(queue, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  auto wait = std::make_shared<IdentityEventWait>(executor, source);
  boost::system::error_code ec;
  wait->descriptor.assign(own, ec);
  if (ec) {
    ::close(own);
    return nullptr;
  }
  wait_for_identity_events(wait);
  source->watch.set_driven(true);
  return wait;
}

// The relay over mutual TLS for one router run.
class RelayLink final : public UpstreamLink {
 public:
  explicit RelayLink(std::shared_ptr<RelayTlsContext> tls) : tls_(std::move(tls)) {}
  // On the router thread, as every exchange of the link ends there.
  ~RelayLink() override {
    if (!identity_events_) return;
    identity_events_->source->watch.set_driven(false);
    boost::system::error_code ignored;
    identity_events_->descriptor.close(ignored);
  }
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  [[nodiscard]] bool has_identity_source() const override { return tls_->identity_source != nullptr; }

  asio::awaitable<ProbeOutcome> probe(const ProbeTarget& target) override {
    // The context outlives every exchange that started on it.
    auto tls = tls_;
    co_return co_await probe_upstream(target, *tls);
  }

  asio::awaitable<std::expected<StreamedAnswer, ProxyFailure>> forward(IncomingRequest& request,
                                                                       const UpstreamUrl& upstream) override {
    auto tls = tls_;
    if (!identity_wait_tried_ && tls->identity_source) {
      identity_wait_tried_ = true;
      identity_events_ = start_identity_event_wait(co_await asio::this_coro::executor, tls->identity_source);
    }
    co_return co_await forward_upstream(request, upstream, *tls);
  }

 private:
  std::shared_ptr<RelayTlsContext> tls_;
  bool identity_wait_tried_ = false;
  std::shared_ptr<IdentityEventWait> identity_events_;
};

}  // namespace

UpstreamLinkFactory relay_upstream_factory() {
  return [](const RelayTlsMaterial& material,
            bool tls13_only) -> std::expected<std::shared_ptr<UpstreamLink>, RouterFailureCode> {
    auto tls = build_upstream_tls_config(material, tls13_only);
    if (!tls) return std::unexpected(tls.error());
    return std::make_shared<RelayLink>(std::move(*tls));
  };
}

}  // namespace lorq::router
