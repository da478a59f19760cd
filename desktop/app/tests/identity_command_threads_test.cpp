// The identity commands wait on the store's lock and the enrollment service: they must wait
// on the blocking pool, leaving the runtime's threads to the other commands.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live_desktop.hpp"

namespace lorq::desktop::testing {
namespace {

// The store's lock taken by someone else: an open-file-description lock on byte 0, as the
// store itself takes it, released when the descriptor closes.
class HeldStoreLock {
 public:
  explicit HeldStoreLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~HeldStoreLock() { release(); }
  HeldStoreLock(const HeldStoreLock&) = delete;
  HeldStoreLock& operator=(const HeldStoreLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// An enrollment service that takes the connection and never answers: a listening socket on
// loopback that accepts nothing.
class SilentService {
 public:
  SilentService() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (fd_ >= 0 && ::bind(fd_, any, length) == 0 && ::listen(fd_, 4) == 0 && ::getsockname(fd_, any, &length) == 0) {
      url_ = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
  }
  ~SilentService() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

TEST(IdentityCommandThreads, AStatusWaitingForTheStoreLockLeavesTheRuntimeFree) {
  auto pki = testsupport::TestPki::create();
  ASSERT_TRUE(pki) << pki.error();
  LiveDesktop desktop{[&pki](SetupConfig& config) {
    config.identity.private_client_root_pem = pki->root_pem();
    config.identity.public_root_pem = pki->root_pem();
    config.runtime_threads = 1;
  }};
  // The first status makes the store's folder and lock file.
  const auto first = desktop.invoke("identity_status");
  ASSERT_TRUE(first.resolved) << contract::to_compact(first.value);
  HeldStoreLock lock(desktop.data_dir() / "identity" / "identity.lock");
  ASSERT_TRUE(lock.held());

  auto status = desktop.start("identity_status");
  auto other = desktop.start("get_credential");
  ASSERT_EQ(other.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(other.get().resolved);
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  lock.release();
  ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto answer = status.get();
  EXPECT_TRUE(answer.resolved) << contract::to_compact(answer.value);
}

// A sign-in still waiting for the enrollment service when the application ends finishes
// with what it was given, not with the ended desktop's settings.
TEST(IdentityCommandThreads, ASignInThatOutlivesTheDesktopAnswersFromItsOwnCopy) {
  auto pki = testsupport::TestPki::create();
  ASSERT_TRUE(pki) << pki.error();
  SilentService service;
  ASSERT_FALSE(service.url().empty());
  std::future<CommandAnswerSeen> connect;
  {
    LiveDesktop desktop{[&pki, &service](SetupConfig& config) {
      config.identity.private_client_root_pem = pki->root_pem();
      config.identity.public_root_pem = pki->root_pem();
      config.identity.urls.enrollment_base_url = service.url();
      config.identity.client_settings.shared_trust_pem = pki->root_pem();
      config.identity.client_settings.connect_timeout = std::chrono::milliseconds(1000);
      config.identity.client_settings.total_timeout = std::chrono::milliseconds(1500);
    }};
    connect = desktop.start("identity_connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(connect.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto answer = connect.get();
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value.value("code", ""), "IDENTITY_NETWORK_UNAVAILABLE") << contract::to_compact(answer.value);
}

}  // namespace
}  // namespace lorq::desktop::testing
