/*
 * Checks where session logs go and what is written into them. A router log path gives the name of
 * a folder beside it; each session gets a file there under a day folder, named after its start
 * time, and a small pointer file names the latest session. Router events become single text lines
 * appended to whichever file the LogTarget currently holds. The tests use real files in a scratch
 * folder and a fixed local time, so names and permissions can be compared exactly.
 */
#include "session_logs.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <lorq/test_support/temp_dir.hpp>

#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A local time on 1 March 2026. tm counts years from 1900 and months from 0, so month 2 is March.
std::tm at(int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return local;
}

using lorq::contract::testing::read_all;

TEST(SessionLogLocation, StemAndExtensionRules) {
  struct Case {
    fs::path log;
    fs::path dir;
    std::string extension;
  };
  // The folder is the file name without its extension plus "-logs", and a missing extension
  // becomes ".log". A relative path stays relative.
  const std::vector<Case> cases = {
      {"/d/lorq-router.log", "/d/lorq-router-logs", ".log"},
      {"/d/router", "/d/router-logs", ".log"},
      {"/d/router.txt", "/d/router-logs", ".txt"},
      {"lorq-router.log", "lorq-router-logs", ".log"},
  };
  for (const auto& c : cases) {
    const auto location = session_log_location(c.log);
    EXPECT_EQ(location.dir, c.dir) << c.log;
    EXPECT_EQ(location.extension, c.extension) << c.log;
  }
}

TEST(SessionLogs, SameSecondGetsNumberedNamesOwnerOnly) {
  TempDir dir;
  const auto log = dir.path() / "lorq-router.log";
  // All three calls pass the same second, so the later two find the name taken and must not reuse
  // or truncate the earlier file.
  auto first = create_session_log(log, at(14, 5, 9));
  auto second = create_session_log(log, at(14, 5, 9));
  auto third = create_session_log(log, at(14, 5, 9));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, dir.path() / "lorq-router-logs" / "2026-03-01" / "14-05-09.log");
  EXPECT_EQ(second->filename(), "14-05-09-2.log");
  EXPECT_EQ(third->filename(), "14-05-09-3.log");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(first->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(write_latest_session(log, *second));
  // The pointer holds a path relative to the logs folder. It names the file it was given, here the
  // second one, although a third was created later.
  EXPECT_EQ(read_all(dir.path() / "lorq-router-logs" / ".latest-session"), "2026-03-01/14-05-09-2.log");
}

TEST(SessionLogs, PointerRefusesPathsOutsideTheDayFolders) {
  TempDir dir;
  const auto log = dir.path() / "lorq-router.log";
  // This path has the right depth of folder and file but the wrong root. The next one has the
  // right root but lacks the day folder.
  EXPECT_EQ(write_latest_session(log, dir.path() / "elsewhere" / "a" / "b.log").error(), "session log outside log dir");
  EXPECT_EQ(write_latest_session(log, dir.path() / "lorq-router-logs" / "b.log").error(),
            "session log must be <date>/<file>");
}

TEST(SessionLogs, AFileWhereTheLogFolderMustBeFails) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so a regular file already occupies
  // the folder's name when the log is created.
  std::ofstream(dir.path() / "lorq-router-logs") << "x";
  EXPECT_FALSE(create_session_log(dir.path() / "lorq-router.log", at(1, 2, 3)));
}

TEST(RouterEventLines, Formats) {
  const auto t = contract::parse_rfc3339("2026-03-01T13:05:09.123Z").value();
  // Values with a space are quoted, as in the two failure messages below; the single word access
  // is not.
  EXPECT_EQ(format_router_event({router::RouterEvent::Access{"POST", "/v1/chat", 200, 512, 37}}, t),
            "time=2026-03-01T13:05:09.123Z level=INFO msg=access method=POST path=/v1/chat status=200 bytes=512 "
            "latency=37ms\n");
  EXPECT_EQ(
      format_router_event({router::RouterEvent::ProxyRequestFailed{"GET", "/v1/models", 502, "upstream_connect"}}, t),
      "time=2026-03-01T13:05:09.123Z level=ERROR msg=\"proxy request failed\" method=GET path=/v1/models "
      "status=502 reason=upstream_connect\n");
  // Empty fields are left out entirely: no method=, status= or reason= appears.
  EXPECT_EQ(format_router_event({router::RouterEvent::ProxyStreamFailed{}}, t),
            "time=2026-03-01T13:05:09.123Z level=ERROR msg=\"proxy stream failed\"\n");
}

TEST(RouterEventLines, AppendGoesToTheTargetOnly) {
  TempDir dir;
  LogTarget target;
  // No target yet: dropped.
  log_router_event(target, {router::RouterEvent::ProxyStreamFailed{}});
  const auto file = dir.path() / "s.log";
  set_log_target(target, file);
  log_router_event(target, {router::RouterEvent::Access{"GET", "/v1/models", 200, 10, 1}});
  log_router_event(target, {router::RouterEvent::ProxyStreamFailed{}});
  const std::string text = read_all(file);
  // The search starts at msg= because log_router_event is given no time, so the start of the line
  // differs on each run.
  EXPECT_NE(text.find("msg=access method=GET path=/v1/models status=200 bytes=10 latency=1ms\n"), std::string::npos);
  // The failure line comes last, so the second event was appended after the first instead of
  // replacing it.
  EXPECT_TRUE(text.ends_with("msg=\"proxy stream failed\"\n"));
  // A target whose folder is gone drops the line.
  set_log_target(target, dir.path() / "gone" / "s.log");
  log_router_event(target, {router::RouterEvent::ProxyStreamFailed{}});
  // Logging must not create the missing folder either.
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

}  // namespace
}  // namespace lorq::manager
