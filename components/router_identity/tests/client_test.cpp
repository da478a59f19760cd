/*
 * Sends identity requests through the real transport to local fake services and checks which HTTP
 * answers and network failures become which IdentityErrorCode, what a request looks like on
 * arrival and when a client certificate goes with it. A typical test queues a scripted answer,
 * sends one request and then reads the service's log. Tests that change an endpoint rebuild the
 * client before they send. The last test needs no network and pins the canonical renew and revoke
 * texts byte for byte.
 */
#include <lorq/identity/client.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "client_fixture.hpp"

namespace lorq::identity {
namespace {

using testsupport::ScriptedAnswer;
using Clock = std::chrono::steady_clock;

// kService stands for an answer that arrived but cannot be used, kNetwork for an exchange that
// brought no HTTP answer at all.
constexpr auto kService = IdentityErrorCode::kCertServiceUnavailable;
constexpr auto kNetwork = IdentityErrorCode::kIdentityNetworkUnavailable;

class Client : public testing::ClientFixture {
 protected:
  // Both texts have 43 characters, the length of 32 bytes in unpadded base64url. No identity is
  // passed, because a poll works without one.
  std::expected<NativeResult, IdentityErrorCode> poll() {
    NativePollRequest request{std::string(43, 'A'), std::string(43, 'B')};
    return send_identity_request<NativeResult>(*client_, EnrollEndpoint::kNativePoll, request, std::nullopt);
  }
  static ScriptedAnswer answer(std::uint16_t status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
};

TEST_F(Client, AnswersAndTheErrorMapping) {
  const std::string valid = R"({"status":"pending","interval":5})";
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::optional<IdentityErrorCode> error;
  };
  ScriptedAnswer redirect = answer(302, "<html>moved</html>");
  // Following this header would cause a second request, which the count at the end of the loop
  // would reveal.
  redirect.headers = {{"Location", "/enroll/native/start"}};
  // 65,537 is one byte over the limit. The added spaces keep the body valid JSON, so its size is
  // the only reason to refuse it.
  ScriptedAnswer declared = answer(200, valid + std::string(65537 - valid.size(), ' '));
  declared.declared_length = 65537;
  ScriptedAnswer chunked_big = answer(200, valid + std::string(65537 - valid.size(), ' '));
  // A chunked answer announces no length, so the limit must also hold while the bytes arrive.
  chunked_big.chunked = true;
  ScriptedAnswer chunked_limit = answer(200, valid + std::string(65536 - valid.size(), ' '));
  chunked_limit.chunked = true;
  // A row without an error must decode as a record. Status 200 and 201 are read as records, 202
  // and 302 are not, and an error body has to carry a known code in its exact spelling. The status
  // matters for the same body, too: CLIENT_CERT_REJECTED with 403 is the service's refusal,
  // kClientCertRefused, while with 200 it is a record that does not decode, kClientCertRejected.
  const Case cases[] = {
      {"201 with a record", answer(201, valid), std::nullopt},
      {"exactly 65,536 bytes", answer(200, valid + std::string(65536 - valid.size(), ' ')), std::nullopt},
      {"65,536 bytes chunked", chunked_limit, std::nullopt},
      {"202 with a record", answer(202, valid), kService},
      {"302 with HTML, not followed", redirect, kService},
      {"declared length 65,537", declared, kService},
      {"65,537 bytes chunked", chunked_big, kService},
      {"unknown code", answer(400, R"({"code":"SOMETHING_ELSE"})"), kService},
      {"code in lower case", answer(400, R"({"code":"enroll_denied"})"), kService},
      {"code as number", answer(400, R"({"code":5})"), kService},
      {"empty body", answer(500, ""), kService},
      {"ORG_MEMBERSHIP_REQUIRED", answer(403, R"({"code":"ORG_MEMBERSHIP_REQUIRED"})"),
       IdentityErrorCode::kOrgMembershipRequired},
      {"ENROLL_SLOW_DOWN", answer(429, R"({"code":"ENROLL_SLOW_DOWN","message":"wait"})"),
       IdentityErrorCode::kIdentityBusy},
      {"ENROLL_CAPACITY_REACHED", answer(503, R"({"code":"ENROLL_CAPACITY_REACHED"})"),
       IdentityErrorCode::kIdentityBusy},
      {"ENROLL_DENIED", answer(400, R"({"code":"ENROLL_DENIED"})"), IdentityErrorCode::kCertReauthRequired},
      {"ENROLL_EXPIRED", answer(410, R"({"code":"ENROLL_EXPIRED"})"), IdentityErrorCode::kCertReauthRequired},
      {"CERT_REAUTH_REQUIRED", answer(401, R"({"code":"CERT_REAUTH_REQUIRED"})"),
       IdentityErrorCode::kCertReauthRequired},
      {"ENROLL_CANCELLED", answer(410, R"({"code":"ENROLL_CANCELLED"})"), IdentityErrorCode::kClientCertRefused},
      {"403 CLIENT_CERT_REJECTED", answer(403, R"({"code":"CLIENT_CERT_REJECTED"})"),
       IdentityErrorCode::kClientCertRefused},
      {"CERT_OPERATION_CONFLICT", answer(409, R"({"code":"CERT_OPERATION_CONFLICT"})"),
       IdentityErrorCode::kCertOperationConflict},
      {"200 with an error body", answer(200, R"({"code":"CLIENT_CERT_REJECTED"})"),
       IdentityErrorCode::kClientCertRejected},
  };
  for (const auto& c : cases) {
    // Empties the log so that the count below covers this row alone; a count of one shows that the
    // client did not retry.
    enroll_->clear_log();
    enroll_->push_answer("/enroll/native/poll", c.answer);
    auto result = poll();
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->status, "pending") << c.name;
    }
    EXPECT_EQ(enroll_->requests().size(), 1u) << c.name;
  }
}

TEST_F(Client, RequestShapeAndNoProxy) {
  // Proxy variables of the environment are ignored: this proxy does not exist.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  // The answer is an error on purpose: this test looks at the request, and a specific code proves
  // that the service was reached in spite of the proxy variables.
  enroll_->push_answer("/enroll/native/start", answer(403, R"({"code":"ORG_MEMBERSHIP_REQUIRED"})"));
  NativeStartRequest request;
  request.csr_pem = "csr";
  request.device_id = "id";
  request.device_kind = "desktop";
  request.device_label = "label";
  request.challenge = "c";
  auto started = send_identity_request<NativeStarted>(*client_, EnrollEndpoint::kNativeStart, request, std::nullopt);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), IdentityErrorCode::kOrgMembershipRequired);
  auto logged = enroll_->requests_to("/enroll/native/start");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  // Compared as exact text, so the field order counts. version and challenge_method appear
  // although the test did not set them.
  EXPECT_EQ(logged[0].body,
            R"({"version":"1","csr_pem":"csr","device_id":"id","device_kind":"desktop","device_label":"label",)"
            R"("challenge":"c","challenge_method":"S256"})");
  // Stays false when the header is missing, which a check inside the loop would not notice.
  bool json = false;
  for (const auto& [name, value] : logged[0].headers) {
    // libcurl can add an Expect header to a POST by itself; none may reach the service.
    EXPECT_NE(name, "Expect");
    if (name == "Content-Type") json = value == "application/json";
  }
  EXPECT_TRUE(json);
  EXPECT_FALSE(logged[0].client_certificate_pem.has_value());
}

TEST_F(Client, ClosedPortSilentServiceAndUnreachableAddress) {
  // A closed port: bind, learn the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free port, and getsockname reads it
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const auto closed_port = ntohs(address.sin_port);
  urls_.enrollment_base_url = "https://localhost:" + std::to_string(closed_port);
  rebuild_client();
  EXPECT_EQ(poll().error(), kNetwork);

  // Silent: the handshake completes, the answer never comes; cut at the total limit.
  urls_.enrollment_base_url = enroll_->base_url();
  rebuild_client();
  ScriptedAnswer silent;
  silent.silent = true;
  enroll_->push_answer("/enroll/native/poll", silent);
  auto start = Clock::now();
  EXPECT_EQ(poll().error(), kNetwork);
  auto took = Clock::now() - start;
  // The limits from the fixture give 3000 - 50 = 2950 ms at least, which rules out the 1000 ms
  // connect limit as the cause, and less than 5000 ms, which leaves room for a slow machine.
  EXPECT_GE(took, settings_.total_timeout - std::chrono::milliseconds(50));
  EXPECT_LT(took, settings_.total_timeout + std::chrono::milliseconds(2000));

  // Unreachable: a listener whose queue is full drops new connection attempts, so the
  // connect limit decides.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address still holds the closed port from the first part; 0 asks for a new one.
  address.sin_port = 0;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Nobody accepts on the listener, so these attempts take up its queue. They are non-blocking
  // because they may never complete, and their results do not matter. The sockets stay open until
  // the client's own attempt is over, so that the queue stays full.
  for (int i = 0; i < 4; ++i) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  // Uses the numeric address because localhost may also resolve to IPv6, where nothing listens and
  // the attempt could fail at once.
  urls_.enrollment_base_url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  rebuild_client();
  start = Clock::now();
  EXPECT_EQ(poll().error(), kNetwork);
  took = Clock::now() - start;
  // At least 950 ms and less than 3000 ms: the connect limit ended the attempt, not a quick
  // refusal and not the total limit.
  EXPECT_GE(took, settings_.connect_timeout - std::chrono::milliseconds(50));
  EXPECT_LT(took, settings_.total_timeout);
  for (int filler : fillers) ::close(filler);
  ::close(listener);
}

TEST_F(Client, HostNameIsVerified) {
  // The certificate names localhost and 127.0.0.1, so another name for the same address
  // fails the handshake.
  urls_.enrollment_base_url = "https://127.0.0.2:" + std::to_string(enroll_->port());
  rebuild_client();
  // A failed name check ends the exchange before any HTTP answer, so it is reported like an
  // unreachable service.
  EXPECT_EQ(poll().error(), kNetwork);
}

TEST_F(Client, RenewNeedsAUsableCredential) {
  RenewRequest request;
  // Without an active identity there is no certificate to present, so the call asks for a new
  // enrollment.
  auto none = send_identity_request<IssuedCertificate>(*client_, EnrollEndpoint::kRenew, request, std::nullopt);
  EXPECT_EQ(none.error(), IdentityErrorCode::kCertReauthRequired);
  auto active = make_active();
  ActiveIdentity damaged = active;
  // The BEGIN line takes 27 characters, so offset 40 lies in the base64 body, where '!' is not
  // allowed.
  damaged.certificate.certificate_pem.replace(40, 8, "!!!!!!!!");
  auto broken = send_identity_request<IssuedCertificate>(*client_, EnrollEndpoint::kRenew, request, damaged);
  EXPECT_EQ(broken.error(), IdentityErrorCode::kClientCertRejected);
  // Both failures so far were decided on the client's side; nothing reached the relay.
  EXPECT_TRUE(relay_->requests().empty());

  relay_->push_answer("/enroll/renew", answer(403, R"({"code":"CLIENT_CERT_REJECTED"})"));
  auto refused = send_identity_request<IssuedCertificate>(*client_, EnrollEndpoint::kRenew, request, active);
  EXPECT_EQ(refused.error(), IdentityErrorCode::kClientCertRefused);
  auto logged = relay_->requests_to("/enroll/renew");
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_TRUE(logged[0].client_certificate_pem.has_value());
  // Compares parsed certificates and not PEM texts, which may differ in line ends for the same
  // certificate.
  auto sent = parse_pem_certificates(*logged[0].client_certificate_pem);
  auto own = parse_pem_certificates(active.certificate.certificate_pem);
  ASSERT_TRUE(sent.has_value() && own.has_value());
  EXPECT_EQ(*sent, *own);
  // Only Renew carries the client certificate.
  enroll_->push_answer("/enroll/native/poll", answer(200, R"({"status":"pending","interval":5})"));
  NativePollRequest poll_request{"t", "v"};
  // The active identity is passed here as well, so the missing certificate follows from the
  // endpoint and not from a missing argument.
  ASSERT_TRUE(send_identity_request<NativeResult>(*client_, EnrollEndpoint::kNativePoll, poll_request, active));
  EXPECT_FALSE(enroll_->requests_to("/enroll/native/poll").back().client_certificate_pem.has_value());
}

TEST_F(Client, RelayThatRefusesTheHandshake) {
  relay_->stop();
  testsupport::FakeServiceOptions options;
  options.server_root_pem = pki_->root_pem();
  options.server_root_key_pem = pki_->root_key_pem();
  options.require_client_certificate = true;
  // Trusts another root, so the device certificate does not verify.
  auto other = testsupport::TestPki::create();
  ASSERT_TRUE(other.has_value());
  options.client_ca_pem = other->root_pem();
  auto relay = testsupport::FakeService::start(options);
  ASSERT_TRUE(relay.has_value());
  // Keeping the new service in relay_ leaves it to TearDown to stop it.
  relay_ = std::move(*relay);
  urls_.relay_base_url = relay_->base_url();
  rebuild_client();
  auto result =
      send_identity_request<IssuedCertificate>(*client_, EnrollEndpoint::kRenew, RenewRequest{}, make_active());
  // The refusal happens in TLS and brings no HTTP error body, so the result is kNetwork and not
  // the kClientCertRefused of a 403 answer.
  EXPECT_EQ(result.error(), kNetwork);
}

TEST(CanonicalTexts, LinesAndUrls) {
  EndpointUrls urls{"https://enroll.test", "https://relay.test"};
  ActiveIdentity active;
  active.certificate.issuer_id = "issuer";
  active.certificate.serial = "5a01";
  PendingRenewal renewal;
  renewal.operation_id = "op";
  renewal.key.csr_digest = "digest";
  // The mode selects both host and path: recover goes to the enrollment service and renew to the
  // relay. A time of 0 is still written out as its own line.
  EXPECT_EQ(canonical_renew_text(urls, active, renewal, RenewMode::kRecover, 0),
            "vornelith-router-renew-v1\nrecover\nhttps://enroll.test\n/enroll/renew/recover\n1\nissuer\n5a01\nop\n"
            "digest\n0\n");
  auto renew = canonical_renew_text(urls, active, renewal, RenewMode::kRenew, 1700000000);
  EXPECT_EQ(renew,
            "vornelith-router-renew-v1\nrenew\nhttps://relay.test\n/enroll/renew\n1\nissuer\n5a01\nop\ndigest\n"
            "1700000000\n");
  // Ten lines, the last one also ended by a line feed: purpose, mode, base URL, path, 1, issuer,
  // serial, operation, digest and time.
  EXPECT_EQ(std::ranges::count(renew, '\n'), 10);
  auto revoke = canonical_revoke_text(urls, active, 7);
  EXPECT_EQ(revoke, "vornelith-router-revoke-v1\nhttps://enroll.test\n/enroll/device/revoke\n1\nissuer\n5a01\n7\n");
  // Without the mode, operation and digest lines, 10 - 3 = 7 remain.
  EXPECT_EQ(std::ranges::count(revoke, '\n'), 7);
  EXPECT_EQ(urls.url_of(EnrollEndpoint::kRecover), "https://enroll.test/enroll/renew/recover");
  EXPECT_EQ(urls.url_of(EnrollEndpoint::kRenew), "https://relay.test/enroll/renew");
}

}  // namespace
}  // namespace lorq::identity
