#include "upstream.hpp"

namespace lorq::router {
namespace {

// Stands for a device identity store without an active identity: no exchange can present
// a certificate, so nothing reaches the relay.
class NoIdentityUpstream final : public UpstreamLink {
 public:
  [[nodiscard]] bool has_identity_source() const override { return true; }

  asio::awaitable<ProbeOutcome> probe(const ProbeTarget& /*target*/) override {
    co_return ProbeOutcome::Failed(RouterFailureCode::kUpstreamProbeFailed);
  }

  asio::awaitable<RouterAnswer> forward(IncomingRequest& /*request*/, const UpstreamUrl& /*upstream*/) override {
    RouterAnswer answer{http::status::unauthorized, 11};
    answer.set(http::field::content_type, "application/json");
    answer.body() = R"({"code":"CLIENT_CERT_REQUIRED","error":"client certificate required"})"
                    "\n";
    co_return answer;
  }
};

}  // namespace

UpstreamLinkFactory standin_upstream_factory() {
  return [](const RelayTlsMaterial& /*material*/,
            bool /*tls13_only*/) -> std::expected<std::shared_ptr<UpstreamLink>, RouterFailureCode> {
    return std::make_shared<NoIdentityUpstream>();
  };
}

}  // namespace lorq::router
