/*
 * Exercises the lock on a private file: how often it retries, which existing files it accepts, and
 * whom it keeps out. Most tests go through lock_private_file with a schedule from the LockFile
 * fixture, either on a stepped clock, where pauses can be counted, or in real time, where other
 * threads or a process must get on meanwhile. Exclusion is tried within one process, between
 * threads, against a forked child using raw calls and against a Python script. FaultyFileOps
 * supplies injected errors and counts the release calls.
 */
#include <lorq/platform/access_list.hpp>
#include <lorq/platform/file_lock.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/test_support/file_test_support.hpp>

// POSIX leaves this declaration to the program; it hands the current environment to the spawned
// script.
extern char** environ;

namespace lorq::platform {
namespace {

using namespace std::chrono_literals;
using contract::testing::ScratchDir;
using contract::testing::SteppedClock;
using Code = PrivateFileErrorCode;
namespace fs = std::filesystem;

TEST(RetryUntil, AttemptsAtEveryIntervalUntilTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds interval;
    int succeed_on;  // 0: never
    bool result;
    int attempts;
  };
  // The first attempt comes at once and one more follows each pause: 5000 / 20 gives 250 pauses
  // and 251 attempts, 5000 / 25 gives 200 pauses and 201 attempts. A timeout of zero still allows
  // one attempt.
  const Case cases[] = {
      {"never, 5 s at 20 ms", 5000ms, 20ms, 0, false, 251}, {"never, 5 s at 25 ms", 5000ms, 25ms, 0, false, 201},
      {"third attempt", 5000ms, 20ms, 3, true, 3},          {"first attempt", 5000ms, 20ms, 1, true, 1},
      {"deadline already reached", 0ms, 20ms, 0, false, 1},
  };
  for (const Case& c : cases) {
    SteppedClock clock;
    auto schedule = RetrySchedule::within(c.timeout, c.interval, clock, clock.sleeper());
    int attempts = 0;
    // The count goes up before the comparison, so succeed_on = 3 answers true on the third call,
    // and 0 is never matched.
    bool result = retry_until(schedule, [&] { return ++attempts == c.succeed_on; });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    // No pause follows the last attempt, whether it succeeded or met the deadline.
    EXPECT_EQ(clock.sleeps(), c.attempts - 1) << c.name;
  }
}

class LockFile : public ::testing::Test {
 protected:
  // Time and pauses both come from clock_, so a test can tell from clock_.sleeps() how many
  // attempts were made.
  RetrySchedule stepped(std::chrono::milliseconds timeout = 5000ms) {
    return RetrySchedule::within(timeout, 20ms, clock_, clock_.sleeper());
  }
  // For waits during which another thread or process has to make progress, which a stepped clock
  // would not give it time for.
  static RetrySchedule real(std::chrono::milliseconds timeout, std::chrono::milliseconds interval = 2ms) {
    return RetrySchedule::within(timeout, interval);
  }

  ScratchDir dir_;
  fs::path lock_path_ = dir_ / "identity.lock";
  SteppedClock clock_;
};

TEST_F(LockFile, CreatesAnOwnerOnlyLockFileThatStays) {
  {
    auto lock = lock_private_file(lock_path_, stepped());
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(lock->path(), lock_path_);
    EXPECT_TRUE(is_private_to_current_user(lock_path_));
  }
  // Releasing must not delete the file: were the name removed, a waiter could lock the old file
  // while a newcomer locks a new one under the same path.
  EXPECT_TRUE(fs::exists(lock_path_));
  // Released: the next taker gets it at once.
  auto again = lock_private_file(lock_path_, stepped());
  ASSERT_TRUE(again.has_value());
  // Both calls share clock_, so zero pauses means that each got the lock on its first attempt.
  EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(LockFile, ExistingFileRulesTable) {
  // An error of nullopt means the lock must be granted and the file must end up with mode 0600;
  // otherwise the whole error has to match, including the errno it carries.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void(FaultyFileOps&)> arm;
    std::optional<PrivateFileError> error;
  };
  const std::vector<Case> cases = {
      {"open 0644 file is restricted", [&] { contract::testing::put_file(lock_path_, "", 0644); }, {}, std::nullopt},
      {"a link",
       [&] { fs::create_symlink(dir_ / "elsewhere", lock_path_); },
       {},
       PrivateFileError::of(Code::kWrongType)},
      {"a folder", [&] { fs::create_directory(lock_path_); }, {}, PrivateFileError::of(Code::kWrongType)},
      {"another owner", [&] { contract::testing::put_file(lock_path_, ""); },
       [](FaultyFileOps& ops) { ops.report_owner(current_uid() + 1); }, PrivateFileError::of(Code::kNotPrivate)},
      {"open fails", [] {}, [](FaultyFileOps& ops) { ops.fail_nth(FileOp::kOpen, 1, IoError::from_errno(EMFILE)); },
       PrivateFileError::unavailable(IoError::from_errno(EMFILE))},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Each case needs the path free to put its own kind of entry there. For a link, remove_all
    // deletes the link and not what it points to.
    fs::remove_all(lock_path_, ec);
    c.make();
    FaultyFileOps ops;
    if (c.arm) c.arm(ops);
    auto lock = lock_private_file(lock_path_, stepped(), ops);
    if (!c.error) {
      ASSERT_TRUE(lock.has_value()) << c.name;
      EXPECT_EQ(contract::testing::mode_of(lock_path_), 0600U) << c.name;
    } else {
      ASSERT_FALSE(lock.has_value()) << c.name;
      EXPECT_EQ(lock.error(), *c.error) << c.name;
    }
  }
}

TEST_F(LockFile, SecondOpenInThisProcessIsBusyAtTheDeadline) {
  auto held = lock_private_file(lock_path_, stepped());
  ASSERT_TRUE(held.has_value());
  // A classic POSIX record lock belongs to the process and would be granted again here, so this
  // pins down that two opens within one process exclude each other as well.
  auto second = lock_private_file(lock_path_, stepped());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, Code::kBusy);
  // POSIX lets fcntl report a conflicting lock with either of these two values.
  EXPECT_TRUE(second.error().io.is_os(EAGAIN) || second.error().io.is_os(EACCES));
  // One immediate attempt, then one every 20 ms through 5 s.
  EXPECT_EQ(clock_.sleeps(), 250);
  held->release();
  EXPECT_TRUE(lock_private_file(lock_path_, stepped()).has_value());
}

TEST_F(LockFile, ThreadsOfOneProcessExcludeEachOther) {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 25; ++i) {
      // Four threads take the lock 25 times each, 100 turns in all, so the real wait is long
      // enough for a thread to queue behind the others.
      auto lock = lock_private_file(lock_path_, real(10000ms, 1ms));
      if (!lock) {
        ++failures;
        continue;
      }
      int now = ++inside;
      int seen = most_inside.load();
      // Keeps the highest count seen. A failed exchange reloads seen, so the loop ends once this
      // thread has stored its value or another has stored one at least as high.
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      // Gives the other threads a chance to run while this one is inside; a lock that failed to
      // exclude would then show a count of 2.
      std::this_thread::yield();
      // Has to come before the lock is released at the end of the loop body, or the next holder
      // could be counted together with this one.
      --inside;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly 1: a 0 would mean that no thread ever got in, a 2 that two overlapped.
  EXPECT_EQ(most_inside.load(), 1);
}

// A child process that takes the lock with raw system calls, reports "L" on `report`
// and releases it (by exiting) when a byte arrives on `release`.
pid_t start_raw_holder(const fs::path& path, int report, int release) {
  // Only the child goes on past the next line. It leaves through _exit, which skips exit handlers
  // and does not flush output buffers copied from the parent.
  pid_t child = ::fork();
  if (child != 0) return child;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The empty braces zero the structure, which matters because open file description locks require
  // l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The range is the single byte at offset 0. Locks conflict only where their ranges overlap, so
  // this must cover the byte the library locks.
  lock.l_start = 0;
  lock.l_len = 1;
  if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(2);
  char byte = 'L';
  (void)::write(report, &byte, 1);
  (void)::read(release, &byte, 1);
  ::_exit(0);
}

TEST_F(LockFile, SecondProcessWaitsForTheHolderThenProceeds) {
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = start_raw_holder(lock_path_, report[1], release[0]);
  ASSERT_GT(child, 0);
  char byte = 0;
  // Blocks until the child reports that it holds the lock; without this the first attempt below
  // could win the race.
  ASSERT_EQ(::read(report[0], &byte, 1), 1);

  // While the other process holds it: busy after the whole wait.
  auto refused = lock_private_file(lock_path_, stepped());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, Code::kBusy);

  // The holder lets go while we are waiting; the next attempt gets the lock.
  int attempts_before_release = 0;
  RetrySchedule schedule = real(10000ms, 5ms);
  // Pauses as usual, except that the third one first tells the child to exit and waits until it is
  // gone. The lock is therefore free before the fourth attempt.
  schedule.sleep = [&](std::chrono::steady_clock::duration pause) {
    if (++attempts_before_release == 3) {
      char go = 'g';
      (void)::write(release[1], &go, 1);
      ::waitpid(child, nullptr, 0);
    }
    std::this_thread::sleep_for(pause);
  };
  auto lock = lock_private_file(lock_path_, schedule);
  ASSERT_TRUE(lock.has_value());
  // Fewer pauses would mean the lock was granted while the child still held it.
  EXPECT_GE(attempts_before_release, 3);
  for (int fd : {report[0], report[1], release[0], release[1]}) ::close(fd);
}

TEST_F(LockFile, ClassicPosixLockOfPythonBlocksUs) {
  contract::testing::put_file(lock_path_, "");
  // The script locks one byte from offset 0, reports it, and then sits in a read of its input
  // until that ends. The lock lasts as long as the process does.
  const char* script =
      "import fcntl, os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)\n"
      "sys.stdout.write('locked\\n'); sys.stdout.flush()\n"
      "sys.stdin.read()\n";
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The child must not keep the writing end of its own input: while any copy is open the script's
  // read never sees the end, and it would not exit.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::string path = lock_path_.string();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script), path.data(),
                  nullptr};
  pid_t child = 0;
  // Returns the error number directly instead of setting errno, hence the comparison with 0 below.
  int spawned = ::posix_spawnp(&child, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    GTEST_SKIP() << "python3 is not available";
  }
  char line[16] = {};
  // Waits for the script's report, so the lock is in place before the attempt below. One byte of
  // the buffer stays zero as a terminator.
  ssize_t got = ::read(from_child[0], line, sizeof line - 1);
  ::close(from_child[0]);
  ASSERT_GT(got, 0);
  ASSERT_EQ(std::string(line, static_cast<std::size_t>(got)), "locked\n");

  auto refused = lock_private_file(lock_path_, stepped());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, Code::kBusy);

  ::close(to_child[1]);  // end of input: the script exits and its lock goes with it
  // Waiting for the exit comes before the next attempt, since the script's lock is gone for
  // certain only once its process has ended. Status 0 also shows that it left by reaching the end
  // of its input.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(lock_private_file(lock_path_, stepped()).has_value());
}

TEST_F(LockFile, ReleaseUnlocksThroughTheGivenOperations) {
  FaultyFileOps ops;
  {
    auto lock = lock_private_file(lock_path_, stepped(), ops);
    ASSERT_TRUE(lock.has_value());
    // Moving hands over the duty to release: the source reports not held, and both objects are
    // destroyed at the end of this block.
    FileLock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(moved.held());
  }
  // One unlock and one close for the two objects: a moved-from lock that released again would make
  // these 2, and might close a descriptor number reused by then.
  EXPECT_EQ(ops.calls(FileOp::kUnlock), 1U);
  EXPECT_EQ(ops.calls(FileOp::kClose), 1U);
}

}  // namespace
}  // namespace lorq::platform
