/*
 * Runs the router's TLS connections to a relay against local test servers whose certificates come
 * from a root made for each test. Client credentials come either from fixed PEM text or from an
 * identity store; both go through build_upstream_tls_config, and the resulting context is handed
 * to fetch, which makes one request on a connection of its own. A context keeps state between
 * fetches, namely the loaded identity, the relay's addresses and its TLS sessions, so the later
 * tests share one context and count loads, lookups and handshakes. The order of fetches in those
 * tests is therefore part of what they check.
 */
#include "tls.hpp"

#include <array>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include <lorq/contract/uuid.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/test_support/fake_service.hpp>
#include <lorq/test_support/test_pki.hpp>
#include <lorq/test_support/test_relay.hpp>

namespace lorq::router {
namespace {

using testsupport::unix_now;

// Credentials given as text, without an identity store. The device certificate comes before its
// chain, the order TLS expects; the anchors are a parameter so that a test can break them alone.
RelayTlsMaterial fixed_material(const testsupport::PkiFixture& fixture, std::string trust_anchor_pem) {
  RelayTlsMaterial material;
  material.client_chain_pem = fixture.issued.certificate_pem + fixture.issued.chain_pem;
  material.client_key_pem = contract::SecureBuffer(fixture.key.private_key_pem);
  material.trust_anchor_pem = std::move(trust_anchor_pem);
  return material;
}

// Gives each test its own root, device certificate and running service. The service demands a
// client certificate and checks it against the same root that signs its own, so a single anchor
// serves both directions.
class RelayTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fixture = testsupport::make_fixture(testsupport::PkiFault::kNone, unix_now());
    ASSERT_TRUE(fixture) << fixture.error();
    // Stored before the service starts, because the options below read the root from fixture_.
    fixture_.emplace(std::move(*fixture));
    auto service = testsupport::FakeService::start({.server_root_pem = fixture_->pki.root_pem(),
                                                    .server_root_key_pem = fixture_->pki.root_key_pem(),
                                                    .request_client_certificate = true,
                                                    .require_client_certificate = true,
                                                    .client_ca_pem = fixture_->pki.root_pem()});
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    service_->push_answer("/ping", {.status = 200, .body = "pong"});
  }

  // Reads the port from the running service, so a test that stops the service has to take the URL
  // beforehand.
  UpstreamUrl relay_url() const {
    return UpstreamUrl{.scheme = "https", .host = "localhost", .port = service_->port()};
  }

  // One GET over a fresh connection; the status, or 0 when the connection failed.
  std::expected<unsigned, ProxyFailure> fetch(RelayTlsContext& context, const UpstreamUrl& url,
                                              SessionUse use = SessionUse::kFresh, const char* target = "/ping") {
    asio::io_context io;
    // The starting value stands for each way of ending without an answer: a failed write, a failed
    // read or the time limit. A failed connect replaces it with its own error, which is how
    // kClientCertRequired gets out.
    std::expected<unsigned, ProxyFailure> result = std::unexpected(ProxyFailure::kUpstreamFailure);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto connection = co_await connect_upstream(url, context, use);
          if (!connection) {
            result = std::unexpected(connection.error());
            co_return;
          }
          http::request<http::empty_body> request{http::verb::get, target, 11};
          request.set(http::field::host, "localhost");
          auto [write_ec, written] = co_await http::async_write(*connection->stream, request, kAwaitTuple);
          if (write_ec) co_return;
          beast::flat_buffer buffer;
          http::response<http::string_body> response;
          auto [read_ec, read] = co_await http::async_read(*connection->stream, buffer, response, kAwaitTuple);
          if (!read_ec) result = response.result_int();
          // Ended as the router ends a finished exchange.
          SSL_set_shutdown(connection->stream->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        },
        asio::detached);
    // Returns as soon as the coroutine is done; the 20 seconds only keep a stuck connection from
    // hanging the test.
    io.run_for(std::chrono::seconds(20));
    return result;
  }

  // A store in `dir` with an active identity issued by the fixture's root.
  std::optional<identity::IdentityStore> enrolled_store(const std::filesystem::path& dir,
                                                        const contract::Clock* clock = nullptr) {
    // Goes through a whole enrollment: opening the directory, beginning with a new key and its
    // signing request, having the fixture's root issue a certificate for it, and completing under
    // the generation that begin returned. A failed step gives nullopt.
    auto store = identity::open_identity_dir(dir, fixture_->anchor(), "https://enroll.test");
    if (!store) return std::nullopt;
    // The store keeps the pointer, so the clock has to outlive the store and its copies.
    if (clock != nullptr) store->lock_policy.clock = clock;
    const auto now = unix_now();
    auto begun = identity::begin_enrollment(*store, identity::kDesktopDeviceKind, "Laptop", now);
    if (!begun) return std::nullopt;
    testsupport::DeviceOptions options;
    // The certificate must carry the device id chosen when the enrollment began, so that is read
    // back from the pending record.
    options.identity = testsupport::sample_identity(begun->pending.device_id);
    // Starts a day back and ends ten days ahead, so the present lies well inside the validity
    // period.
    options.not_before = now - testsupport::kDay;
    options.not_after = now + 10 * testsupport::kDay;
    auto issued = fixture_->pki.issue(begun->pending.key.csr_pem, options);
    if (!issued || !identity::complete_enrollment(*store, begun->generation, *issued, now)) return std::nullopt;
    return std::move(*store);
  }

  std::optional<testsupport::PkiFixture> fixture_;
  // A pointer, so that a test can stop the service early and see how a vanished relay is handled.
  std::unique_ptr<testsupport::FakeService> service_;
};

TEST_F(RelayTlsTest, MaterialIsRefusedWithoutAnchorsOrWithoutAKey) {
  // The complete material is accepted first, so each refusal below comes from the one thing that
  // was changed.
  EXPECT_TRUE(build_upstream_tls_config(fixed_material(*fixture_, fixture_->pki.root_pem()), false));
  EXPECT_FALSE(build_upstream_tls_config(fixed_material(*fixture_, ""), false));
  EXPECT_FALSE(build_upstream_tls_config(fixed_material(*fixture_, "not pem"), false));
  auto without_key = fixed_material(*fixture_, fixture_->pki.root_pem());
  // The certificate chain stays in place: a chain without its key is refused.
  without_key.client_key_pem = contract::SecureBuffer(std::string_view{});
  EXPECT_FALSE(build_upstream_tls_config(without_key, false));
  // With an identity store, both the chain and the key may be empty. Building succeeds without an
  // enrolled identity, since that is looked up when a connection is made.
  auto with_store = fixed_material(*fixture_, fixture_->pki.root_pem());
  with_store.client_chain_pem.clear();
  with_store.client_key_pem = contract::SecureBuffer(std::string_view{});
  with_store.identity_store = identity::IdentityStore{.dir = ::testing::TempDir(), .anchor = fixture_->anchor()};
  auto built = build_upstream_tls_config(with_store, false);
  ASSERT_TRUE(built);
  EXPECT_TRUE((*built)->identity_source);
}

TEST_F(RelayTlsTest, FixedCertificateReachesARelayThatRequiresOne) {
  auto context = build_upstream_tls_config(fixed_material(*fixture_, fixture_->pki.root_pem()), false);
  ASSERT_TRUE(context);
  EXPECT_EQ(fetch(**context, relay_url()), 200U);
  const auto logged = service_->requests_to("/ping");
  ASSERT_EQ(logged.size(), 1U);
  // The status alone would not show which credentials were used; the service's log shows that a
  // client certificate was presented.
  EXPECT_TRUE(logged[0].client_certificate_pem.has_value());
}

TEST_F(RelayTlsTest, RelayOutsideTheTrustAnchorsOrUnderAnotherNameIsRefused) {
  auto other = testsupport::TestPki::create();
  ASSERT_TRUE(other) << other.error();
  // The other root is well formed, so building succeeds and the refusal comes when the relay's
  // certificate is checked.
  auto untrusted = build_upstream_tls_config(fixed_material(*fixture_, other->root_pem()), false);
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(fetch(**untrusted, relay_url()), std::unexpected(ProxyFailure::kUpstreamFailure));

  auto trusted = build_upstream_tls_config(fixed_material(*fixture_, fixture_->pki.root_pem()), false);
  ASSERT_TRUE(trusted);
  auto wrong_name = relay_url();
  // The anchor is right and only the host differs. The same error would come if nothing answered
  // at this address, so the next test checks the name by itself.
  wrong_name.host = "127.0.0.2";
  EXPECT_EQ(fetch(**trusted, wrong_name), std::unexpected(ProxyFailure::kUpstreamFailure));
  // Neither attempt got as far as sending its request.
  EXPECT_TRUE(service_->requests_to("/ping").empty());
}

// The relay's certificate must name the host the router dials (it names localhost and
// 127.0.0.1): a DNS name or an address literal it does not list fails the handshake.
TEST_F(RelayTlsTest, TheRelaysCertificateMustNameTheHostDialled) {
  auto context = build_upstream_tls_config(fixed_material(*fixture_, fixture_->pki.root_pem()), false);
  ASSERT_TRUE(context);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true}, {"127.0.0.1", true}, {"relay.invalid", false}, {"127.0.0.2", false}, {"::1", false}};
  for (const auto& [name, accepted] : cases) {
    asio::io_context io;
    std::optional<beast::error_code> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Works on the stream directly, below connect_upstream, so that the address dialled and
          // the name checked can differ.
          RelayTlsStream stream(io.get_executor(), *(*context)->fixed_config);
          // Each case dials the same address, so a name such as relay.invalid fails for its name
          // and not because it cannot be resolved.
          const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), service_->port());
          auto [connect_ec] = co_await stream.socket().async_connect(relay, kAwaitTuple);
          if (connect_ec) {
            outcome = connect_ec;
            co_return;
          }
          // The name has to be set before the handshake, which is where it is compared with the
          // certificate.
          if (!stream.set_peer_name(name)) {
            outcome = asio::error::invalid_argument;
            co_return;
          }
          auto [handshake_ec] = co_await stream.async_handshake(kAwaitTuple);
          outcome = handshake_ec;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    // Still empty if the coroutine did not finish within the time limit, which must not pass for a
    // refusal.
    ASSERT_TRUE(outcome) << name;
    // An error code that is unset means the handshake succeeded: true for localhost, false for
    // ::1.
    EXPECT_EQ(!*outcome, accepted) << name << ": " << outcome->message();
  }
}

TEST_F(RelayTlsTest, EmptyIdentityStoreGivesCertificateRequiredWithoutAConnection) {
  auto material = fixed_material(*fixture_, fixture_->pki.root_pem());
  auto dir = identity::open_identity_dir(std::filesystem::path(::testing::TempDir()) / "relay-tls-empty",
                                         fixture_->anchor(), "https://enroll.invalid");
  ASSERT_TRUE(dir);
  // The fixed chain and key are still in the material, yet the fetch below fails: once a store is
  // set, its identity counts and the fixed one is no fallback.
  material.identity_store = *dir;
  auto context = build_upstream_tls_config(material, false);
  ASSERT_TRUE(context);
  EXPECT_EQ(fetch(**context, relay_url()), std::unexpected(ProxyFailure::kClientCertRequired));
  EXPECT_TRUE(service_->requests().empty());
}

// A clock for the reuse of what forwarded connections learned; wall time is the real one,
// as the relay's certificate is checked against it.
class StillClock final : public contract::Clock {
 public:
  [[nodiscard]] contract::Timestamp now() const override { return contract::system_clock().now(); }
  // Stands still until advance is called, so nothing ages during the test however slowly it runs.
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override { return monotonic_; }
  void advance(std::chrono::steady_clock::duration by) { monotonic_ += by; }

 private:
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1)};
};

// Forwarded connections of an unchanged identity to a relay looked up shortly before need no
// blocking job: the identity is loaded from the store once and the relay's name resolved
// once. A relay that refuses the connection is looked up again by the next one, and so are
// addresses past their lifetime; the probe always loads and looks up anew.
TEST_F(RelayTlsTest, UnchangedIdentityAndRecentAddressesNeedNoBlockingJob) {
  // The fresh UUID keeps a directory left by an earlier run from being picked up.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("relay-tls-reuse-" + contract::new_uuid_text());
  // Declared before the store and the context, as both point to it and must be gone first.
  StillClock clock;
  auto store = enrolled_store(dir, &clock);
  ASSERT_TRUE(store);

  RelayTlsMaterial material;
  material.trust_anchor_pem = fixture_->pki.root_pem();
  material.identity_store = *store;
  auto built = build_upstream_tls_config(material, false);
  ASSERT_TRUE(built);
  RelayTlsContext& context = **built;
  // The store got this clock when it was opened; the context needs it too, so that addresses and
  // identity age together.
  context.clock = &clock;
  ASSERT_TRUE(context.identity_source->watch.active());
  const auto& watch = context.identity_source->watch;

  // Any answer will do: the relay answers /ping once and 404 afterwards.
  const auto url = relay_url();
  // Counts an HTTP status of any kind as success, since the test is about how the connection was
  // prepared.
  const auto answered = [&](SessionUse use) { return fetch(context, url, use).has_value(); };
  // The first fetch loads the identity and resolves the name; the second and third reuse both,
  // which leaves each count at 1.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answered(SessionUse::kResume));
  EXPECT_EQ(watch.store_loads(), 1u);
  EXPECT_EQ(context.resolutions.load(), 1u);

  // Nothing has aged here, so the rise of both counts from 1 to 2 comes from kFresh alone.
  EXPECT_TRUE(answered(SessionUse::kFresh));
  EXPECT_EQ(watch.store_loads(), 2u);
  EXPECT_EQ(context.resolutions.load(), 2u);

  // Past their lifetimes both the addresses and the identity's answer go.
  clock.advance(kRelayAddressLifetime);
  EXPECT_TRUE(answered(SessionUse::kResume));
  EXPECT_EQ(context.resolutions.load(), 3u);
  EXPECT_EQ(watch.store_loads(), 3u);

  // With the relay gone, the first attempt still dials the remembered addresses, so the count
  // stays at 3. Its failure discards them, and the second attempt resolves again, making 4. The
  // identity is not reloaded, as a refused connection says nothing about it.
  service_.reset();
  EXPECT_EQ(fetch(context, url, SessionUse::kResume), std::unexpected(ProxyFailure::kUpstreamFailure));
  EXPECT_EQ(context.resolutions.load(), 3u);
  EXPECT_EQ(fetch(context, url, SessionUse::kResume), std::unexpected(ProxyFailure::kUpstreamFailure));
  EXPECT_EQ(context.resolutions.load(), 4u);
  EXPECT_EQ(watch.store_loads(), 3u);

  // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Sessions are kept per relay: a session one relay gave is never offered to another, even
// for the same identity, and each relay resumes its own.
TEST_F(RelayTlsTest, SessionsAreOfferedToTheRelayThatGaveThemOnly) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("relay-tls-keyed-" + contract::new_uuid_text());
  auto store = enrolled_store(dir);
  ASSERT_TRUE(store);
  // Both relays run on localhost under the same root and differ in their port, so sessions have to
  // be told apart by more than the host name.
  std::array<std::unique_ptr<testsupport::TestRelay>, 2> relays;
  for (auto& relay : relays) {
    auto started = testsupport::TestRelay::start({.server_root_pem = fixture_->pki.root_pem(),
                                                  .server_root_key_pem = fixture_->pki.root_key_pem(),
                                                  .client_ca_pem = fixture_->pki.root_pem(),
                                                  .session_resumption = true});
    ASSERT_TRUE(started) << started.error();
    relay = std::move(*started);
  }
  RelayTlsMaterial material;
  material.trust_anchor_pem = fixture_->pki.root_pem();
  material.identity_store = *store;
  auto built = build_upstream_tls_config(material, false);
  ASSERT_TRUE(built);
  const auto url_of = [](const testsupport::TestRelay& relay) {
    return UpstreamUrl{.scheme = "https", .host = "localhost", .port = relay.port()};
  };
  // In the first round neither relay has given a session yet, so each makes a full handshake; in
  // the second each resumes its own. One context serves all four fetches. Had it offered the first
  // relay's session to the second, that relay would have counted two offers instead of one.
  for (int round = 0; round < 2; ++round) {
    for (auto& relay : relays) EXPECT_EQ(fetch(**built, url_of(*relay), SessionUse::kResume, "/"), 200U);
  }
  for (auto& relay : relays) {
    EXPECT_EQ(relay->handshakes().full, 1);
    EXPECT_EQ(relay->handshakes().resumed, 1);
    EXPECT_EQ(relay->handshakes().offered, 1);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace lorq::router
