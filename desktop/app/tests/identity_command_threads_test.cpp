// The identity commands wait on the store's lock and the enrollment service: they must wait
// on the blocking pool, leaving the runtime's threads to the other commands.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include <lorq/test_support/file_test_support.hpp>

#include "live_desktop.hpp"

namespace lorq::desktop::testing {
namespace {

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
  contract::testing::HeldFileLock lock(desktop.data_dir() / "identity" / "identity.lock");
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
