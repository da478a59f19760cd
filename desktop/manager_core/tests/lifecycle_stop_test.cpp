// A stop that outlasts its drain limit: the answer says so, the stop still finishes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/manager/session.hpp>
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

}  // namespace
}  // namespace lorq::manager
