// A stop that outlasts its drain limit: the answer says so, the stop still finishes. A stop
// that races a start held on a slow disk: whichever answers first, the stop is final.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/test_pki.hpp>

#include "harness_support.hpp"
#include "lifecycle.hpp"
#include "session_state.hpp"
#include "test_support.hpp"

namespace lorq::manager {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A loopback listener that accepts connections into its backlog and never answers.
using SilentListener = testing::Listener;

unsigned free_port() { return SilentListener().port; }

int connect_and_send(unsigned port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  return fd;
}

TEST(RouterStop, ADrainThatRunsOutStillRemovesTheRecordAndAllowsTheNextStart) {
  TempDir dir;
  SilentListener relay;
  const auto port = free_port();
  auto services = default_manager_services();
  services.read_listen_override =
      [port](const std::filesystem::path&) -> std::expected<std::string, contract::CommandError> {
    return "127.0.0.1:" + std::to_string(port);
  };
  auto make_router = services.new_embedded_router;
  services.new_embedded_router = [make_router, &relay](EmbeddedRouterSettings settings,
                                                       router::RouterCoreConfig config) {
    // "/health" probes a relay that never answers, so the request outlasts the drain.
    config.settings.upstream_url = "https://127.0.0.1:" + std::to_string(relay.port);
    config.timings.drain_timeout = 100ms;
    return make_router(std::move(settings), std::move(config));
  };
  auto pki = testsupport::TestPki::create();
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const RelaySettings relay_settings{"https://relay.vornelith.invalid", pki->root_pem(), pki->root_pem(),
                                     "https://enroll.vornelith.invalid"};
  // An active device identity, so "/health" probes the relay over TLS.
  {
    auto store = identity::open_identity_dir(dir.path(), pki->anchor(), "https://enroll.vornelith.invalid");
    ASSERT_TRUE(store.has_value());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto begun = identity::begin_enrollment(*store, identity::kDesktopDeviceKind, "Laptop", now);
    ASSERT_TRUE(begun.has_value());
    testsupport::DeviceOptions options;
    options.identity = testsupport::sample_identity(begun->pending.device_id);
    options.not_before = now - testsupport::kDay;
    options.not_after = now + 10 * testsupport::kDay;
    auto issued = pki->issue(begun->pending.key.csr_pem, options);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    ASSERT_TRUE(identity::complete_enrollment(*store, begun->generation, *issued, now).has_value());
  }
  auto setup = init_embedded_manager("6f1c2b1e-0d4f-4c55-9a43-2f3a3bd1b9a7", {"inst-1", 3}, dir.path(), relay_settings,
                                     std::move(services));
  ASSERT_TRUE(setup.has_value()) << setup.error().message;
  auto session = bootstrap_manager_session(**setup);
  const auto context = lifecycle_context(*session);
  const auto record = dir.path() / "desktop-state.json";

  ASSERT_TRUE(handle_router_start(context, contract::RouterOwner::kDesktop).has_value());
  ASSERT_TRUE(std::filesystem::exists(record));
  const int agent =
      connect_and_send(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  // The probe's connection reaches the relay: the request is in flight.
  pollfd waiting{.fd = relay.fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);

  auto stopped = handle_router_stop(context);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), contract::ErrorCode::kOperationTimeout);
  EXPECT_FALSE(router::router_core_status(context.router->core).ready);
  EXPECT_FALSE(std::filesystem::exists(record));

  EXPECT_TRUE(handle_router_start(context, contract::RouterOwner::kDesktop).has_value());
  EXPECT_TRUE(handle_router_stop(context).has_value());
  ::close(agent);
}

// Holds the n-th file call of a start until released; a slow `fsync` or `mkdir`.
class Hold {
 public:
  explicit Hold(std::size_t at) : at_(at) {}
  void operator()(platform::FileOp op, std::size_t n) {
    if (n != at_) return;
    std::unique_lock lock(lock_);
    held_ = op;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  platform::FileOp wait_until_held() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return held_.has_value(); });
    return *held_;
  }
  void release() {
    std::lock_guard lock(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::size_t at_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<platform::FileOp> held_;
  bool released_ = false;
};

// One desktop with its own data folder and port, whose starts use the test's file calls
// and the test's clock for their deadlines.
struct Desk {
  Desk() {
    static const auto pki = testsupport::TestPki::create();
    EXPECT_TRUE(pki.has_value());
    if (!pki) return;
    const RelaySettings relay{"https://relay.vornelith.invalid", pki->root_pem(), pki->root_pem(),
                              "https://enroll.vornelith.invalid"};
    auto setup = init_embedded_manager_listening("6f1c2b1e-0d4f-4c55-9a43-2f3a3bd1b9a7", {"inst-1", 3}, dir.path(),
                                                 relay, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(setup.has_value()) << (setup ? "" : setup.error().message);
    if (!setup) return;
    session = bootstrap_manager_session(**setup);
    router = session->router;
    router->files = &files;
    router->steady_now = [this] { return now; };
    context = lifecycle_context(*session);
  }
  std::filesystem::path record() const { return router->settings.state_record_path; }
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
  bool ready() const { return router::router_core_status(router->core).ready; }

  TempDir dir;
  unsigned port = free_port();
  platform::FaultyFileOps files;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<ManagerSession> session;
  std::shared_ptr<EmbeddedRouter> router;
  LifecycleContext context;
};

std::string code_of(const contract::ProtocolError& error) {
  return contract::error_code_text(error.code()) + " " + error.message();
}

// After the stop, whatever the order: nothing runs, nothing listens, nothing is recorded,
// and the desktop says so.
void expect_stopped(Desk& desk) {
  EXPECT_FALSE(desk.ready());
  EXPECT_FALSE(desk.listening());
  EXPECT_FALSE(std::filesystem::exists(desk.record()));
  EXPECT_EQ(handle_router_status(desk.context).state, "absent");
  auto health = handle_router_health(desk.context);
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(code_of(health.error()), "ROUTER_NOT_FOUND router was not found");
}

// One held call of the start: which, and whether the start had sent `Start` by then.
struct HeldCall {
  std::size_t n = 0;
  platform::FileOp op{};
  bool after_start = false;
};

std::string describe(const HeldCall& call) {
  static constexpr const char* kNames[] = {"open",    "read",    "write",      "fsync", "close", "rename",
                                           "link",    "unlink",  "mkdir",      "fstat", "lstat", "fchmod",
                                           "get_acl", "set_acl", "remove_acl", "lock",  "unlock"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(platform::FileOp::kUnlock) + 1);
  return "held at call " + std::to_string(call.n) + " (" + kNames[static_cast<std::size_t>(call.op)] + ", " +
         (call.after_start ? "after" : "before") + " Start)";
}

// Each file call of a clean start, in order.
std::vector<HeldCall> clean_start_calls() {
  Desk desk;
  if (!desk.router) return {};
  std::vector<HeldCall> calls;
  desk.files.on_call([&](platform::FileOp op, std::size_t n) { calls.push_back({n, op, desk.ready()}); });
  EXPECT_TRUE(handle_router_start(desk.context, contract::RouterOwner::kDesktop).has_value());
  desk.files.on_call(nullptr);
  EXPECT_TRUE(std::filesystem::exists(desk.record()));
  EXPECT_TRUE(handle_router_stop(desk.context).has_value());
  expect_stopped(desk);
  return calls;
}

// The start held at `call`, the stop asked meanwhile, then the start let go.
void stop_while_held(const HeldCall& call) {
  Desk desk;
  ASSERT_TRUE(desk.router);
  Hold hold(call.n);
  desk.files.on_call(std::ref(hold));
  auto start = std::async(std::launch::async,
                          [&desk] { return handle_router_start(desk.context, contract::RouterOwner::kDesktop); });
  EXPECT_EQ(hold.wait_until_held(), call.op);
  auto stopped = handle_router_stop(desk.context);
  hold.release();
  auto started = start.get();
  desk.files.on_call(nullptr);
  if (call.after_start) {
    // The router came up and the stop ended it; the start writes no record of it.
    EXPECT_TRUE(stopped.has_value());
    EXPECT_TRUE(started.has_value());
  } else {
    // Nothing ran yet: the start that the stop overtook sends no Start.
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(code_of(stopped.error()), "ROUTER_NOT_FOUND router was not found");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(code_of(started.error()), "ROUTER_START_FAILED router could not be started");
  }
  expect_stopped(desk);
}

// The start held at `call` until its deadline has passed, then let go, then stopped.
void stop_after_deadline(const HeldCall& call) {
  Desk desk;
  ASSERT_TRUE(desk.router);
  Hold hold(call.n);
  desk.files.on_call(std::ref(hold));
  const auto deadline = desk.now + std::chrono::seconds(20);
  auto start = std::async(std::launch::async, [&desk, deadline] {
    return handle_router_start(desk.context, contract::RouterOwner::kDesktop, deadline);
  });
  EXPECT_EQ(hold.wait_until_held(), call.op);
  desk.now = deadline;
  hold.release();
  auto started = start.get();
  desk.files.on_call(nullptr);
  if (call.after_start) {
    // A Start already sent is carried out, and its router is recorded.
    EXPECT_TRUE(started.has_value());
    EXPECT_TRUE(desk.ready());
    EXPECT_TRUE(std::filesystem::exists(desk.record()));
    EXPECT_TRUE(handle_router_stop(desk.context).has_value());
  } else {
    // The caller has heard that the start timed out: no router may come up after that.
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(code_of(started.error()), "OPERATION_TIMEOUT router start timed out");
    EXPECT_FALSE(desk.ready());
    auto stopped = handle_router_stop(desk.context);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(code_of(stopped.error()), "ROUTER_NOT_FOUND router was not found");
  }
  expect_stopped(desk);
}

// Every file call of a start, held in turn: from the look at the recorded state through the
// session log's folder to the record's flush and rename.
TEST(StopDuringStart, AStopIsFinalWhereverTheStartIsHeld) {
  const auto calls = clean_start_calls();
  ASSERT_FALSE(calls.empty());
  ASSERT_FALSE(calls.front().after_start);
  ASSERT_TRUE(calls.back().after_start);
  for (const HeldCall& call : calls) {
    SCOPED_TRACE(describe(call));
    {
      SCOPED_TRACE("stopped while held");
      stop_while_held(call);
    }
    {
      SCOPED_TRACE("held past its deadline, then stopped");
      stop_after_deadline(call);
    }
  }
}

}  // namespace
}  // namespace lorq::manager
