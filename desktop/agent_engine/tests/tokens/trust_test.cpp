#include "tokens/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/file_test_support.hpp>
#include <lorq/test_support/forwarding_file_ops.hpp>

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::names_in;
using contract::testing::ScratchDir;
using platform::IoError;
namespace fs = std::filesystem;

// The real calls, but the metadata of one path fails with one error.
class FailingLstat final : public platform::ForwardingFileOps {
 public:
  FailingLstat(fs::path path, int error) : path_(std::move(path)), error_(error) {}

  platform::IoResult<platform::FileStat> lstat(const fs::path& path) override {
    if (path == path_) return std::unexpected(IoError::from_errno(error_));
    return ForwardingFileOps::lstat(path);
  }

 private:
  fs::path path_;
  int error_;
};

// Only a journal and a last-applied record that are certainly absent let a key be made:
// any other failure to look at them may hide state an earlier key signed.
TEST(ModelTrustState, AKeyIsMadeOnlyWhenTheSignedStateIsCertainlyAbsent) {
  struct Case {
    const char* name;
    std::string_view file;
    int error;
    bool key_made;
  };
  const Case cases[] = {
      {"journal absent", kJournalFileName, ENOENT, true},
      {"journal under a file", kJournalFileName, ENOTDIR, true},
      {"journal not searchable", kJournalFileName, EACCES, false},
      {"journal behind a loop", kJournalFileName, ELOOP, false},
      {"journal I/O error", kJournalFileName, EIO, false},
      {"record not searchable", kModelStateFileName, EACCES, false},
      {"record behind a loop", kModelStateFileName, ELOOP, false},
      {"record name too long", kModelStateFileName, ENAMETOOLONG, false},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    const fs::path folder = scratch / "agent-transactions";
    FailingLstat ops(folder / c.file, c.error);
    ModelTrustState state;
    auto loaded = load_model_trust_state(folder, state, ops);
    EXPECT_EQ(loaded.has_value(), c.key_made) << c.name;
    EXPECT_EQ(fs::exists(folder / kSigningKeyFileName), c.key_made) << c.name;
    EXPECT_EQ(state.key.has_value(), c.key_made) << c.name;
    if (!loaded) {
      EXPECT_EQ(loaded.error().code, ErrorCode::kModelStateInvalid) << c.name;
      EXPECT_EQ(loaded.error().message, kModelTrustStateInvalid) << c.name;
    }
  }
}

// A key file of another user is refused as it is: its bytes and its mode stay.
TEST(ModelTrustState, AnotherUsersKeyIsLeftByteAndModeIdentical) {
  ScratchDir scratch;
  const fs::path folder = scratch / "agent-transactions";
  ModelTrustState made;
  ASSERT_TRUE(load_model_trust_state(folder, made));
  const fs::path key = folder / kSigningKeyFileName;
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const auto bytes = file_text(key);

  platform::FaultyFileOps ops;
  if (::geteuid() == 0) {
    // Root can give the file away for real; the repair would succeed for root.
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  } else {
    ops.report_owner(::geteuid() + 1);
  }
  for (int round = 0; round < 2; ++round) {
    ModelTrustState state;
    auto loaded = round == 0 ? load_model_trust_state(folder, state, ops) : read_token_signing_key(folder, state, ops);
    ASSERT_FALSE(loaded.has_value()) << round;
    EXPECT_EQ(loaded.error().code, ErrorCode::kModelStateInvalid);
    EXPECT_FALSE(state.key.has_value());
  }
  EXPECT_EQ(ops.calls(platform::FileOp::kFchmod), 0U);
  EXPECT_EQ(file_text(key), bytes);
  EXPECT_EQ(mode_of(key), 0644U);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{std::string(kSigningKeyFileName)});
}

}  // namespace
}  // namespace lorq::agent_engine
