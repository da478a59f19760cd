// The identity commands wait on the store's lock and the enrollment service: they must wait
// on the blocking pool, leaving the runtime's threads to the other commands.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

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

}  // namespace
}  // namespace lorq::desktop::testing
