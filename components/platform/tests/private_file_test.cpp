/*
 * Tests creating, checking, reading and replacing files and folders that belong to one user alone.
 * The tests run on a ScratchDir and mostly pass a FaultyFileOps, which performs the file
 * operations but can fail a chosen call, report another owner and count what was called. Tables
 * cover the single refusals; the failure matrices then repeat an operation once for each call it
 * makes, with that call failing. After a failure the tests look at the disk as well as the error:
 * the old or new content must be whole and, save where a failed unlink leaves one, no temporary
 * may remain. Some cases run in a child process without root's rights, because root passes
 * permission checks.
 */
#include <lorq/platform/access_list.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::platform {
namespace {

using contract::testing::ScratchDir;
using Code = PrivateFileErrorCode;
namespace fs = std::filesystem;

// 512 * 1024 bytes, the largest size the reads here accept; a file of exactly this size still
// fits.
constexpr std::size_t kLimit = 524288;

// The prefix has to match the one temporaries() looks for, or leftovers would go unseen. The
// nullopt means that no other file's access is copied, so the 0600 applies.
WriteOptions stage_options() { return WriteOptions{".identity-stage-", 0600, std::nullopt}; }

// Names in the folder other than the ones a test made itself.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : contract::testing::names_in(dir)) {
    if (name.starts_with(".identity-stage-")) out.push_back(name);
  }
  return out;
}

class PrivateDir : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(PrivateDir, CreatesMissingParentsOwnerOnly) {
  // None of the three levels exists yet, and the parents made on the way must be as closed as the
  // leaf itself.
  fs::path leaf = dir_ / "a/b/identity";
  ASSERT_TRUE(create_private_dir(leaf).has_value());
  EXPECT_EQ(contract::testing::mode_of(dir_ / "a"), 0700U);
  EXPECT_EQ(contract::testing::mode_of(dir_ / "a/b"), 0700U);
  EXPECT_TRUE(is_private_to_current_user(leaf));
  // A second call on the existing folder is fine.
  ASSERT_TRUE(create_private_dir(leaf.string() + "/").has_value());
}

TEST_F(PrivateDir, ExistingOpenFolderIsMadePrivateButParentsAreLeft) {
  // The modes are set by chmod afterwards, as those given at creation depend on the umask of the
  // run. Only the folder asked for is tightened, from 0755 to 0700; its parent may be shared with
  // others and keeps 0755.
  fs::create_directories(dir_ / "shared/identity");
  ::chmod((dir_ / "shared").c_str(), 0755);
  ::chmod((dir_ / "shared/identity").c_str(), 0755);
  ASSERT_TRUE(create_private_dir(dir_ / "shared/identity").has_value());
  EXPECT_EQ(contract::testing::mode_of(dir_ / "shared/identity"), 0700U);
  EXPECT_EQ(contract::testing::mode_of(dir_ / "shared"), 0755U);
}

TEST_F(PrivateDir, RefusalTable) {
  contract::testing::put_file(dir_ / "file", "x");
  fs::create_directory(dir_ / "real");
  // The link leads to a folder that would be accepted by itself, so the refusal is due to the link
  // alone.
  fs::create_symlink(dir_ / "real", dir_ / "link");
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(FaultyFileOps&)> arm;
    PrivateFileError error;
  };
  // An empty arm means that no fault is set. The NUL case gives the length 3 explicitly, as the
  // string would otherwise end at the NUL; a system call would see just the part before it and act
  // on another path.
  const std::vector<Case> cases = {
      {"a file", dir_ / "file", {}, PrivateFileError::of(Code::kWrongType)},
      {"a link to a folder", dir_ / "link", {}, PrivateFileError::of(Code::kWrongType)},
      {"another owner", dir_ / "real", [](FaultyFileOps& ops) { ops.report_owner(current_uid() + 1); },
       PrivateFileError::of(Code::kNotPrivate)},
      {"mkdir fails", dir_ / "new",
       [](FaultyFileOps& ops) { ops.fail_nth(FileOp::kMkdir, 1, IoError::from_errno(EROFS)); },
       PrivateFileError::unavailable(IoError::from_errno(EROFS))},
      {"chmod fails", dir_ / "real",
       [](FaultyFileOps& ops) { ops.fail_nth(FileOp::kFchmod, 1, IoError::from_errno(EPERM)); },
       PrivateFileError::unavailable(IoError::from_errno(EPERM))},
      {"NUL in path", fs::path(std::string("a\0b", 3)), {}, PrivateFileError::unavailable(IoError::invalid_input())},
  };
  for (const Case& c : cases) {
    // A new object for each case, since fail_nth counts calls from the object's start and a fault
    // must not carry over.
    FaultyFileOps ops;
    if (c.arm) c.arm(ops);
    auto result = create_private_dir(c.path, ops);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

class PrivateFiles : public ::testing::Test {
 protected:
  // Writes a file with the given mode into the test's folder and hands back its path; owner-only
  // unless the test asks for more.
  fs::path file(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    fs::path path = dir_ / name;
    contract::testing::put_file(path, bytes, mode);
    return path;
  }

  ScratchDir dir_;
};

TEST_F(PrivateFiles, CheckReappliesOwnerOnlyAccess) {
  // The file starts out readable by others, and the check must repair that instead of refusing it.
  fs::path f = file("state.json", "{}", 0644);
  ASSERT_TRUE(check_private_file(f).has_value());
  EXPECT_EQ(contract::testing::mode_of(f), 0600U);
}

TEST_F(PrivateFiles, CheckRefusalTable) {
  fs::create_directory(dir_ / "folder");
  fs::path target = file("target", "x");
  fs::create_symlink(target, dir_ / "link");
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  // Open to others, so the check has to change it (an owner-only file is left as it is).
  fs::path open = file("open", "x", 0644);
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(FaultyFileOps&)> arm;
    PrivateFileError error;
  };
  // What is no regular file gives kWrongType and another owner kNotPrivate, while a failed system
  // call keeps its errno inside kUnavailable. The link points to a file the user owns, so it is
  // refused for being a link.
  const std::vector<Case> cases = {
      {"missing", dir_ / "none", {}, PrivateFileError::unavailable(IoError::from_errno(ENOENT))},
      {"a folder", dir_ / "folder", {}, PrivateFileError::of(Code::kWrongType)},
      {"a link", dir_ / "link", {}, PrivateFileError::of(Code::kWrongType)},
      {"a FIFO", dir_ / "fifo", {}, PrivateFileError::of(Code::kWrongType)},
      {"another owner", target, [](FaultyFileOps& ops) { ops.report_owner(current_uid() + 1); },
       PrivateFileError::of(Code::kNotPrivate)},
      {"chmod fails", open, [](FaultyFileOps& ops) { ops.fail_nth(FileOp::kFchmod, 1, IoError::from_errno(EPERM)); },
       PrivateFileError::unavailable(IoError::from_errno(EPERM))},
  };
  for (const Case& c : cases) {
    FaultyFileOps ops;
    if (c.arm) c.arm(ops);
    auto result = check_private_file(c.path, ops);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(PrivateFiles, ReadsUpToTheLimitAndNoFurther) {
  struct Case {
    const char* name;
    std::size_t size;
    bool fits;
  };
  // The limit itself is allowed: 524288 bytes are read, 524289 are refused.
  const Case cases[] = {{"empty", 0, true}, {"at the limit", kLimit, true}, {"one past", kLimit + 1, false}};
  for (const Case& c : cases) {
    fs::path f = file("state.json", std::string(c.size, 'a'));
    auto read = read_private_file(f, kLimit);
    if (c.fits) {
      ASSERT_TRUE(read.has_value()) << c.name;
      // Two layers: the outer result holds an error or an answer, and the answer is empty when
      // there is no such file. An empty file is therefore present with size 0, not absent.
      ASSERT_TRUE(read->has_value()) << c.name;
      EXPECT_EQ((*read)->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), PrivateFileError::of(Code::kTooLarge)) << c.name;
      // Too much content says something about the file's state, not about the system failing to
      // read it.
      EXPECT_TRUE(read.error().invalid_state());
    }
  }
}

// The size hint only sizes the buffer: a file larger or smaller than it is read whole, and
// one past the limit is refused whatever the hint said.
TEST_F(PrivateFiles, AnOpenFileIsReadWholeWhateverTheSizeHint) {
  struct Case {
    std::size_t size;
    std::uint64_t hint;
  };
  // The pairs cover a hint that is exact, missing, too small (65536 for 70000 bytes) and too large
  // (1 << 20, beyond even the limit). In the last pair the hint fits the limit but the file is one
  // byte longer, so reading must go on far enough to notice that byte.
  const Case cases[] = {{0, 0},         {1, 0},           {70000, 70000},   {70000, 0},
                        {70000, 65536}, {70000, 1 << 20}, {kLimit, kLimit}, {kLimit + 1, kLimit}};
  for (const Case& c : cases) {
    std::string text(c.size, 'a');
    // Marks every 4099th byte with a letter that depends on its position: 'b' at 0, 'u' at 4099,
    // 't' at 8198. A block lost, repeated or swapped while the buffer grows then changes the text,
    // which equal bytes would hide.
    for (std::size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('b' + i % 20);
    fs::path f = file("state.json", text);
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto read = read_open_file(fd, kLimit, c.hint, system_file_ops());
    ::close(fd);
    if (c.size > kLimit) {
      ASSERT_FALSE(read.has_value()) << c.size << " " << c.hint;
      EXPECT_EQ(read.error(), PrivateFileError::of(Code::kTooLarge));
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.size << " " << c.hint;
    EXPECT_EQ(read->view(), text) << c.size << " " << c.hint;
  }
}

TEST_F(PrivateFiles, MissingFileIsAbsentAndNotCreated) {
  // A missing file is a successful answer without content, unlike in check_private_file, where it
  // is an error. The empty folder below shows that the read did not create it.
  auto read = read_private_file(dir_ / "state.json", kLimit);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(contract::testing::names_in(dir_.path()).empty());
}

TEST_F(PrivateFiles, ReadRefusalTable) {
  fs::create_directory(dir_ / "folder");
  fs::path target = file("target", "secret");
  fs::create_symlink(target, dir_ / "link");
  // A FIFO without a writer would block a plain open for reading forever.
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  // Open to others, so the check has to change it (an owner-only file is left as it is).
  fs::path open = file("open", "x", 0644);
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(FaultyFileOps&)> arm;
    PrivateFileError error;
  };
  // The last three cases fail the metadata, the open and the read in turn, and each errno must
  // reach the caller unchanged. None of these may look like a missing file, which a caller could
  // take as leave to start afresh.
  const std::vector<Case> cases = {
      {"a folder", dir_ / "folder", {}, PrivateFileError::of(Code::kWrongType)},
      {"a link", dir_ / "link", {}, PrivateFileError::of(Code::kWrongType)},
      {"a FIFO", dir_ / "fifo", {}, PrivateFileError::of(Code::kWrongType)},
      {"another owner", target, [](FaultyFileOps& ops) { ops.report_owner(current_uid() + 1); },
       PrivateFileError::of(Code::kNotPrivate)},
      {"metadata fails", target, [](FaultyFileOps& ops) { ops.fail_nth(FileOp::kLstat, 1, IoError::from_errno(EIO)); },
       PrivateFileError::unavailable(IoError::from_errno(EIO))},
      {"open fails", target, [](FaultyFileOps& ops) { ops.fail_nth(FileOp::kOpen, 1, IoError::from_errno(EMFILE)); },
       PrivateFileError::unavailable(IoError::from_errno(EMFILE))},
      {"read fails", target, [](FaultyFileOps& ops) { ops.fail_nth(FileOp::kRead, 1, IoError::from_errno(EIO)); },
       PrivateFileError::unavailable(IoError::from_errno(EIO))},
  };
  for (const Case& c : cases) {
    FaultyFileOps ops;
    if (c.arm) c.arm(ops);
    auto result = read_private_file(c.path, kLimit, ops);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(PrivateFiles, ReadRetriesAnInterruptedRead) {
  fs::path f = file("state.json", "{\"a\":1}");
  FaultyFileOps ops;
  // EINTR means that a signal arrived before any data did, so the read has to be repeated and not
  // reported.
  ops.fail_nth(FileOp::kRead, 1, IoError::from_errno(EINTR));
  auto read = read_private_file(f, kLimit, ops);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->view(), "{\"a\":1}");
}

TEST_F(PrivateFiles, OwnershipRulesOfTheCheckedReader) {
  fs::path f = file("desktop-state.json", "{}", 0644);
  FaultyFileOps other;
  // The file really belongs to the current user; only what these operations report differs, so no
  // root rights are needed.
  other.report_owner(current_uid() + 1);

  // kAny does not look at the owner, so even a file reported as someone else's is read.
  auto any = read_checked_file(f, ReadOptions{64, FileOwnership::kAny}, other);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ((*any)->view(), "{}");

  auto mine = read_checked_file(f, ReadOptions{64, FileOwnership::kCurrentUser});
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(contract::testing::mode_of(f), 0644U) << "a reader that only checks the owner changes nothing";

  auto theirs = read_checked_file(f, ReadOptions{64, FileOwnership::kCurrentUser}, other);
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error().code, Code::kNotPrivate);

  // Has to stay last: kPrivate changes the mode to 0600, which would spoil the 0644 check above.
  auto private_read = read_checked_file(f, ReadOptions{64, FileOwnership::kPrivate});
  ASSERT_TRUE(private_read.has_value());
  EXPECT_EQ(contract::testing::mode_of(f), 0600U);
}

TEST_F(PrivateFiles, WriteCreatesAnOwnerOnlyFile) {
  fs::path f = dir_ / "state.json";
  ASSERT_TRUE(write_private_file(f, "new", stage_options()).has_value());
  EXPECT_EQ(contract::testing::file_text(f), "new");
  EXPECT_EQ(contract::testing::mode_of(f), 0600U);
  EXPECT_TRUE(is_private_to_current_user(f));
  // The full list of names shows that the temporary file is gone as well.
  EXPECT_EQ(contract::testing::names_in(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(PrivateFiles, WriteReplacesWholeThroughANewFile) {
  fs::path f = file("state.json", "old old old", 0644);
  struct stat before {};
  ::stat(f.c_str(), &before);
  ASSERT_TRUE(write_private_file(f, "new", stage_options()).has_value());
  struct stat after {};
  ::stat(f.c_str(), &after);
  EXPECT_EQ(contract::testing::file_text(f), "new");
  // A different inode means the name now leads to a new file. A reader that has the old one open
  // keeps its old content whole and never sees a mixture.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The mode comes from the options; the 0644 of the replaced file is not carried over.
  EXPECT_EQ(contract::testing::mode_of(f), 0600U);
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

TEST_F(PrivateFiles, WriteKeepsGoingThroughShortAndInterruptedWrites) {
  fs::path f = dir_ / "state.json";
  const std::string bytes(10000, 'z');
  FaultyFileOps ops;
  // At most 777 bytes go out per call, so 10000 bytes need 13 calls: 12 full ones make 9324 and
  // the last takes 676. The interrupted second call has to be repeated, which makes at least 14.
  ops.limit_writes(777);
  ops.fail_nth(FileOp::kWrite, 2, IoError::from_errno(EINTR));
  ASSERT_TRUE(write_private_file(f, bytes, stage_options(), ops).has_value());
  EXPECT_EQ(contract::testing::file_text(f), bytes);
  EXPECT_GT(ops.calls(FileOp::kWrite), 13U);
}

TEST_F(PrivateFiles, WriteThatTakesNothingFails) {
  fs::path f = file("state.json", "old");
  FaultyFileOps ops;
  // A write that accepts no bytes and gives no error would keep a plain loop going forever, so it
  // has to end as a failure with the old file in place.
  ops.limit_writes(0);
  auto result = write_private_file(f, "new", stage_options(), ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, Code::kUnavailable);
  EXPECT_EQ(contract::testing::file_text(f), "old");
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

TEST_F(PrivateFiles, WriteModesAndAccessSources) {
  // The caller's mode.
  fs::path shared = dir_ / "shared.json";
  // No file to copy access from, so the mode in the options is used, even one that others can
  // read.
  ASSERT_TRUE(write_private_file(shared, "s", WriteOptions{".stage-", 0644, std::nullopt}).has_value());
  EXPECT_EQ(contract::testing::mode_of(shared), 0644U);

  // The access of the file being replaced.
  fs::path config = file("settings.json", "{}", 0640);
  // The third option names the file whose access is taken over: its 0640 wins over the 0600 given
  // beside it.
  ASSERT_TRUE(write_private_file(config, "{\"x\":1}", WriteOptions{".settings-", 0600, config}).has_value());
  EXPECT_EQ(contract::testing::mode_of(config), 0640U);
  EXPECT_EQ(contract::testing::file_text(config), "{\"x\":1}");
}

TEST_F(PrivateFiles, WriteInAFolderWithAnInheritedListStaysOwnerOnly) {
  fs::create_directory(dir_ / "inherit");
  // A default access list on a folder is passed on to files created in it, so the new file would
  // start with entries for others. File systems without such lists cannot show this, hence the
  // skip.
  if (!contract::testing::set_acl_on(dir_ / "inherit", "system.posix_acl_default")) {
    GTEST_SKIP() << "file system keeps no access lists";
  }
  fs::path f = dir_ / "inherit/state.json";
  ASSERT_TRUE(write_private_file(f, "x", stage_options()).has_value());
  // The mode bits alone would not tell: a remaining list can name further users, so its absence is
  // checked separately.
  EXPECT_FALSE(contract::testing::has_xattr(f, "system.posix_acl_access"));
  EXPECT_TRUE(is_private_to_current_user(f));
}

TEST_F(PrivateFiles, WriteArgumentErrors) {
  struct Case {
    const char* name;
    fs::path target;
    std::string prefix;
  };
  // A bare file name has no folder part to put the temporary in. An empty prefix would leave
  // temporaries without a mark, and one with a separator would place them outside the target's
  // folder, where a rename may not work.
  const Case cases[] = {
      {"no folder", fs::path("state.json"), ".identity-stage-"},
      {"empty prefix", dir_ / "state.json", ""},
      {"prefix with a separator", dir_ / "state.json", "../x"},
  };
  for (const Case& c : cases) {
    auto result = write_private_file(c.target, "x", WriteOptions{c.prefix, 0600, std::nullopt});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), PrivateFileError::unavailable(IoError::invalid_input())) << c.name;
  }
  // The arguments are refused before anything is created.
  EXPECT_TRUE(contract::testing::names_in(dir_.path()).empty());
}

TEST_F(PrivateFiles, InjectedRenameFailureLeavesTargetIdenticalAndNoTemporary) {
  fs::path f = file("state.json", "old bytes\n");
  FaultyFileOps ops;
  // EXDEV is what rename gives across file systems. By then the new content has been written, so
  // the temporary has to be cleaned up on the way out.
  ops.fail_nth(FileOp::kRename, 1, IoError::from_errno(EXDEV));
  auto result = write_private_file(f, "new bytes\n", stage_options(), ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PrivateFileError::unavailable(IoError::from_errno(EXDEV)));
  EXPECT_EQ(contract::testing::file_text(f), "old bytes\n");
  EXPECT_EQ(contract::testing::names_in(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(PrivateFiles, EachWriteUsesAFreshTemporaryName) {
  fs::path f = file("state.json", "old");
  // A temporary left by a crashed writer does not disturb the next one.
  contract::testing::put_file(dir_ / ".identity-stage-00000000-0000-4000-8000-000000000000", "crash");
  ASSERT_TRUE(write_private_file(f, "new", stage_options()).has_value());
  ASSERT_TRUE(write_private_file(f, "newer", stage_options()).has_value());
  EXPECT_EQ(contract::testing::file_text(f), "newer");
  // The one left is the crashed writer's: it is neither reused nor removed, and the two writes
  // cleaned up their own.
  EXPECT_EQ(temporaries(dir_.path()).size(), 1U);
}

// Runs `operation` once cleanly to count its calls, then once for every call with that
// call failing, and hands each outcome to `check`.
void run_failure_matrix(const std::function<void()>& prepare,
                        const std::function<PrivateFileResult<void>(FileOps&)>& operation,
                        const std::function<void(std::size_t failed_call, FileOp op, bool succeeded)>& check) {
  // Returns void because the fatal assertions of GoogleTest end the function with a plain return.
  // The starting state is set up again before every run, since the run before may have changed the
  // disk.
  prepare();
  FaultyFileOps clean;
  ASSERT_TRUE(operation(clean).has_value());
  // Gives the kind of each call by position. This relies on a run making the same calls as the
  // clean one up to the call that fails.
  const std::vector<FileOp> calls = clean.call_log();
  ASSERT_FALSE(calls.empty());
  // Calls are counted from 1 and the vector from 0, hence the n - 1 when the operation is handed
  // to check.
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    prepare();
    FaultyFileOps ops;
    ops.fail_nth_call(n);
    auto result = operation(ops);
    // Shows that the nth call was reached; otherwise an untouched run would be taken for one that
    // survived a failure.
    ASSERT_EQ(ops.injected_failures(), 1U) << "call " << n;
    check(n, calls[n - 1], result.has_value());
  }
}

TEST_F(PrivateFiles, ReplaceFailureMatrixKeepsOldOrNewWhole) {
  const fs::path f = dir_ / "state.json";
  const std::string old_bytes(3000, 'o');
  const std::string new_bytes(5000, 'n');
  std::size_t rename_call = 0;
  {
    contract::testing::put_file(f, old_bytes);
    FaultyFileOps probe;
    ASSERT_TRUE(write_private_file(f, new_bytes, stage_options(), probe).has_value());
    auto log = probe.call_log();
    // The position of the rename counted from 1, as fail_nth_call counts. It is the point where
    // the target changes from the old content to the new.
    rename_call = static_cast<std::size_t>(std::find(log.begin(), log.end(), FileOp::kRename) - log.begin()) + 1;
  }
  run_failure_matrix([&] { contract::testing::put_file(f, old_bytes); },
                     [&](FileOps& ops) { return write_private_file(f, new_bytes, stage_options(), ops); },
                     [&](std::size_t n, FileOp op, bool succeeded) {
                       // Every call of the write matters: none may fail unnoticed.
                       EXPECT_FALSE(succeeded) << "call " << n;
                       auto now = contract::testing::file_text(f);
                       // Up to and including the rename the old content must stand; after it the
                       // new one does, although the write reports an error. If the rename were
                       // call 8, failures at 1 to 8 would leave 3000 bytes of 'o' and later ones
                       // 5000 bytes of 'n'.
                       if (n <= rename_call) {
                         EXPECT_EQ(now, old_bytes) << "call " << n << " op " << static_cast<int>(op);
                       } else {
                         EXPECT_EQ(now, new_bytes) << "call " << n << " op " << static_cast<int>(op);
                       }
                       EXPECT_TRUE(temporaries(dir_.path()).empty()) << "call " << n;
                       EXPECT_EQ(contract::testing::mode_of(f), 0600U) << "call " << n;
                     });
}

TEST_F(PrivateFiles, CreateFailureMatrixLeavesNothingOrTheWholeFile) {
  const fs::path f = dir_ / "journal.json";
  const std::string bytes(4000, 'j');
  run_failure_matrix(
      [&] {
        // Clears the whole folder, since creation refuses an existing target and a failed unlink
        // leaves a temporary behind from the run before.
        std::error_code ec;
        for (const auto& name : contract::testing::names_in(dir_.path())) fs::remove(dir_ / name, ec);
      },
      [&](FileOps& ops) { return write_new_private_file(f, bytes, stage_options(), ops); },
      [&](std::size_t n, FileOp op, bool succeeded) {
        auto now = contract::testing::file_text(f);
        // Absent or complete are the only two outcomes allowed; a part of the content under the
        // final name is never acceptable.
        EXPECT_TRUE(!now.has_value() || *now == bytes) << "call " << n;
        if (op == FileOp::kUnlink) {
          // The linked file is complete; the temporary name could not be removed.
          EXPECT_TRUE(succeeded) << "call " << n;
          EXPECT_EQ(now, bytes);
        } else {
          EXPECT_FALSE(succeeded) << "call " << n;
          EXPECT_TRUE(temporaries(dir_.path()).empty()) << "call " << n;
        }
      });
}

// A file system that cannot sync folders answers their fsync with EINVAL: the change is
// made all the same and stands. Any other failure of the folder's fsync, and EINVAL from
// the file's own fsync, stay errors.
TEST_F(PrivateFiles, AFolderThatCannotBeSyncedIsNoFailure) {
  struct Case {
    const char* name;
    std::function<bool(FileOps&)> run;
    std::size_t folder_fsync;  // which fsync of the call is the folder's
    std::function<bool()> changed;
  };
  const fs::path target = dir_ / "state.json";
  const fs::path created = dir_ / "journal.json";
  // Replace and create sync the new file first and the folder second, so the folder's call is
  // number 2. Setting aside and syncing a folder write no content, so theirs is number 1.
  const std::vector<Case> cases = {
      {"replace", [&](FileOps& ops) { return write_private_file(target, "new", stage_options(), ops).has_value(); }, 2,
       [&] { return contract::testing::file_text(target) == "new"; }},
      {"create", [&](FileOps& ops) { return write_new_private_file(created, "new", stage_options(), ops).has_value(); },
       2, [&] { return contract::testing::file_text(created) == "new"; }},
      {"set aside", [&](FileOps& ops) { return set_aside_file(target, contract::now_utc(), ops).has_value(); }, 1,
       [&] { return !fs::exists(target); }},
      {"folder alone", [&](FileOps& ops) { return sync_directory(dir_.path(), ops).has_value(); }, 1,
       [] { return true; }},
  };
  struct Fault {
    int error;
    bool on_folder;
    bool succeeds;
  };
  // EINVAL is forgiven for the folder alone. The last entry puts the same errno on the file's own
  // fsync, where it means that the content may not have reached the disk.
  const Fault faults[] = {{EINVAL, true, true}, {EIO, true, false}, {EROFS, true, false}, {EINVAL, false, false}};
  for (const Case& c : cases) {
    for (const Fault& fault : faults) {
      if (!fault.on_folder && c.folder_fsync == 1) continue;  // no fsync of a file here
      SCOPED_TRACE(std::string(c.name) + " errno " + std::to_string(fault.error) +
                   (fault.on_folder ? "" : " on the file"));
      std::error_code ignored;
      // Put back before each run: creating refuses an existing file, and setting aside has moved
      // the target away.
      fs::remove(created, ignored);
      contract::testing::put_file(target, "old");
      FaultyFileOps ops;
      ops.fail_nth(FileOp::kFsync, fault.on_folder ? c.folder_fsync : 1, IoError::from_errno(fault.error));
      EXPECT_EQ(c.run(ops), fault.succeeds);
      // Guards the folder_fsync numbers above: were one too high, no fault would strike and a
      // success would prove nothing.
      EXPECT_EQ(ops.injected_failures(), 1U);
      if (fault.succeeds) {
        EXPECT_TRUE(c.changed());
      }
      EXPECT_TRUE(temporaries(dir_.path()).empty());
    }
  }
}

// Runs `body` in a child process under an unprivileged user id (as root the system would
// let every open through); the child's exit code is the body's verdict.
int run_unprivileged(const std::filesystem::path& dir, const std::function<bool()>& body) {
  // The rights are dropped in a child because a process that gives up root for all its user ids
  // cannot take it back, and later tests run in the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      // The order matters: the folder is handed over while still root, and the group ids change
      // before the user ids, because without root neither could be done.
      if (::chown(dir.c_str(), 65534, 65534) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        std::_Exit(3);
      }
    }
    // Leaves without running the test program's own exit work a second time. The codes are 0 for
    // true, 1 for false and 3 when the rights could not be dropped; a child ended by a signal
    // becomes -1 below.
    std::_Exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PrivateFiles, AnOwnersFileThatShutsOutItsOwnerIsRepairedBeforeItIsOpened) {
  // The body answers with a bool because assertion failures recorded in the child would not reach
  // the parent's results.
  const auto verdict = run_unprivileged(dir_.path(), [&] {
    // No access at all, write only, and read only: each lacks something of 0600, and the first two
    // would make a plain open for reading fail.
    for (const mode_t mode : {0000, 0200, 0400}) {
      // to_string gives decimal numbers, so the names are state-0, state-128 and state-256, one
      // file for each mode.
      const auto path = dir_.path() / ("state-" + std::to_string(mode) + ".json");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, "{}", 2) != 2) return false;
      ::close(fd);
      // Comes after the content is written, and the mode must be set here because the file was
      // created with 0600.
      if (::chmod(path.c_str(), mode) != 0) return false;
      auto read = read_private_file(path, 1024);
      if (!read || !read->has_value() || (*read)->view() != "{}") return false;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return false;
    }
    // The lock file too.
    const auto lock = dir_.path() / "state.lock";
    // Mode 0000 does not hinder the open that creates the file, only later ones, so the lock has
    // to change the mode before it can open the file.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0000);
    if (fd < 0) return false;
    ::close(fd);
    return lock_private_file(lock, RetrySchedule::within(std::chrono::milliseconds(100), std::chrono::milliseconds(10)))
        .has_value();
  });
  EXPECT_EQ(verdict, 0);
}

// Another user's file or folder is refused as it is: no access list removed, no mode
// set, before the owner is known (root could change both).
TEST_F(PrivateFiles, AnotherUsersFileIsRefusedBeforeAnyRepair) {
  // Both entries are open to others and so would need a repair; that makes it visible if one was
  // done before the owner was looked at.
  const fs::path state = file("state.json", "{}", 0644);
  fs::create_directory(dir_ / "folder");
  ::chmod((dir_ / "folder").c_str(), 0755);
  struct Case {
    const char* name;
    std::function<PrivateFileError(FaultyFileOps&)> run;
  };
  const std::vector<Case> cases = {
      {"check", [&](FaultyFileOps& ops) { return check_private_file(state, ops).error(); }},
      {"read", [&](FaultyFileOps& ops) { return read_private_file(state, kLimit, ops).error(); }},
      {"lock",
       [&](FaultyFileOps& ops) {
         return lock_private_file(
                    state, RetrySchedule::within(std::chrono::milliseconds(50), std::chrono::milliseconds(10)), ops)
             .error();
       }},
      {"folder", [&](FaultyFileOps& ops) { return create_private_dir(dir_ / "folder", ops).error(); }},
  };
  for (const Case& c : cases) {
    FaultyFileOps ops;
    ops.report_owner(current_uid() + 1);
    EXPECT_EQ(c.run(ops), PrivateFileError::of(Code::kNotPrivate)) << c.name;
    // Counting the calls catches a change that was made and then undone, which the modes checked
    // at the end would not show.
    EXPECT_EQ(ops.calls(FileOp::kFchmod), 0U) << c.name;
    EXPECT_EQ(ops.calls(FileOp::kRemoveAcl), 0U) << c.name;
  }
  EXPECT_EQ(contract::testing::mode_of(state), 0644U);
  EXPECT_EQ(contract::testing::mode_of(dir_ / "folder"), 0755U);
  EXPECT_EQ(contract::testing::file_text(state), "{}");
}

TEST_F(PrivateFiles, CreateRefusesAnExistingTarget) {
  fs::path f = file("journal.json", "kept");
  auto result = write_new_private_file(f, "new", stage_options());
  ASSERT_FALSE(result.has_value());
  // Creation reports the existing name itself instead of replacing it, so of two writers creating
  // the same file only one can succeed.
  EXPECT_EQ(result.error(), PrivateFileError::unavailable(IoError::from_errno(EEXIST)));
  EXPECT_EQ(contract::testing::file_text(f), "kept");
  EXPECT_EQ(contract::testing::names_in(dir_.path()), std::vector<std::string>{"journal.json"});
}

}  // namespace
}  // namespace lorq::platform

namespace lorq::platform {
namespace {

// Checks the fault injection that the tests above rest on, by numbering each call and mixing three
// kinds of fault.
TEST(FaultyFileOpsCounting, FaultsHitExactlyTheChosenCalls) {
  ScratchDir dir;
  const fs::path f = dir / "f";
  contract::testing::put_file(f, "");
  FaultyFileOps ops;
  ops.fail_nth(FileOp::kWrite, 2, IoError::from_errno(ENOSPC));
  ops.fail_from(FileOp::kFsync, 2, IoError::from_errno(EIO));
  // The sixth call overall is also the second fsync, so two faults meet there: the fsync's EIO is
  // the one returned, and the call counts as one failure.
  ops.fail_nth_call(6, IoError::from_errno(EBADF));
  auto fd = ops.open(f, O_WRONLY, 0);  // call 1
  ASSERT_TRUE(fd.has_value());
  const std::uint8_t byte = 'x';
  EXPECT_TRUE(ops.write(fd->get(), {&byte, 1}).has_value());                         // 2
  EXPECT_EQ(ops.write(fd->get(), {&byte, 1}).error(), IoError::from_errno(ENOSPC));  // 3
  EXPECT_TRUE(ops.write(fd->get(), {&byte, 1}).has_value());                         // 4
  EXPECT_TRUE(ops.fsync(fd->get()).has_value());                                     // 5
  EXPECT_EQ(ops.fsync(fd->get()).error(), IoError::from_errno(EIO));                 // 6: both faults
  EXPECT_EQ(ops.fsync(fd->get()).error(), IoError::from_errno(EIO));                 // 7
  EXPECT_EQ(ops.total_calls(), 7U);
  EXPECT_EQ(ops.calls(FileOp::kWrite), 3U);
  // Calls 3, 6 and 7. A failed call still counts in the totals but does nothing to the file, so
  // just the writes at 2 and 4 arrive and the text is "xx".
  EXPECT_EQ(ops.injected_failures(), 3U);
  EXPECT_EQ(contract::testing::file_text(f), "xx");

  // Clears the counts, so the two calls below make 2 and not 9. The descriptor opened before stays
  // usable, as the reset concerns the faults and counts.
  ops.reset();
  ops.report_owner(4242);
  EXPECT_EQ(ops.fstat(fd->get())->uid, 4242U);
  EXPECT_EQ(ops.lstat(f)->uid, 4242U);
  EXPECT_EQ(ops.total_calls(), 2U);
}

TEST(PrivateFileMatrix, EveryFailureOfAReadIsAnErrorOrTheWholeFile) {
  ScratchDir dir;
  const fs::path f = dir / "state.json";
  const std::string bytes(100000, 's');
  contract::testing::put_file(f, bytes);
  FaultyFileOps clean;
  ASSERT_TRUE(read_private_file(f, kLimit, clean).has_value());
  // Fails every call of a clean read once. A read that still succeeds must have delivered all the
  // bytes; a shortened or missing answer would pass for real content.
  for (std::size_t n = 1; n <= clean.total_calls(); ++n) {
    FaultyFileOps ops;
    ops.fail_nth_call(n);
    auto read = read_private_file(f, kLimit, ops);
    if (read.has_value()) {
      ASSERT_TRUE(read->has_value()) << "call " << n;
      EXPECT_EQ((*read)->view(), bytes) << "call " << n;
    } else {
      // A failed call of the privacy test itself counts as "not verified".
      EXPECT_TRUE(read.error().code == Code::kUnavailable || read.error().code == Code::kNotPrivate) << "call " << n;
    }
  }
}

TEST(PrivateFileMatrix, EveryFailureOfLockingLeavesNoLockHeld) {
  ScratchDir dir;
  const fs::path f = dir / "identity.lock";
  FaultyFileOps clean;
  // With a timeout of zero there is a single attempt, so no repeats are counted. The lock is a
  // temporary and is released within this statement, which puts the calls of the release into the
  // total as well.
  ASSERT_TRUE(lock_private_file(f, RetrySchedule::within(std::chrono::seconds(0), std::chrono::milliseconds(20)), clean)
                  .has_value());
  const std::size_t calls = clean.total_calls();
  for (std::size_t n = 1; n <= calls; ++n) {
    // A failed lock attempt leads to a pause before the next one; on a stepped clock the retry
    // costs no real waiting.
    contract::testing::SteppedClock clock;
    FaultyFileOps ops;
    ops.fail_nth_call(n);
    auto lock = lock_private_file(
        f, RetrySchedule::within(std::chrono::seconds(5), std::chrono::milliseconds(20), clock, clock.sleeper()), ops);
    // The lock attempt itself is retried, so only a failure before it is an error.
    if (lock.has_value()) {
      // Reached when the failing call was a lock attempt that was repeated, or belongs to the
      // release that happens later. The lock ends with this round of the loop, so the next one
      // finds the file free.
      EXPECT_TRUE(lock->held()) << "call " << n;
      continue;
    }
    // Nobody else holds the lock, so busy would wrongly blame another holder for the injected
    // failure.
    EXPECT_NE(lock.error().code, Code::kBusy) << "call " << n;
    // Nothing is left locked by the failed attempt.
    EXPECT_TRUE(
        lock_private_file(f, RetrySchedule::within(std::chrono::seconds(0), std::chrono::milliseconds(20))).has_value())
        << "call " << n;
  }
}

}  // namespace
}  // namespace lorq::platform
