// The router lifecycle through `lorq-dev manager`: a temporary data folder, a free loopback
// port, one request line in and one answer line out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>

#include "harness_support.hpp"
#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using testing::error_code;
using testing::Harness;
using testing::Listener;
using testing::TempDir;

// Drives the router lifecycle from outside: a test starts a manager child process on its own
// temporary folder and port, sends it requests one at a time, and compares the parsed answers with
// what is on disk. A call returns once its answer line has been read, so the files can be looked
// at right after it. Tests that need a bad record, a blocked log folder or a held port set that up
// before the child is started. The small helpers read the disk without throwing on a missing path,
// so "nothing was written" is checked the same way as "this was written".
std::vector<fs::path> session_logs(const fs::path& data_dir) {
  std::vector<fs::path> logs;
  std::error_code ignored;
  const auto dir = data_dir / "lorq-router-logs";
  for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
    // The pointer file sits beside the session folders and is no log; counting it would make one
    // session look like two.
    if (entry.is_regular_file() && entry.path().filename() != ".latest-session") logs.push_back(entry.path());
  }
  return logs;
}

// Binary and byte for byte; a file that cannot be opened reads as empty text.
std::string read_all_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the permission bits alone. A path that cannot be looked up gives 0, so a missing file
// fails a comparison with 0600 or 0700 without a separate existence check.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class HarnessLifecycle : public ::testing::Test {
 protected:
  // The probe is closed when the constructor ends, so the port the system chose is free again
  // before a test body hands it to the manager.
  HarnessLifecycle() {
    Listener probe;
    listen_ = "127.0.0.1:" + std::to_string(probe.port);
  }
  // The harness is a local of the test body, so its child has been waited for before this folder
  // object is destroyed.
  TempDir dir_;
  std::string listen_;
};

TEST_F(HarnessLifecycle, StartStopAndTheirRecords) {
  Harness harness(dir_.path(), listen_);
  const auto pid = static_cast<std::uint32_t>(0);
  (void)pid;

  // Kept for later: after the stop the status has to equal this first answer again.
  Json status = harness.call("router.status");
  EXPECT_EQ(status["result"], Json::parse(R"({"listen_addr":")" + listen_ + R"(","state":"absent"})"));

  Json started = harness.call("router.start", R"({"owner":"desktop"})");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["state"], "desktop_owned");
  EXPECT_EQ(started["result"]["owner"], "desktop");
  EXPECT_EQ(started["result"]["listen_addr"], listen_);
  const auto router_pid = started["result"]["pid"].get<std::uint32_t>();
  EXPECT_GT(router_pid, 0u);

  const auto record = dir_.path() / "desktop-state.json";
  EXPECT_EQ(mode_of(record), 0600u);
  auto logs = session_logs(dir_.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(mode_of(logs[0]), 0600u);
  EXPECT_EQ(mode_of(dir_.path() / "lorq-router-logs"), 0700u);
  EXPECT_EQ(mode_of(logs[0].parent_path()), 0700u);
  // The pointer holds the path relative to the log folder, with no newline: for
  // lorq-router-logs/S/F.log it reads "S/F.log".
  std::ifstream pointer(dir_.path() / "lorq-router-logs" / ".latest-session");
  const std::string pointed((std::istreambuf_iterator<char>(pointer)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pointed, logs[0].parent_path().filename().string() + "/" + logs[0].filename().string());

  // Already running: the same answer and no new session log.
  EXPECT_EQ(harness.call("router.start", R"({"owner":"desktop"})"), started);
  EXPECT_EQ(session_logs(dir_.path()).size(), 1u);

  // A running router's status is answered on the manager thread: the same record the start
  // gave, the same refusal of unknown params.
  EXPECT_EQ(harness.call("router.status")["result"], started["result"]);
  EXPECT_EQ(error_code(harness.call("router.status", R"({"x":1})")), "INVALID_PARAMS");
  Json version = harness.call("router.version");
  EXPECT_EQ(
      version["result"],
      Json::parse(R"({"deployment_id":"vornelith-production","management_protocol_version":"4","version":"0.6.1"})"));

  // The relay is down: still a result.
  Json health = harness.call("router.health");
  ASSERT_TRUE(health.contains("result")) << health.dump();
  EXPECT_FALSE(health["result"]["status"].get<std::string>().empty());

  Json diagnostics = harness.call("diagnostics.collect");
  const auto summary = diagnostics["result"]["summary"].get<std::string>();
  EXPECT_TRUE(summary.starts_with("manager version=0.6.1 commit=")) << summary;
  // The newlines at both ends pin the whole line, so an added, missing or reordered field fails
  // the search.
  EXPECT_NE(summary.find("\nrouter state=desktop_owned owner=desktop listen=" + listen_ +
                         " pid=" + std::to_string(router_pid) + " version=0.6.1\n"),
            std::string::npos)
      << summary;
  EXPECT_EQ(diagnostics["result"]["router_state"], "desktop_owned");

  Json stopped = harness.call("router.stop");
  EXPECT_EQ(stopped["result"], Json::parse(R"({"state":"absent"})"));
  // No router: a field without a value is left out of its line, not written empty.
  const auto absent = harness.call("diagnostics.collect")["result"]["summary"].get<std::string>();
  // Against the line above, owner and version are gone, while the pid stays and is written as 0.
  EXPECT_NE(absent.find("\nrouter state=absent listen=" + listen_ + " pid=0\n"), std::string::npos) << absent;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(harness.call("router.status")["result"], status["result"]);
  EXPECT_EQ(error_code(harness.call("router.stop")), "ROUTER_NOT_FOUND");

  // Start, stop, start within one second: the second log of that second carries "-2".
  // Retried a few times in case a second boundary falls between them.
  bool suffixed = false;
  // A round starts the router only once, so its log pairs with that of the round before, or in the
  // first round with the test's opening start. Logs pile up and each round looks at them all: two
  // starts in second 10 give a "-2.log" name, while starts in seconds 10 and 11 give none and the
  // loop goes on.
  for (int attempt = 0; attempt < 5 && !suffixed; ++attempt) {
    ASSERT_TRUE(harness.call("router.start", R"({"owner":"desktop"})").contains("result"));
    ASSERT_TRUE(harness.call("router.stop").contains("result"));
    for (const auto& log : session_logs(dir_.path())) {
      suffixed = suffixed || log.filename().string().ends_with("-2.log");
    }
  }
  EXPECT_TRUE(suffixed);
}

TEST_F(HarnessLifecycle, RefusedStarts) {
  Harness harness(dir_.path(), listen_);
  // "cli" is a known owner that this method refuses, "CLI" is no owner at all; the code is the
  // same and only the message tells them apart.
  EXPECT_EQ(harness.call("router.start", R"({"owner":"cli"})")["error"],
            Json::parse(R"({"code":"INVALID_PARAMS","message":"invalid router lifecycle parameters"})"));
  EXPECT_EQ(harness.call("router.start", R"({"owner":"CLI"})")["error"],
            Json::parse(R"({"code":"INVALID_PARAMS","message":"invalid method parameters"})"));
  EXPECT_EQ(error_code(harness.call("router.start")), "INVALID_PARAMS");
  // The refusal comes before a session log is made.
  EXPECT_TRUE(session_logs(dir_.path()).empty());
}

TEST_F(HarnessLifecycle, LogFolderThatIsAFileFailsTheStart) {
  // A plain file where the folder belongs makes the log step fail. The temporary stream closes at
  // the end of the statement, so the file is complete before the child starts.
  std::ofstream(dir_.path() / "lorq-router-logs") << "x";
  Harness harness(dir_.path(), listen_);
  Json started = harness.call("router.start", R"({"owner":"desktop"})");
  EXPECT_EQ(error_code(started), "ROUTER_START_FAILED") << started.dump();
  Json status = harness.call("router.status");
  // The failed start is remembered: a later status still gives its stage and code, and has no
  // listen address.
  EXPECT_EQ(status["result"],
            Json::parse(R"({"last_error":"stage=log_directory code=ROUTER_START_FAILED",)"
                        R"("owner":"desktop","recent_logs":["stage=log_directory code=ROUTER_START_FAILED"],)"
                        R"("state":"start_failed"})"));
  // There is no session log to read here, yet the failure line is still served.
  EXPECT_EQ(harness.call("router.logs")["result"]["lines"],
            Json::parse(R"(["stage=log_directory code=ROUTER_START_FAILED"])"));
  EXPECT_FALSE(fs::exists(dir_.path() / "desktop-state.json"));
}

TEST_F(HarnessLifecycle, AnUnreadableRecordIsSetAsideAndTheStartGoesOn) {
  // An opening brace alone is cut-off JSON, so the record cannot be parsed.
  std::ofstream(dir_.path() / "desktop-state.json") << "{";
  Harness harness(dir_.path(), listen_);
  Json started = harness.call("router.start", R"({"owner":"desktop"})");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // Matched by prefix because the rest of the name is not fixed.
    if (entry.path().filename().string().starts_with("desktop-state.json.invalid-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1U);
  // Private to the user even though the test created the file with the default mode.
  EXPECT_EQ(mode_of(aside[0]), 0600U);
  EXPECT_EQ(read_all_text(aside[0]), "{");
  EXPECT_TRUE(harness.call("router.stop").contains("result"));
}

TEST_F(HarnessLifecycle, PortHeldByAnotherListener) {
  // Unlike the fixture's probe, this listener lives to the end of the test and keeps its port
  // held.
  Listener other;
  const std::string held = "127.0.0.1:" + std::to_string(other.port);
  Harness harness(dir_.path(), held);
  EXPECT_EQ(error_code(harness.call("router.start", R"({"owner":"desktop"})")), "PORT_OCCUPIED");
  // The refused start leaves no start_failed state; the status describes the port instead.
  EXPECT_EQ(harness.call("router.status")["result"],
            Json::parse(R"({"listen_addr":")" + held + R"(","state":"unknown_occupant"})"));
  EXPECT_TRUE(session_logs(dir_.path()).empty());
}

TEST_F(HarnessLifecycle, TrustedMethodsRefuseAWrongOwnerByTheOwnerRule) {
  Harness harness(dir_.path(), listen_);
  const Json owner_rule = Json::parse(R"({"code":"INVALID_PARAMS","message":"owner must be cli or desktop"})");
  const Json generic = Json::parse(R"({"code":"INVALID_PARAMS","message":"invalid method parameters"})");
  struct Case {
    std::string owner;  // the JSON of the owner member
    const Json* error;
  };
  // Strings that match neither name exactly get the owner rule: "Desktop" is not lowercased and "
  // cli" is not trimmed. A number, or an object with two members, is no owner value at all and
  // gets the generic message.
  const std::vector<Case> cases = {
      {R"("Desktop")", &owner_rule}, {R"(" cli")", &owner_rule}, {R"("cli ")", &owner_rule},
      {R"("")", &owner_rule},        {R"(1)", &generic},         {R"({"cli":null,"x":1})", &generic},
  };
  for (const auto& c : cases) {
    // The owner is checked before the rest: the agents and the period are wrong too.
    EXPECT_EQ(
        harness.call("agent.models", R"({"owner":)" + c.owner + R"(,"agents":["nobody"],"api_key":"sk-x"})")["error"],
        *c.error)
        << c.owner;
    EXPECT_EQ(harness.call("apikey.usage", R"({"owner":)" + c.owner + R"(,"period":"7D","api_key":"sk-x"})")["error"],
              *c.error)
        << c.owner;
  }
}

TEST_F(HarnessLifecycle, LogsLimitsAndUnavailableArms) {
  Harness harness(dir_.path(), listen_);
  // 1001 is the first limit refused and 1000 the last one taken.
  EXPECT_EQ(harness.call("router.logs", R"({"limit":1001})")["error"],
            Json::parse(R"({"code":"INVALID_PARAMS","message":"limit must be between 1 and 1000"})"));
  EXPECT_EQ(harness.call("router.logs", R"({"limit":1000})")["result"], Json::parse(R"({"lines":[]})"));
  // With no router the logs are an empty list, while version and health are errors.
  EXPECT_EQ(harness.call("router.logs")["result"], Json::parse(R"({"lines":[]})"));
  EXPECT_EQ(error_code(harness.call("router.version")), "ROUTER_NOT_FOUND");
  EXPECT_EQ(error_code(harness.call("router.health")), "ROUTER_NOT_FOUND");
  EXPECT_EQ(error_code(harness.call("router.migrate_legacy", "[1]")), "INVALID_PARAMS");
  // The owner is valid here, so the refusal comes from the rest of the request.
  EXPECT_EQ(error_code(harness.call("apikey.usage", R"({"owner":"desktop","period":"7D","api_key":"sk-x"})")),
            "INVALID_PARAMS");
  EXPECT_EQ(error_code(harness.call("router.status", R"({"x":1})")), "INVALID_PARAMS");
  // Null params count as an empty object.
  EXPECT_EQ(harness.call("router.status", "null"), harness.call("router.status", "{}"));
}

}  // namespace
}  // namespace lorq::manager
