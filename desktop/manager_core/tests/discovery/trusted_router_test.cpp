// The trusted router coordinator against a fake command-line router of this process (a
// scripted server and a router-state.json naming this process), the catalog reader, and a
// listener of another process that must never receive the key.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>

#include "../test_support.hpp"
#include "discovery/model_catalog.hpp"
#include "discovery/trusted_router.hpp"
#include "scripted_server.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::Json;
using testing::http_answer;
using testing::ScriptedServer;
using testing::TempDir;

// Builds the JSON body of a "/version" answer. The fixed fields match both the record on disk and
// what Fixture expects, so a test gets exactly one mismatch by changing the pid or the auth
// protocol version.
std::string version_body(std::int64_t pid, const std::string& auth_version = "1") {
  return contract::to_compact(Json{{"pid", pid},
                                   {"deployment_id", "vornelith-production"},
                                   {"management_protocol_version", "4"},
                                   {"version", "0.6.1"},
                                   {"upstream_auth", "per_user_mtls"},
                                   {"auth_protocol_version", auth_version}});
}

// The command-line router record of this very process, listening on `listen_addr`.
void write_cli_record(const std::filesystem::path& path, const std::string& listen_addr) {
  // The start time and executable come from a real look at this process, so the record agrees with
  // what a process check finds for that pid. A failed inspection throws from value() and ends the
  // test.
  const auto self = platform::inspect_process(static_cast<std::uint32_t>(::getpid())).value();
  const Json record = {{"schema_version", 1},
                       {"pid", self.pid},
                       {"listen_addr", listen_addr},
                       {"process_started_at", self.started_at},
                       {"process_executable", self.executable},
                       {"owner", "cli"},
                       {"router_version", "0.6.1"},
                       {"deployment_id", "vornelith-production"},
                       {"management_protocol_version", "4"},
                       {"upstream_auth", "per_user_mtls"},
                       {"auth_protocol_version", "1"}};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is narrowed to the owner.
  std::ofstream(path) << contract::to_compact(record);
  ::chmod(path.c_str(), 0600);
}

// Gives one address to the record on disk, the probe target and the coordinator, which must agree
// on it. The callbacks capture this, so a Fixture must stay where it was built and outlive its
// coordinators.
struct Fixture {
  explicit Fixture(const std::string& addr) {
    record_path = dir.path() / "router-state.json";
    write_cli_record(record_path, addr);
    target.listen_url = "http://" + addr;
    target.probe_addr = addr;
    target.cli_state_path = record_path;
    target.expected = ExpectedRouterIdentity{.desktop_session_id = "s",
                                             .installation_id = "i",
                                             .deployment_id = "vornelith-production",
                                             .management_protocol_version = "4",
                                             .package_generation = 3};
    // Probes the real port again on each call. The count goes up first, so a view that finds no
    // router is counted too.
    callbacks.current_router = [this] {
      ++views;
      return trusted_router_view_from_probe(probe_remote_router(target, system_discovery_platform(), false, false));
    };
    callbacks.start_router = [this](bool, Deadline) {
      ++starts;
      return std::pair<StartedRouter, std::optional<contract::ProtocolError>>{
          StartedRouter{}, contract::protocol_error(ErrorCode::kRouterStartFailed, "x")};
    };
    callbacks.desktop_session_live = [this] { return session_live; };
    callbacks.restart_allowed = [this] { return restart_allowed; };
    listen_addr = addr;
  }
  // Gives a new coordinator on each call, so state inside one does not carry over to the next
  // fetch. The counters and flags do, as they live in the fixture.
  TrustedRouterCoordinator coordinator() const {
    return TrustedRouterCoordinator(listen_addr, "vornelith-production", "4", ChannelSettings{}, callbacks);
  }

  TempDir dir;
  std::filesystem::path record_path;
  std::string listen_addr;
  RouterProbeTarget target;
  CoordinatorCallbacks callbacks;
  int views = 0;
  int starts = 0;
  bool session_live = true;
  bool restart_allowed = true;
};

// Holds the answers of a compatible router, which a test may alter before the fetch. The script
// reads them through this at request time, so a FakeRouter must be declared before its server and
// so outlive it.
struct FakeRouter {
  std::string version = version_body(::getpid());
  std::string version_extra;
  // The expected result B, a, b shows three rules at once: the second "b" is dropped, ids are in
  // byte order (B is 0x42, a is 0x61), and the slashed "vendor/x" is left out.
  std::string models =
      http_answer(R"({"object":"list","data":[{"id":"b"},{"id":"B"},{"id":"a"},{"id":"b"},{"id":"vendor/x"}]})");

  ScriptedServer::Script script() {
    return [this](const std::string& request) {
      if (request.starts_with("GET /version ")) {
        const bool closing = version_extra.find("close") != std::string::npos;
        return ScriptedServer::Answer{http_answer(version, "200 OK", version_extra), closing};
      }
      return ScriptedServer::Answer{models, false};
    };
  }
};

bool saw_models(const std::vector<std::string>& requests) {
  for (const auto& request : requests) {
    if (request.find("/v1/models") != std::string::npos) return true;
  }
  return false;
}

TEST(TrustedRouter, CatalogFromACompatibleCommandLineRouter) {
  FakeRouter router;
  ScriptedServer server(router.script());
  Fixture fixture(server.addr());
  auto result = fixture.coordinator().fetch_model_catalog("desktop", "sk-secret");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->model_ids, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(result->identity.api_base_url, "http://" + server.addr() + "/v1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // the discovery probe, then the channel's two exchanges
  // requests[1] is the channel's own "/version". It must go out without the key, which may follow
  // only after this answer has confirmed the router on the same connection.
  EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);
  EXPECT_NE(requests[2].find("GET /v1/models HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(requests[2].find("\r\nAuthorization: Bearer sk-secret\r\n"), std::string::npos);
  // The discovery knock, its "/version", and the channel.
  EXPECT_EQ(server.connections(), 3);
}

// Discovery gets the same closing answer and still accepts the router. The channel must send the
// key on the connection whose "/version" it has checked, so a close there ends the fetch instead
// of leading to a reconnect.
TEST(TrustedRouter, ClosingVersionAnswerEndsTheChannelBeforeTheKey) {
  FakeRouter router;
  router.version_extra = "Connection: close\r\n";
  ScriptedServer server(router.script());
  Fixture fixture(server.addr());
  auto result = fixture.coordinator().fetch_model_catalog("cli", "sk-secret");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::kModelDiscoveryFailed);
  EXPECT_EQ(result.error().message(), "model catalog request failed");
  EXPECT_FALSE(saw_models(server.requests()));
  // The discovery knock, its "/version", and the channel.
  EXPECT_EQ(server.connections(), 3);
}

TEST(TrustedRouter, OwnerIsCheckedBeforeAnything) {
  FakeRouter router;
  ScriptedServer server(router.script());
  Fixture fixture(server.addr());
  // Owners are compared exactly: a wrong case or a leading space is refused, not normalised.
  for (const char* owner : {"Desktop", " cli", "", "CLI"}) {
    auto result = fixture.coordinator().fetch_model_catalog(owner, "sk");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::kInvalidParams);
    EXPECT_EQ(result.error().message(), "owner must be cli or desktop");
  }
  EXPECT_EQ(fixture.views, 0);
  EXPECT_EQ(server.connections(), 0);

  fixture.session_live = false;
  auto refused = fixture.coordinator().fetch_model_catalog("desktop", "sk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "desktop owner requires a verified desktop session");
  // session_live is still false here, which shows that the session check applies to the desktop
  // owner and leaves cli alone.
  EXPECT_TRUE(fixture.coordinator().fetch_model_catalog("cli", "sk"));
}

TEST(TrustedRouter, AnswersOfTheRouterTable) {
  struct Case {
    std::string name;
    std::string channel_version;  // discovery's own "/version" is always the plain one
    std::string models;
    ErrorCode code;
    std::string message;
    bool closes = false;  // the router closes after the catalog answer
  };
  const std::string catalog = http_answer(R"({"data":[{"id":"m"}]})");
  // Status 401 and 403 map to an authentication failure, 404 and 500 to a failed request. The long
  // body is 1048577 bytes, one above 1 MiB. The row with auth protocol 2 carries a good catalog,
  // so its error comes from the version answer.
  const std::vector<Case> cases = {
      {"401", version_body(::getpid()), http_answer("{}", "401 Unauthorized"), ErrorCode::kModelAuthFailed,
       "model catalog authentication failed"},
      {"403", version_body(::getpid()), http_answer("", "403 Forbidden"), ErrorCode::kModelAuthFailed,
       "model catalog authentication failed"},
      {"404", version_body(::getpid()), http_answer("", "404 Not Found"), ErrorCode::kModelDiscoveryFailed,
       "model catalog request failed"},
      {"500", version_body(::getpid()), http_answer("", "500 Internal Server Error"), ErrorCode::kModelDiscoveryFailed,
       "model catalog request failed"},
      {"empty", version_body(::getpid()), http_answer(R"({"data":[]})"), ErrorCode::kModelCatalogEmpty,
       "model catalog is empty"},
      {"too long", version_body(::getpid()), http_answer(std::string(1048577, ' ')), ErrorCode::kModelResponseInvalid,
       "model catalog response is invalid"},
      {"auth protocol 2", version_body(::getpid(), "2"), catalog, ErrorCode::kModelCatalogStale,
       "trusted router identity changed"},
      // Without framing the answer ends at the close, and its status still counts.
      {"401 until close", version_body(::getpid()), "HTTP/1.1 401 Unauthorized\r\n\r\nno", ErrorCode::kModelAuthFailed,
       "model catalog authentication failed", true},
      {"403 until close", version_body(::getpid()), "HTTP/1.1 403\r\n\r\n", ErrorCode::kModelAuthFailed,
       "model catalog authentication failed", true},
      {"500 until close", version_body(::getpid()), "HTTP/1.1 500 Oops\r\n\r\n", ErrorCode::kModelDiscoveryFailed,
       "model catalog request failed", true},
  };
  for (const auto& c : cases) {
    int versions = 0;
    ScriptedServer server([&](const std::string& request) {
      if (request.starts_with("GET /version ")) {
        // The increment comes before the comparison: the first request (discovery) gets the plain
        // body, the second (the channel) the row's. The connection stays open so that the channel
        // can go on to the catalog.
        return ScriptedServer::Answer{http_answer(++versions == 1 ? version_body(::getpid()) : c.channel_version),
                                      false};
      }
      return ScriptedServer::Answer{c.models, c.closes};
    });
    Fixture fixture(server.addr());
    auto result = fixture.coordinator().fetch_model_catalog("cli", "sk");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST(TrustedRouter, ChannelVersionChecks) {
  // The channel's own "/version" differs from what discovery saw: a restarted router.
  int versions = 0;
  ScriptedServer server([&](const std::string& request) {
    if (request.starts_with("GET /version ")) {
      ++versions;
      if (versions == 1) return ScriptedServer::Answer{http_answer(version_body(::getpid())), false};
      return ScriptedServer::Answer{http_answer(version_body(::getpid() + 1)), false};
    }
    return ScriptedServer::Answer{http_answer(R"({"data":[{"id":"m"}]})"), false};
  });
  Fixture fixture(server.addr());
  auto result = fixture.coordinator().fetch_model_catalog("cli", "sk");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::kModelCatalogStale);
  EXPECT_FALSE(saw_models(server.requests()));

  int big_versions = 0;
  ScriptedServer oversized([&](const std::string& request) {
    if (request.starts_with("GET /version ")) {
      // Discovery reads a plain answer; the channel then gets one above 64 KiB.
      if (++big_versions == 1) return ScriptedServer::Answer{http_answer(version_body(::getpid())), false};
      Json big = Json::parse(version_body(::getpid()));
      // The padding alone fills 65536 bytes, so the other fields push the body past 64 KiB. They
      // are all still valid, which leaves size as the reason for the refusal.
      big["padding"] = std::string(65536, 'p');
      return ScriptedServer::Answer{http_answer(contract::to_compact(big)), false};
    }
    return ScriptedServer::Answer{http_answer(R"({"data":[{"id":"m"}]})"), false};
  });
  Fixture big(oversized.addr());
  auto refused = big.coordinator().fetch_model_catalog("cli", "sk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kModelDiscoveryFailed);
}

TEST(TrustedRouter, AbsentRouterAndRefetch) {
  // No record and a silent port: the router is absent.
  Fixture fixture("127.0.0.1:1");
  std::filesystem::remove(fixture.record_path);
  fixture.restart_allowed = false;
  auto refused = fixture.coordinator().fetch_model_catalog("cli", "sk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kRouterStateStale);
  EXPECT_EQ(refused.error().message(), "router restart requires explicit lifecycle recovery");
  fixture.restart_allowed = true;
  auto failed = fixture.coordinator().fetch_model_catalog("cli", "sk");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::kRouterStartFailed);
  EXPECT_EQ(failed.error().message(), "router could not be safely started");
  // One start in two fetches: the first was refused while restart_allowed was false, before
  // start_router was reached.
  EXPECT_EQ(fixture.starts, 1);

  auto coordinator = fixture.coordinator();
  auto expected = coordinator.trusted_router_identity();
  // One changed field is enough for the refetch to be refused without looking at the router. The
  // view count is saved after this, so the last check covers the refetch alone.
  expected.api_base_url += "/other";
  const int views = fixture.views;
  auto stale = coordinator.refetch_verified_model_catalog("cli", "sk", expected);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), ErrorCode::kModelCatalogStale);
  EXPECT_EQ(fixture.views, views);
}

// The "/version" body is right in every field and the record names this live process. What differs
// is the process that holds the port, and the fetch must stop on that.
TEST(TrustedRouter, ListenerOfAnotherProcessNeverGetsTheKey) {
  TempDir dir;
  const auto log = dir.path() / "requests.log";
  // A listener in another process that claims this process's pid on "/version".
  const std::string script =
      "import http.server,socketserver,sys\n"
      "body=sys.argv[1].encode()\n"
      "log=open(sys.argv[2],'a',buffering=1)\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  protocol_version='HTTP/1.1'\n"
      "  def do_GET(self):\n"
      "    log.write(self.path+' '+str(self.headers.get('Authorization'))+'\\n')\n"
      "    self.send_response(200)\n"
      "    self.send_header('Content-Length',str(len(body)))\n"
      "    self.end_headers()\n"
      "    self.wfile.write(body)\n"
      "  def log_message(self,*a): pass\n"
      "s=socketserver.TCPServer(('127.0.0.1',0),H)\n"
      "print(s.server_address[1],flush=True)\n"
      "s.serve_forever()\n";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Built before fork because getpid() in the child would return the child's pid, and the body has
  // to claim the parent's.
  const std::string body = version_body(::getpid());
  // The child's stdout becomes the pipe, on which the script prints its port. If python3 cannot be
  // run, _exit ends the child without going through the test program's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execlp("python3", "python3", "-c", script.c_str(), body.c_str(), log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The port line may come in more than one read; only its newline ends it.
  std::string port_text;
  // Starts as 0 so that a child that dies without printing fails the newline check below: read
  // then returns 0 at end of file. That end of file comes only because the parent has closed its
  // own copy of out[1].
  char c = 0;
  while (port_text.size() < 16 && ::read(out[0], &c, 1) == 1 && c != '\n') port_text.push_back(c);
  ::close(out[0]);
  ASSERT_EQ(c, '\n') << port_text;
  const std::string addr = "127.0.0.1:" + port_text;

  Fixture fixture(addr);
  auto result = fixture.coordinator().fetch_model_catalog("cli", "sk-never-sent");
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // The child is killed and reaped before the first assertion on the result, so a failed check
  // does not leave it running and the log no longer grows while it is read.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::kModelCatalogStale);
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The script logs a missing Authorization header as Python's None. Finding this line proves that
  // the listener was asked and the log works, without which the two absence checks below would
  // prove nothing.
  EXPECT_NE(logged.find("/version None"), std::string::npos);
  EXPECT_EQ(logged.find("/v1/models"), std::string::npos);
  EXPECT_EQ(logged.find("sk-never-sent"), std::string::npos);
}

TEST(ModelCatalog, ParseTable) {
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> ids;  // nullopt: invalid
    // Passed on to the parser: when true, ids with a slash are left out; when false, they stay.
    bool exclude = true;
  };
  const std::string id256(256, 'x');
  // Unknown members are skipped whatever they hold, but a repeated "data" or "id" key makes the
  // body invalid, as do text after the object and a byte that is not UTF-8. White space at an id's
  // edge is refused too, including C2 A0, a no-break space. An id may have 256 characters, not
  // 257.
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})", std::vector<std::string>{"a", "b"}},
      {R"({"data":[{"id":"model-a"},{"id":"vendor/model-b"}]})", std::vector<std::string>{"model-a"}},
      {R"({"data":[{"id":"model-a"},{"id":"vendor/model-b"}]})", std::vector<std::string>{"model-a", "vendor/model-b"},
       false},
      {R"({"object":{"nested":[1,{"x":null}]},"data":[{"id":"m","owned_by":{"a":1},"x":null}],"more":null})",
       std::vector<std::string>{"m"}},
      {R"({"data":[{"id":")" + id256 + R"("}]})", std::vector<std::string>{id256}},
      {R"({"data":[{"id":")" + id256 + R"(x"}]})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":["m"]})", std::nullopt},
      {R"({"data":[{"id":5}]})", std::nullopt},
      {R"({"data":[{"id":" m"}]})", std::nullopt},
      {R"({"data":[{"id":"m "}]})", std::nullopt},
      {R"({"data":[{"id":"a\tb"}]})", std::nullopt},
      {"{\"data\":[{\"id\":\"m\xC2\xA0\"}]}", std::nullopt},
      {R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", std::nullopt},
      {R"({"data":[{"id":"a","id":"b"}]})", std::nullopt},
      {R"({"data":[{"name":"a"}]})", std::nullopt},
      {R"({"data":[{"id":"a"}]} x)", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {"{\"data\":[{\"id\":\"\xFF\"}]}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ids = parse_model_catalog(c.body, c.exclude);
    if (c.ids) {
      ASSERT_TRUE(ids) << c.body.substr(0, 80);
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids) << c.body.substr(0, 80);
      EXPECT_EQ(ids.error().code(), ErrorCode::kModelResponseInvalid) << c.body.substr(0, 80);
    }
  }
  // A catalog can be well formed and still empty: it has no entries, or its sole id has a slash
  // and is left out. Both give kModelCatalogEmpty, not the code for a malformed answer.
  for (const char* empty : {R"({"data":[]})", R"({"data":[{"id":"vendor/only"}]})"}) {
    auto ids = parse_model_catalog(empty, true);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().code(), ErrorCode::kModelCatalogEmpty);
    EXPECT_EQ(ids.error().message(), "model catalog is empty");
  }
}

TEST(ModelCatalog, IdLimit) {
  // Lists distinct ids m0, m1 and so on, then repeats of m0. The closing bracket overwrites the
  // last comma, so at least one entry is needed: catalog(2, 1) lists m0, m1, m0.
  auto catalog = [](int distinct, int repeats) {
    std::string body = R"({"data":[)";
    for (int i = 0; i < distinct; ++i) body += R"({"id":"m)" + std::to_string(i) + R"("},)";
    for (int i = 0; i < repeats; ++i) body += R"({"id":"m0"},)";
    body.back() = ']';
    return body + "}";
  };
  EXPECT_EQ(parse_model_catalog(catalog(1000, 0), true)->size(), 1000u);
  EXPECT_FALSE(parse_model_catalog(catalog(1001, 0), true));
  // The limit counts distinct ids: 1000 pass and 1001 fail, while 5001 entries that all name m0
  // come out as one.
  EXPECT_EQ(parse_model_catalog(catalog(1, 5000), true)->size(), 1u);
}

}  // namespace
}  // namespace lorq::manager
