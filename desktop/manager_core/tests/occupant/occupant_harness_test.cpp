// The occupant methods through `lorq-dev manager`: a python3 http.server of this user is
// inspected, verified and ended with its token, as is an occupant whose exit takes a while;
// wildcard listeners cannot be attributed;
// the running embedded router is protected. Also the /proc port owner lookup itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../harness_support.hpp"
#include "../test_support.hpp"
#include "discovery/loopback_http.hpp"
#include "occupant/linux_probes.hpp"

namespace lorq::manager {
namespace {

using contract::Json;
using testing::error_code;
using testing::Harness;
using testing::TempDir;

unsigned free_port() {
  testing::Listener probe;
  return probe.port;
}

bool accepts(const std::string& addr) {
  return connect_with_deadline(addr, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)).has_value();
}

// python3 -m http.server on the address, started and stopped by the test.
class PythonServer {
 public:
  PythonServer(const std::string& host, unsigned port, const std::filesystem::path& dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir.c_str());
      const std::string port_text = std::to_string(port);
      ::execlp("python3", "python3", "-m", "http.server", "--bind", host.c_str(), port_text.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 100 && !accepts(addr); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PythonServer() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The signal that ended the process, waiting at most a few seconds; 0 when it still runs.
  int ended_by() {
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A listener of this process on a wildcard address and the port.
struct WildcardListener {
  WildcardListener(bool ipv6, unsigned port) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(static_cast<std::uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ok = ok && ::listen(fd, 4) == 0;
  }
  ~WildcardListener() { ::close(fd); }
  int fd = -1;
  bool ok = false;
};

TEST(OccupantHarness, PythonServerIsInspectedAndEnded) {
  TempDir dir;
  const unsigned port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  PythonServer python("127.0.0.1", port, dir.path());
  ASSERT_TRUE(accepts(listen));
  Harness harness(dir.path() / "data", listen);

  Json inspected = harness.call("router.inspect_occupant");
  ASSERT_TRUE(inspected.contains("result")) << inspected.dump();
  const Json& result = inspected["result"];
  EXPECT_EQ(result["verification_mode"], "verified_identity");
  EXPECT_EQ(result["pid"], python.pid());
  EXPECT_EQ(result["listen_addr"], listen);
  EXPECT_EQ(result["recovery"], Json::parse(R"({"action":"force_terminate"})"));
  EXPECT_NE(result["executable"].get<std::string>().find("python3"), std::string::npos);
  const std::string token = result["confirmation_token"].get<std::string>();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(validate_wire_inspection(result)) << result.dump();

  // A token that reaches the service is used up by it, even a wrong one: the real token with
  // spaces around it (passed on untrimmed) and another session's.
  Harness other(dir.path() / "other", listen);
  const Json other_inspected = other.call("router.inspect_occupant");
  ASSERT_TRUE(other_inspected.contains("result")) << other_inspected.dump();
  const std::string foreign = other_inspected["result"]["confirmation_token"].get<std::string>();
  auto with_token = [](const std::string& text) { return R"({"confirmation_token":")" + text + R"("})"; };
  std::string pending = token;
  for (const bool padded : {true, false}) {
    const Json refused =
        harness.call("router.force_terminate_occupant", with_token(padded ? "  " + pending + " " : foreign));
    EXPECT_EQ(contract::to_compact(refused.value("error", Json())),
              R"({"code":"CONFIRMATION_EXPIRED","message":"occupant confirmation expired"})")
        << padded;
    EXPECT_EQ(error_code(harness.call("router.force_terminate_occupant", with_token(pending))), "CONFIRMATION_EXPIRED")
        << padded;
    const Json again = harness.call("router.inspect_occupant");
    ASSERT_TRUE(again.contains("result")) << again.dump();
    pending = again["result"]["confirmation_token"].get<std::string>();
  }
  // A token that is missing or blank is refused by the manager before the service sees it,
  // and the pending one stays usable.
  for (const char* params : {R"({})", R"({"confirmation_token":""})", R"({"confirmation_token":"   "})",
                             R"({"confirmation_token":"\t"})", R"({"confirmation_token":" \t\n "})"}) {
    const Json refused = harness.call("router.force_terminate_occupant", params);
    EXPECT_EQ(contract::to_compact(refused.value("error", Json())),
              R"({"code":"INVALID_PARAMS","message":"confirmation_token is required"})")
        << params;
  }
  EXPECT_EQ(::kill(python.pid(), 0), 0);  // still running
  Json ended = harness.call("router.force_terminate_occupant", R"({"confirmation_token":")" + pending + R"("})");
  ASSERT_TRUE(ended.contains("result")) << ended.dump();
  EXPECT_EQ(contract::to_compact(ended["result"]), R"({"port_state":"released","termination":"process_terminated"})");
  EXPECT_EQ(python.ended_by(), SIGKILL);
  // Used once only.
  EXPECT_EQ(
      error_code(harness.call("router.force_terminate_occupant", R"({"confirmation_token":")" + pending + R"("})")),
      "CONFIRMATION_EXPIRED");
}

// A listener on a loopback port the system chose, held by a child that never accepts; with
// `fill`, its backlog is filled first, so no connection gets through at all. With
// `held_megabytes` the child first writes to that much memory of its own, which its exit has
// to give back: for a while after the kill it has lost its executable link but still holds
// the socket.
class RefusingListener {
 public:
  RefusingListener(int backlog, bool fill, std::size_t held_megabytes = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      return;
    }
    port = ntohs(address.sin_port);
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ::close(fd);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::size_t size = held_megabytes << 20;
      if (size > 0) {
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) ::_exit(1);
        // Small pages: more for the exit to tear down.
        ::madvise(memory, size, MADV_NOHUGEPAGE);
        auto* bytes = static_cast<volatile char*>(memory);
        for (std::size_t at = 0; at < size; at += 4096) bytes[at] = 1;
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char mark = 0;
    (void)!::read(ready[0], &mark, 1);
    ::close(ready[0]);
    // Only the child holds the socket now.
    ::close(fd);
    // Each connection made stays in the backlog, closed or not, until the backlog is full.
    for (int i = 0; fill && i < 16 && accepts(listen()); ++i) {
    }
  }
  ~RefusingListener() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RefusingListener(const RefusingListener&) = delete;
  RefusingListener& operator=(const RefusingListener&) = delete;

  [[nodiscard]] std::string listen() const { return "127.0.0.1:" + std::to_string(port); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  int ended_by() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

  unsigned port = 0;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(OccupantHarness, AListenerThatTakesNoConnectionIsFoundByItsSocket) {
  for (const bool fill : {false, true}) {
    TempDir dir;
    RefusingListener occupant(fill ? 0 : 1, fill);
    ASSERT_GT(occupant.port, 0u);
    ASSERT_GT(occupant.pid(), 0);
    if (fill) {
      ASSERT_FALSE(accepts(occupant.listen()));
    }
    Harness harness(dir.path(), occupant.listen());
    // Every look at the port adds a connection nobody takes; the later looks find it full.
    std::string token;
    for (int look = 0; look < 3; ++look) {
      EXPECT_EQ(harness.call("router.status")["result"]["state"], "unknown_occupant") << fill << look;
      const Json inspected = harness.call("router.inspect_occupant");
      ASSERT_TRUE(inspected.contains("result")) << fill << look << inspected.dump();
      EXPECT_EQ(inspected["result"]["pid"], occupant.pid());
      EXPECT_EQ(inspected["result"]["verification_mode"], "verified_identity");
      EXPECT_EQ(inspected["result"]["recovery"], Json::parse(R"({"action":"force_terminate"})"));
      token = inspected["result"]["confirmation_token"].get<std::string>();
    }
    EXPECT_EQ(harness.call("router.start", R"({"owner":"desktop"})")["error"]["code"], "PORT_OCCUPIED") << fill;
    const Json ended = harness.call("router.force_terminate_occupant", R"({"confirmation_token":")" + token + R"("})");
    ASSERT_TRUE(ended.contains("result")) << fill << ended.dump();
    EXPECT_EQ(contract::to_compact(ended["result"]), R"({"port_state":"released","termination":"process_terminated"})");
    EXPECT_EQ(occupant.ended_by(), SIGKILL) << fill;
  }
}

// The kill is answered once the process has exited, not when it first looks gone: while its
// memory is given back it has no executable link and still holds the port.
TEST(OccupantHarness, AnOccupantWhoseExitTakesAWhileIsReleased) {
  constexpr std::size_t kHeldMegabytes = 1280;
  TempDir dir;
  RefusingListener occupant(4, false, kHeldMegabytes);
  ASSERT_GT(occupant.port, 0u);
  ASSERT_GT(occupant.pid(), 0);
  Harness harness(dir.path(), occupant.listen());
  const Json inspected = harness.call("router.inspect_occupant");
  ASSERT_TRUE(inspected.contains("result")) << inspected.dump();
  ASSERT_EQ(inspected["result"]["recovery"], Json::parse(R"({"action":"force_terminate"})"));
  const std::string token = inspected["result"]["confirmation_token"].get<std::string>();
  const Json ended = harness.call("router.force_terminate_occupant", R"({"confirmation_token":")" + token + R"("})");
  ASSERT_TRUE(ended.contains("result")) << ended.dump();
  EXPECT_EQ(contract::to_compact(ended["result"]), R"({"port_state":"released","termination":"process_terminated"})");
  EXPECT_EQ(occupant.ended_by(), SIGKILL);
}

TEST(OccupantHarness, WildcardListenersCannotBeAttributed) {
  for (const bool ipv6 : {false, true}) {
    TempDir dir;
    const unsigned port = free_port();
    WildcardListener wildcard(ipv6, port);
    ASSERT_TRUE(wildcard.ok);
    Harness harness(dir.path(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(error_code(harness.call("router.inspect_occupant")), "OCCUPANT_IDENTITY_UNAVAILABLE") << ipv6;
  }
}

TEST(OccupantHarness, RunningRouterIsProtectedAndAFreePortHasNoOccupant) {
  TempDir dir;
  Harness harness(dir.path(), "127.0.0.1:" + std::to_string(free_port()));
  EXPECT_EQ(error_code(harness.call("router.inspect_occupant")), "OCCUPANT_NOT_FOUND");
  ASSERT_TRUE(harness.call("router.start", R"({"owner":"desktop"})").contains("result"));
  EXPECT_EQ(error_code(harness.call("router.inspect_occupant")), "OCCUPANT_PROTECTED");
  EXPECT_EQ(error_code(harness.call("router.stop")), "");
}

TEST(PortOwner, ProcTables) {
  const unsigned port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const auto deadline = CancellableDeadline::in(std::chrono::seconds(2));
  EXPECT_EQ(find_port_owner_pid(deadline, listen).error(), OccupantError::kNotFound);
  {
    // An IPv6 socket on the mapped form of 127.0.0.1 is the same address.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    auto owner = find_port_owner_pid(deadline, listen);
    ::close(fd);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, ::getpid());
  }
  for (const bool ipv6 : {false, true}) {
    WildcardListener wildcard(ipv6, port);
    ASSERT_TRUE(wildcard.ok);
    EXPECT_EQ(find_port_owner_pid(deadline, listen).error(), OccupantError::kIdentityUnavailable);
  }
  EXPECT_EQ(find_port_owner_pid(deadline, "[::1]:" + std::to_string(port)).error(),
            OccupantError::kIdentityUnavailable);
  EXPECT_EQ(find_port_owner_pid(deadline, "10.0.0.1:80").error(), OccupantError::kIdentityUnavailable);
  EXPECT_EQ(find_port_owner_pid(CancellableDeadline::in(std::chrono::milliseconds(-1)), listen).error(),
            OccupantError::kIdentityUnavailable);
}

TEST(PortOwner, SystemdUnitOfACgroup) {
  EXPECT_FALSE(supervisor_from_cgroup("0::/\n"));
  EXPECT_FALSE(supervisor_from_cgroup("0::/user.slice/user-1000.slice/session-2.scope\n"));
  auto system = supervisor_from_cgroup("1:name=systemd:/x\n0::/system.slice/nginx.service\n");
  ASSERT_TRUE(system);
  EXPECT_EQ(*system, (OccupantSupervisor{"systemd_system", "system", {"nginx.service"}}));
  auto user = supervisor_from_cgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/web.service\n");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (OccupantSupervisor{"systemd_user", "user", {"web.service"}}));
}

}  // namespace
}  // namespace lorq::manager
