/*
 * Tests the application log: how an event becomes one JSON line, what is dropped or suppressed,
 * how files rotate, and how records are read back. The logger is process-wide, so fixtures start
 * it with init_app_log on a temporary folder and shut it down before the folder goes. A manual
 * clock drives the time windows, and a fault-injecting file layer drives a rotation failure. Tests
 * that look at the written lines must first flush or ask the event to wait for its write.
 */
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/test_support/temp_dir.hpp>

namespace lorq::diagnostics {

using contract::Clock;
using contract::from_unix_seconds;
using contract::Timestamp;
using contract::to_compact;
using platform::FaultyFileOps;
using platform::FileOp;

namespace {

namespace fs = std::filesystem;

// Time moves only through advance(), which shifts wall and monotonic time together, so the
// rate-limit tests need no sleeping and hold whichever of the two the logger measures with.
class ManualClock final : public Clock {
 public:
  [[nodiscard]] Timestamp now() const override { return wall_; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override { return mono_; }
  void advance(std::chrono::milliseconds by) {
    wall_ += by;
    mono_ += by;
  }

 private:
  // Expected timestamps in the tests below spell out this instant; changing one means changing the
  // other.
  Timestamp wall_ = from_unix_seconds(1797304768);
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

// A valid event with no optional member set; tests change what they need, so a dropped line can be
// put down to that change.
AppLogEvent info_event(std::string_view event = "app.starting") {
  AppLogEvent e;
  e.level = "info";
  e.event = event;
  e.component = "lifecycle";
  e.outcome = "success";
  return e;
}

// The log writes into the folder, so it is shut down before the folder goes.
class AppLogDir : public lorq::contract::testing::TempDir {
 public:
  ~AppLogDir() { shutdown_app_log(); }
};

using lorq::contract::testing::read_all;

TEST(AppLogLine, ShapeIsSortedCompactAndComplete) {
  AppLogEvent e = info_event();
  e.code = "MANAGER_FAILED";
  e.stage = "startup";
  e.duration_ms = 12;
  e.detail = {{"version", "0.6.1"}, {"agent", "codex"}};
  auto line = build_app_log_line(e, from_unix_seconds(1797304768) + std::chrono::milliseconds(5), "sess",
                                 std::string_view("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"({"app_version":"0.6.1","arch":"x86_64","code":"MANAGER_FAILED","component":"lifecycle",)"
            R"("detail":{"agent":"codex","version":"0.6.1"},"duration_ms":12,"event":"app.starting","level":"info",)"
            R"("operation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","os":"linux","outcome":"success",)"
            R"("session_id":"sess","stage":"startup","ts":"2026-12-15T03:19:28.005Z"})");
}

// Bad input is treated in three ways: a level, outcome, event or component outside its vocabulary
// drops the line, a malformed code becomes UNCLASSIFIED, and a malformed stage, detail value or
// duration is left out while the line is kept. A duration of 86,400,000 ms, one day, is still
// kept; one millisecond more is not.
TEST(AppLogLine, VocabulariesAndPatterns) {
  struct Case {
    const char* what;
    void (*change)(AppLogEvent&);
    bool written;
    const char* must_contain;
    const char* must_not_contain;
  };
  const std::vector<Case> cases = {
      {"bad level", [](AppLogEvent& e) { e.level = "trace"; }, false, "", ""},
      {"bad outcome", [](AppLogEvent& e) { e.outcome = "ok"; }, false, "", ""},
      {"bad event", [](AppLogEvent& e) { e.event = "app.unknown"; }, false, "", ""},
      {"bad component", [](AppLogEvent& e) { e.component = "shell"; }, false, "", ""},
      {"lower code", [](AppLogEvent& e) { e.code = "bad_code"; }, true, "\"code\":\"UNCLASSIFIED\"", ""},
      {"empty code", [](AppLogEvent& e) { e.code = ""; }, true, "\"code\":\"UNCLASSIFIED\"", ""},
      {"digit code", [](AppLogEvent& e) { e.code = "1ABC"; }, true, "\"code\":\"UNCLASSIFIED\"", ""},
      {"long code",
       [](AppLogEvent& e) { e.code = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }, true,
       "UNCLASSIFIED", ""},
      {"upper stage", [](AppLogEvent& e) { e.stage = "Startup"; }, true, "", "\"stage\""},
      {"long stage",
       [](AppLogEvent& e) { e.stage = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"; }, true, "",
       "\"stage\""},
      {"two-run version",
       [](AppLogEvent& e) {
         e.detail = {{"version", "1.2"}};
       },
       true, "", "detail"},
      {"letter version",
       [](AppLogEvent& e) {
         e.detail = {{"version", "1.2a.3"}};
       },
       true, "", "detail"},
      {"upper agent",
       [](AppLogEvent& e) {
         e.detail = {{"agent", "Codex"}};
       },
       true, "", "detail"},
      {"unknown key",
       [](AppLogEvent& e) {
         e.detail = {{"path", "x"}};
       },
       true, "", "detail"},
      {"later pair wins",
       [](AppLogEvent& e) {
         e.detail = {{"count", "1"}, {"count", "2"}};
       },
       true, "\"detail\":{\"count\":\"2\"}", ""},
      {"day duration", [](AppLogEvent& e) { e.duration_ms = 86'400'000; }, true, "\"duration_ms\":86400000", ""},
      {"long duration", [](AppLogEvent& e) { e.duration_ms = 86'400'001; }, true, "", "duration_ms"},
      {"secret state",
       [](AppLogEvent& e) {
         e.detail = {{"state", "sk-abc"}};
       },
       true, "", "detail"},
  };
  for (const auto& c : cases) {
    AppLogEvent e = info_event();
    c.change(e);
    auto line = build_app_log_line(e, from_unix_seconds(0), "s", std::nullopt);
    ASSERT_EQ(line.has_value(), c.written) << c.what;
    if (!line) continue;
    if (*c.must_contain != '\0') {
      EXPECT_NE(line->find(c.must_contain), std::string::npos) << c.what << ": " << *line;
    }
    if (*c.must_not_contain != '\0') {
      EXPECT_EQ(line->find(c.must_not_contain), std::string::npos) << c.what << ": " << *line;
    }
  }
}

TEST(AppLogLine, LengthLimitIsOnTheWholeLine) {
  // Pad with a valid stage; a line of exactly 2,047 bytes is kept and 2,048 dropped.
  AppLogEvent e = info_event();
  auto base = build_app_log_line(e, from_unix_seconds(0), "", std::nullopt);
  ASSERT_TRUE(base.has_value());
  auto with_session = [&](std::size_t total) {
    // The letter a needs no escaping, so each one adds one byte: a base of 200 bytes needs 1847 of
    // them for a total of 2047. The base is built with an empty session id, or that id's length
    // would be counted as well.
    std::size_t pad = total - base->size();
    return build_app_log_line(e, from_unix_seconds(0), std::string(pad, 'a'), std::nullopt);
  };
  auto kept = with_session(2047);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2047u);
  EXPECT_FALSE(with_session(2048).has_value());
}

class AppLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    AppLogOptions options;
    options.clock = &clock_;
    init_app_log(dir_.path() / "logs", options);
    // Without a logger the calls are no-ops, and the tests would then fail later for a reason that
    // is hard to see.
    ASSERT_FALSE(app_log_session_id().empty());
  }
  std::size_t lines() {
    flush_app_log();
    auto text = read_all(dir_.path() / "logs" / "app.log");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void failed(std::string_view code, std::optional<std::string_view> stage) {
    AppLogEvent e;
    e.level = "error";
    e.event = "command.failed";
    e.component = "command";
    e.outcome = "failure";
    e.code = code;
    e.stage = stage;
    log_app_event(e);
  }

  AppLogDir dir_;
  ManualClock clock_;
};

TEST_F(AppLogFixture, FileIsOwnerOnlyAndReadBack) {
  AppLogEvent e = info_event();
  // The file is looked at directly below, so the call has to wait until the record is written.
  e.wait_for_write = true;
  log_app_event(e);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "logs" / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto records = read_app_log(10);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "app.starting");
  EXPECT_EQ(records[0].ts, "2026-12-15T03:19:28.000Z");
  EXPECT_EQ(to_compact(app_log_record_json(records[0])),
            R"({"ts":"2026-12-15T03:19:28.000Z","level":"info","event":"app.starting","component":"lifecycle",)"
            R"("outcome":"success"})");
}

// The window is 30 seconds for each pair of code and stage. The first is written at 0, the second
// suppressed at 29, the third written at 30: a suppressed attempt does not restart the window, or
// the third would come only one second into it.
TEST_F(AppLogFixture, CommandFailedRateLimitByCodeAndStage) {
  failed("MANAGER_FAILED", "start");
  clock_.advance(std::chrono::seconds(29));
  failed("MANAGER_FAILED", "start");
  EXPECT_EQ(lines(), 1u);
  clock_.advance(std::chrono::seconds(1));
  failed("MANAGER_FAILED", "start");
  EXPECT_EQ(lines(), 2u);
  // A different stage is a different key, so this passes with no time gone by.
  failed("MANAGER_FAILED", "stop");
  EXPECT_EQ(lines(), 3u);
  // No code, or one that fails its pattern, is never suppressed.
  failed("bad", "start");
  failed("bad", "start");
  EXPECT_EQ(lines(), 5u);
}

TEST_F(AppLogFixture, OtherCodedEventsFeedTheRateLimit) {
  AppLogEvent e = info_event("router.start_finished");
  e.component = "router";
  e.code = "ROUTER_FAILED";
  log_app_event(e);
  // The router event above has the same code and no stage either, so it counts as the first
  // report; this failure is suppressed at once and one line remains.
  failed("ROUTER_FAILED", std::nullopt);
  EXPECT_EQ(lines(), 1u);
}

// Shown and hidden are debounced apart. Shown is written at 0 and suppressed at 900 ms, while
// hidden is written at 900; shown is written again at 2100 and suppressed at 3100, so a gap of
// exactly 1000 ms is still too short.
TEST_F(AppLogFixture, WindowRecordsAreDebounced) {
  log_app_event(info_event("app.window_shown"));
  clock_.advance(std::chrono::milliseconds(900));
  log_app_event(info_event("app.window_shown"));
  log_app_event(info_event("app.window_hidden"));
  EXPECT_EQ(lines(), 2u);
  clock_.advance(std::chrono::milliseconds(1200));
  log_app_event(info_event("app.window_shown"));
  EXPECT_EQ(lines(), 3u);
  clock_.advance(std::chrono::milliseconds(1000));
  log_app_event(info_event("app.window_shown"));
  EXPECT_EQ(lines(), 3u);
}

TEST_F(AppLogFixture, ReadBackKeepsTheNewestValidLines) {
  // The fixture's logger is stopped before its files are replaced, and started again on the
  // prepared ones.
  shutdown_app_log();
  const fs::path logs = dir_.path() / "logs";
  // good(4) carries a time ending in 24Z, so n tells the records apart. In detail, x is not an
  // admitted key and is dropped on reading, which leaves one entry.
  auto good = [](int n) {
    return std::string(R"({"ts":"2026-12-15T03:19:2)") + std::to_string(n) +
           R"(Z","level":"info","event":"app.ready","component":"lifecycle","outcome":"success","detail":{"count":"5","x":"y"}})";
  };
  {
    // From oldest to newest the files are app.log.2, app.log.1 and app.log. The carriage return,
    // the empty line and the unrelated junk.log must not disturb reading.
    std::ofstream(logs / "app.log.2") << good(1) << "\n" << good(2) << "\r\n\n";
    std::ofstream(logs / "app.log.1") << good(3) << "\n{not json}\n";
    std::ofstream(logs / "app.log") << good(4) << "\n" << good(5) << "\n";
    std::ofstream(logs / "junk.log") << "\xff\n";
  }
  AppLogOptions options;
  options.clock = &clock_;
  init_app_log(logs, options);
  auto three = read_app_log(3);
  ASSERT_EQ(three.size(), 2u);  // the invalid line is one of the three newest
  EXPECT_EQ(three[0].ts, "2026-12-15T03:19:24Z");
  EXPECT_EQ(three[1].ts, "2026-12-15T03:19:25Z");
  ASSERT_TRUE(three[1].detail.has_value());
  EXPECT_EQ(three[1].detail->size(), 1u);
  EXPECT_EQ(read_app_log(100).size(), 5u);
  EXPECT_TRUE(read_app_log(0).empty());
}

// Runs `call` on its own thread; false when it has not returned within a few seconds.
// `release` then unblocks it, so the test still ends.
template <class Call, class Release>
bool returns_promptly(Call call, Release release) {
  // The future of std::async waits for its thread when destroyed, so a stuck call has to be
  // released before this function can return.
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  release();
  done.wait();
  return false;
}

TEST(AppLogFifo, AFifoInPlaceOfTheLogOrItsRotationNeverBlocks) {
  AppLogDir dir;
  const auto logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  // An ordinary open for writing waits on a FIFO until a reader appears; init_app_log must give up
  // on it instead of waiting.
  ASSERT_EQ(::mkfifo((logs / "app.log").c_str(), 0600), 0);
  // Opening a FIFO's reading end without waiting releases a writer stuck in its open.
  const auto release = [](const std::filesystem::path& fifo, int flags) {
    return [fifo, flags] {
      // O_NONBLOCK keeps the release itself from waiting. Opening the write end this way fails if
      // nobody reads, hence the check before close.
      const int fd = ::open(fifo.c_str(), flags | O_NONBLOCK);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fd >= 0) ::close(fd);
    };
  };
  EXPECT_TRUE(returns_promptly([&] { init_app_log(logs); }, release(logs / "app.log", O_RDONLY)));
  // No log on a FIFO: the logger stays off.
  EXPECT_TRUE(app_log_session_id().empty());

  std::filesystem::remove(logs / "app.log");
  init_app_log(logs);
  ASSERT_FALSE(app_log_session_id().empty());
  // Now the live log is a plain file and only the rotated one is a FIFO, so reading must pass over
  // it and still give the one record.
  ASSERT_EQ(::mkfifo((logs / "app.log.1").c_str(), 0600), 0);
  AppLogEvent e = info_event();
  e.wait_for_write = true;
  log_app_event(e);
  std::vector<AppLogRecord> records;
  EXPECT_TRUE(returns_promptly([&] { records = read_app_log(10); }, release(logs / "app.log.1", O_WRONLY)));
  EXPECT_EQ(records.size(), 1u);
}

TEST(AppLogFolder, AnExistingWiderFolderIsMadeOwnerOnly) {
  AppLogDir dir;
  const auto logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);
  init_app_log(logs);
  ASSERT_FALSE(app_log_session_id().empty());
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AppLogWithoutLogger, EverythingIsANoOp) {
  shutdown_app_log();
  flush_app_log();
  log_app_event(info_event());
  EXPECT_TRUE(read_app_log(10).empty());
  EXPECT_EQ(app_log_session_id(), "");
}

class RotationTest : public ::testing::Test {
 protected:
  // The logger uses files_, so it goes before files_ does.
  void TearDown() override { shutdown_app_log(); }

  void start(std::uint64_t existing) {
    fs::create_directories(logs_);
    std::ofstream(logs_ / "app.log") << std::string(existing, 'x');
    std::ofstream(logs_ / "app.log.1") << "one";
    std::ofstream(logs_ / "app.log.2") << "two";
    AppLogOptions options;
    options.clock = &clock_;
    options.files = &files_;
    init_app_log(logs_, options);
  }
  // Writes one record of exactly `size` bytes with its line feed, padded through the
  // `version` detail, whose digit runs have no length limit.
  void write_line_of(std::size_t size) {
    AppLogEvent e = info_event();
    e.wait_for_write = true;
    version_ = "1.1.1";
    e.detail = {{"version", version_}};
    auto base = build_app_log_line(e, clock_.now(), app_log_session_id(), std::nullopt);
    ASSERT_TRUE(base.has_value());
    // The padded run replaces the single last digit of 1.1.1. With a base of 300 bytes and a size
    // of 1000, 700 digits give 300 - 1 + 700 = 999 bytes, and the line feed makes 1000. size must
    // exceed the base's length.
    version_ = "1.1." + std::string(size - base->size(), '1');
    e.detail = {{"version", version_}};
    auto line = build_app_log_line(e, clock_.now(), app_log_session_id(), std::nullopt);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->size() + 1, size);
    log_app_event(e);
  }

  AppLogDir dir_;
  fs::path logs_ = dir_.path() / "logs";
  ManualClock clock_;
  FaultyFileOps files_;
  std::string version_;
};

// 5,242,000 + 1000 = 5,243,000 bytes would pass the limit of 5,242,880 (5 MiB), so the files move
// first: "one" goes to app.log.2 in place of "two", the filler goes to app.log.1, and the new line
// starts app.log.
TEST_F(RotationTest, LineThatWouldPassTheLimitRotatesFirst) {
  start(5'242'000);
  write_line_of(1000);
  flush_app_log();
  EXPECT_EQ(fs::file_size(logs_ / "app.log.1"), 5'242'000u);
  EXPECT_EQ(read_all(logs_ / "app.log.2"), "one");
  EXPECT_EQ(fs::file_size(logs_ / "app.log"), 1000u);
}

// 5,242,000 + 880 = 5,242,880, exactly the limit, which still counts as fitting.
TEST_F(RotationTest, LineThatFitsIsAppended) {
  start(5'242'000);
  write_line_of(880);
  flush_app_log();
  EXPECT_EQ(read_all(logs_ / "app.log.1"), "one");
  EXPECT_EQ(fs::file_size(logs_ / "app.log"), 5'242'880u);
}

// Rotation has to stop at the first failed step: going on would put app.log in the place of
// app.log.1 and lose what that held.
TEST_F(RotationTest, FailedMoveOfFirstRotationKeepsIt) {
  // The first rename of a rotation moves app.log.1 aside.
  files_.fail_nth(FileOp::kRename, 1);
  start(5'242'000);
  write_line_of(1000);
  flush_app_log();
  // app.log.1 survives, app.log is not renamed over it, the line is lost.
  EXPECT_EQ(read_all(logs_ / "app.log.1"), "one");
  EXPECT_EQ(fs::file_size(logs_ / "app.log"), 5'242'000u);
  // Once the rename works again, the next line rotates.
  files_.reset();
  write_line_of(1000);
  flush_app_log();
  EXPECT_EQ(read_all(logs_ / "app.log.2"), "one");
  EXPECT_EQ(fs::file_size(logs_ / "app.log.1"), 5'242'000u);
}

}  // namespace
}  // namespace lorq::diagnostics
