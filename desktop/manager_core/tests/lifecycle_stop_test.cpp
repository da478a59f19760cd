// A stop that outlasts its drain limit: the answer says so, the stop still finishes. A stop
// that races a start held on a slow disk: whichever answers first, the stop is final.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Holds a step of a start until released; a slow `fsync` or `mkdir`, or a slow look at the
// port. Once released, it holds nothing more.
class Hold {
 public:
  void here(std::optional<platform::FileOp> op) {
    std::unique_lock lock(lock_);
    if (released_) return;
    held_ = op;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  std::optional<platform::FileOp> wait_until_held() {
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
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<std::optional<platform::FileOp>> held_;
  bool released_ = false;
};

// A step of a start: one of its file calls, or the look at the port; and whether the start
// had sent `Start` by then.
struct StartStep {
  std::optional<platform::FileOp> op;  // nothing: the look at the port
  std::size_t call = 0;                // the file call's number
  bool after_start = false;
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
    probe = router->probe;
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
  // Holds the next start at `step`.
  void hold_at(const StartStep& step, Hold& hold) {
    if (step.op) {
      files.on_call([&hold, step](platform::FileOp op, std::size_t n) {
        if (n == step.call) hold.here(op);
      });
    } else {
      router->probe = [&hold, look = probe](bool check_health, bool tolerate_stale_cli) {
        hold.here(std::nullopt);
        return look(check_health, tolerate_stale_cli);
      };
    }
  }
  void let_go() {
    files.on_call(nullptr);
    router->probe = probe;
  }

  TempDir dir;
  unsigned port = free_port();
  platform::FaultyFileOps files;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<ManagerSession> session;
  std::shared_ptr<EmbeddedRouter> router;
  RouterProbe probe;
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

std::string describe(const StartStep& step) {
  static constexpr const char* kNames[] = {"open",    "read",    "write",      "fsync", "close", "rename",
                                           "link",    "unlink",  "mkdir",      "fstat", "lstat", "fchmod",
                                           "get_acl", "set_acl", "remove_acl", "lock",  "unlock"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(platform::FileOp::kUnlock) + 1);
  const std::string where =
      step.op ? "file call " + std::to_string(step.call) + " (" + kNames[static_cast<std::size_t>(*step.op)] + ")"
              : std::string("the look at the port");
  return "held at " + where + (step.after_start ? ", after Start" : ", before Start");
}

// Each step of a clean start, in order.
std::vector<StartStep> clean_start_steps() {
  Desk desk;
  if (!desk.router) return {};
  std::vector<StartStep> steps;
  desk.files.on_call([&](platform::FileOp op, std::size_t n) { steps.push_back({op, n, desk.ready()}); });
  desk.router->probe = [&](bool check_health, bool tolerate_stale_cli) {
    steps.push_back({std::nullopt, 0, desk.ready()});
    return desk.probe(check_health, tolerate_stale_cli);
  };
  EXPECT_TRUE(handle_router_start(desk.context, contract::RouterOwner::kDesktop).has_value());
  desk.let_go();
  EXPECT_TRUE(std::filesystem::exists(desk.record()));
  EXPECT_TRUE(handle_router_stop(desk.context).has_value());
  expect_stopped(desk);
  return steps;
}

// The start held at `step`, the stop asked meanwhile, then the start let go.
void stop_while_held(const StartStep& step) {
  Desk desk;
  ASSERT_TRUE(desk.router);
  Hold hold;
  desk.hold_at(step, hold);
  auto start = std::async(std::launch::async,
                          [&desk] { return handle_router_start(desk.context, contract::RouterOwner::kDesktop); });
  EXPECT_EQ(hold.wait_until_held(), step.op);
  auto stopped = handle_router_stop(desk.context);
  hold.release();
  auto started = start.get();
  desk.let_go();
  if (step.after_start) {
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

// The start held at `step` until its deadline has passed, then let go, then stopped.
void stop_after_deadline(const StartStep& step) {
  Desk desk;
  ASSERT_TRUE(desk.router);
  Hold hold;
  desk.hold_at(step, hold);
  const auto deadline = desk.now + std::chrono::seconds(20);
  auto start = std::async(std::launch::async, [&desk, deadline] {
    return handle_router_start(desk.context, contract::RouterOwner::kDesktop, deadline);
  });
  EXPECT_EQ(hold.wait_until_held(), step.op);
  desk.now = deadline;
  hold.release();
  auto started = start.get();
  desk.let_go();
  if (step.after_start) {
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

// Every step of a start, held in turn: from the look at the recorded state and at the port
// through the session log's folder to the record's flush and rename.
TEST(StopDuringStart, AStopIsFinalWhereverTheStartIsHeld) {
  const auto steps = clean_start_steps();
  ASSERT_FALSE(steps.empty());
  ASSERT_FALSE(steps.front().after_start);
  ASSERT_TRUE(steps.back().after_start);
  ASSERT_EQ(std::count_if(steps.begin(), steps.end(), [](const StartStep& step) { return !step.op; }), 1);
  for (const StartStep& step : steps) {
    SCOPED_TRACE(describe(step));
    {
      SCOPED_TRACE("stopped while held");
      stop_while_held(step);
    }
    {
      SCOPED_TRACE("held past its deadline, then stopped");
      stop_after_deadline(step);
    }
  }
}

}  // namespace
}  // namespace lorq::manager
