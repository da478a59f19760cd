// Forwarding end to end: a router thread with the real relay link, a device identity in a
// real identity store, and the scripted test relay, all over loopback.

#include <openssl/ssl.h>

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include <lorq/contract/uuid.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/router/core.hpp>
#include <lorq/test_support/eventually.hpp>
#include <lorq/test_support/test_pki.hpp>
#include <lorq/test_support/test_relay.hpp>

#include "raw_client.hpp"
#include "tls.hpp"

namespace lorq::router {
namespace {

using namespace std::chrono_literals;
using testing::local_request;
using testing::port_of;
using testing::RawClient;
using testing::RawResponse;
using testsupport::RelayAnswer;
using testsupport::RelayChunk;
using testsupport::RelayHandshakes;
using testsupport::TestRelay;

constexpr std::string_view kRequired = R"({"code":"CLIENT_CERT_REQUIRED","error":"client certificate required"})"
                                       "\n";
constexpr std::string_view kExpired = R"({"code":"CLIENT_CERT_EXPIRED","error":"client certificate expired"})"
                                      "\n";
constexpr std::string_view kRejected = R"({"code":"CLIENT_CERT_REJECTED","error":"client certificate rejected"})"
                                       "\n";

using testsupport::unix_now;

using testsupport::eventually;

class EventLog {
 public:
  void add(RouterEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<RouterEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RouterEvent::Access> accesses() const {
    std::vector<RouterEvent::Access> out;
    for (const auto& event : events()) {
      if (const auto* access = std::get_if<RouterEvent::Access>(&event.value)) out.push_back(*access);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RouterEvent> events_;
};

class RelayForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testsupport::TestPki::create();
    ASSERT_TRUE(pki) << pki.error();
    pki_.emplace(std::move(*pki));
    dir_ = std::filesystem::temp_directory_path() / ("lorq-forwarding-" + contract::new_uuid_text());
    auto store = identity::open_identity_dir(dir_, pki_->anchor(), "https://enroll.test");
    ASSERT_TRUE(store);
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    relay_.reset();
    router_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void start_relay(int max_tls = 0, std::optional<int> alert = std::nullopt) {
    auto relay = TestRelay::start({.server_root_pem = pki_->root_pem(),
                                   .server_root_key_pem = pki_->root_key_pem(),
                                   .client_ca_pem = pki_->root_pem(),
                                   .max_tls_version = max_tls,
                                   .reject_with_alert = alert,
                                   .session_resumption = resumption_,
                                   .tickets_per_connection = tickets_per_connection_});
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
  }

  // An active identity whose certificate runs from `not_before` to `not_after`.
  void enroll(std::int64_t not_before, std::int64_t not_after) {
    const auto at = not_before + 60;
    auto begun = identity::begin_enrollment(*store_, identity::kDesktopDeviceKind, "Laptop", at);
    ASSERT_TRUE(begun);
    testsupport::DeviceOptions options;
    options.identity = testsupport::sample_identity(begun->pending.device_id);
    options.not_before = not_before;
    options.not_after = not_after;
    auto issued = pki_->issue(begun->pending.key.csr_pem, options);
    ASSERT_TRUE(issued) << issued.error();
    issued_pem_ = issued->certificate_pem;
    device_id_ = begun->pending.device_id;
    ASSERT_TRUE(identity::complete_enrollment(*store_, begun->generation, *issued, at));
  }
  void enroll_valid() { enroll(unix_now() - testsupport::kDay, unix_now() + 10 * testsupport::kDay); }

  void start_router(RouterTimings timings = {}) {
    RouterCoreConfig config;
    config.settings.listen_addr = "127.0.0.1:0";
    config.settings.upstream_url = upstream_url_ ? *upstream_url_ : relay_->base_url();
    config.tls_material.trust_anchor_pem = pki_->root_pem();
    config.tls_material.identity_store = *store_;
    config.build_identity =
        new_router_build_identity("0.6.1", "abc1234", "2026-01-02T03:04:05Z", "vornelith-production");
    config.timings = timings;
    if (probe_timeout_) config.settings.probe_timeout = *probe_timeout_;
    if (min_tls_version_) config.settings.min_tls_version = *min_tls_version_;
    auto log = events_;
    config.observer = std::make_shared<const RouterObserver>([log](RouterEvent event) { log->add(std::move(event)); });
    router_.emplace(spawn_router_thread(std::move(config)));
    auto address = request_router_start(*router_);
    ASSERT_TRUE(address) << static_cast<int>(address.error().failure);
    port_ = port_of(*address);
  }

  // Sends `request` on a new agent connection, left open for the reads that follow.
  std::unique_ptr<RawClient> send_request(const std::string& request) {
    auto client = std::make_unique<RawClient>(port_);
    EXPECT_TRUE(client->send(request)) << request;
    return client;
  }
  // The whole answer to a GET of `target` on a new agent connection.
  std::optional<RawResponse> get(std::string_view target) {
    return send_request(local_request("GET", target, port_))->read_response();
  }

  std::optional<std::string> last_error() {
    auto state = identity::read_identity_state(*store_);
    return state ? state->last_error : std::nullopt;
  }

  std::optional<testsupport::TestPki> pki_;
  std::filesystem::path dir_;
  std::optional<identity::IdentityStore> store_;
  std::unique_ptr<TestRelay> relay_;
  std::optional<RouterCoreHandle> router_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::string issued_pem_;
  std::string device_id_;
  bool resumption_ = false;
  std::optional<std::size_t> tickets_per_connection_;
  std::uint16_t port_ = 0;
  std::optional<Duration> probe_timeout_;
  std::optional<std::string> min_tls_version_;
  std::optional<std::string> upstream_url_;
};

TEST_F(RelayForwardingTest, WithoutAnIdentityTheAgentGetsCertificateRequiredAndTheRelayNoConnection) {
  start_relay();
  start_router();
  auto answer =
      send_request(local_request("POST", "/v1/chat?stream=1", port_, "Content-Length: 2\r\n") + "{}")->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, kRequired);
  EXPECT_EQ(answer->header("x-should-retry"), "false");
  EXPECT_EQ(answer->body.size(), 70U);
  EXPECT_EQ(relay_->connections(), 0);
  ASSERT_TRUE(eventually([&] { return events_->events().size() == 2; }));
  const auto events = events_->events();
  EXPECT_EQ(std::get<RouterEvent::ProxyRequestFailed>(events[0].value),
            (RouterEvent::ProxyRequestFailed{"POST", "/v1/chat", 401, "CLIENT_CERT_REQUIRED"}));
  const auto& access = std::get<RouterEvent::Access>(events[1].value);
  EXPECT_EQ(access.status, 401);
  EXPECT_EQ(access.bytes, 70U);
  EXPECT_EQ(access.path, "/v1/chat");
}

TEST_F(RelayForwardingTest, ExpiredCertificateGivesCertificateExpiredWithoutTraffic) {
  start_relay();
  enroll(unix_now() - 10 * testsupport::kDay, unix_now() - testsupport::kDay);
  start_router();
  auto answer = get("/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, kExpired);
  EXPECT_EQ(answer->header("x-should-retry"), "false");
  EXPECT_EQ(answer->body.size(), 68U);
  EXPECT_EQ(relay_->connections(), 0);
}

TEST_F(RelayForwardingTest, StoppedRelayGivesBadGateway) {
  start_relay();
  enroll_valid();
  start_router();
  relay_->stop();
  auto answer = get("/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(answer->body, "{\"error\":\"Bad Gateway\"}\n");
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  EXPECT_EQ(events_->accesses()[0].bytes, 24U);
}

TEST_F(RelayForwardingTest, HeadersAreRewrittenBothWays) {
  start_relay();
  enroll_valid();
  relay_->push_answer(testsupport::simple_answer(200, "hello",
                                                 {{"Content-Type", "application/json"},
                                                  {"X-Vornelith-Certificate-Status", "ok"},
                                                  {"Keep-Alive", "timeout=5"},
                                                  {"X-Relay", "kept"}}));
  start_router();
  auto answer = send_request(local_request("POST", "/v1/chat?x=1", port_,
                                           "Connection: keep-alive, X-Trace\r\n"
                                           "X-Trace: 1\r\n"
                                           "Keep-Alive: timeout=5\r\n"
                                           "TE: trailers\r\n"
                                           "X-Vornelith-Serial: forged\r\n"
                                           "x-VORNELITH-custom: forged\r\n"
                                           "Authorization: Bearer agent-key\r\n"
                                           "Content-Length: 4\r\n") +
                             "ping")
                    ->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
  EXPECT_EQ(answer->header("x-relay"), "kept");
  EXPECT_EQ(answer->header("x-vornelith-certificate-status"), std::nullopt);
  EXPECT_EQ(answer->header("keep-alive"), std::nullopt);

  const auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat?x=1");
  EXPECT_EQ(seen.body, "ping");
  EXPECT_EQ(seen.header("host"), "localhost:" + std::to_string(relay_->port()));
  EXPECT_EQ(seen.header("authorization"), "Bearer agent-key");
  for (const auto& [name, value] : seen.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(lower.starts_with("x-vornelith-")) << name;
    EXPECT_NE(lower, "x-trace");
    EXPECT_NE(lower, "te");
    EXPECT_NE(lower, "keep-alive");
  }
  ASSERT_TRUE(seen.client_certificate_pem.has_value());
  // The PKI writes CR LF; OpenSSL writes LF.
  std::string issued = issued_pem_;
  std::erase(issued, '\r');
  EXPECT_EQ(*seen.client_certificate_pem, issued);
}

TEST_F(RelayForwardingTest, ChunkedAgentBodyIsStreamedToTheRelay) {
  start_relay();
  enroll_valid();
  start_router();
  auto client = send_request(local_request("POST", "/v1/upload", port_, "Transfer-Encoding: chunked\r\n"));
  ASSERT_TRUE(client->send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto answer = client->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(relay_->requests().size(), 1U);
  EXPECT_EQ(relay_->requests()[0].body, "hello world");
}

TEST_F(RelayForwardingTest, AgentBodyBreakingHalfwayAnswersBadRequest) {
  start_relay();
  enroll_valid();
  start_router();
  auto client = send_request(local_request("POST", "/v1/upload", port_, "Content-Length: 100\r\n") + "only ten b");
  client->finish_sending();
  auto answer = client->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "{\"error\":\"Bad Request\"}\n");
  ASSERT_TRUE(eventually([&] { return events_->events().size() == 2; }));
  const auto events = events_->events();
  EXPECT_EQ(std::get<RouterEvent::ProxyRequestFailed>(events[0].value).reason, "client_body_read_failure");
  EXPECT_EQ(std::get<RouterEvent::Access>(events[1].value).bytes, 24U);
  // The relay never saw a complete request.
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(RelayForwardingTest, EventStreamReachesTheAgentBeforeTheRelayHasFinished) {
  start_relay();
  enroll_valid();
  RelayAnswer stream;
  stream.headers = {{"Content-Type", "Text/Event-Stream; charset=utf-8"}, {"Cache-Control", "max-age=60"}};
  stream.chunks = {RelayChunk{"data: one\n\n", {}, false}, RelayChunk{"data: two\n\n", {}, true}};
  relay_->push_answer(stream);
  start_router();
  auto client = send_request(local_request("GET", "/v1/events", port_));
  auto head = client->read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(head->header("cache-control"), "no-cache");
  EXPECT_EQ(head->header("x-accel-buffering"), "no");
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  ASSERT_TRUE(client->read_until("data: one"));
  // The relay holds its second event until the gate opens.
  EXPECT_EQ(relay_->chunks_sent(), 1);
  EXPECT_TRUE(events_->accesses().empty());
  relay_->open_gate();
  auto rest = client->read_chunked_body();
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find("data: two\n\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  EXPECT_EQ(events_->accesses()[0].bytes, 22U);
  EXPECT_EQ(events_->accesses()[0].status, 200);
}

// The relay's head reaches the agent before its body has begun, whatever the framing; a
// body that arrives with the head goes out together with it.
struct HeldBodyCase {
  const char* name;
  bool chunked;
  bool close_delimited;
};

class RelayHeldBodyTest : public RelayForwardingTest, public ::testing::WithParamInterface<HeldBodyCase> {};

TEST_P(RelayHeldBodyTest, HeadArrivesBeforeTheBody) {
  start_relay();
  enroll_valid();
  RelayAnswer held;
  held.chunked = GetParam().chunked;
  held.close_delimited = GetParam().close_delimited;
  held.chunks = {RelayChunk{"held body", {}, true}};
  relay_->push_answer(held);
  start_router();
  auto client = send_request(local_request("GET", "/v1/answer", port_));
  auto head = client->read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(relay_->chunks_sent(), 0);
  relay_->open_gate();
  if (head->header("content-length")) {
    EXPECT_EQ(head->header("content-length"), "9");
    EXPECT_TRUE(client->read_until("held body"));
  } else {
    EXPECT_EQ(client->read_chunked_body(), "held body");
  }
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  EXPECT_EQ(events_->accesses()[0].bytes, 9U);
}

INSTANTIATE_TEST_SUITE_P(Framing, RelayHeldBodyTest,
                         ::testing::Values(HeldBodyCase{"DeclaredLength", false, false},
                                           HeldBodyCase{"Chunked", true, false},
                                           HeldBodyCase{"CloseDelimited", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayForwardingTest, RejectedCertificateStatusIsPassedOnWithoutTheHeaderAndRecorded) {
  start_relay();
  enroll_valid();
  relay_->push_answer(testsupport::simple_answer(403, "denied", {{"x-vornelith-certificate-status", "rejected"}}));
  relay_->push_answer(testsupport::simple_answer(200, "fine", {{"x-vornelith-certificate-status", "Rejected"}}));
  start_router();
  auto answer = get("/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "denied");
  EXPECT_EQ(answer->header("x-vornelith-certificate-status"), std::nullopt);
  EXPECT_EQ(last_error(), "CLIENT_CERT_REJECTED");
  // Any other value, "Rejected" included, clears the mark.
  auto next = get("/v1/models");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "fine");
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(relay_->connections(), 2);
}

// An accepted answer clears a rejection that was recorded after its request loaded the
// identity (here by a probe while the answer was on its way).
TEST_F(RelayForwardingTest, RejectionRecordedWhileAnAnswerIsOnItsWayIsClearedByIt) {
  start_relay();
  enroll_valid();
  auto held = testsupport::simple_answer(200, "fine");
  held.head_waits_for_gate = true;
  relay_->push_answer(held);
  relay_->push_answer(testsupport::simple_answer(200, "probe", {{"x-vornelith-certificate-status", "rejected"}}));
  start_router();
  auto client = send_request(local_request("GET", "/v1/models", port_));
  ASSERT_TRUE(eventually([&] { return relay_->requests().size() == 1; }));
  auto health = get("/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find("\"upstream\":\"unreachable\""), std::string::npos) << health->body;
  EXPECT_EQ(last_error(), "CLIENT_CERT_REJECTED");
  relay_->open_gate();
  auto answer = client->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "fine");
  EXPECT_EQ(last_error(), std::nullopt);
}

TEST_F(RelayForwardingTest, AgentConnectionStaysOpenAcrossRelayedAnswers) {
  start_relay();
  enroll_valid();
  RelayAnswer chunked;
  chunked.chunks = {RelayChunk{"first", {}, false}};
  relay_->push_answer(chunked);
  relay_->push_answer(testsupport::simple_answer(200, "second"));
  relay_->push_answer(testsupport::simple_answer(200, "unused body"));
  start_router();
  RawClient client(port_);
  ASSERT_TRUE(client.send(local_request("GET", "/v1/a", port_)));
  auto first = client.read_head();
  ASSERT_TRUE(first);
  EXPECT_EQ(client.read_chunked_body(), "first");
  ASSERT_TRUE(client.send(local_request("GET", "/v1/b", port_)));
  auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");
  // HEAD keeps the relay's length and carries no body.
  ASSERT_TRUE(client.send(local_request("HEAD", "/v1/c", port_)));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "11");
  ASSERT_TRUE(client.send(local_request("GET", "/version", port_)));
  auto version = client.read_response();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // One connection from the agent, one to the relay per forwarded request.
  EXPECT_EQ(relay_->connections(), 3);
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 3; }));
  EXPECT_EQ(events_->accesses()[2].method, "HEAD");
  EXPECT_EQ(events_->accesses()[2].bytes, 0U);
}

TEST_F(RelayForwardingTest, ProbeOfASilentRelayFailsAtItsTimeLimit) {
  start_relay();
  enroll_valid();
  RelayAnswer silent;
  silent.silent = true;
  relay_->push_answer(silent);
  // The probe limit comes from the settings; a short one keeps the test quick.
  probe_timeout_ = std::chrono::milliseconds(300);
  start_router();
  const auto began = std::chrono::steady_clock::now();
  auto answer = get("/health");
  ASSERT_TRUE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_NE(answer->body.find("\"upstream\":\"unreachable\""), std::string::npos) << answer->body;
}

TEST_F(RelayForwardingTest, Tls13MinimumRefusesATls12OnlyRelay) {
  start_relay(TLS1_2_VERSION);
  enroll_valid();
  min_tls_version_ = "tls1.3";
  start_router();
  auto answer = get("/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  EXPECT_TRUE(relay_->requests().empty());
}

// The relay's certificate names the relay by its subject alternative names alone: one that
// lists another name, or none at all (its subject CN=localhost matching the relay's host),
// is refused like any wrong name, before anything of the request has left.
TEST_F(RelayForwardingTest, RelayCertificateWithoutItsNameAmongTheAltNamesIsRefused) {
  start_relay();
  enroll_valid();
  start_router();
  const std::vector<std::pair<std::optional<std::string_view>, unsigned>> cases = {
      {std::nullopt, 502}, {"DNS:relay.test,IP:127.0.0.2", 502}, {"DNS:localhost", 200}};
  for (const auto& [alt_names, status] : cases) {
    SCOPED_TRACE(std::string(alt_names.value_or("no subject alternative names")));
    ASSERT_TRUE(relay_->use_server_root(pki_->root_pem(), pki_->root_key_pem(), alt_names));
    const auto requests = relay_->requests().size();
    auto answer = get("/v1/models");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status) << answer->body;
    EXPECT_EQ(relay_->requests().size(), requests + (status == 200 ? 1 : 0));
  }
  EXPECT_EQ(last_error(), std::nullopt);
}

// A relay that refuses the device certificate with a TLS alert: in TLS 1.2 during the
// handshake, in TLS 1.3 after the client's side of it, when the answer is read.
struct AlertCase {
  const char* name;
  int tls_version;
  int alert;
  unsigned status;
  bool recorded;
};

class RelayAlertTest : public RelayForwardingTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(RelayAlertTest, RejectionAlertsAreRecordedAndAnsweredForbidden) {
  const auto& c = GetParam();
  start_relay(c.tls_version, c.alert);
  enroll_valid();
  start_router();
  auto answer = get("/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, c.status);
  if (c.recorded) {
    EXPECT_EQ(answer->body, kRejected);
    EXPECT_EQ(answer->header("x-should-retry"), "false");
    EXPECT_EQ(last_error(), "CLIENT_CERT_REJECTED");
  } else {
    EXPECT_EQ(answer->body, "{\"error\":\"Bad Gateway\"}\n");
    EXPECT_EQ(last_error(), std::nullopt);
  }
  EXPECT_TRUE(relay_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Alerts, RelayAlertTest,
                         ::testing::Values(AlertCase{"UnknownCaTls12", TLS1_2_VERSION, 48, 403, true},
                                           AlertCase{"UnknownCaTls13", TLS1_3_VERSION, 48, 403, true},
                                           AlertCase{"RevokedTls13", TLS1_3_VERSION, 44, 403, true},
                                           AlertCase{"HandshakeFailureTls12", TLS1_2_VERSION, 40, 502, false},
                                           AlertCase{"HandshakeFailureTls13", TLS1_3_VERSION, 40, 502, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayForwardingTest, ConcurrencyLimitQueuesAndTheDeadlineAnswersGatewayTimeout) {
  start_relay();
  enroll_valid();
  RelayAnswer silent;
  silent.silent = true;
  relay_->push_answer(silent);
  RouterTimings timings;
  timings.max_concurrent_requests = 1;
  timings.request_timeout = std::chrono::milliseconds(1000);
  start_router(timings);

  const auto first_sent = std::chrono::steady_clock::now();
  auto first = send_request(local_request("GET", "/v1/slow", port_));
  ASSERT_TRUE(eventually([&] { return relay_->requests().size() == 1; }));
  auto second = send_request(local_request("GET", "/v1/next", port_));
  // The one permit is held until the first request's deadline, which runs from when the
  // router read it: the second reaches the relay no sooner. (Measured from the test's side,
  // so a slow machine can only make the second look later, never earlier.)
  ASSERT_TRUE(eventually([&] { return relay_->connections() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - first_sent, timings.request_timeout);

  auto timed_out = first->read_response();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 504);
  EXPECT_EQ(timed_out->body, "{\"error\":\"Gateway Timeout\"}\n");
  auto served = second->read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(relay_->connections(), 2);
  // The abandoned forward reports nothing; the served one its access.
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  EXPECT_EQ(events_->events().size(), 1U);
  EXPECT_EQ(events_->accesses()[0].path, "/v1/next");
}

// An address of the relay whose accept queue is full: the kernel drops a router's SYN, so its
// connect stays under way until the test makes room; the connection that then arrives (at the
// SYN's next try, about a second later) is piped byte for byte to the relay.
class CrowdedRelayAddress {
 public:
  explicit CrowdedRelayAddress(std::uint16_t relay_port) : relay_port_(relay_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    filler_ = std::make_unique<RawClient>(port_);
    EXPECT_TRUE(filler_->connected());
  }
  CrowdedRelayAddress(const CrowdedRelayAddress&) = delete;
  CrowdedRelayAddress& operator=(const CrowdedRelayAddress&) = delete;
  ~CrowdedRelayAddress() {
    if (pipe_.joinable()) pipe_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string url() const { return "https://localhost:" + std::to_string(port_); }

  // Takes the filler off the queue, then pipes the next connection to the relay until
  // either side ends it.
  void make_room() {
    pipe_ = std::thread([this] {
      const int filler = accept_within(2000);
      if (filler >= 0) ::close(filler);
      const int router = accept_within(5000);
      if (router < 0) return;
      RawClient relay(relay_port_);
      pump(router, relay.descriptor());
      ::close(router);
    });
  }

 private:
  int accept_within(int milliseconds) const {
    pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, milliseconds) != 1) return -1;
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  static void pump(int a, int b) {
    std::array<pollfd, 2> ends{pollfd{.fd = a, .events = POLLIN, .revents = 0},
                               pollfd{.fd = b, .events = POLLIN, .revents = 0}};
    std::array<char, 16384> bytes{};
    while (::poll(ends.data(), ends.size(), 5000) > 0) {
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (ends[i].revents == 0) continue;
        const auto got = ::recv(ends[i].fd, bytes.data(), bytes.size(), 0);
        if (got <= 0 || ::send(ends[1 - i].fd, bytes.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
          return;
        }
      }
    }
  }

  std::uint16_t relay_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<RawClient> filler_;
  std::thread pipe_;
};

TEST_F(RelayForwardingTest, ConnectStillUnderWayAtTheDeadlineAnswersGatewayTimeout) {
  start_relay();
  enroll_valid();
  CrowdedRelayAddress crowded(relay_->port());
  upstream_url_ = crowded.url();
  RouterTimings timings;
  timings.request_timeout = std::chrono::milliseconds(500);
  start_router(timings);

  auto answer = get("/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 504);
  EXPECT_EQ(answer->body, "{\"error\":\"Gateway Timeout\"}\n");
  EXPECT_EQ(relay_->connections(), 0);
}

TEST_F(RelayForwardingTest, ConnectThatFinishesLaterIsForwarded) {
  start_relay();
  enroll_valid();
  CrowdedRelayAddress crowded(relay_->port());
  upstream_url_ = crowded.url();
  start_router();

  auto client = send_request(local_request("GET", "/v1/models", port_));
  std::this_thread::sleep_for(200ms);
  crowded.make_room();
  auto answer = client->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(relay_->requests().size(), 1U);
  EXPECT_EQ(relay_->requests()[0].target, "/v1/models");
}

// A relay address where something that speaks no TLS answers in plain HTTP: at once on
// accept, before the router's hello has left, or once the hello has arrived. Either way the
// connection stays open, so only reading those bytes can end the router's handshake.
class PlainTextRelay {
 public:
  explicit PlainTextRelay(bool before_hello) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this, before_hello] {
      pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 5000) != 1) return;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      constexpr std::string_view kAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      std::array<char, 4096> bytes{};
      pollfd readable{.fd = peer, .events = POLLIN, .revents = 0};
      if (!before_hello && ::poll(&readable, 1, 5000) == 1) (void)::recv(peer, bytes.data(), bytes.size(), 0);
      (void)::send(peer, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      // Open until the router ends the connection (or the test gives up).
      while (::poll(&readable, 1, 5000) == 1 && ::recv(peer, bytes.data(), bytes.size(), 0) > 0) {
      }
      ::close(peer);
    });
  }
  PlainTextRelay(const PlainTextRelay&) = delete;
  PlainTextRelay& operator=(const PlainTextRelay&) = delete;
  ~PlainTextRelay() {
    if (server_.joinable()) server_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string url() const { return "https://localhost:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread server_;
};

TEST_F(RelayForwardingTest, RelaySpeakingPlainTextGivesBadGatewayAtOnce) {
  enroll_valid();
  for (const bool before_hello : {true, false}) {
    SCOPED_TRACE(before_hello ? "answer waiting before the hello leaves" : "answer after the hello");
    PlainTextRelay relay(before_hello);
    upstream_url_ = relay.url();
    router_.reset();
    start_router();
    const auto began = std::chrono::steady_clock::now();
    auto answer = get("/v1/models");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // The router serves on.
    auto version = get("/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    router_.reset();
  }
}

TEST_F(RelayForwardingTest, AgentLeavingMidStreamGivesOneAccessEvent) {
  start_relay();
  enroll_valid();
  RelayAnswer stream;
  stream.headers = {{"Content-Type", "text/event-stream"}};
  stream.chunks = {RelayChunk{"data: one\n\n", {}, false}, RelayChunk{"data: two\n\n", {}, true},
                   RelayChunk{"data: three\n\n", 20ms, false}};
  relay_->push_answer(stream);
  start_router();
  {
    auto client = send_request(local_request("GET", "/v1/events", port_));
    ASSERT_TRUE(client->read_until("data: one"));
  }
  relay_->open_gate();
  ASSERT_TRUE(eventually([&] { return relay_->answers_finished() == 1; }));
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  const auto accesses = events_->accesses();
  ASSERT_EQ(accesses.size(), 1U);
  EXPECT_GE(accesses[0].bytes, 11U);
  EXPECT_EQ(events_->events().size(), 1U);
}

TEST_F(RelayForwardingTest, AnOversizedTrailerGets400AndTheRouterKeepsServing) {
  start_relay();
  enroll_valid();
  start_router();
  const auto chunked_post = [&](std::size_t trailer_size) {
    std::string request = local_request("POST", "/v1/chat", port_, "Transfer-Encoding: chunked\r\n");
    request += "5\r\nhello\r\n0\r\nx-big: " + std::string(trailer_size, 'a') + "\r\n\r\n";
    return send_request(request);
  };
  {
    auto client = chunked_post(70'000);
    auto answer = client->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(client->closed_by_peer());
  }
  // A trailer within the head's limit is part of a good request.
  auto answer = chunked_post(65'000)->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(relay_->requests().size(), 1U);
  EXPECT_EQ(relay_->requests()[0].body, "hello");

  auto version = get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
}

TEST_F(RelayForwardingTest, RepeatedEqualLengthsReachTheRelayAsOne) {
  start_relay();
  enroll_valid();
  start_router();
  for (const std::string fields : {"Content-Length: 4, 4\r\n", "Content-Length: 4\r\nContent-Length: 4\r\n"}) {
    SCOPED_TRACE(fields);
    auto answer = send_request(local_request("POST", "/v1/x", port_, fields) + "ping")->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  const auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& seen : requests) {
    EXPECT_EQ(seen.body, "ping");
    const auto lengths = std::ranges::count_if(seen.headers, [](const auto& field) {
      return field.first.size() == 14 && ::strncasecmp(field.first.c_str(), "content-length", 14) == 0;
    });
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(seen.header("content-length"), "4");
  }
}

TEST_F(RelayForwardingTest, ProviderKeyBesideTheBearerTokenStaysBehind) {
  start_relay();
  enroll_valid();
  start_router();
  ASSERT_TRUE(send_request(local_request("GET", "/v1/a", port_,
                                         "Authorization: Bearer router-token\r\nx-api-key: sk-user-key\r\n"))
                  ->read_response());
  ASSERT_TRUE(send_request(local_request("GET", "/v1/b", port_, "X-Api-Key: sk-only-key\r\n"))->read_response());
  const auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer router-token");
  EXPECT_EQ(requests[0].header("x-api-key"), std::nullopt);
  // Without a bearer token the key is the agent's only credential and goes on.
  EXPECT_EQ(requests[1].header("x-api-key"), "sk-only-key");
}

TEST_F(RelayForwardingTest, RelayTrailersReachTheAgentUnchanged) {
  start_relay();
  enroll_valid();
  RelayAnswer answer;
  answer.chunks = {RelayChunk{"hello", {}, false}};
  answer.trailers = {{"x-sum", "35"}, {"X-Checksum", "sha256=abc"}};
  relay_->push_answer(answer);
  start_router();
  auto client = send_request(local_request("GET", "/v1/sum", port_));
  auto head = client->read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  ASSERT_TRUE(client->read_until("0\r\nx-sum: 35\r\nX-Checksum: sha256=abc\r\n\r\n"));
}

TEST_F(RelayForwardingTest, CloseDelimitedAnswerEndedWithoutTlsCloseIsComplete) {
  start_relay();
  enroll_valid();
  RelayAnswer answer;
  answer.headers = {{"Content-Type", "text/event-stream"}};
  answer.close_delimited = true;
  answer.chunks = {RelayChunk{"data: one\n\n", {}, false}, RelayChunk{"data: [DONE]\n\n", {}, false}};
  answer.abort_after_chunks = true;
  relay_->push_answer(answer);
  start_router();
  auto client = send_request(local_request("GET", "/v1/events", port_));
  auto head = client->read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(client->read_chunked_body(), "data: one\n\ndata: [DONE]\n\n");
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  EXPECT_EQ(events_->events().size(), 1U);
  EXPECT_EQ(events_->accesses()[0].bytes, 25U);
}

TEST_F(RelayForwardingTest, AgentLeavingMidStreamEndsTheRelayExchangeAtOnce) {
  start_relay();
  enroll_valid();
  RelayAnswer stream;
  stream.headers = {{"Content-Type", "text/event-stream"}};
  // The model pauses: the second event waits for a gate this test never opens.
  stream.chunks = {RelayChunk{"data: one\n\n", {}, false}, RelayChunk{"data: two\n\n", {}, true}};
  relay_->push_answer(stream);
  start_router();
  {
    auto client = send_request(local_request("GET", "/v1/events", port_));
    ASSERT_TRUE(client->read_until("data: one"));
  }
  // The exchange ends (its access is reported) while the relay is still waiting to send; a
  // router that missed the agent's leaving would wait for the gate or its 120 s deadline.
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  EXPECT_EQ(relay_->chunks_sent(), 1);
  EXPECT_EQ(events_->events().size(), 1U);
}

// An answer far larger than the sockets' buffers, to an agent that reads only after a
// pause: the router's sends stop part-way and go on as the agent reads.
class RelayLargeAnswerTest : public RelayForwardingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayLargeAnswerTest, ReachesASlowAgentWhole) {
  const bool chunked = GetParam();
  start_relay();
  enroll_valid();
  RelayAnswer large;
  large.chunked = chunked;
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    std::string piece(64 * 1024, static_cast<char>('a' + i % 26));
    piece.back() = '\n';
    expected += piece;
    large.chunks.push_back(RelayChunk{std::move(piece), {}, false});
  }
  relay_->push_answer(large);
  start_router();
  auto client = send_request(local_request("GET", "/v1/large", port_));
  std::this_thread::sleep_for(200ms);
  std::string body;
  if (chunked) {
    auto head = client->read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("transfer-encoding"), "chunked");
    auto read = client->read_chunked_body();
    ASSERT_TRUE(read);
    body = std::move(*read);
  } else {
    auto answer = client->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("content-length"), std::to_string(expected.size()));
    body = answer->body;
  }
  EXPECT_EQ(body.size(), expected.size());
  EXPECT_TRUE(body == expected);
}

INSTANTIATE_TEST_SUITE_P(Framing, RelayLargeAnswerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Chunked" : "Length"; });

// A relay body that breaks part-way: the agent's connection is cut (no final chunk, no
// complete length), never ended as if the answer were whole.
class RelayBodyFailureTest : public RelayForwardingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayBodyFailureTest, AgentConnectionIsAborted) {
  const bool chunked = GetParam();
  start_relay();
  enroll_valid();
  RelayAnswer broken;
  broken.chunked = chunked;
  if (!chunked) broken.declared_length = 100;
  broken.chunks = {RelayChunk{"partial", {}, false}};
  broken.abort_after_chunks = true;
  relay_->push_answer(broken);
  start_router();
  auto client = send_request(local_request("GET", "/v1/answer", port_));
  auto head = client->read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  if (chunked) {
    EXPECT_EQ(client->read_chunked_body(), std::nullopt);
  } else {
    EXPECT_EQ(head->header("content-length"), "100");
    // The agent never holds the 100 bytes it was promised.
    EXPECT_LT(client->read_all().size(), 100U);
  }
  ASSERT_TRUE(eventually([&] { return events_->events().size() == 2; }));
  const auto events = events_->events();
  EXPECT_TRUE(std::holds_alternative<RouterEvent::ProxyStreamFailed>(events[0].value));
  EXPECT_EQ(std::get<RouterEvent::Access>(events[1].value).bytes, 7U);
}

INSTANTIATE_TEST_SUITE_P(Framing, RelayBodyFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Chunked" : "DeclaredLength"; });

// "/health" probes the relay over the same path.
struct ProbeCase {
  const char* name;
  std::uint16_t status;
  std::optional<std::string> certificate_status;
  bool reachable;
  std::optional<std::string> last_error;
};

class RelayProbeTest : public RelayForwardingTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(RelayProbeTest, HealthReportsTheRelayAndItsVerdict) {
  const auto& c = GetParam();
  start_relay();
  enroll_valid();
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.certificate_status) headers.emplace_back("x-vornelith-certificate-status", *c.certificate_status);
  relay_->push_answer(testsupport::simple_answer(c.status, "x", headers));
  start_router();
  auto answer = get("/health");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.find("\"upstream\":\"reachable\"") != std::string::npos, c.reachable) << answer->body;
  EXPECT_EQ(last_error(), c.last_error);
  const auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].headers.size(), 1U);
  EXPECT_EQ(requests[0].header("host"), "localhost:" + std::to_string(relay_->port()));
  EXPECT_TRUE(events_->events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Probe, RelayProbeTest,
    ::testing::Values(ProbeCase{"NotFoundIsReachable", 404, std::nullopt, true, std::nullopt},
                      ProbeCase{"ServerErrorIsNot", 503, std::nullopt, false, std::nullopt},
                      ProbeCase{"RejectedIsRecorded", 200, "rejected", false, "CLIENT_CERT_REJECTED"},
                      ProbeCase{"CapitalRejectedIsNoRejection", 200, "Rejected", true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// TLS session resumption at a relay that allows it: the connections of one identity
// resume the session of an earlier one; the probe and every event that changes or
// condemns the identity make a full handshake again.
class RelayResumptionTest : public RelayForwardingTest {
 protected:
  void SetUp() override {
    RelayForwardingTest::SetUp();
    resumption_ = true;
  }

  // An answer to a forwarded GET with the status it should have, shown by the current
  // identity's certificate.
  void expect_forwarded(unsigned status) {
    auto answer = get("/v1/models");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status) << answer->body;
    if (status == 200) {
      const auto requests = relay_->requests();
      ASSERT_FALSE(requests.empty());
      ASSERT_TRUE(requests.back().client_certificate_pem);
      EXPECT_EQ(without_cr(*requests.back().client_certificate_pem), without_cr(issued_pem_));
    }
  }

  static std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
  }

  // The handshakes since `before`.
  RelayHandshakes since(const RelayHandshakes& before) const {
    const auto now = relay_->handshakes();
    return {.full = now.full - before.full,
            .resumed = now.resumed - before.resumed,
            .offered = now.offered - before.offered};
  }
  // The hellos since `before` that offered TLS 1.3.
  int tls13_offers_since(const RelayHandshakes& before) const {
    return relay_->handshakes().offered_tls13 - before.offered_tls13;
  }

  // A relay of TLS 1.2 at most, and a router whose first forwarded request has made the
  // full handshake whose session later hellos resume.
  void start_at_tls12() {
    start_relay(TLS1_2_VERSION);
    enroll_valid();
    start_router();
    expect_forwarded(200);
  }

  // Due within the renewal window, so a renewal can begin.
  void enroll_soon_due() { enroll(unix_now() - testsupport::kDay, unix_now() + 3 * testsupport::kDay); }

 public:
  // The events after which no earlier session may be offered.

  // A renewed certificate for the same device: a new serial and a new generation.
  void renew() {
    auto begun = identity::begin_renewal(*store_, unix_now());
    ASSERT_TRUE(begun);
    testsupport::DeviceOptions options;
    options.identity = testsupport::sample_identity(device_id_);
    options.not_before = unix_now() - testsupport::kDay;
    options.not_after = unix_now() + 20 * testsupport::kDay;
    auto issued = pki_->issue(begun->renewal.key.csr_pem, options);
    ASSERT_TRUE(issued) << issued.error();
    issued_pem_ = issued->certificate_pem;
    ASSERT_TRUE(
        identity::complete_renewal(*store_, begun->generation, begun->renewal.operation_id, *issued, unix_now()));
  }
  // Signed out (the agent is refused), then signed in again as a new device.
  void sign_out_and_in() {
    ASSERT_TRUE(identity::disconnect_identity(*store_));
    expect_forwarded(401);
    enroll_soon_due();
  }
  // The relay answers that it rejects the certificate.
  void rejected_by_answer() {
    relay_->push_answer(testsupport::simple_answer(403, "denied", {{"x-vornelith-certificate-status", "rejected"}}));
    expect_forwarded(403);
    EXPECT_EQ(last_error(), "CLIENT_CERT_REJECTED");
  }
  // The relay revokes the certificate: it forgets its sessions and refuses the next
  // handshake with certificate_revoked; later it takes the certificate again.
  void revoked() {
    relay_->refuse_certificates(44);
    auto answer = get("/v1/models");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, kRejected);
    relay_->refuse_certificates(std::nullopt);
  }
};

class RelayResumptionVersionTest : public RelayResumptionTest, public ::testing::WithParamInterface<int> {};

TEST_P(RelayResumptionVersionTest, RepeatedRequestsOfOneIdentityResume) {
  start_relay(GetParam());
  enroll_valid();
  start_router();
  const auto before = relay_->handshakes();
  for (int i = 0; i < 3; ++i) expect_forwarded(200);
  // A relay that chose TLS 1.2 over 1.3 is offered 1.2 alone when its session resumes.
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 1, .resumed = 2, .offered = 2}));
  EXPECT_EQ(tls13_offers_since(before), GetParam() == TLS1_2_VERSION ? 1 : 3);
}

// However the router ends a relay connection, its session stays resumable unless the relay
// failed it: the agent leaving before the answer's head or during its body, and the request's
// deadline passing while the relay is still thinking. A relay that cuts its answer short
// spoils the session.
enum class Abandon : std::uint8_t { kBeforeHead, kMidBody, kAtDeadline, kRelayCut };

class RelayAbandonTest : public RelayResumptionTest, public ::testing::WithParamInterface<std::tuple<int, Abandon>> {};

TEST_P(RelayAbandonTest, AbandonedExchangeLeavesItsSessionResumable) {
  const auto [version, abandon] = GetParam();
  // One ticket per connection, so that the abandoned connection's own session is the one
  // the next request can resume.
  tickets_per_connection_ = 1;
  start_relay(version);
  enroll_valid();
  RouterTimings timings;
  // Long enough for the request to reach the relay on a loaded machine.
  if (abandon == Abandon::kAtDeadline) timings.request_timeout = std::chrono::milliseconds(1500);
  start_router(timings);
  RelayAnswer answer;
  if (abandon == Abandon::kRelayCut) {
    answer.chunks = {RelayChunk{"part", {}, false}};
    answer.abort_after_chunks = true;
  } else if (abandon == Abandon::kMidBody) {
    answer.headers = {{"Content-Type", "text/event-stream"}};
    answer.chunks = {RelayChunk{"data: one\n\n", {}, false}, RelayChunk{"data: two\n\n", {}, true}};
  } else {
    // The relay is still thinking when the exchange ends.
    answer.head_waits_for_gate = true;
    answer.chunks = {RelayChunk{"late", {}, false}};
  }
  relay_->push_answer(answer);
  switch (abandon) {
    case Abandon::kBeforeHead: {
      {
        auto client = send_request(local_request("GET", "/v1/slowhead", port_));
        ASSERT_TRUE(eventually([&] { return relay_->requests().size() == 1; }));
      }
      ASSERT_TRUE(eventually([&] { return router_core_status(*router_).in_flight == 0; }));
      break;
    }
    case Abandon::kMidBody: {
      auto client = send_request(local_request("GET", "/v1/events", port_));
      ASSERT_TRUE(client->read_until("data: one"));
      break;
    }
    case Abandon::kAtDeadline: {
      auto client = send_request(local_request("GET", "/v1/slowhead", port_));
      ASSERT_TRUE(eventually([&] { return relay_->requests().size() == 1; }));
      auto timed_out = client->read_response();
      ASSERT_TRUE(timed_out);
      EXPECT_EQ(timed_out->status, 504);
      break;
    }
    case Abandon::kRelayCut: {
      auto client = send_request(local_request("GET", "/v1/cut", port_));
      ASSERT_TRUE(client->read_head());
      break;
    }
  }
  relay_->open_gate();
  ASSERT_TRUE(eventually([&] { return relay_->answers_finished() == 1; }));
  if (abandon == Abandon::kMidBody || abandon == Abandon::kRelayCut) {
    ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 1; }));
  }

  const auto before = relay_->handshakes();
  expect_forwarded(200);
  if (abandon == Abandon::kRelayCut) {
    EXPECT_EQ(since(before), (RelayHandshakes{.full = 1, .resumed = 0, .offered = 0}));
  } else {
    EXPECT_EQ(since(before), (RelayHandshakes{.full = 0, .resumed = 1, .offered = 1}));
  }
}

std::string abandon_case_name(const ::testing::TestParamInfo<std::tuple<int, Abandon>>& info) {
  static constexpr std::array<const char*, 4> kWays = {"BeforeHead", "MidBody", "AtDeadline", "RelayCut"};
  return std::string(std::get<0>(info.param) == TLS1_2_VERSION ? "Tls12" : "Tls13") +
         kWays.at(static_cast<std::size_t>(std::get<1>(info.param)));
}

// The cut is shown at TLS 1.3, where the relay's one ticket is the session of the cut
// connection itself.
INSTANTIATE_TEST_SUITE_P(
    Ways, RelayAbandonTest,
    ::testing::Values(std::tuple{TLS1_2_VERSION, Abandon::kBeforeHead}, std::tuple{TLS1_2_VERSION, Abandon::kMidBody},
                      std::tuple{TLS1_2_VERSION, Abandon::kAtDeadline},
                      std::tuple{TLS1_3_VERSION, Abandon::kBeforeHead}, std::tuple{TLS1_3_VERSION, Abandon::kMidBody},
                      std::tuple{TLS1_3_VERSION, Abandon::kAtDeadline}, std::tuple{TLS1_3_VERSION, Abandon::kRelayCut}),
    abandon_case_name);

// A TLS 1.3 relay that follows the client's order of suites settles on AES-128 with its
// SHA-256 key schedule, on the full handshake and on the resumed ones after it.
TEST_F(RelayResumptionTest, Tls13HandshakesSettleOnAes128) {
  start_relay(TLS1_3_VERSION);
  enroll_valid();
  start_router();
  for (int i = 0; i < 2; ++i) expect_forwarded(200);
  EXPECT_EQ(relay_->negotiated_suites(), (std::vector<std::string>(2, "TLS_AES_128_GCM_SHA256")));
  EXPECT_EQ(relay_->handshakes().resumed, 1);
}

// The tickets a TLS 1.3 relay sends are all kept and each is offered once: connections
// under way at the same time resume with tickets of their own, and no ticket is seen twice.
// Every resumption makes a fresh key exchange.
TEST_F(RelayResumptionTest, EveryTls13TicketIsOfferedOnce) {
  start_relay(TLS1_3_VERSION);
  enroll_valid();
  start_router();
  expect_forwarded(200);

  // Two requests whose answers wait: both connections are open before either reads the
  // tickets of its own handshake, so both resume with the two of the first.
  auto before = relay_->handshakes();
  relay_->push_answer(RelayAnswer{.chunks = {RelayChunk{"one", {}, false}}, .head_waits_for_gate = true});
  relay_->push_answer(RelayAnswer{.chunks = {RelayChunk{"two", {}, false}}, .head_waits_for_gate = true});
  auto first = send_request(local_request("GET", "/v1/one", port_));
  auto second = send_request(local_request("GET", "/v1/two", port_));
  ASSERT_TRUE(eventually([&] { return relay_->requests().size() == 3; }));
  relay_->open_gate();
  for (auto* client : {first.get(), second.get()}) {
    auto answer = client->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 0, .resumed = 2, .offered = 2}));

  for (int i = 0; i < 3; ++i) expect_forwarded(200);
  const auto handshakes = relay_->handshakes();
  EXPECT_EQ(handshakes.full, 1);
  EXPECT_EQ(handshakes.resumed, 5);
  auto offered = relay_->offered_sessions();
  ASSERT_EQ(offered.size(), 5U);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(std::adjacent_find(offered.begin(), offered.end()), offered.end()) << "a ticket was offered twice";
  EXPECT_EQ(handshakes.offered_psk_ke, 0);
  EXPECT_EQ(handshakes.offered_psk_dhe_ke, handshakes.offered_tls13);
}

// A relay that chose TLS 1.2 and speaks 1.3 too since is offered both versions again within
// one run of hellos of 1.2 alone, and from then on resumes at 1.3.
TEST_F(RelayResumptionTest, RelayThatAddedTls13IsFollowed) {
  start_at_tls12();
  expect_forwarded(200);
  relay_->set_tls_versions(TLS1_2_VERSION, TLS1_3_VERSION);
  const auto before = relay_->handshakes();
  for (unsigned i = 0; i < TlsSessionCache::kTls12AloneRun; ++i) expect_forwarded(200);
  const auto after = relay_->handshakes();
  EXPECT_EQ(after.full - before.full, 1);
  EXPECT_GE(after.tls13 - before.tls13, 2);

  const auto later = relay_->handshakes();
  expect_forwarded(200);
  EXPECT_EQ(since(later), (RelayHandshakes{.full = 0, .resumed = 1, .offered = 1}));
  EXPECT_EQ(relay_->handshakes().tls13, later.tls13 + 1);
}

// A relay that drops TLS 1.3 costs one full handshake: the first hello after the change
// offers one of its stored tickets, which the relay cannot take; once it has chosen 1.2,
// its other tickets are dropped and the new TLS 1.2 session resumes.
TEST_F(RelayResumptionTest, RelayThatDroppedTls13CostsOneFullHandshake) {
  start_relay(TLS1_3_VERSION);
  enroll_valid();
  start_router();
  // Two tickets from each connection: several are stored when the relay changes.
  for (int i = 0; i < 4; ++i) expect_forwarded(200);
  relay_->set_tls_versions(TLS1_2_VERSION, TLS1_2_VERSION);
  const auto before = relay_->handshakes();
  for (int i = 0; i < 4; ++i) expect_forwarded(200);
  const auto after = since(before);
  EXPECT_EQ(after.full, 1);
  EXPECT_EQ(after.resumed, 3);
  EXPECT_EQ(relay_->handshakes().tls13, before.tls13);
}

// A relay whose certificate the router refuses gets one handshake per request, also when
// the refused hello offered TLS 1.2 alone.
TEST_F(RelayResumptionTest, RelayRefusedByTheRouterGetsNoSecondHandshake) {
  start_at_tls12();
  expect_forwarded(200);
  auto other = testsupport::TestPki::create();
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(relay_->use_server_root(other->root_pem(), other->root_key_pem()));
  const int connections = relay_->connections();
  for (int i = 0; i < 2; ++i) {
    auto answer = get("/v1/models");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
  }
  EXPECT_EQ(relay_->connections(), connections + 2);
  EXPECT_EQ(relay_->requests().size(), 2U);
  EXPECT_EQ(last_error(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Versions, RelayResumptionVersionTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

TEST_F(RelayResumptionTest, RelayThatDroppedTls12IsAskedAgainOfferingBothVersions) {
  start_at_tls12();
  expect_forwarded(200);
  relay_->set_tls_versions(TLS1_3_VERSION, TLS1_3_VERSION);
  const auto before = relay_->handshakes();
  const int connections = relay_->connections();

  expect_forwarded(200);
  // The hello of TLS 1.2 alone is refused, and its session spent with it; the one that
  // follows makes a full TLS 1.3 handshake, and nothing is taken for a rejection of the
  // certificate.
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 1, .resumed = 0, .offered = 1}));
  EXPECT_EQ(tls13_offers_since(before), 1);
  EXPECT_EQ(relay_->connections(), connections + 2);
  EXPECT_EQ(relay_->requests().size(), 3U);
  EXPECT_EQ(last_error(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return events_->accesses().size() == 3; }));
  EXPECT_EQ(events_->events().size(), 3U);

  // From then on the TLS 1.3 session resumes.
  const auto later = relay_->handshakes();
  expect_forwarded(200);
  EXPECT_EQ(since(later), (RelayHandshakes{.full = 0, .resumed = 1, .offered = 1}));
  EXPECT_EQ(tls13_offers_since(later), 1);
}

TEST_F(RelayResumptionTest, HelloOfTls12AloneThatIsNotResumedIsFollowedByOneOfferingBoth) {
  start_at_tls12();
  // The relay forgets its sessions but still takes the certificate.
  relay_->refuse_certificates(std::nullopt);
  auto before = relay_->handshakes();
  expect_forwarded(200);
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 1, .resumed = 0, .offered = 1}));
  EXPECT_EQ(tls13_offers_since(before), 0);

  // That full handshake, made without 1.3 on offer, does not show the relay's choice: the
  // next hello offers both, and once the relay has chosen 1.2 again, 1.2 alone follows.
  before = relay_->handshakes();
  expect_forwarded(200);
  expect_forwarded(200);
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 0, .resumed = 2, .offered = 2}));
  EXPECT_EQ(tls13_offers_since(before), 1);
}

TEST_F(RelayResumptionTest, RevocationMetByAHelloOfTls12AloneIsRecorded) {
  start_at_tls12();
  expect_forwarded(200);
  // The relay's refusal of the certificate in answer to a hello of 1.2 alone is recorded
  // as it stands; it is no reason to ask again offering both versions.
  const int connections = relay_->connections();
  revoked();
  EXPECT_EQ(relay_->connections(), connections + 1);
  EXPECT_EQ(last_error(), "CLIENT_CERT_REJECTED");
  expect_forwarded(200);
}

TEST_F(RelayResumptionTest, TheProbeNeverResumes) {
  start_relay();
  enroll_valid();
  start_router();
  const auto before = relay_->handshakes();
  expect_forwarded(200);
  expect_forwarded(200);
  for (int i = 0; i < 2; ++i) {
    auto health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_NE(health->body.find("\"upstream\":\"reachable\""), std::string::npos) << health->body;
  }
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 3, .resumed = 1, .offered = 1}));
  // Forwarded requests still resume their own session afterwards.
  expect_forwarded(200);
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 3, .resumed = 2, .offered = 2}));
}

struct IdentityEventCase {
  const char* name;
  void (RelayResumptionTest::*event)();
};

class RelayIdentityEventCaseTest : public RelayResumptionTest,
                                   public ::testing::WithParamInterface<IdentityEventCase> {};

TEST_P(RelayIdentityEventCaseTest, NextRequestAfterTheEventMakesAFullHandshake) {
  start_relay();
  enroll_soon_due();
  start_router();
  expect_forwarded(200);
  expect_forwarded(200);
  ASSERT_EQ(relay_->handshakes().resumed, 1);

  (this->*GetParam().event)();
  if (HasFatalFailure()) return;

  const auto before = relay_->handshakes();
  expect_forwarded(200);
  // No session of the identity before the event is offered.
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 1, .resumed = 0, .offered = 0}));
  expect_forwarded(200);
  EXPECT_EQ(since(before), (RelayHandshakes{.full = 1, .resumed = 1, .offered = 1}));
  EXPECT_EQ(last_error(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Events, RelayIdentityEventCaseTest,
                         ::testing::Values(IdentityEventCase{"Renewal", &RelayResumptionTest::renew},
                                           IdentityEventCase{"SignOut", &RelayResumptionTest::sign_out_and_in},
                                           IdentityEventCase{"RejectedAnswer",
                                                             &RelayResumptionTest::rejected_by_answer},
                                           IdentityEventCase{"Revocation", &RelayResumptionTest::revoked}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorq::router
