#include "upstream.hpp"

#include "probe.hpp"
#include "proxy.hpp"
#include "tls.hpp"

namespace lorq::router {
namespace {

// The relay over mutual TLS for one router run.
class RelayLink final : public UpstreamLink {
 public:
  explicit RelayLink(std::shared_ptr<RelayTlsContext> tls) : tls_(std::move(tls)) {}

  [[nodiscard]] bool has_identity_source() const override { return tls_->identity_source != nullptr; }

  asio::awaitable<ProbeOutcome> probe(const ProbeTarget& target) override {
    // The context outlives every exchange that started on it.
    auto tls = tls_;
    co_return co_await probe_upstream(target, *tls);
  }

  asio::awaitable<std::expected<StreamedAnswer, ProxyFailure>> forward(IncomingRequest& request,
                                                                       const UpstreamUrl& upstream) override {
    auto tls = tls_;
    co_return co_await forward_upstream(request, upstream, *tls);
  }

 private:
  std::shared_ptr<RelayTlsContext> tls_;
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
