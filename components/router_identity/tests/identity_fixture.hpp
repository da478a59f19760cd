#pragma once
// What the store, status and renewal tests share: a temporary data folder, a test PKI whose
// root is the store's anchor, identities issued from it, and a clock whose monotonic time
// moves only when the store's sleeper sleeps.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <lorq/contract/time.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/identity/state.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/temp_dir.hpp>
#include <lorq/test_support/test_pki.hpp>

#include <gtest/gtest.h>

namespace lorq::identity::testing {

inline constexpr std::string_view kEnrollUrl = "https://enroll.test";
inline constexpr std::int64_t kNow = testsupport::kFixtureNow;

class StepClock final : public contract::Clock {
 public:
  [[nodiscard]] contract::Timestamp now() const override { return contract::from_unix_seconds(kNow); }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks_.load()));
  }
  void advance(std::chrono::steady_clock::duration by) { ticks_ += std::chrono::nanoseconds(by).count(); }
  std::atomic<std::int64_t> sleeps{0};

 private:
  std::atomic<std::int64_t> ticks_{1'000'000'000};
};
using contract::testing::TempDir;

struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A PKI and a store in a fresh folder, with identities issued on request.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testsupport::TestPki::create();
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = std::make_unique<testsupport::TestPki>(std::move(*pki));
    auto store = open_identity_dir(dir_.path(), pki_->anchor(), std::string(kEnrollUrl));
    ASSERT_TRUE(store.has_value());
    store_.emplace(std::move(*store));
    store_->lock_policy.clock = &clock_;
    store_->lock_policy.sleep = [this](std::chrono::steady_clock::duration d) {
      ++clock_.sleeps;
      clock_.advance(d);
    };
  }

  // An identity for a fresh key, valid from a day before kNow until `not_after`.
  ActiveIdentity make_active(std::int64_t not_after = kNow + 20 * testsupport::kDay,
                             const std::string& device_id = "3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e01") {
    auto key = generate_device_key();
    EXPECT_TRUE(key.has_value());
    return {*key, issue_for(*key, not_after, device_id)};
  }

  IssuedCertificate issue_for(const DeviceKey& key, std::int64_t not_after,
                              const std::string& device_id = "3f0c2a4e-8b1d-4c6a-9e2f-7a5b1c3d9e01",
                              std::int64_t not_before = kNow - testsupport::kDay) {
    testsupport::DeviceOptions options;
    options.identity = testsupport::sample_identity(device_id);
    options.not_before = not_before;
    options.not_after = not_after;
    auto issued = pki_->issue(key.csr_pem, options);
    EXPECT_TRUE(issued.has_value()) << (issued ? "" : issued.error());
    return issued ? *issued : IssuedCertificate{};
  }

  // Writes `state` as the store's file, bypassing the operations.
  void put_state(const State& state) {
    auto bytes = encode_state(state);
    ASSERT_TRUE(bytes.has_value());
    put_bytes(std::string(bytes->view()));
  }
  void put_bytes(const std::string& bytes) {
    platform::WriteOptions options;
    options.temp_prefix = ".test-stage-";
    ASSERT_TRUE(platform::write_private_file(store_->state_path(), bytes, options).has_value());
  }

  State state_now() {
    auto state = read_identity_state(*store_);
    EXPECT_TRUE(state.has_value());
    return state ? *state : State{};
  }

  TempDir dir_;
  std::unique_ptr<testsupport::TestPki> pki_;
  StepClock clock_;
  std::optional<IdentityStore> store_;
};

}  // namespace lorq::identity::testing
