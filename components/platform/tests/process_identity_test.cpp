/*
 * Checks that a Linux process can be identified by pid, start time and executable path, and
 * signalled only when a fresh look at it still agrees with a recorded identity. Tests that need a
 * live target spawn a `sleep` child through Sleeper, take its identity with inspect_process, then
 * alter a field or end the child before calling the comparison or signal functions. The expected
 * start time is rebuilt from raw /proc text through the proc helpers. Path, stat line and
 * timestamp rules are covered by tables that need no child.
 */
#include <lorq/contract/time.hpp>
#include <lorq/platform/process_identity.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/test_support/file_test_support.hpp>
#include "proc_fs.hpp"

// Handed to posix_spawn so that the child gets this process's environment. It has to be declared
// outside the namespace to name the C library's variable.
extern char** environ;

namespace lorq::platform {

using contract::format_rfc3339;
using contract::now_utc;
using contract::parse_rfc3339;
using contract::Timestamp;
using contract::unix_seconds;

namespace {

using contract::testing::ScratchDir;
namespace fs = std::filesystem;
using Error = ProcessControlError;

fs::path sleep_binary() { return fs::exists("/usr/bin/sleep") ? fs::path("/usr/bin/sleep") : fs::path("/bin/sleep"); }

// A child running `sleep 300` (or the given binary), killed and reaped when the test
// ends unless the test reaped it first.
class Sleeper {
 public:
  // Without a group the child stays in the test's process group. Group 0 makes it the leader of a
  // new group, and a positive value joins that existing group. If the spawn fails, pid_ is -1,
  // which tests catch with ASSERT_GT(pid(), 0).
  explicit Sleeper(const fs::path& binary = sleep_binary(), std::optional<pid_t> group = std::nullopt) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (group.has_value()) {
      // The group set on the next line has an effect only when this flag is present.
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, *group);
    }
    std::string path = binary.string();
    char* argv[] = {path.data(), const_cast<char*>("300"), nullptr};
    // glibc's posix_spawn returns only after the child has called exec.
    if (::posix_spawn(&pid_, path.c_str(), nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  // A sleeper running as another user (needs root).
  static Sleeper as_user(uid_t uid) {
    // Uses the private constructor that spawns nothing, because posix_spawn has no attribute for
    // switching to an arbitrary uid. The child is forked by hand below.
    Sleeper s(nullptr);
    // Gives the fork the same guarantee as posix_spawn: the caller gets the child only after exec.
    // Both ends are close-on-exec and the parent closes its own write end, so its read sees end of
    // file once the child has run exec or exited. Without the wait, an inspection could still see
    // the test binary as the executable.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return s;
    s.pid_ = ::fork();
    if (s.pid_ == 0) {
      // Real, effective and saved ids all change, so nothing of root is left. Failures in the
      // child leave through _exit, which skips the exit handlers and stdio buffers inherited from
      // the test process.
      if (::setresuid(uid, uid, uid) != 0) ::_exit(1);
      std::string path = sleep_binary().string();
      char* argv[] = {path.data(), const_cast<char*>("300"), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    // The pipe closes on exec.
    (void)::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return s;
  }
  // Ownership moves with the pid: the source is left at -1, so its destructor neither kills nor
  // waits for the child.
  Sleeper(Sleeper&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The pid type of the identity API. A failed spawn (-1) becomes 4294967295, which
  // inspect_process reports as not found.
  [[nodiscard]] std::uint32_t upid() const { return static_cast<std::uint32_t>(pid_); }

  // Still running (not ended, not a zombie).
  [[nodiscard]] bool alive() const {
    int status = 0;
    // With WNOHANG, waitpid returns 0 at once while the child has not ended. A child that has
    // ended gives its pid instead.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Waits for the end; the signal that ended it, or 0.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the child is already collected. The kernel may give the number to
    // another process from here on, so it must not be signalled again.
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  explicit Sleeper(std::nullptr_t) {}
  pid_t pid_ = -1;
};

// Accepts the 30-character UTC form: 19 characters up to the seconds, the dot at index 19, nine
// digits at 20 to 28, and Z at 29, as in 1970-01-01T00:05:12.340000000Z.
bool has_nine_fraction_digits(const std::string& text) {
  if (text.size() != 30 || text[19] != '.' || text.back() != 'Z') return false;
  for (std::size_t i = 20; i < 29; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Changes the digit just before the final Z, so the result is one nanosecond away and keeps its
// length. A 9 goes down to 8 to avoid a carry: ...000Z becomes ...001Z, and ...009Z becomes
// ...008Z.
std::string replace_last_digit(std::string started_at) {
  char& digit = started_at[started_at.size() - 2];
  digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
  return started_at;
}

TEST(ProcessIdentity, InspectsThisProcess) {
  auto self = inspect_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self->executable, fs::canonical("/proc/self/exe").string());
  EXPECT_TRUE(has_nine_fraction_digits(self->started_at)) << self->started_at;
  // A wall-clock instant: after the boot, and not in the future.
  auto uptime = proc::read_file("/proc/uptime");
  ASSERT_TRUE(uptime.has_value());
  auto started = parse_rfc3339(self->started_at);
  ASSERT_TRUE(started.has_value());
  const auto now = unix_seconds(now_utc());
  // Now minus uptime is roughly the boot instant. Both values are cut to whole seconds, so two
  // seconds of slack on either side keep rounding from failing the test.
  EXPECT_GE(unix_seconds(*started), now - static_cast<std::int64_t>(std::stod(*uptime)) - 2);
  EXPECT_LE(unix_seconds(*started), now + 2);
  // The boot time is found on its own line among others, and text without a btime line gives no
  // value rather than zero.
  EXPECT_EQ(proc::parse_boot_time("cpu  1 2 3\nbtime 1767323045\nprocesses 9\n"), 1767323045U);
  EXPECT_EQ(proc::parse_boot_time("cpu  1 2 3\n"), std::nullopt);
}

TEST(ProcessIdentity, InspectsASleeperChild) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  auto identity = inspect_process(child.upid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->executable, fs::canonical(sleep_binary()).string());
  EXPECT_TRUE(has_nine_fraction_digits(identity->started_at)) << identity->started_at;

  // The start is the stat line's ticks after boot, counted from the boot time.
  auto stat = proc::read_file("/proc/" + std::to_string(child.pid()) + "/stat");
  ASSERT_TRUE(stat.has_value());
  auto fields = proc::parse_stat(*stat);
  ASSERT_TRUE(fields.has_value());
  auto system_stat = proc::read_file("/proc/stat", 1 << 20);
  ASSERT_TRUE(system_stat.has_value());
  const auto boot_time = proc::parse_boot_time(*system_stat);
  ASSERT_TRUE(boot_time.has_value());
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Ticks are scaled with integers to keep all nine digits exact. At 100 ticks per second one tick
  // is 10,000,000 ns, so 1234 ticks are 12.34 s after boot.
  Timestamp expected{std::chrono::seconds(static_cast<std::int64_t>(*boot_time)) +
                     std::chrono::nanoseconds(static_cast<std::int64_t>(fields->start_ticks) * (1'000'000'000 / hz))};
  EXPECT_EQ(identity->started_at, format_rfc3339(expected, 9));

  // The same process reads the same twice.
  auto again = inspect_process(child.upid());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *identity);
}

TEST(ProcessIdentity, InvalidPidsAreNotFound) {
  // Zero names no single process, and the other two do not fit a signed 32-bit pid: 2147483648 is
  // one past the maximum, and 4294967295 would turn into -1.
  for (std::uint32_t pid : {0U, 2147483648U, 4294967295U}) {
    auto identity = inspect_process(pid);
    ASSERT_FALSE(identity.has_value()) << pid;
    EXPECT_EQ(identity.error(), Error::kNotFound) << pid;
  }
}

TEST(ProcessIdentity, EndedProcessIsNotFound) {
  Sleeper child;
  const std::uint32_t pid = child.upid();
  ::kill(child.pid(), SIGKILL);
  // A zombie that has not been reaped yet already counts as gone.
  while (true) {
    // SIGKILL takes effect asynchronously, so poll until the state is Z. The child stays a zombie
    // until reap() at the end, which keeps its pid from being reused during the check.
    auto stat = proc::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || proc::parse_stat(*stat)->state == 'Z') break;
    std::this_thread::yield();
  }
  auto zombie = inspect_process(pid);
  ASSERT_FALSE(zombie.has_value());
  EXPECT_EQ(zombie.error(), Error::kNotFound);
  child.reap();
}

TEST(ProcessIdentity, ReplacedBinaryKeepsItsPath) {
  ScratchDir dir;
  fs::path copy = dir / "lorq-sleeper";
  fs::copy_file(sleep_binary(), copy);
  Sleeper child(copy);
  ASSERT_GT(child.pid(), 0);
  auto before = inspect_process(child.upid());
  ASSERT_TRUE(before.has_value());
  // The process goes on running from the unlinked file, but the kernel now adds " (deleted)" to
  // its /proc exe link. The identity must not change because of that.
  fs::remove(copy);
  auto after = inspect_process(child.upid());
  ASSERT_TRUE(after.has_value());
  // Only the directory is canonicalized, since fs::canonical fails on a file that no longer
  // exists.
  EXPECT_EQ(after->executable, fs::canonical(dir.path()).string() + "/lorq-sleeper");
  EXPECT_EQ(*after, *before);
}

// The counterpart of the removed binary: here the suffix is part of a real file name and the file
// still exists, so it must not be stripped.
TEST(ProcessIdentity, FileNamedLikeTheDeletedMarkKeepsTheName) {
  ScratchDir dir;
  fs::path copy = dir / "lorq-sleeper (deleted)";
  fs::copy_file(sleep_binary(), copy);
  Sleeper child(copy);
  ASSERT_GT(child.pid(), 0);
  auto identity = inspect_process(child.upid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->executable, fs::canonical(copy).string());
}

TEST(ProcessIdentity, StatLineTable) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ticks;
    char state;
  };
  // The fields after the state, starting with field 4 (the parent pid). 987654 lands on field 22,
  // the start time in ticks.
  std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 987654 1000 100\n";
  // A command name may hold spaces and parentheses, so it ends at the last closing one: "(a) (b)
  // Z" has state Z. A line that is too short, lacks the parentheses or has a non-numeric start
  // time gives no result, and its '?' is never compared.
  const Case cases[] = {
      {"42 (sleep) S" + tail, 987654, 'S'},
      {"42 (a) (b) Z" + tail, 987654, 'Z'},
      {"42 (x y) R" + tail, 987654, 'R'},
      {"42 (sleep) S 1 1", std::nullopt, '?'},
      {"42 sleep S" + tail, std::nullopt, '?'},
      {"42 (sleep) S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 x 1000", std::nullopt, '?'},
  };
  for (const Case& c : cases) {
    auto fields = proc::parse_stat(c.text);
    ASSERT_EQ(fields.has_value(), c.ticks.has_value()) << c.text;
    if (fields) {
      EXPECT_EQ(fields->start_ticks, *c.ticks) << c.text;
      EXPECT_EQ(fields->state, c.state) << c.text;
    }
  }
}

TEST(ProcessIdentity, LexicalNormalizationTable) {
  // A ".." with nothing left to remove is dropped, even in a relative path: in a/../../b the first
  // one cancels a, the second vanishes, and b remains. A path that ends up empty becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"/../a", "/a"}, {"a/../../b", "b"}, {"", "."},
      {"//a//b/", "/a/b"},     {".", "."},   {"a/..", "."},   {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_lexically(in).string(), out) << in;
}

TEST(ProcessIdentity, ExecutablePathNormalizationTable) {
  ScratchDir dir;
  // Canonical from the start, so the expected strings also hold when the scratch directory is
  // itself reached through a symlink.
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Outer whitespace is trimmed, a relative path is anchored at the working directory, and
  // symlinks in existing directories are resolved although prog itself does not exist. A missing
  // directory is kept as written, and the invalid byte 0xFF becomes the UTF-8 replacement
  // character. Blank input is an error.
  const Case cases[] = {
      {" /usr/bin/../bin/sleep\t", fs::canonical("/usr/bin").string() + "/sleep"},
      {root + "/link/prog", root + "/real/prog"},
      {root + "/./real/../real/prog", root + "/real/prog"},
      {root + "/missing/dir/prog", root + "/missing/dir/prog"},
      {"relative/prog", cwd + "/relative/prog"},
      {"/tmp/a\xff", fs::canonical("/tmp").string() + "/a\xEF\xBF\xBD"},
      {"", std::nullopt},
      {"  \n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto normalized = normalize_executable_path(c.in);
    ASSERT_EQ(normalized.has_value(), c.out.has_value()) << c.in;
    if (normalized) {
      EXPECT_EQ(*normalized, *c.out) << c.in;
    } else {
      EXPECT_EQ(normalized.error(), Error::kUnavailable);
    }
  }
}

// The two functions are not opposites. When either time is empty or unparsable, both return false,
// so a caller can tell "known to differ" from "cannot tell". Readable times compare as instants:
// 01:05:12+01:00 equals 00:05:12Z.
TEST(ProcessIdentity, StartTimeComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool differ;
  };
  const Case cases[] = {
      {"1970-01-01T00:05:12.340000000Z", "1970-01-01T00:05:12.34Z", true, false},
      {"1970-01-01T00:05:12.340000000Z", "1970-01-01T01:05:12.340000000+01:00", true, false},
      {"1970-01-01T00:05:12.340000000Z", "1970-01-01T00:05:12.340000001Z", false, true},
      {"1970-01-01T00:05:12.340000000Z", "", false, false},
      {"", "", false, false},
      {"1970-01-01T00:05:12Z", "yesterday", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_instants_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(start_times_differ(c.a, c.b), c.differ) << c.a << " / " << c.b;
  }
}

TEST(ProcessIdentity, SameIdentityTable) {
  const ProcessIdentity base{"1970-01-01T00:00:01.000000000Z", "/usr/bin/sleep", 42};
  struct Case {
    const char* name;
    ProcessIdentity other;
    bool same;
  };
  // Start times compare as instants and paths after normalization, but letter case counts. A
  // missing start time never proves sameness, even with equal pid and path.
  const std::vector<Case> cases = {
      {"equal", base, true},
      {"other offset", {"1970-01-01T02:00:01+02:00", "/usr/bin/sleep", 42}, true},
      {"dot segments", {base.started_at, "/usr/bin/../bin/./sleep", 42}, true},
      {"letter case", {base.started_at, "/usr/bin/Sleep", 42}, false},
      {"other pid", {base.started_at, base.executable, 43}, false},
      {"other start", {"1970-01-01T00:00:01.010000000Z", base.executable, 42}, false},
      {"no start", {"", base.executable, 42}, false},
  };
  for (const Case& c : cases) {
    auto same = same_process_identity(base, c.other);
    ASSERT_TRUE(same.has_value()) << c.name;
    EXPECT_EQ(*same, c.same) << c.name;
  }
  ProcessIdentity zero = base;
  zero.pid = 0;
  // Pid 0 does not even match itself. The comparison also fails on an error result, so this
  // demands a successful answer of false.
  EXPECT_EQ(same_process_identity(zero, zero), false);
}

TEST(ProcessIdentity, MatchingARecordTable) {
  Sleeper child;
  auto live = inspect_process(child.upid());
  ASSERT_TRUE(live.has_value());
  const std::string exe = live->executable;
  struct Case {
    const char* name;
    ProcessIdentity record;
    std::string expected;
    ProcessMatch verdict;
  };
  // Shifts the clock reading by two hours and swaps the Z for +02:00, which leaves the instant
  // alone: 10:00:00.000000000Z becomes 12:00:00.000000000+02:00.
  auto offset_form = [&] {
    auto at = parse_rfc3339(live->started_at);
    // The same instant written two hours ahead with its offset.
    std::string text = format_rfc3339(*at + std::chrono::hours(2), 9);
    return text.substr(0, text.size() - 1) + "+02:00";
  };
  // The record must agree with the live process and the live process with the separately expected
  // path. An exact record therefore still yields kDifferent when that path is another one or
  // empty.
  const std::vector<Case> cases = {
      {"exact", *live, exe, ProcessMatch::kMatches},
      {"same instant, other offset", {offset_form(), exe, live->pid}, exe, ProcessMatch::kMatches},
      {"relative spelling of the path",
       {live->started_at, fs::path(exe).parent_path().string() + "/./sleep", live->pid},
       exe,
       ProcessMatch::kMatches},
      {"last digit of the start",
       {replace_last_digit(live->started_at), exe, live->pid},
       exe,
       ProcessMatch::kDifferent},
      {"other executable", {live->started_at, "/usr/bin/true", live->pid}, exe, ProcessMatch::kDifferent},
      {"other expected path", *live, "/usr/bin/true", ProcessMatch::kDifferent},
      {"empty expected path", *live, "", ProcessMatch::kDifferent},
      {"pid 0", {live->started_at, exe, 0}, exe, ProcessMatch::kDifferent},
  };
  for (const Case& c : cases) {
    auto verdict = process_matches_record(c.record, c.expected);
    ASSERT_TRUE(verdict.has_value()) << c.name;
    EXPECT_EQ(*verdict, c.verdict) << c.name;
  }
  ProcessIdentity gone = *live;
  ::kill(child.pid(), SIGKILL);
  // Waiting here ensures the process is gone before the lookup, so the verdict is kNotRunning
  // rather than a match with a child that is still dying.
  child.reap();
  EXPECT_EQ(process_matches_record(gone, exe), ProcessMatch::kNotRunning);
}

TEST(VerifiedTermination, MismatchInTheLastDigitLeavesTheProcessAlive) {
  Sleeper child;
  auto live = inspect_process(child.upid());
  ASSERT_TRUE(live.has_value());
  ProcessIdentity off_by_one = *live;
  off_by_one.started_at = replace_last_digit(live->started_at);
  auto refused = terminate_verified_process(off_by_one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::kIdentityMismatch);
  EXPECT_TRUE(child.alive());

  // The control case: the unaltered record does end the same child, so the refusal above came from
  // the one changed digit.
  ASSERT_TRUE(terminate_verified_process(*live).has_value());
  EXPECT_EQ(child.reap(), SIGKILL);
}

TEST(VerifiedTermination, TheKeptPidfdTurnsReadableOnceTheProcessHasExited) {
  Sleeper child;
  auto live = inspect_process(child.upid());
  ASSERT_TRUE(live.has_value());
  // The last argument picks the signal: true kills with SIGKILL, false sends SIGINT.
  auto pidfd = signal_verified_process_keeping_pidfd(*live, live->executable, true);
  ASSERT_TRUE(pidfd.has_value());
  // The descriptor refers to this process rather than to a pid number, and it signals exit before
  // the child is reaped. That is why the wait can finish ahead of reap().
  auto exited = wait_for_pidfd_exit(pidfd->get(), std::chrono::seconds(10));
  ASSERT_TRUE(exited.has_value());
  EXPECT_TRUE(*exited);
  EXPECT_EQ(child.reap(), SIGKILL);
}

TEST(VerifiedTermination, BreakIsSigintToThatProcessOnly) {
  Sleeper leader(sleep_binary(), 0);  // its own process group
  ASSERT_GT(leader.pid(), 0);
  // Joins the leader's group, which must still exist at this point. A signal sent to the group
  // instead of the single process would end this child too.
  Sleeper member(sleep_binary(), leader.pid());
  ASSERT_EQ(::getpgid(member.pid()), leader.pid());
  auto live = inspect_process(leader.upid());
  ASSERT_TRUE(live.has_value());

  ASSERT_TRUE(signal_verified_process(*live, live->executable, false).has_value());
  EXPECT_EQ(leader.reap(), SIGINT);
  EXPECT_TRUE(member.alive());
}

TEST(VerifiedTermination, ExpectedPathMustMatch) {
  Sleeper child;
  auto live = inspect_process(child.upid());
  ASSERT_TRUE(live.has_value());
  auto refused = signal_verified_process(*live, "/usr/bin/true", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::kIdentityMismatch);
  EXPECT_TRUE(child.alive());
}

TEST(VerifiedTermination, EndedRecordNeverHitsAnotherProcess) {
  std::optional<ProcessIdentity> record;
  {
    Sleeper child;
    auto live = inspect_process(child.upid());
    ASSERT_TRUE(live.has_value());
    record = *live;
  }
  // The Sleeper's destructor has killed and reaped the child at the end of the block, so the pid
  // is free or already reused. Both cases must end in a mismatch without a signal.
  auto refused = terminate_verified_process(*record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::kIdentityMismatch);

  // To kill(), pid 0 means the caller's whole process group, so such a record has to be refused
  // before any signal is sent.
  ProcessIdentity nothing{"1970-01-01T00:00:01.000000000Z", "/usr/bin/sleep", 0};
  EXPECT_EQ(terminate_verified_process(nothing).error(), Error::kIdentityMismatch);
}

TEST(VerifiedTermination, ProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  Sleeper other = Sleeper::as_user(65534);
  ASSERT_GT(other.pid(), 0);
  auto live = inspect_process(other.upid());
  ASSERT_TRUE(live.has_value());
  // The test runs as root here, which the kernel would let signal any user's process. The expected
  // refusal therefore has to come from the function's own check of the owner, even though the
  // identity matches exactly.
  auto refused = terminate_verified_process(*live);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::kAccessDenied);
  EXPECT_TRUE(other.alive());
}

}  // namespace
}  // namespace lorq::platform
