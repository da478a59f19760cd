// The router thread end to end: commands, status, listener and connections over loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>
#include <lorq/router/core.hpp>
#include <lorq/test_support/eventually.hpp>

#include "fake_upstream.hpp"
#include "raw_client.hpp"
#include "supervisor.hpp"

namespace lorq::router {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::FakeUpstreamState;
using testing::local_request;
using testing::port_of;
using testing::RawClient;

// Wall time stays at the instant passed in, so text derived from it can be compared byte for byte.
// Monotonic time is the real steady clock, because the timeout and drain tests need time to pass;
// freezing it as well would leave anything measured against it waiting forever.
class FixedClock final : public contract::Clock {
 public:
  explicit FixedClock(contract::Timestamp at) : at_(at) {}
  [[nodiscard]] contract::Timestamp now() const override { return at_; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  contract::Timestamp at_;
};

// Port 0 asks the kernel for a free port, so tests don't collide with each other or with a running
// router. The real port is known only from the address that a successful start returns. The
// identity strings come back verbatim in the expected version body, so a change here must be made
// there too.
RouterCoreConfig test_config() {
  RouterCoreConfig config;
  config.settings.listen_addr = "127.0.0.1:0";
  config.settings.upstream_url = "https://relay.example.test";
  config.build_identity = new_router_build_identity("0.6.1", "abc1234", "2026-01-02T03:04:05Z", "vornelith-production");
  config.build_identity.per_user_identity = true;
  return config;
}

using testsupport::eventually;

// The fixture owns what the router thread borrows. Each test keeps its handle in a local variable,
// which is destroyed before the fixture's members, so the clock and the upstream state are still
// alive while the handle's destructor joins the thread. A handle stored as a member declared
// before them would break that order.
class RouterThreadTest : public ::testing::Test {
 protected:
  // The factory is built from whatever upstream_ points to at this moment. A test that wants a
  // fresh state must replace the pointer before it calls spawn, and from then on upstream_ shows
  // the counters of the newest router only.
  RouterCoreHandle spawn(RouterCoreConfig config = test_config()) {
    RouterRuntimeHooks hooks;
    hooks.upstream_factory = FakeUpstream::factory(upstream_);
    // Passed as a plain pointer, so the clock must outlive the router.
    hooks.clock = &clock_;
    return spawn_router_thread_with(std::move(config), std::move(hooks));
  }

  std::shared_ptr<FakeUpstreamState> upstream_ = std::make_shared<FakeUpstreamState>();
  FixedClock clock_{contract::from_unix_seconds(1767323045)};  // 2026-01-02T03:04:05Z
};

// Follows one router through stopped, running, stopped and running again, reading the status cell
// after each command. The reads need no polling: by the time a command's answer arrives, the cell
// already shows the new state.
TEST_F(RouterThreadTest, StartsStopsAndReportsEachStateInTheCell) {
  auto router = spawn();
  auto initial = router_core_status(router);
  EXPECT_EQ(initial.state, static_cast<std::uint8_t>(RouterCoreState::kStopped));
  EXPECT_EQ(initial.stage, kNoStage);
  EXPECT_EQ(initial.code, 0);
  // The thread exists from spawn on, before any start, so its id is set even while the state is
  // stopped.
  EXPECT_NE(initial.router_thread_id, 0u);

  auto address = request_router_start(router);
  ASSERT_TRUE(address.has_value());
  EXPECT_THAT(*address, ::testing::StartsWith("127.0.0.1:"));
  // The configuration asked for port 0; the answer must carry the port the kernel really assigned.
  EXPECT_NE(port_of(*address), 0);
  auto running = router_core_status(router);
  EXPECT_EQ(running.state, static_cast<std::uint8_t>(RouterCoreState::kRunning));
  EXPECT_TRUE(running.ready);
  EXPECT_EQ(running.local_addr_text, *address);

  // Called with no further argument, this asks for a stop and waits for its result, as the checks
  // below show.
  EXPECT_TRUE(request_router_command(router).has_value());
  auto stopped = router_core_status(router);
  EXPECT_EQ(stopped.state, static_cast<std::uint8_t>(RouterCoreState::kStopped));
  EXPECT_FALSE(stopped.ready);
  EXPECT_EQ(stopped.local_addr_text, std::nullopt);
  // The listener must be gone by the time the stop has answered, so a connect to the old port is
  // refused.
  RawClient late(port_of(*address));
  EXPECT_FALSE(late.connected());

  // A stopped router starts again.
  EXPECT_TRUE(request_router_start(router).has_value());
}

TEST_F(RouterThreadTest, SecondStartAnswersAlreadyRunningAndLeavesTheCell) {
  auto router = spawn();
  auto address = request_router_start(router);
  ASSERT_TRUE(address.has_value());
  // The whole snapshot is kept for comparison, so a refused start that touches even one field of
  // the running router's record fails the test.
  const auto before = router_core_status(router);
  EXPECT_EQ(request_router_start(router), std::unexpected(RouterCoreError::already_running()));
  EXPECT_EQ(router_core_status(router), before);
  RawClient client(port_of(*address));
  EXPECT_TRUE(client.connected());
}

TEST_F(RouterThreadTest, HeldPortGivesTheBindFailureWithItsErrno) {
  // Something else listens on the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port for the holder. The getsockname call below
  // writes the chosen port back into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // An in-out argument: getsockname reads the buffer size from it and stores the address length in
  // it, so it must be set first.
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);

  auto config = test_config();
  // The only test that gives the router a concrete numeric port, since the clash has to be on a
  // port known to be held.
  config.settings.listen_addr = "127.0.0.1:" + std::to_string(port);
  auto router = spawn(config);
  // 98 is EADDRINUSE on Linux. The error carries the number beside the failure code, unlike the
  // failures without an OS error in the table test further down.
  EXPECT_EQ(request_router_start(router),
            std::unexpected(RouterCoreError::failed_with_os_error(98, RouterFailureCode::kListenFailed)));
  const auto failed = router_core_status(router);
  EXPECT_EQ(failed.state, static_cast<std::uint8_t>(RouterCoreState::kFailed));
  // The cell spreads one failure over several fields: the stage it happened in, the general
  // contract code, and the router's own finer code. All are stored as bytes, hence the casts.
  EXPECT_EQ(failed.stage, static_cast<std::uint8_t>(RouterStartStage::kProcessLaunch));
  EXPECT_EQ(failed.code, static_cast<std::uint8_t>(contract::ErrorCode::kRouterStartFailed));
  EXPECT_EQ(failed.failure, static_cast<std::uint8_t>(RouterFailureCode::kListenFailed));
  EXPECT_FALSE(failed.ready);

  // Once the port is free the next start is accepted.
  ::close(holder);
  // The same router is used with the same configuration, so this also shows that a failed start
  // leaves the thread able to take commands.
  EXPECT_TRUE(request_router_start(router).has_value());
  // A successful start clears the stage left by the failure.
  EXPECT_EQ(router_core_status(router).stage, kNoStage);
}

TEST_F(RouterThreadTest, AHostNameIsResolvedAndItsFirstAddressThatBindsIsUsed) {
  auto config = test_config();
  config.settings.listen_addr = "localhost:0";
  auto router = spawn(config);
  const auto address = request_router_start(router);
  ASSERT_TRUE(address.has_value());
  // Which family localhost resolves to first, and whether IPv6 loopback exists, depends on the
  // machine, so either loopback address is accepted.
  EXPECT_TRUE(address->starts_with("127.0.0.1:") || address->starts_with("[::1]:")) << *address;
}

TEST_F(RouterThreadTest, StartFailuresBeforeTheListenerCarryTheirCodes) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture. Each gets both the
    // configuration and the upstream state because a failure can be provoked from either side.
    void (*adjust)(RouterCoreConfig&, FakeUpstreamState&);
    RouterFailureCode failure;
  };
  const Case cases[] = {
      {"relay url over http", [](RouterCoreConfig& c, FakeUpstreamState&) { c.settings.upstream_url = "http://relay"; },
       RouterFailureCode::kConfigInvalid},
      {"strict probe timeout not a duration",
       [](RouterCoreConfig& c, FakeUpstreamState&) { c.strict_overrides.probe_timeout = "soon"; },
       RouterFailureCode::kConfigInvalid},
      {"unsupported backend", [](RouterCoreConfig& c, FakeUpstreamState&) { c.settings.unsupported_backend = true; },
       RouterFailureCode::kBackendStartFailed},
      {"fixed certificate and an unreachable relay",
       [](RouterCoreConfig&, FakeUpstreamState& u) { u.identity_source = false; },
       RouterFailureCode::kUpstreamProbeFailed},
      {"name that does not resolve",
       [](RouterCoreConfig& c, FakeUpstreamState&) { c.settings.listen_addr = "no-such-host.invalid:1"; },
       RouterFailureCode::kListenFailed},
      {"empty listen address", [](RouterCoreConfig& c, FakeUpstreamState&) { c.strict_overrides.listen_addr = ""; },
       RouterFailureCode::kListenFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so that the identity_source = false of one case doesn't carry
    // over into the next.
    upstream_ = std::make_shared<FakeUpstreamState>();
    auto config = test_config();
    // Must come before spawn, which takes the configuration by value; a later change to the local
    // copy wouldn't reach the router.
    c.adjust(config, *upstream_);
    auto router = spawn(config);
    EXPECT_EQ(request_router_start(router), std::unexpected(RouterCoreError::failed(c.failure)));
    const auto snapshot = router_core_status(router);
    EXPECT_EQ(snapshot.state, static_cast<std::uint8_t>(RouterCoreState::kFailed));
    EXPECT_EQ(snapshot.failure, static_cast<std::uint8_t>(c.failure));
  }
}

// With a fixed certificate, start depends on the relay answering one probe. With a device identity
// source it must succeed while the relay is down, and without probing. The new state in the middle
// sets the counter back to zero, so the second count belongs to the second router alone.
TEST_F(RouterThreadTest, FixedCertificateStartProbesOnceAndDeviceIdentityStartDoesNot) {
  upstream_->identity_source = false;
  upstream_->reachable = true;
  auto fixed = spawn();
  EXPECT_TRUE(request_router_start(fixed).has_value());
  EXPECT_EQ(upstream_->probes.load(), 1);

  upstream_ = std::make_shared<FakeUpstreamState>();  // identity source, relay down
  auto device = spawn();
  EXPECT_TRUE(request_router_start(device).has_value());
  EXPECT_EQ(upstream_->probes.load(), 0);
}

TEST_F(RouterThreadTest, VersionAnswerIsByteExactAndKeepsItsStartTime) {
  auto router = spawn();
  const auto address = request_router_start(router).value();
  RawClient client(port_of(address));
  // The keys are in alphabetical order and the body ends in a newline. The router is a thread of
  // this process, so the pid it reports is the test's own. started_at is the fixed clock's time,
  // which is why it can be written out here and must be the same in both answers.
  const std::string expected_body = R"({"auth_protocol_version":"1","build_date":"2026-01-02T03:04:05Z",)"
                                    R"("commit":"abc1234","deployment_id":"vornelith-production",)"
                                    R"("management_protocol_version":"4","pid":)" +
                                    std::to_string(::getpid()) +
                                    R"(,"started_at":"2026-01-02T03:04:05Z","upstream_auth":"per_user_mtls",)"
                                    R"("version":"0.6.1"})"
                                    "\n";
  for (int i = 0; i < 2; ++i) {
    // The second round adds a query on the same connection: the path alone selects the management
    // answer, and the query must neither change it nor send the request upstream.
    ASSERT_TRUE(client.send(local_request("GET", i == 0 ? "/version" : "/version?x=1", port_of(address))));
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, expected_body);
    EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response->header("cache-control"), "no-store");
    // Allow belongs to the 405 answers, not to a successful one.
    EXPECT_EQ(response->header("allow"), std::nullopt);
  }
  EXPECT_EQ(upstream_->forwards.load(), 0);
}

TEST_F(RouterThreadTest, OtherMethodsOnManagementPathsGet405) {
  auto router = spawn();
  const auto port = port_of(request_router_start(router).value());
  for (const auto& [method, path] :
       {std::pair{"POST", "/version"}, std::pair{"HEAD", "/health"}, std::pair{"DELETE", "/health?probe=1"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    RawClient client(port);
    ASSERT_TRUE(client.send(local_request(method, path, port)));
    // An answer to HEAD announces a length but carries no body, so the reader has to be told;
    // otherwise it would wait for 31 bytes that never come.
    const bool head = std::string_view(method) == "HEAD";
    auto response = client.read_response(head);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 405);
    EXPECT_EQ(response->header("allow"), "GET");
    EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response->header("cache-control"), "no-store");
    if (!head) {
      EXPECT_EQ(response->body, "{\"error\":\"method not allowed\"}\n");
      // 10 bytes up to the opening quote of the message, 18 for the message, 2 to close it and 1
      // newline make 31, the same length the HEAD branch expects in its header.
      EXPECT_EQ(response->body.size(), 31u);
    } else {
      EXPECT_EQ(response->header("content-length"), "31");
      // No body follows the head: the next answer on the connection starts right away.
      ASSERT_TRUE(client.send(local_request("GET", "/version", port)));
      auto next = client.read_response();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200);
    }
  }
  // The DELETE on /health is refused by its method before any probe is made, despite the query.
  EXPECT_EQ(upstream_->probes.load(), 0);
}

// The health answer describes the relay, not the router: the status stays 200 and the body says
// degraded. The single probe counted at the end comes from this request, since a start with a
// device identity makes none.
TEST_F(RouterThreadTest, HealthReportsAnUnreachableRelayWith200) {
  auto router = spawn();
  const auto port = port_of(request_router_start(router).value());
  RawClient client(port);
  ASSERT_TRUE(client.send(local_request("GET", "/health", port)));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body,
            "{\"error\":\"upstream probe failed\",\"status\":\"degraded\",\"upstream\":\"unreachable\"}\n");
  EXPECT_EQ(upstream_->probes.load(), 1);
}

TEST_F(RouterThreadTest, ForeignHostOrAnOriginIsRefusedBeforeForwarding) {
  auto router = spawn();
  const auto port = port_of(request_router_start(router).value());
  const auto p = std::to_string(port);
  // Covers a foreign Host with and without the right port, an Origin even when it is null, a
  // missing Host, a second Host after a valid one, and the fetch metadata header in either letter
  // case. Some entries ask for /version, which shows that management paths are not exempt.
  const std::string refused[] = {
      "GET /v1/models HTTP/1.1\r\nHost: evil.example\r\n\r\n",
      "GET /v1/models HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n",
      "POST /v1/chat HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
      "GET /version HTTP/1.1\r\nHost: localhost:" + p + "\r\nOrigin: null\r\n\r\n",
      "GET /v1/models HTTP/1.1\r\n\r\n",
      "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n\r\n",
      // Fetch metadata: a browser sent this for another site's page.
      "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n\r\n",
      "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nsec-fetch-site: Same-Site\r\n\r\n",
  };
  for (const auto& bytes : refused) {
    SCOPED_TRACE(bytes);
    // A refusal closes the connection, so each request needs its own client.
    RawClient client(port);
    ASSERT_TRUE(client.send(bytes));
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 403);
    EXPECT_EQ(response->body, "{\"error\":\"Forbidden\"}\n");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(upstream_->forwards.load(), 0);

  // Every name of this router passes.
  for (const auto& host : {"127.0.0.1:" + p, "LOCALHOST:" + p, "[::1]:" + p}) {
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200) << host;
  }
  // One forward for each of the three accepted Host values. The refused requests above left the
  // counter at zero.
  EXPECT_EQ(upstream_->forwards.load(), 3);
}

TEST_F(RouterThreadTest, AmbiguousFramingGets400AndAClosedConnection) {
  auto router = spawn();
  const auto port = port_of(request_router_start(router).value());
  const auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The entries are built from C string literals, so a zero byte inside one would silently cut the
  // request short. The refused combinations are a length together with a transfer coding in either
  // order, codings other than a single chunked, and lengths that disagree.
  const std::string refused[] = {
      // The form the HTTP parser would frame by its length.
      "POST /v1/chat HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
      "POST /v1/chat HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /v1/chat HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
      "POST /v1/chat HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nhello",
      "POST /v1/chat HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /v1/chat HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /v1/chat HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST /v1/chat HTTP/1.1\r\n" + host + "Content-Length: 5, 6\r\n\r\nhello!",
      // Not HTTP at all.
      "\x16\x03\x01\x02\x01\x01\x01\x01\xfc\x03\x03\r\n\r\n",
  };
  for (const auto& bytes : refused) {
    SCOPED_TRACE(bytes);
    RawClient client(port);
    ASSERT_TRUE(client.send(bytes));
    // The raw bytes are compared instead of a parsed response, so the status line and the spelling
    // of the Connection header are checked exactly as sent.
    const auto reply = client.read_all();
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n{\"error\":\"Bad Request\"}\n"));
    EXPECT_THAT(reply, ::testing::HasSubstr("Connection: close\r\n"));
  }
  EXPECT_EQ(upstream_->forwards.load(), 0);

  // Identical repeated lengths frame one way only and are served.
  RawClient client(port);
  // Both lengths say 5 and the body is the 5 bytes of hello, so there is only one place where the
  // request can end.
  ASSERT_TRUE(client.send("POST /v1/chat HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
}

TEST_F(RouterThreadTest, TargetsOutsideOriginFormGet400BeforeAnyForward) {
  auto router = spawn();
  const auto port = port_of(request_router_start(router).value());
  const auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The absolute form is refused even when it names this router's own address, so a client that
  // treats the router as a proxy gets 400. The other entries are the authority and asterisk forms,
  // raw bytes outside ASCII, a broken percent escape and a fragment.
  const std::string refused[] = {
      "CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + host + "\r\n",
      "OPTIONS * HTTP/1.1\r\n" + host + "\r\n",
      "GET http://evil.example/x HTTP/1.1\r\n" + host + "\r\n",
      "GET http://127.0.0.1:" + std::to_string(port) + "/version HTTP/1.1\r\n" + host + "\r\n",
      "T p:\xaf HTTP/1.1\r\n" + host + "\r\n",
      "GET p:%af HTTP/1.1\r\n" + host + "\r\n",
      "GET /\xaf HTTP/1.1\r\n" + host + "\r\n",
      "GET /v1/%zz HTTP/1.1\r\n" + host + "\r\n",
      "GET /v1/models#frag HTTP/1.1\r\n" + host + "\r\n",
  };
  for (const auto& bytes : refused) {
    SCOPED_TRACE(bytes);
    RawClient client(port);
    ASSERT_TRUE(client.send(bytes));
    const auto reply = client.read_all();
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n{\"error\":\"Bad Request\"}\n"));
  }
  EXPECT_EQ(upstream_->forwards.load(), 0);

  // Escapes and the URI's other characters pass.
  RawClient client(port);
  // The fake upstream echoes the target it was given, so the body check shows that the target is
  // relayed unchanged: %2F must not be decoded into a slash, which would name a different path.
  ASSERT_TRUE(client.send(local_request("GET", "/v1/a%2Fb;c=d?q=x:y@z&e=(1)*~", port)));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "relayed /v1/a%2Fb;c=d?q=x:y@z&e=(1)*~");
}

// The two header lines contradict each other. Looking at the first alone would keep the connection
// open, so the close at the end shows that the second was read as well.
TEST_F(RouterThreadTest, EveryConnectionLineCountsForKeepAlive) {
  auto router = spawn();
  const auto port = port_of(request_router_start(router).value());
  RawClient client(port);
  ASSERT_TRUE(client.send(local_request("GET", "/version", port, "Connection: keep-alive\r\nConnection: close\r\n")));
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(client.closed_by_peer());
}

// True while the thread sits in epoll_wait, i.e. has no handler left to run.
bool waits_in_poll(std::uint64_t thread_id) {
  // On Linux this file names the kernel function a sleeping thread is blocked in. If it can't be
  // read or is empty, getline fails and the result is false, so the caller simply uses up its
  // waiting time.
  std::ifstream wchan("/proc/self/task/" + std::to_string(thread_id) + "/wchan");
  std::string where;
  return std::getline(wchan, where) && where == "do_epoll_wait";
}

// Runs in a child process: it changes the descriptor limit of the whole process.
void serve_through_a_full_descriptor_table(RouterCoreHandle& router) {
  // The function never returns; the exit code tells the parent what happened. 0 means served
  // again, 1 means the listener didn't recover, 2 means no descriptor could be opened as filler, 3
  // means the client couldn't connect, and the caller uses 4 when the limit can't be set. _Exit
  // skips destructors, so the router isn't joined on the way out.
  const auto port = port_of(request_router_start(router).value());
  // UBSan's vptr check opens a pipe whenever its small type cache misses; with the table
  // full that fails and it reports a live object as having an invalid vptr. So the router
  // finishes its start (and sits in epoll_wait) before the table fills: then only the
  // listener's retry runs meanwhile. Where the kernel does not show the wait, go on.
  (void)eventually([&] { return waits_in_poll(router_core_status(router).router_thread_id); }, 2s);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Fill the table, then free one descriptor for the client: the router's accept fails.
  std::vector<int> fillers;
  // Each open takes one free descriptor until the limit makes it fail with -1.
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) fillers.push_back(fd);
  if (fillers.empty()) std::_Exit(2);
  ::close(fillers.back());
  // The closed number must leave the list. It is reused by the client below, and closing it a
  // second time later could hit a descriptor the router has since opened under the same number.
  fillers.pop_back();
  {
    // The client's socket takes the one free descriptor. Its connect still succeeds, because the
    // kernel completes the handshake and queues the connection before the router accepts it.
    RawClient starved(port, 300ms);
    if (!starved.connected()) std::_Exit(3);
    (void)starved.send(local_request("GET", "/version", port));
    // Keeps the table full for a while, so that the router meets the failing accept before
    // descriptors are released.
    std::this_thread::sleep_for(300ms);
  }
  for (const int fd : fillers) ::close(fd);
  // The listener is still there once descriptors are free again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The listener may still be pausing after its failure, so one failed attempt proves nothing.
    // The 50 rounds with a 50 ms pause add up to at least 2.5 s before the test gives up.
    RawClient client(port, 1s);
    if (client.connected() && client.send(local_request("GET", "/version", port))) {
      if (auto response = client.read_response(); response && response->status == 200) std::_Exit(0);
    }
    std::this_thread::sleep_for(50ms);
  }
  std::_Exit(1);
}

TEST_F(RouterThreadTest, AFullDescriptorTableOnlyPausesTheListener) {
  // This style runs the test binary afresh for the child instead of only forking, which matters in
  // a program that starts threads. The child is needed because the hard limit is lowered too, and
  // an unprivileged process can't raise it again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A small table, so filling it is quick.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 512);
        limit.rlim_max = limit.rlim_cur;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(4);
        auto router = spawn();
        serve_through_a_full_descriptor_table(router);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RouterThreadTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto router = spawn();
  const auto port = port_of(request_router_start(router).value());
  RawClient client(port);
  // Both requests go out in one write, so the second may already sit in the router's read buffer
  // while the first is being answered. It must not be lost, and the answers must come in request
  // order even though one is local and the other relayed.
  ASSERT_TRUE(client.send(local_request("GET", "/version", port) + local_request("GET", "/v1/models", port)));
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->body, "relayed /v1/models");
}

TEST_F(RouterThreadTest, AClientThatHangsUpWhileWaitingForAPermitTakesNone) {
  // The router must read the quitter's request and its hang-up while the holder keeps the
  // permit; the hold leaves a loaded machine room for that.
  upstream_->forward_hold = 1500ms;
  auto config = test_config();
  config.timings.max_concurrent_requests = 1;
  auto router = spawn(config);
  const auto port = port_of(request_router_start(router).value());
  RawClient holder(port);
  ASSERT_TRUE(holder.send(local_request("GET", "/v1/a", port)));
  // Wait until the holder's forward has begun. Only then is the single permit surely taken, so
  // that the quitter has to queue for it.
  ASSERT_TRUE(eventually([&] { return upstream_->forwards.load() == 1; }));
  {
    // The client's scope ends right after the send, which closes the connection while its request
    // is still waiting.
    RawClient quitter(port);
    ASSERT_TRUE(quitter.send(local_request("GET", "/v1/b", port)));
  }
  auto answer = holder.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "relayed /v1/a");
  // The next request gets the permit at once; the one whose client left never ran.
  RawClient next(port);
  ASSERT_TRUE(next.send(local_request("GET", "/v1/c", port)));
  ASSERT_TRUE(next.read_response().has_value());
  // The two forwards are /v1/a and /v1/c. A count of 3 would mean that the abandoned /v1/b had
  // been run.
  EXPECT_EQ(upstream_->forwards.load(), 2);
  const auto snapshot = router_core_status(router);
  EXPECT_EQ(snapshot.in_flight, 0u);
  // The peak stays at the configured limit of 1, so the waiting request was never counted as
  // running.
  EXPECT_EQ(snapshot.peak, 1u);
}

TEST_F(RouterThreadTest, IdleHeadReadIsClosedAfterTheHeadLimit) {
  auto config = test_config();
  // Long enough that the connect and the send of the keep-alive request below, which must
  // fall within it, are not parted by a loaded machine; far below the 3 s bound.
  config.timings.header_read_timeout = std::chrono::milliseconds(500);
  auto router = spawn(config);
  const auto port = port_of(request_router_start(router).value());
  // Sends nothing at all: the limit must also cover a connection on which no byte of a head ever
  // arrives.
  RawClient idle(port);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);

  // Between keep-alive requests the same limit holds.
  RawClient kept(port);
  ASSERT_TRUE(kept.send(local_request("GET", "/version", port)));
  ASSERT_TRUE(kept.read_response().has_value());
  EXPECT_TRUE(kept.closed_by_peer());
}

TEST_F(RouterThreadTest, StopClosesIdleKeepAliveConnectionsAtOnce) {
  auto router = spawn();  // drain limit 5 s
  const auto port = port_of(request_router_start(router).value());
  RawClient client(port);
  ASSERT_TRUE(client.send(local_request("GET", "/version", port)));
  ASSERT_TRUE(client.read_response().has_value());

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(request_router_command(router).has_value());
  // The bound of 2 s lies well below the 5 s drain limit, so a stop that waited for the idle
  // connection as if it had a request in flight would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_TRUE(client.closed_by_peer());
  const auto stopped = router_core_status(router);
  EXPECT_EQ(stopped.state, static_cast<std::uint8_t>(RouterCoreState::kStopped));
  EXPECT_EQ(stopped.stage, kNoStage);
}

TEST_F(RouterThreadTest, StopLetsARequestInFlightFinishWithinTheDrainLimit) {
  upstream_->forward_hold = 150ms;
  auto router = spawn();  // drain limit 5 s
  const auto port = port_of(request_router_start(router).value());
  RawClient client(port);
  ASSERT_TRUE(client.send(local_request("GET", "/v1/models", port)));
  // Without this wait the stop could arrive before the request is read, and the connection would
  // then be closed as an idle one.
  ASSERT_TRUE(eventually([&] { return upstream_->forwards.load() == 1; }));

  EXPECT_TRUE(request_router_command(router).has_value());
  // Checked directly after the stop has answered, without polling: the stop must not report
  // success before the forward is done.
  EXPECT_EQ(upstream_->forwards_done.load(), 1);
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "relayed /v1/models");
  // The client asked for nothing special, but the router is stopping, so the answer announces that
  // the connection won't be reused.
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(RouterThreadTest, StopCutsARequestStillInFlightAtTheDrainLimit) {
  // Far longer than the 200 ms drain limit set below, so the request can't finish by itself within
  // the test's time bounds.
  upstream_->forward_hold = 30s;
  auto config = test_config();
  config.timings.drain_timeout = std::chrono::milliseconds(200);
  auto router = spawn(config);
  const auto port = port_of(request_router_start(router).value());
  RawClient busy(port);
  ASSERT_TRUE(busy.send(local_request("GET", "/v1/models", port)));
  ASSERT_TRUE(eventually([&] { return upstream_->forwards.load() == 1; }));
  RawClient idle(port);
  ASSERT_TRUE(idle.connected());

  const auto begun = std::chrono::steady_clock::now();
  // The stop reports a timeout, yet the router does end up stopped: the error says that requests
  // were cut off, not that the router is still running.
  EXPECT_EQ(request_router_command(router),
            std::unexpected(
                RouterCoreError::coded(RouterStartStage::kProcessInspect, contract::ErrorCode::kOperationTimeout)));
  const auto waited = std::chrono::steady_clock::now() - begun;
  // The lower bound shows that the request got its full drain time. The upper bound, far below the
  // 30 s hold, shows that it was cut and not waited for.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  const auto stopped = router_core_status(router);
  EXPECT_EQ(stopped.state, static_cast<std::uint8_t>(RouterCoreState::kStopped));
  EXPECT_EQ(stopped.stage, static_cast<std::uint8_t>(RouterStartStage::kProcessInspect));
  EXPECT_EQ(stopped.code, static_cast<std::uint8_t>(contract::ErrorCode::kOperationTimeout));
  EXPECT_EQ(stopped.failure, static_cast<std::uint8_t>(RouterFailureCode::kShutdownFailed));
  EXPECT_EQ(stopped.in_flight, 0u);

  // The router starts again after such a stop, and a stop while idle keeps the record.
  EXPECT_TRUE(request_router_start(router).has_value());
  EXPECT_TRUE(request_router_command(router).has_value());
  // The router is already stopped here; a second stop is answered with success, not with an error.
  EXPECT_TRUE(request_router_command(router).has_value());
}

TEST_F(RouterThreadTest, StopWhileIdleSucceedsAndKeepsTheEarlierFailure) {
  auto config = test_config();
  config.settings.unsupported_backend = true;
  auto router = spawn(config);
  ASSERT_FALSE(request_router_start(router).has_value());
  EXPECT_TRUE(request_router_command(router).has_value());
  const auto stopped = router_core_status(router);
  EXPECT_EQ(stopped.state, static_cast<std::uint8_t>(RouterCoreState::kStopped));
  // The stop moves the state from failed to stopped but leaves the failure code, so the reason for
  // the last failed start can still be read afterwards.
  EXPECT_EQ(stopped.failure, static_cast<std::uint8_t>(RouterFailureCode::kBackendStartFailed));
}

TEST_F(RouterThreadTest, ShutdownEndsTheThreadAndLaterCommandsAreUnavailable) {
  auto router = spawn();
  const auto address = request_router_start(router).value();
  RawClient client(port_of(address));
  ASSERT_TRUE(send_router_command(router, RouterCommand{RouterCommand::Shutdown{}}).has_value());
  // Sending the command doesn't wait for the thread to end, so the flag is polled before the
  // checks that depend on it.
  ASSERT_TRUE(eventually([&] { return router.status->thread_finished.load(); }));
  EXPECT_EQ(request_router_start(router), std::unexpected(RouterCoreError::unavailable()));
  EXPECT_EQ(request_router_command(router), std::unexpected(RouterCoreError::unavailable()));
  // Shutdown stopped the router first, so the ended thread reports stopped.
  EXPECT_EQ(router_core_status(router).state, static_cast<std::uint8_t>(RouterCoreState::kStopped));
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(RouterThreadTest, DroppingTheLastSenderEndsTheThreadAndReportsEnded) {
  auto router = spawn();
  const auto address = request_router_start(router).value();
  RawClient client(port_of(address));
  ASSERT_TRUE(client.send(local_request("GET", "/version", port_of(address))));
  ASSERT_TRUE(client.read_response().has_value());

  // Drops the handle's sender without sending any command. The thread sees its command channel
  // close, and since no stop was requested the final state is ended, not stopped as after a
  // Shutdown.
  router.commands.reset();
  ASSERT_TRUE(eventually([&] { return router.status->thread_finished.load(); }));
  EXPECT_TRUE(client.closed_by_peer());
  const auto ended = router_core_status(router);
  EXPECT_EQ(ended.state, static_cast<std::uint8_t>(RouterCoreState::kEnded));
  EXPECT_EQ(ended.stage, static_cast<std::uint8_t>(RouterStartStage::kLogDirectory));
  EXPECT_EQ(ended.code, static_cast<std::uint8_t>(contract::ErrorCode::kRouterDegraded));
  EXPECT_FALSE(ended.ready);
  // Unlike a regular stop, which clears the address, this end leaves the last one in the cell.
  // Readers must go by state and ready, not by the presence of an address.
  EXPECT_EQ(ended.local_addr_text, address);
  EXPECT_EQ(request_router_command(router), std::unexpected(RouterCoreError::unavailable()));
}

TEST_F(RouterThreadTest, HandleDestructionJoinsARunningRouter) {
  std::uint16_t port = 0;
  {
    // The inner scope destroys the handle of a router that is still running. Its destructor has to
    // stop the thread and wait for it, so that the port is already closed when the connect below
    // is tried.
    auto router = spawn();
    port = port_of(request_router_start(router).value());
  }
  RawClient client(port);
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace lorq::router
