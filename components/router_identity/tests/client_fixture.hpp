/*
 * SetUp builds the store first, starts both services from the store's PKI and ends in
 * rebuild_client, which joins transport, clock and URLs into a client. The client gets its own
 * copy of the URLs, so a test that changes urls_ must call rebuild_client again.
 */
#pragma once
// A store plus a fake enrollment service and a fake relay renewal endpoint, and an identity
// client over the real libcurl transport pointed at them with short limits.

#include <memory>

#include <lorq/identity/client.hpp>
#include <lorq/test_support/enrollment_services.hpp>

#include "identity_fixture.hpp"

namespace lorq::identity::testing {

class ClientFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A failed ASSERT in the base only returns from that function, so without this line pki_ could
    // be used before it is set.
    if (HasFatalFailure()) return;
    auto services = testsupport::start_enrollment_services(
        *pki_, {.relay_requests_client_certificate = true, .client_verify_time = kNow});
    ASSERT_TRUE(services.has_value()) << services.error();
    enroll_ = std::move(services->enrollment);
    relay_ = std::move(services->relay);
    settings_.connect_timeout = std::chrono::milliseconds(1000);
    settings_.total_timeout = std::chrono::milliseconds(3000);
    settings_.shared_trust_pem = pki_->root_pem();
    urls_ = {enroll_->base_url(), relay_->base_url()};
    store_->enrollment_base_url = urls_.enrollment_base_url;
    rebuild_client();
  }

  void TearDown() override {
    // The pointers are null when SetUp ended early.
    if (enroll_) enroll_->stop();
    if (relay_) relay_->stop();
  }

  void rebuild_client() {
    auto transport = new_curl_transport(urls_, pki_->root_pem(), settings_);
    ASSERT_TRUE(transport.has_value());
    // The clock reads clock_value_ at each call, so time can move without a rebuild. It captures
    // this, so the client must not outlive the fixture.
    client_.emplace(IdentityClient{*store_, *transport,
                                   std::make_shared<const IdentityClock>([this] { return clock_value_.load(); }),
                                   std::make_shared<const EndpointUrls>(urls_)});
  }

  std::unique_ptr<testsupport::FakeService> enroll_;
  std::unique_ptr<testsupport::FakeService> relay_;
  IdentityClientSettings settings_;
  EndpointUrls urls_;
  std::atomic<std::uint64_t> clock_value_{static_cast<std::uint64_t>(kNow)};
  std::optional<IdentityClient> client_;
};

}  // namespace lorq::identity::testing
