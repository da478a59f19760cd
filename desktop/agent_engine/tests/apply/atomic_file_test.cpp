/*
 * Exercises atomic replacement of a file, verified backups, the read-back of a backup and the
 * removal of a journal file, each in its own scratch folder. FaultyFileOps makes chosen file calls
 * fail. Two tests sweep all failures: a clean run counts the calls, then one run per call fails
 * just that one and checks what is left on disk. Listing the folder afterwards is how leftover
 * temporary files are caught.
 */
#include "apply/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <lorq/test_support/faulty_file_ops.hpp>

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::names_in;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using contract::testing::SteppedClock;
using platform::FaultyFileOps;
using platform::FileOp;
using platform::IoError;

// Empty text passes too, so the caller has to check the length.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "<name>.<label>-YYYYMMDD-HHMMSS.nnnnnnnnn-<32 hex>"
bool is_backup_name(std::string_view name, std::string_view source, std::string_view label) {
  const std::string head = std::string(source) + "." + std::string(label) + "-";
  if (!name.starts_with(head)) return false;
  std::string_view rest = name.substr(head.size());
  // The time stamp takes 8+1+6+1+9 = 25 characters, then a dash and 32 hex digits, 58 in all. This
  // check has to come first, because the indexing and substr calls below rely on that length.
  if (rest.size() != 25 + 1 + 32) return false;
  auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
  return digits(rest.substr(0, 8)) && rest[8] == '-' && digits(rest.substr(9, 6)) && rest[15] == '.' &&
         digits(rest.substr(16, 9)) && rest[25] == '-' && is_lower_hex(rest.substr(26));
}

TEST(WriteFileAtomically, ProtectionOfTheNewFile) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    std::uint32_t mode;
    bool keep_owner_only;
    mode_t expected;
  };
  // The `mode` argument counts for a new file only: shared.json is written with 0600 but keeps its
  // 0644. keep_owner_only overrides both the argument and the existing mode, giving 0600.
  const Case cases[] = {
      {"new-kept.json", std::nullopt, 0644, true, 0600},
      {"new-restored.json", std::nullopt, 0640, false, 0640},
      {"shared.json", 0644, 0600, false, 0644},
      // A file that will hold the API key never stays readable by others.
      {"key.json", 0644, 0644, true, 0600},
  };
  for (const auto& c : cases) {
    const fs::path target = dir / "nested" / c.name;
    fs::create_directories(target.parent_path());
    if (c.existing) put_file(target, "old", *c.existing);
    ASSERT_TRUE(write_file_atomically(target, "new", c.mode, c.keep_owner_only).has_value()) << c.name;
    EXPECT_EQ(file_text(target), "new") << c.name;
    EXPECT_EQ(mode_of(target), c.expected) << c.name;
  }
  // Four targets and nothing else, so no temporary file was left among them.
  EXPECT_EQ(names_in(dir / "nested").size(), 4u);
}

TEST(WriteFileAtomically, CreatesMissingParentsAndNamesItsTemporaryBesideTheTarget) {
  ScratchDir dir;
  FaultyFileOps ops;
  // The failed rename comes after the parents are made, so the folder exists and must be empty:
  // the temporary file has been removed again.
  ops.fail_nth(FileOp::kRename, 1);
  const fs::path target = dir / "a" / "b" / "config.toml";
  ASSERT_FALSE(write_file_atomically(target, "x = 1\n", 0600, false, ops).has_value());
  EXPECT_TRUE(names_in(target.parent_path()).empty());
  ASSERT_TRUE(write_file_atomically(target, "x = 1\n", 0600, false).has_value());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(file_text(target), "x = 1\n");
  // A bare relative name is refused.
  EXPECT_FALSE(write_file_atomically("config.toml", "x", 0600, true).has_value());
}

// Fail each call in turn: the target holds the old bytes or the new ones, whole, and no
// temporary file stays behind.
TEST(WriteFileAtomically, FailureMatrix) {
  ScratchDir dir;
  const fs::path target = dir / "settings.json";
  const std::string old_bytes = "{\"old\":true}\n";
  const std::string new_bytes = "{\"new\":true}\n";
  FaultyFileOps counter;
  put_file(target, old_bytes, 0644);
  ASSERT_TRUE(write_file_atomically(target, new_bytes, 0644, false, counter).has_value());
  const std::size_t total = counter.total_calls();
  const auto clean = counter.call_log();
  // Turns the zero-based log position into the one-based number fail_nth_call takes: a rename at
  // index 7 is call 8. Without a rename in the log the result would exceed `total`, and the
  // assertion below would stop the test.
  const auto rename_at =
      static_cast<std::size_t>(std::find(clean.begin(), clean.end(), FileOp::kRename) - clean.begin()) + 1;
  ASSERT_LT(rename_at, total);
  for (std::size_t n = 1; n <= total; ++n) {
    // Restores the old bytes each round, since a failure after the rename leaves the new ones in
    // place.
    put_file(target, old_bytes, 0644);
    FaultyFileOps ops;
    ops.fail_nth_call(n);
    auto written = write_file_atomically(target, new_bytes, 0644, false, ops);
    auto now = file_text(target);
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << "call " << n;
    // Only the folder's flush comes after the rename.
    EXPECT_EQ(now, n <= rename_at ? old_bytes : new_bytes) << "call " << n;
    // Past the rename the new bytes are already in place, so the test leaves open whether a failed
    // flush is reported.
    if (n <= rename_at) {
      EXPECT_FALSE(written.has_value()) << "call " << n;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"}) << "call " << n;
  }
}

TEST(CreateVerifiedBackup, IdenticalOwnerOnlyCopyUnderTheNamePattern) {
  ScratchDir dir;
  const fs::path source = dir / "settings.json";
  put_file(source, "{\"key\":\"secret\"}", 0644);
  // The second round passes empty content while the source still holds its JSON: the backup must
  // hold the bytes it was given, not a fresh read of the source. It is owner-only although the
  // source is 0644.
  for (const std::string& content : {std::string("{\"key\":\"secret\"}"), std::string()}) {
    auto backup = create_verified_backup(source, content, kBackupLabel);
    ASSERT_TRUE(backup.has_value()) << backup.error().describe();
    EXPECT_EQ(backup->parent_path(), dir.path());
    EXPECT_TRUE(is_backup_name(backup->filename().string(), "settings.json", "bak")) << *backup;
    EXPECT_EQ(file_text(*backup), content);
    EXPECT_EQ(mode_of(*backup), 0600u);
  }
  auto rollback = create_verified_backup(source, "x", rollback_label("00ff"));
  ASSERT_TRUE(rollback.has_value());
  EXPECT_TRUE(is_backup_name(rollback->filename().string(), "settings.json", "rollback-00ff"));
  // The source, two "bak" copies and one rollback copy.
  EXPECT_EQ(names_in(dir.path()).size(), 4u);
}

// With the same instant in both names, the 32 hex digits are what keeps them apart. The source
// a.json does not exist here, as the content comes from the caller.
TEST(CreateVerifiedBackup, TwoBackupsInOneInstantGetDifferentNames) {
  ScratchDir dir;
  SteppedClock frozen;
  auto a = create_verified_backup(dir / "a.json", "1", kBackupLabel, platform::system_file_ops(), frozen);
  auto b = create_verified_backup(dir / "a.json", "1", kBackupLabel, platform::system_file_ops(), frozen);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
}

TEST(CreateVerifiedBackup, SixteenTakenNamesInARow) {
  ScratchDir dir;
  FaultyFileOps ops;
  // EEXIST from link means the name is taken, so each attempt picks another name. After 16
  // attempts the call gives up with its own error, and the empty folder shows that the staged copy
  // was removed as well.
  ops.fail_from(FileOp::kLink, 1, IoError::from_errno(EEXIST));
  auto backup = create_verified_backup(dir / "a.json", "1", kBackupLabel, ops);
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().text, kNoUniqueBackupPath);
  EXPECT_EQ(ops.calls(FileOp::kLink), 16u);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(CreateVerifiedBackup, NoUnverifiedBackupIsLeftBehind) {
  ScratchDir dir;
  FaultyFileOps counter;
  ASSERT_TRUE(create_verified_backup(dir / "a.json", "content", kBackupLabel, counter).has_value());
  const std::size_t total = counter.total_calls();
  for (std::size_t n = 1; n <= total; ++n) {
    // A new folder for each round, so that leftovers of one failure are not counted in the next.
    ScratchDir fresh;
    FaultyFileOps ops;
    ops.fail_nth_call(n);
    auto backup = create_verified_backup(fresh / "a.json", "content", kBackupLabel, ops);
    const auto names = names_in(fresh.path());
    if (backup) {
      // A staging name whose removal failed may stay; it is owner-only like the backup.
      EXPECT_TRUE(names.size() == 1u || ops.call_log()[n - 1] == FileOp::kUnlink) << "call " << n;
      EXPECT_EQ(file_text(*backup), "content") << "call " << n;
    } else {
      // The removal of a failed backup may itself be the failed call.
      EXPECT_TRUE(names.empty() || ops.call_log()[n - 1] == FileOp::kUnlink) << "call " << n;
    }
  }
}

TEST(VerifyBackupReadback, Refusals) {
  ScratchDir dir;
  put_file(dir / "b", "abc");
  fs::create_symlink(dir / "b", dir / "link");
  fs::create_directory(dir / "folder");
  EXPECT_TRUE(verify_backup_readback(dir / "b", "abc").has_value());
  // "abd" has the right length but a wrong byte, while "ab" is shorter than the file; both give
  // the same mismatch error.
  EXPECT_EQ(verify_backup_readback(dir / "b", "abd").error().text, kBackupContentMismatch);
  EXPECT_EQ(verify_backup_readback(dir / "b", "ab").error().text, kBackupContentMismatch);
  // The link leads to a file with matching bytes and is still refused, so what the path names is
  // judged apart from the content.
  EXPECT_EQ(verify_backup_readback(dir / "link", "abc").error().text, kBackupIdentityUnsafe);
  EXPECT_EQ(verify_backup_readback(dir / "folder", "").error().text, kBackupIdentityUnsafe);
  // A missing backup keeps its I/O error, so a caller can tell it from one with wrong content.
  EXPECT_TRUE(verify_backup_readback(dir / "missing", "").error().io.is_not_found());
  FaultyFileOps ops;
  ops.fail_nth(FileOp::kRead, 1);
  EXPECT_EQ(verify_backup_readback(dir / "b", "abc", ops).error().text, kBackupReadBackFailed);
}

TEST(RemoveJournalFile, AnAbsentFileCountsAsRemoved) {
  ScratchDir dir;
  put_file(dir / "j", "x");
  EXPECT_TRUE(remove_journal_file(dir / "j").has_value());
  EXPECT_FALSE(fs::exists(dir / "j"));
  // The second removal finds nothing and still succeeds, so it can be repeated after an
  // interruption. Other errors, such as EBUSY below, reach the caller.
  EXPECT_TRUE(remove_journal_file(dir / "j").has_value());
  FaultyFileOps ops;
  ops.fail_nth(FileOp::kUnlink, 1, IoError::from_errno(EBUSY));
  put_file(dir / "j", "x");
  EXPECT_TRUE(remove_journal_file(dir / "j", ops).error().io.is_os(EBUSY));
}

TEST(BackupTimestamp, NineDigitsOfNanoseconds) {
  const auto at = contract::from_unix_seconds(1'781'234'567) + std::chrono::nanoseconds(1'200);
  // The second 1781234567 is 2026-06-12 03:22:47 UTC, and 1200 nanoseconds are padded with zeros
  // to nine digits.
  EXPECT_EQ(backup_timestamp(at), "20260612-032247.000001200");
  // A name that is not valid UTF-8, or an empty one after a trailing slash, is replaced by the
  // fallback in the second argument.
  EXPECT_EQ(name_for_derived_file("/x/\xFF", "backup"), "backup");
  EXPECT_EQ(name_for_derived_file("/x/", "tmp"), "tmp");
}

}  // namespace
}  // namespace lorq::agent_engine
