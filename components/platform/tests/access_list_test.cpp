/*
 * Checks how user ids are read from processes and how files and folders are judged, made and
 * copied as owner-only. The id tests compare with the running process, a forked child and fixed
 * status texts. The file tests work on real files in a scratch folder, because modes, links and
 * access lists come from the file system. FaultyFileOps stands in where a test must fake an owner,
 * make a call fail or count calls. Tests that need root or access list support skip themselves
 * without it.
 */
#include <lorq/platform/access_list.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/test_support/file_test_support.hpp>
#include "proc_fs.hpp"

namespace lorq::platform {
namespace {

using contract::testing::ScratchDir;
namespace fs = std::filesystem;

TEST(AccessList, UserIdIsTheDecimalEffectiveUid) {
  EXPECT_EQ(current_user_sid(), std::to_string(::geteuid()));
  auto own = process_user_sid(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, current_user_sid());
}

// The child takes different real and effective ids, so that an answer taken from the wrong one
// shows up. The pipe orders the two processes: the child writes its byte after the change of ids,
// and the parent asks only after reading it.
TEST(AccessList, ProcessUserIdIsTheEffectiveUidOfThatProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Real 4243, effective 4242: the effective one is the process's user.
    if (::setresuid(4243, 4242, 4242) != 0) ::_exit(1);
    char byte = 'r';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its own write end by now. If setresuid fails and the child exits, read
  // therefore returns 0 and the assertion fails, instead of waiting for ever.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Asked while the child is still paused. The child is killed and reaped before the result is
  // asserted, so a failure leaves no process behind.
  auto sid = process_user_sid(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, "4242");
}

// Pid 0 belongs to no process that /proc lists, so it must be answered as not found and not as
// some user.
TEST(AccessList, ProcessUserIdOfNoProcessIsNotFound) {
  auto sid = process_user_sid(0);
  ASSERT_FALSE(sid.has_value());
  EXPECT_TRUE(sid.error().is_not_found());
}

// The line must hold exactly four numbers of 32 bits each, and the second is the effective id. The
// last case is 2^32, one more than fits. The second case shows that a missing final newline does
// no harm.
TEST(AccessList, StatusUidLineTable) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> effective;
  };
  const Case cases[] = {
      {"Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t0\t0\t0\t0\n", 1001},
      {"Uid:\t0\t0\t0\t0", 0},
      {"Uid:\t1000\t1001\t1002\n", std::nullopt},  // three values
      {"Uid:\t1000\tx\t1002\t1003\n", std::nullopt},
      {"Uid:\t1000\t1001\t1002\t1003\t9\n", std::nullopt},
      {"Gid:\t1\t1\t1\t1\n", std::nullopt},
      {"Uid:\t4294967296\t1\t1\t1\n", std::nullopt},  // past 32 bits
  };
  for (const Case& c : cases) {
    auto uids = proc::parse_status_uids(c.text);
    // Stops the test on a mismatch, so below both values are known to be present or absent
    // together.
    ASSERT_EQ(uids.has_value(), c.effective.has_value()) << c.text;
    if (uids) {
      EXPECT_EQ((*uids)[1], *c.effective) << c.text;
    }
  }
}

// gtest builds a new fixture object for each test, so tests can reuse short names such as "f"
// without meeting each other's files.
class AccessListFiles : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, mode_t mode) {
    fs::path path = dir_ / name;
    contract::testing::put_file(path, "x", mode);
    return path;
  }
  // The mode is set by a separate chmod because the umask would narrow the one given at creation.
  fs::path folder(const std::string& name, mode_t mode) {
    fs::path path = dir_ / name;
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
  }

  ScratchDir dir_;
};

TEST_F(AccessListFiles, RestrictedFileAndFolderArePrivate) {
  fs::path f = file("f", 0644);
  fs::path d = folder("d", 0755);
  ASSERT_TRUE(restrict_to_current_user(f, false).has_value());
  ASSERT_TRUE(restrict_to_current_user(d, true).has_value());
  EXPECT_EQ(contract::testing::mode_of(f), 0600U);
  EXPECT_EQ(contract::testing::mode_of(d), 0700U);
  EXPECT_TRUE(is_private_to_current_user(f));
  EXPECT_TRUE(is_private_to_current_user(d));
}

// Private means exactly 0600 for a file and 0700 for a folder. A stricter mode such as 0400 fails
// as well, and so does an extra set-uid or sticky bit.
TEST_F(AccessListFiles, PrivacyTestTable) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool is_private;
  };
  // The entries hold functions, so a file is made when its case runs and not while the table is
  // built.
  const std::vector<Case> cases = {
      {"file 0600", [&] { return file("a", 0600); }, true},
      {"folder 0700", [&] { return folder("b", 0700); }, true},
      {"file 0640", [&] { return file("c", 0640); }, false},
      {"file 0400", [&] { return file("d", 0400); }, false},
      {"file 0700", [&] { return file("e", 0700); }, false},
      {"file with set-uid bit", [&] { return file("f", 04600); }, false},
      {"folder 0600", [&] { return folder("g", 0600); }, false},
      {"folder 0750", [&] { return folder("h", 0750); }, false},
      {"folder with sticky bit", [&] { return folder("i", 01700); }, false},
      {"link to a private file",
       [&] {
         // The target would pass by itself, so the expected false shows that the link is judged
         // and not what it points to.
         fs::path target = file("j-target", 0600);
         fs::create_symlink(target, dir_ / "j");
         return dir_ / "j";
       },
       false},
      {"FIFO 0600",
       [&] {
         ::mkfifo((dir_ / "k").c_str(), 0600);
         return dir_ / "k";
       },
       false},
      {"missing", [&] { return dir_ / "none"; }, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_private_to_current_user(c.make()), c.is_private) << c.name;
  }
}

TEST_F(AccessListFiles, AnotherOwnerIsNotPrivate) {
  fs::path f = file("f", 0600);
  FaultyFileOps ops;
  // Reports a foreign owner without a real chown, which would need root.
  ops.report_owner(current_uid() + 1);
  EXPECT_FALSE(is_private_to_current_user(f, ops));
  // Restricting does not change the owner, so the answer stays.
  ASSERT_TRUE(restrict_to_current_user(f, false, ops).has_value());
  EXPECT_FALSE(is_private_to_current_user(f, ops));
}

// An access list can let in further users although the file was created with 0600, so the mode
// alone does not decide. Restricting must remove the list as well as set the mode.
TEST_F(AccessListFiles, ExtendedAccessListIsNotPrivateUntilRestricted) {
  fs::path f = file("f", 0600);
  if (!contract::testing::set_acl_on(f)) GTEST_SKIP() << "file system keeps no access lists";
  EXPECT_FALSE(is_private_to_current_user(f));
  ASSERT_TRUE(restrict_to_current_user(f, false).has_value());
  EXPECT_FALSE(contract::testing::has_xattr(f, "system.posix_acl_access"));
  EXPECT_EQ(contract::testing::mode_of(f), 0600U);
  EXPECT_TRUE(is_private_to_current_user(f));
}

// A default list does not open the folder itself, but new entries inherit it. A folder with mode
// 0700 that has one therefore still counts as not private.
TEST_F(AccessListFiles, FolderDefaultListIsNotPrivateUntilRestricted) {
  fs::path d = folder("d", 0700);
  if (!contract::testing::set_acl_on(d, "system.posix_acl_default"))
    GTEST_SKIP() << "file system keeps no access lists";
  EXPECT_FALSE(is_private_to_current_user(d));
  ASSERT_TRUE(restrict_to_current_user(d, true).has_value());
  EXPECT_FALSE(contract::testing::has_xattr(d, "system.posix_acl_default"));
  EXPECT_TRUE(is_private_to_current_user(d));
}

TEST_F(AccessListFiles, RestrictErrors) {
  fs::path f = file("f", 0644);
  fs::path d = folder("d", 0755);
  fs::create_symlink(f, dir_ / "link");
  struct Case {
    const char* name;
    fs::path path;
    bool directory;
    IoError error;
  };
  // The directory flag states what the caller expects, and a mismatch is refused in both
  // directions. The NUL case gives its length as 3, since the literal would otherwise end after
  // "a"; such a path must be refused, because a system call would see only "a".
  const Case cases[] = {
      {"missing", dir_ / "none", false, IoError::from_errno(ENOENT)},
      {"link", dir_ / "link", false, IoError::from_errno(ELOOP)},
      {"file as folder", f, true, IoError::from_errno(ENOTDIR)},
      {"folder as file", d, false, IoError::from_errno(EISDIR)},
      {"NUL in path", fs::path(std::string("a\0b", 3)), false, IoError::invalid_input()},
  };
  for (const Case& c : cases) {
    auto result = restrict_to_current_user(c.path, c.directory);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().describe();
  }
  // Nothing was changed through the link or by the refused calls.
  EXPECT_EQ(contract::testing::mode_of(f), 0644U);
  EXPECT_EQ(contract::testing::mode_of(d), 0755U);
}

// What is already owner-only is left as it is: no call that would change it is made, so its
// change time stays (a lock taken every few seconds writes nothing to the disk).
TEST_F(AccessListFiles, RestrictingWhatIsAlreadyPrivateChangesNothing) {
  for (const bool directory : {false, true}) {
    fs::path path = directory ? folder("d", 0700) : file("f", 0600);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    FaultyFileOps ops;
    // Both changing calls are set to fail, so if either were made, the restriction below would
    // report EPERM instead of success.
    ops.fail_nth(FileOp::kFchmod, 1, IoError::from_errno(EPERM));
    ops.fail_nth(FileOp::kRemoveAcl, 1, IoError::from_errno(EPERM));
    // File times advance in coarse clock steps. Without the pause, a change made right after
    // creation could carry the same time and go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(restrict_to_current_user(path, directory, ops).has_value()) << directory;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << directory;
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << directory;
    EXPECT_TRUE(is_private_to_current_user(path)) << directory;
  }
}

// On an open descriptor: what is already owner-only is looked at once and never restricted;
// anything else is restricted and looked at again, or answers the restriction's error.
TEST_F(AccessListFiles, EnsuringPrivacyRestrictsOnlyWhatIsNotPrivate) {
  // fchmods is the expected number of attempts, so the refused chmod counts as 1 too.
  const struct {
    const char* name;
    bool directory;
    mode_t mode;
    bool fail_fchmod;
    std::size_t fchmods;
  } cases[] = {
      {"private file", false, 0600, false, 0}, {"private folder", true, 0700, false, 0},
      {"open file", false, 0644, false, 1},    {"open folder", true, 0755, false, 1},
      {"refused chmod", false, 0644, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = c.directory ? folder(std::string(c.name), c.mode) : file(std::string(c.name), c.mode);
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Records what a single check costs in file calls. The call under test gets its own counter,
    // so that the two totals can be compared below.
    FaultyFileOps look;
    const bool was_private = is_fd_private_to_current_user(fd, look);
    FaultyFileOps ops;
    if (c.fail_fchmod) ops.fail_nth(FileOp::kFchmod, 1, IoError::from_errno(EPERM));
    auto made = ensure_fd_private_to_current_user(fd, ops);
    ::close(fd);
    EXPECT_EQ(ops.calls(FileOp::kFchmod), c.fchmods);
    // Already private: the one look and nothing else.
    if (was_private) {
      EXPECT_EQ(ops.total_calls(), look.total_calls());
    }
    if (c.fail_fchmod) {
      ASSERT_FALSE(made.has_value());
      EXPECT_TRUE(made.error().is_os(EPERM));
      // The refused call must leave the mode as it was; the checks after this block hold for
      // successful cases only.
      EXPECT_EQ(contract::testing::mode_of(path), c.mode);
      continue;
    }
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(*made);
    EXPECT_TRUE(is_private_to_current_user(path));
  }
}

// The error of the failed step must reach the caller unchanged, and the file must still be judged
// as open to others.
TEST_F(AccessListFiles, RestrictReportsTheFailedCall) {
  fs::path f = file("f", 0644);
  FaultyFileOps ops;
  ops.fail_nth(FileOp::kFchmod, 1, IoError::from_errno(EPERM));
  auto result = restrict_to_current_user(f, false, ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_os(EPERM));
  EXPECT_FALSE(is_private_to_current_user(f));
}

// The target comes first and the source second. The copy works both ways: it opens a private
// target to 0644 and closes it again to 0600.
TEST_F(AccessListFiles, CopyCarriesOwnerOnlyness) {
  fs::path open_file = file("open", 0644);
  fs::path private_file = file("private", 0600);
  fs::path target = file("target", 0600);

  ASSERT_TRUE(copy_private_dacl(target, open_file).has_value());
  EXPECT_EQ(contract::testing::mode_of(target), 0644U);
  EXPECT_FALSE(is_private_to_current_user(target));

  ASSERT_TRUE(copy_private_dacl(target, private_file).has_value());
  EXPECT_EQ(contract::testing::mode_of(target), 0600U);
  EXPECT_TRUE(is_private_to_current_user(target));
}

// The mode is compared with the source and not with 0600, because setting an access list can
// change the group bits, which then show its mask. The target starts out private and must lose
// that along with the copied list.
TEST_F(AccessListFiles, CopyCarriesTheAccessList) {
  fs::path source = file("source", 0600);
  fs::path target = file("target", 0600);
  if (!contract::testing::set_acl_on(source)) GTEST_SKIP() << "file system keeps no access lists";
  ASSERT_TRUE(copy_private_dacl(target, source).has_value());
  EXPECT_TRUE(contract::testing::has_xattr(target, "system.posix_acl_access"));
  EXPECT_EQ(contract::testing::mode_of(target), contract::testing::mode_of(source));
  EXPECT_FALSE(is_private_to_current_user(target));
}

// The source link points to the target itself, so following it would succeed; ELOOP shows that it
// is refused. Neither failure may touch the target's mode.
TEST_F(AccessListFiles, CopyFromMissingOrLinkFails) {
  fs::path target = file("target", 0644);
  fs::create_symlink(target, dir_ / "link");
  auto missing = copy_private_dacl(target, dir_ / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  auto link = copy_private_dacl(target, dir_ / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().is_os(ELOOP));
  EXPECT_EQ(contract::testing::mode_of(target), 0644U);
}

}  // namespace
}  // namespace lorq::platform
