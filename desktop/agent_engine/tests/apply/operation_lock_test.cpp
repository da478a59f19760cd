/*
 * Tests the lock that lets one operation at a time work on a state folder. acquire_operation_lock
 * creates the folder and lock file when needed, while acquire_checked_operation_lock takes only
 * what is already there; both share the waiting rules. An environment hands them the file calls,
 * the clock and the sleep, so the tests can make a chosen call fail and run through a five-second
 * wait without spending the time. Contention comes from a HeldFileLock on the same file, which
 * must be made after the folder exists.
 */
#include "apply/operation_lock.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/forwarding_file_ops.hpp>

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::testing::file_text;
using contract::testing::HeldFileLock;
using contract::testing::mode_of;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using contract::testing::SteppedClock;
using platform::FaultyFileOps;
using platform::FileOp;
using platform::IoError;

// The order of the members matters: the paths are built from `scratch`, and `env` keeps the
// address of `clock`, so each must come after what it uses.
struct LockFixture : ::testing::Test {
  ScratchDir scratch;
  // The "data" level doesn't exist either, so the first acquisition has to create a parent folder
  // too.
  fs::path state = scratch.path() / "data" / "agent-transactions";
  fs::path lock_file = state / "agent-operation.lock";
  SteppedClock clock;
  OperationLockEnv env{&platform::system_file_ops(), &clock, clock.sleeper()};
};

TEST_F(LockFixture, FirstUseCreatesTheOwnerOnlyFolderAndAnEmptyLockFile) {
  auto guard = acquire_operation_lock(state, std::nullopt, env);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->held());
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(lock_file), 0600u);
  EXPECT_EQ(file_text(lock_file), "");
  guard->release();
  // Releasing twice is allowed; the second call changes nothing.
  guard->release();
  EXPECT_FALSE(guard->held());
  // Release lets go of the lock but leaves its file in place for the next operation.
  EXPECT_TRUE(fs::exists(lock_file));
  // Released: the next operation gets it at once.
  EXPECT_TRUE(acquire_operation_lock(state, std::nullopt, env).has_value());
}

TEST_F(LockFixture, BusyAfterFiveSecondsOfPolling) {
  // HeldFileLock needs the folder to be there before it can hold a file inside it.
  fs::create_directories(state);
  HeldFileLock other(lock_file);
  ASSERT_TRUE(other.held());
  const auto start = clock.monotonic_now();
  auto guard = acquire_operation_lock(state, std::nullopt, env);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), operation_error(ErrorCode::kAgentOperationBusy, "Another Agent operation is in progress"));
  // Time moves only through the stepped clock, so the wait is exact: 200 sleeps in five seconds
  // are pauses of 25 ms.
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::seconds(5));
  EXPECT_EQ(clock.sleeps(), 200);
}

TEST_F(LockFixture, DeadlineShortensTheWaitAndAPastOneStillTriesOnce) {
  fs::create_directories(state);
  {
    HeldFileLock other(lock_file);
    const auto start = clock.monotonic_now();
    // The earlier of the two limits wins: the deadline comes after 100 ms, so the wait ends there
    // and not after five seconds.
    auto guard = acquire_operation_lock(state, start + std::chrono::milliseconds(100), env);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().code, ErrorCode::kAgentOperationBusy);
    EXPECT_EQ(clock.monotonic_now() - start, std::chrono::milliseconds(100));
  }
  const int sleeps = clock.sleeps();
  // The holder's scope has ended, so the lock is free. A deadline one second in the past still
  // allows one attempt, which succeeds without a sleep.
  auto free = acquire_operation_lock(state, clock.monotonic_now() - std::chrono::seconds(1), env);
  EXPECT_TRUE(free.has_value());
  EXPECT_EQ(clock.sleeps(), sleeps);
}

TEST_F(LockFixture, AHolderThatLetsGoDuringTheWait) {
  fs::create_directories(state);
  HeldFileLock other(lock_file);
  int sleeps = 0;
  // Replaces the fixture's sleep so that the holder can let go at a known point of the wait, on
  // the same thread and without a race.
  env.sleep = [&](std::chrono::steady_clock::duration pause) {
    // The sleep has to move the clock itself; otherwise no time would pass and the limit could
    // never be reached.
    clock.advance(pause);
    if (++sleeps == 40) other.release();
  };
  const auto start = clock.monotonic_now();
  auto guard = acquire_operation_lock(state, std::nullopt, env);
  ASSERT_TRUE(guard.has_value());
  // The holder lets go in the 40th sleep, and 40 pauses of 25 ms make one second, so the attempt
  // right after that sleep must get the lock.
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::seconds(1));
}

TEST_F(LockFixture, ALockFailureOtherThanContentionEndsAtOnce) {
  FaultyFileOps ops;
  // ENOLCK means that the system is out of locks, not that someone holds this one. Waiting
  // wouldn't help, so the error has to come back without a sleep.
  ops.fail_nth(FileOp::kLock, 1, IoError::from_errno(ENOLCK));
  env.ops = &ops;
  auto guard = acquire_operation_lock(state, std::nullopt, env);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), operation_error(ErrorCode::kWriteFailed, "could not prepare Agent transaction state"));
  EXPECT_EQ(clock.sleeps(), 0);
}

TEST_F(LockFixture, EveryFailingCallIsPrepareFailedAndKeepsTheLockFile) {
  // The first pass injects nothing and only counts the file calls of a successful acquisition;
  // that total bounds the loop below.
  FaultyFileOps counter;
  env.ops = &counter;
  { ASSERT_TRUE(acquire_operation_lock(state, std::nullopt, env).has_value()); }
  const std::size_t total = counter.total_calls();
  for (std::size_t n = 1; n <= total; ++n) {
    // New for each round, so the call count starts again and exactly the nth call of this round is
    // the one to fail.
    FaultyFileOps ops;
    ops.fail_nth_call(n);
    env.ops = &ops;
    auto guard = acquire_operation_lock(state, std::nullopt, env);
    // The counting pass already created the folder and file, so a round may need fewer calls and
    // never reach number n. Some calls may also fail without preventing the lock. Neither kind of
    // round has an error to check.
    if (ops.injected_failures() == 0 || guard.has_value()) continue;
    EXPECT_EQ(guard.error().code, ErrorCode::kWriteFailed) << "call " << n;
    EXPECT_TRUE(fs::exists(lock_file)) << "call " << n;
  }
  env.ops = &platform::system_file_ops();
  // With the real calls the lock is free again, so none of the failed rounds left it held.
  EXPECT_TRUE(acquire_operation_lock(state, std::nullopt, env).has_value());
}

// Binds a Unix socket at `path`; the socket file stays after the descriptor is closed.
bool make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the address was zeroed above, so the path
  // stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(LockFixture, SomethingElseAtTheLocksPlaceIsNamed) {
  struct Case {
    std::string name;
    // Puts the thing at `lock`; false when this system cannot make it.
    std::function<bool(const fs::path& lock)> make;
    // The rule is the fixed identifier carried in the error, while `what` is the end of the
    // sentence shown to the user.
    std::string rule;
    std::string what;
  };
  const fs::path target = scratch.path() / "elsewhere";
  const Case cases[] = {
      {"link to a file",
       [&](const fs::path& lock) {
         // The target is an ordinary file, so following the link would work; the refusal must
         // therefore come from looking at the link itself.
         put_file(target, "");
         fs::create_symlink(target, lock);
         return true;
       },
       "operation_lock_link", "is a link"},
      {"dangling link",
       [&](const fs::path& lock) {
         // An open that followed this link and was allowed to create would make the file
         // "nothing"; the last check of the loop looks for it.
         fs::create_symlink(scratch.path() / "nothing", lock);
         return true;
       },
       "operation_lock_link", "is a link"},
      {"fifo", [](const fs::path& lock) { return ::mkfifo(lock.c_str(), 0600) == 0; }, "operation_lock_not_file",
       "is not a regular file"},
      {"folder", [](const fs::path& lock) { return fs::create_directory(lock); }, "operation_lock_not_file",
       "is not a regular file"},
      {"socket", [](const fs::path& lock) { return make_socket_file(lock); }, "operation_lock_not_file",
       "is not a regular file"},
      // Only a privileged test run can give a file away.
      {"another user's file",
       [](const fs::path& lock) {
         put_file(lock, "");
         return ::chown(lock.c_str(), 65534, 65534) == 0;
       },
       "operation_lock_not_owned", "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link and not what it points to, so `target` is cleared separately.
    fs::remove_all(state);
    fs::remove_all(target);
    fs::create_directories(state);
    // A case this system can't set up, such as giving a file away without privileges, is skipped
    // and doesn't fail the test.
    if (!c.make(lock_file)) continue;
    // symlink_status doesn't follow links, so a link is compared as a link afterwards.
    const auto before = fs::symlink_status(lock_file).type();
    auto guard = acquire_operation_lock(state, std::nullopt, env);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(),
              (OperationError{ErrorCode::kWriteFailed, "Agent operation lock " + lock_file.string() + " " + c.what,
                              lock_file.string(), c.rule}));
    // Nothing was contended, so there must be no polling before the error.
    EXPECT_EQ(clock.sleeps(), 0);
    // Each rule used in an error also has to be in the shared list; a new rule that is not added
    // there fails here.
    EXPECT_NE(std::ranges::find(kStateFolderRules, c.rule), kStateFolderRules.end());
    // The strict variant names it too, under its own words.
    auto checked = acquire_checked_operation_lock(state, std::nullopt, env);
    ASSERT_FALSE(checked.has_value());
    // Path and rule are the same as in the creating variant; only the code and the message differ.
    EXPECT_EQ(checked.error(),
              (OperationError{ErrorCode::kModelStateInvalid, "invalid transaction lock", lock_file.string(), c.rule}));
    // Left as it was, for the user to look at.
    EXPECT_EQ(fs::symlink_status(lock_file).type(), before);
    EXPECT_FALSE(fs::exists(scratch.path() / "nothing"));
  }
}

// Fails the read-write open of one path, the lock file's, with `error`; every other call is
// the real one (the variants open the file in other modes for their access checks too).
class LockOpenRefused final : public platform::ForwardingFileOps {
 public:
  LockOpenRefused(fs::path path, IoError error) : path_(std::move(path)), error_(error) {}
  platform::IoResult<platform::UniqueFd> open(const fs::path& path, int flags, mode_t mode) override {
    // The access mode is a value inside the flags and not a single bit, so it is masked out and
    // compared as a whole. Opens of the same path in another mode go through to the real call.
    if (path == path_ && (flags & O_ACCMODE) == O_RDWR) {
      // Counted so that a test can tell that the refusal was really met, and how often.
      ++refused_;
      return std::unexpected(error_);
    }
    return ForwardingFileOps::open(path, flags, mode);
  }
  [[nodiscard]] int refused() const { return refused_; }

 private:
  fs::path path_;
  IoError error_;
  int refused_ = 0;
};

// A lock file that is there but cannot be opened (a normal user meets another user's lock
// file as a refused open; a test run as root is never refused, so the open is made to
// fail) is named with its path, by both variants; the lock file is left as it is.
TEST_F(LockFixture, ALockFileThatCannotBeOpenedIsNamed) {
  struct Case {
    std::string name;
    IoError error;
    std::string rule;
    std::string what;
  };
  // EACCES and EPERM share one rule and one wording, since both mean a lack of permission; other
  // errors get the general "cannot be opened".
  const Case cases[] = {
      {"permission denied", IoError::from_errno(EACCES), "operation_lock_denied",
       "cannot be opened: permission denied"},
      {"not permitted", IoError::from_errno(EPERM), "operation_lock_denied", "cannot be opened: permission denied"},
      {"read-only file system", IoError::from_errno(EROFS), "operation_lock_unopenable", "cannot be opened"},
      {"input/output error", IoError::from_errno(EIO), "operation_lock_unopenable", "cannot be opened"},
  };
  // Creates a real, owner-only lock file first, so the refused open is the only thing wrong. The
  // guard is a temporary and lets go at the end of the statement.
  ASSERT_TRUE(acquire_operation_lock(state, std::nullopt, env).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variants meet the same refusal, each with its own file calls, so the count starts at
    // zero every time.
    for (const bool checked : {false, true}) {
      LockOpenRefused ops(lock_file, c.error);
      OperationLockEnv faulty{&ops, &clock, clock.sleeper()};
      auto guard = checked ? acquire_checked_operation_lock(state, std::nullopt, faulty)
                           : acquire_operation_lock(state, std::nullopt, faulty);
      ASSERT_FALSE(guard.has_value()) << checked;
      EXPECT_EQ(
          guard.error(),
          checked
              ? (OperationError{ErrorCode::kModelStateInvalid, "invalid transaction lock", lock_file.string(), c.rule})
              : (OperationError{ErrorCode::kWriteFailed, "Agent operation lock " + lock_file.string() + " " + c.what,
                                lock_file.string(), c.rule}));
      // Exactly one attempt: a refused open is final and is not retried like a held lock.
      EXPECT_EQ(ops.refused(), 1);
      EXPECT_NE(std::ranges::find(kStateFolderRules, c.rule), kStateFolderRules.end());
      EXPECT_EQ(file_text(lock_file), "");
      EXPECT_EQ(mode_of(lock_file), 0600u);
      EXPECT_EQ(clock.sleeps(), 0);
    }
  }
  // A lock file another user left (a run under another account) is refused the same way,
  // and named as theirs: its owner tells it from a refusal of the user's own file.
  LockOpenRefused refused(lock_file, IoError::from_errno(EACCES));
  // Only the lock file's look reports the other owner; the folder stays the user's.
  class OwnedElsewhere final : public platform::ForwardingFileOps {
   public:
    // Wraps the refusing calls instead of the real ones, so one acquisition sees both the changed
    // owner and the refused open.
    OwnedElsewhere(FileOps& inner, fs::path lock) : ForwardingFileOps(inner), lock_(std::move(lock)) {}
    platform::IoResult<platform::FileStat> lstat(const fs::path& path) override {
      auto seen = ForwardingFileOps::lstat(path);
      // Changes only the owner in the result and only for this path; the file on disk keeps its
      // real owner.
      if (seen && path == lock_) seen->uid = 65534;
      return seen;
    }

   private:
    fs::path lock_;
  } others(refused, lock_file);
  OperationLockEnv other_env{&others, &clock, clock.sleeper()};
  auto guard = acquire_operation_lock(state, std::nullopt, other_env);
  ASSERT_FALSE(guard.has_value());
  // The open fails with EACCES as in the first case, yet the rule is the one for a foreign owner
  // and not operation_lock_denied: ownership takes precedence over the reason of the refused open.
  EXPECT_EQ(guard.error(), (OperationError{ErrorCode::kWriteFailed,
                                           "Agent operation lock " + lock_file.string() + " belongs to another user",
                                           lock_file.string(), "operation_lock_not_owned"}));
}

// The user's own folder or lock file open to others where no chmod goes (a read-only file
// system; root is never refused one, so the refusal is by fault): both variants name it, and
// leave its mode to the user.
TEST_F(LockFixture, AFolderOrLockThatCannotBeMadeOwnerOnlyIsNamed) {
  struct Case {
    std::string name;
    mode_t folder_mode;
    mode_t lock_mode;
    bool folder;  // the folder is named, else the lock
  };
  // In each case just one of the two has a mode that needs changing, so it is clear which one the
  // error must name. The last case has too few rights instead of too many.
  const Case cases[] = {
      {"a folder open to others", 0755, 0600, true},
      {"a lock open to others", 0700, 0644, false},
      {"a lock no one may open", 0700, 0000, false},
  };
  ASSERT_TRUE(acquire_operation_lock(state, std::nullopt, env).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(lock_file.c_str(), c.lock_mode), 0);
    ASSERT_EQ(::chmod(state.c_str(), c.folder_mode), 0);
    FaultyFileOps ops;
    // Every fchmod from the first on fails, so a second attempt can't repair the mode either. The
    // chmod calls above are made directly by the test and are not affected.
    ops.fail_from(FileOp::kFchmod, 1, IoError::from_errno(EROFS));
    OperationLockEnv read_only{&ops, &clock, clock.sleeper()};
    const fs::path named = c.folder ? state : lock_file;
    const std::string rule = c.folder ? "state_folder_not_private" : "operation_lock_not_private";
    const std::string what = c.folder ? "Agent state folder " : "Agent operation lock ";
    auto guard = acquire_operation_lock(state, std::nullopt, read_only);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(),
              (OperationError{ErrorCode::kWriteFailed, what + named.string() + " cannot be made owner-only",
                              named.string(), rule}));
    auto checked = acquire_checked_operation_lock(state, std::nullopt, read_only);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(),
              (OperationError{ErrorCode::kModelStateInvalid,
                              c.folder ? "invalid transaction state directory" : "invalid transaction lock",
                              named.string(), rule}));
    EXPECT_NE(std::ranges::find(kStateFolderRules, rule), kStateFolderRules.end());
    // Both modes are still those set at the start of the round, so the refusal changed neither the
    // folder nor the lock.
    EXPECT_EQ(mode_of(state), c.folder_mode);
    EXPECT_EQ(mode_of(lock_file), c.lock_mode);
  }
}

TEST_F(LockFixture, CheckedVariantCreatesNothing) {
  auto no_dir = acquire_checked_operation_lock(state, std::nullopt, env);
  ASSERT_FALSE(no_dir.has_value());
  // A missing folder gives an error without path or rule, unlike the missing lock file below,
  // which carries both.
  EXPECT_EQ(no_dir.error(), operation_error(ErrorCode::kModelStateInvalid, "invalid transaction state directory"));
  EXPECT_FALSE(fs::exists(state));

  fs::create_directories(state);
  auto no_lock = acquire_checked_operation_lock(state, std::nullopt, env);
  ASSERT_FALSE(no_lock.has_value());
  // Named, as the creating variant names a lock file it cannot make.
  EXPECT_EQ(no_lock.error(), (OperationError{ErrorCode::kModelStateInvalid, "invalid transaction lock",
                                             lock_file.string(), "operation_lock_missing"}));
  EXPECT_NE(std::ranges::find(kStateFolderRules, "operation_lock_missing"), kStateFolderRules.end());
  EXPECT_FALSE(fs::exists(lock_file));
}

TEST_F(LockFixture, CheckedVariantRefusesLinksAndRepairsAccess) {
  // Behind the links lie a real folder and a usable lock file, so nothing but the link itself can
  // be the reason for the refusals.
  fs::create_directories(scratch.path() / "real");
  put_file(scratch.path() / "real" / "agent-operation.lock", "");
  fs::create_directories(state.parent_path());
  fs::create_directory_symlink(scratch.path() / "real", state);
  EXPECT_EQ(acquire_checked_operation_lock(state, std::nullopt, env).error().message,
            "invalid transaction state directory");

  // Removes only the link; the folder behind it stays and supplies the target for the next link.
  fs::remove(state);
  fs::create_directories(state);
  fs::create_symlink(scratch.path() / "real" / "agent-operation.lock", lock_file);
  EXPECT_EQ(acquire_checked_operation_lock(state, std::nullopt, env).error().message, "invalid transaction lock");

  fs::remove(lock_file);
  // The user's own folder and file that are merely too open are not refused: the lock is granted
  // and both are tightened, to 0700 and 0600.
  put_file(lock_file, "", 0644);
  ::chmod(state.c_str(), 0755);
  auto guard = acquire_checked_operation_lock(state, std::nullopt, env);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(lock_file), 0600u);
}

TEST_F(LockFixture, CheckedVariantWaitsLikeTheOther) {
  // The checked variant creates nothing, so the other one is used first to make the lock file. Its
  // guard ends with the statement and leaves the lock free for `other`.
  ASSERT_TRUE(acquire_operation_lock(state, std::nullopt, env).has_value());
  HeldFileLock other(lock_file);
  auto guard = acquire_checked_operation_lock(state, std::nullopt, env);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().code, ErrorCode::kAgentOperationBusy);
  other.release();
  // The same call succeeds once the holder lets go, so the earlier failure came from contention
  // and not from the state of the folder.
  EXPECT_TRUE(acquire_checked_operation_lock(state, std::nullopt, env).has_value());
}

}  // namespace
}  // namespace lorq::agent_engine
