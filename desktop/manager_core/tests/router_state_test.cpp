/*
 * Exercises router state files on a real temporary folder: writing them, reading them back, and
 * refusing the ones that break the rules. Two record shapes share one reader. The desktop shape is
 * read leniently, with unknown members and a byte-order mark allowed, while a record owned by
 * "cli" must pass strict checks on its members, its size and the folder that holds it before it is
 * converted to the same RouterState. Writing goes through a temporary file and a rename, so the
 * tests also look at permissions and leftover files. The strict checks are tested on plain strings
 * as well, without any file.
 */
#include <lorq/manager/router_state.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/temp_dir.hpp>

#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Closing flushes the bytes before a test reads the file. The explicit chmod makes the mode
// independent of the umask, and also resets it when an earlier write in the same test left the
// file behind.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ::chmod(path.c_str(), mode);
}

using lorq::contract::testing::read_all;

// The values are chosen to strain the writer: one backslash in binary_path needs JSON escaping,
// and package_generation is negative. The last member is "4", which the round-trip test uses to
// check how the text ends.
RouterState full_state() {
  return RouterState{.pid = 4242,
                     .listen_addr = "http://127.0.0.1:19099",
                     .binary_path = "/opt/lorq/bin\\app",
                     .log_path = "/data/lorq-router-logs/2026-03-01/14-05-09.log",
                     .started_at = "2026-03-01T13:05:09Z",
                     .process_started_at = "1970-01-01T00:05:12.340000000Z",
                     .process_executable = "/opt/lorq/bin/app",
                     .owner = "desktop",
                     .desktop_session_id = "8d0c4a36-8c3f-4f5b-9d8e-3f4e3b1b2a10",
                     .installation_id = "inst-1",
                     .package_generation = -3,
                     .manager_pid = 4242,
                     .manager_process_started_at = "1970-01-01T00:05:12.340000000Z",
                     .manager_process_executable = "/opt/lorq/bin/app",
                     .manager_version = "0.6.1",
                     .router_version = "0.6.1",
                     .deployment_id = "vornelith-production",
                     .management_protocol_version = "4"};
}

// A command-line record of the accepted shape; `pad` grows the executable path.
std::string cli_record(const std::string& listen = "127.0.0.1:8080", std::size_t pad = 0) {
  // Holds exactly the eleven members the strict decoder accepts. Each unit of `pad` adds one byte
  // to the record, which lets the size test hit the limit exactly. `listen` is pasted in without
  // escaping.
  return R"({"schema_version":1,"pid":77,"listen_addr":")" + listen +
         R"(","process_started_at":"1970-01-01T00:00:01Z","process_executable":"/usr/bin/lorq)" +
         std::string(pad, 'x') +
         R"(","owner":"cli","router_version":"0.6.1","deployment_id":"d","management_protocol_version":"4",)"
         R"("upstream_auth":"per_user_mtls","auth_protocol_version":"1"})";
}

class RouterStateFile : public ::testing::Test {
 protected:
  // Command-line records are refused in a folder that others can enter, so the folder starts out
  // private and a test that needs something else changes it itself.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  fs::path path() const { return dir_.path() / "desktop-state.json"; }
  TempDir dir_;
};

// Empty fields are left out of the file, but pid is written even when it is 0. On reading, absent
// members take their default values, so the record still compares equal.
TEST_F(RouterStateFile, AllEmptyRecordIsOnlyThePid) {
  ASSERT_TRUE(write_router_state(path(), RouterState{}));
  EXPECT_EQ(read_all(path()), "{\n  \"pid\": 0\n}");
  auto back = read_router_state(path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, RouterState{});
}

TEST_F(RouterStateFile, WrittenRecordRoundTripsOwnerOnlyWithoutTemporaryFile) {
  const auto state = full_state();
  ASSERT_TRUE(write_router_state(path(), state));
  const std::string text = read_all(path());
  // The schema version belongs to the command-line shape and must not show up in a record the
  // desktop writes.
  EXPECT_EQ(text.find("schema_version"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"4\"\n}"));
  EXPECT_NE(text.find("\"package_generation\": -3,"), std::string::npos);
  // One backslash in memory becomes two in the file; the raw string literal shows the file's bytes
  // as they are.
  EXPECT_NE(text.find(R"("binary_path": "/opt/lorq/bin\\app")"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_router_state(path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
  // The record itself is the one entry allowed, so a temporary file left beside it would make this
  // 2.
  EXPECT_EQ(entries, 1);
}

// Both "a" and "b" are missing beforehand; the mode is checked on "b", the folder that directly
// holds the file.
TEST_F(RouterStateFile, WriteCreatesAMissingFolderOwnerOnly) {
  const auto nested = dir_.path() / "a" / "b" / "desktop-state.json";
  ASSERT_TRUE(write_router_state(nested, full_state()));
  struct stat st {};
  ASSERT_EQ(::stat(nested.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RouterStateFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_TRUE(write_router_state(path(), RouterState{.pid = 1}));
  const std::string before = read_all(path());
  platform::FaultyFileOps ops;
  // The failure is injected at the rename, the step that would replace the old file, after the new
  // content has been written elsewhere. EACCES has to come back as kPermissionDenied, not as a
  // general error.
  ops.fail_nth(platform::FileOp::kRename, 1, platform::IoError::from_errno(EACCES));
  EXPECT_EQ(write_router_state(path(), full_state(), ops).error(), RouterStateError::kPermissionDenied);
  EXPECT_EQ(read_all(path()), before);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// The same body is read with and without the mark, so the mark must change nothing in the result.
// A command-line record with the mark is refused instead.
TEST_F(RouterStateFile, ByteOrderMarkIsSkippedForTheDesktopShape) {
  const std::string body = R"({"pid":5,"owner":"desktop","listen_addr":"http://127.0.0.1:1"})";
  write_file(path(), body);
  auto plain = read_router_state(path());
  write_file(path(), "\xEF\xBB\xBF" + body);
  auto marked = read_router_state(path());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*plain, *marked);
  EXPECT_EQ(marked->pid, 5);
}

struct ReadCase {
  const char* name;
  std::string content;
  bool ok;
};

TEST_F(RouterStateFile, DesktopShapeReadingTable) {
  // Numbers must be integers in form as well as in value, so 4.0 fails, and 2147483648 is one more
  // than a 32-bit signed pid can hold. A null owner is an error and does not count as absent.
  // White space may follow the object, other text may not.
  const std::vector<ReadCase> cases = {
      {"empty", "", false},
      {"white space", " \n\t", false},
      {"null", "null", false},
      {"string", R"("x")", false},
      {"trailing data", R"({"pid":1} x)", false},
      {"trailing white space", "{\"pid\":1} \r\n", true},
      {"unknown member", R"({"pid":1,"extra":[1,2]})", true},
      {"schema 2 with cli is no command-line shape", R"({"schema_version":2,"owner":"desktop"})", true},
      {"schema 1 desktop", R"({"schema_version":1,"owner":"desktop"})", true},
      {"pid too large", R"({"pid":2147483648})", false},
      {"pid text", R"({"pid":"1"})", false},
      {"pid fraction", R"({"pid":4.0})", false},
      {"owner null", R"({"owner":null})", false},
      {"array form", R"([1])", false},
  };
  for (const auto& c : cases) {
    write_file(path(), c.content);
    auto read = read_router_state(path());
    EXPECT_EQ(read.has_value(), c.ok) << c.name;
    // The error is looked at only if the read did fail; a wrongly accepted record has already been
    // reported by the line above.
    if (!c.ok && !read) {
      EXPECT_EQ(read.error(), RouterStateError::kInvalid) << c.name;
    }
  }
}

TEST_F(RouterStateFile, RepeatedOwnerKeepsTheLastValueAndMissingFileIsNotFound) {
  // Has to come before the first write_file, while the folder is still empty.
  EXPECT_EQ(read_router_state(path()).error(), RouterStateError::kNotFound);
  // Repeated members are tolerated in the desktop shape, with the last one winning; the strict
  // decoder refuses them even when both values agree.
  write_file(path(), R"({"owner":"x","owner":"desktop"})");
  auto read = read_router_state(path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->owner, "desktop");
}

TEST_F(RouterStateFile, CommandLineRecordIsConverted) {
  // The file starts as 0644 on purpose: the mode check at the end then proves that reading
  // tightened it to 0600.
  write_file(path(), cli_record(), 0644);
  auto read = read_router_state(path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->listen_addr, "http://127.0.0.1:8080");
  EXPECT_EQ(read->binary_path, "/usr/bin/lorq");
  EXPECT_EQ(read->owner, "cli");
  EXPECT_EQ(read->pid, 77);
  EXPECT_TRUE(read->log_path.empty());
  EXPECT_TRUE(read->manager_version.empty());
  EXPECT_EQ(read->manager_pid, 0);
  // The owner-only read leaves the file owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RouterStateFile, CommandLineRecordSizeLimit) {
  const std::string base = cli_record();
  // The unpadded record already takes base.size() bytes, so padding with the difference lands
  // exactly on the limit, which is still accepted. One byte more is refused.
  const std::string exact = cli_record("127.0.0.1:8080", kProcessRecordLimit - base.size());
  ASSERT_EQ(exact.size(), kProcessRecordLimit);
  write_file(path(), exact);
  EXPECT_TRUE(read_router_state(path()));
  write_file(path(), cli_record("127.0.0.1:8080", kProcessRecordLimit - base.size() + 1));
  EXPECT_EQ(read_router_state(path()).error(), RouterStateError::kInvalid);
}

TEST_F(RouterStateFile, CommandLineRecordNeedsAPrivateRealFolder) {
  write_file(path(), cli_record());
  ::chmod(dir_.path().c_str(), 0755);
  // The record is valid and unchanged; the folder mode 0755 alone makes the read fail.
  EXPECT_EQ(read_router_state(path()).error(), RouterStateError::kInvalid);
  ::chmod(dir_.path().c_str(), 0700);
  const auto link = dir_.path() / "linked";
  // The link points back to the folder that contains it, so both paths reach the same file and the
  // linked folder is the sole difference.
  fs::create_directory_symlink(dir_.path(), link);
  EXPECT_EQ(read_router_state(link / "desktop-state.json").error(), RouterStateError::kInvalid);
  // Reading by the direct path still works, which shows that the two refusals came from the folder
  // and not from the record.
  EXPECT_TRUE(read_router_state(path()));
}

// The third content is a complete, valid command-line record behind a byte-order mark: it must not
// slip into the lenient reading that skips the mark.
TEST_F(RouterStateFile, CliOwnerIsNeverReadLeniently) {
  // Whatever the schema version, a "cli" record must pass the command-line checks.
  for (const std::string& content : {std::string(R"({"schema_version":2,"owner":"cli","pid":3})"),
                                     std::string(R"({"owner":"cli","pid":3})"), "\xEF\xBB\xBF" + cli_record()}) {
    write_file(path(), content);
    EXPECT_EQ(read_router_state(path()).error(), RouterStateError::kInvalid) << content;
  }
}

struct RecordCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Changes the first match only, so replacing "{" inserts a member at the front of the object.
// `from` must occur in the text, otherwise std::string::replace throws std::out_of_range.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ProcessRecordChecks, DecodeAndCheckTable) {
  const std::string good = cli_record();
  const std::vector<RecordCase> cases = {
      {"good", good, true},
      {"twelfth member", replace(good, "{", R"({"binary_path":"/x",)"), false},
      {"missing router_version", replace(good, R"("router_version":"0.6.1",)", ""), false},
      {"empty router_version", replace(good, R"("router_version":"0.6.1")", R"("router_version":"")"), true},
      {"duplicate member", replace(good, "{", R"({"pid":77,)"), false},
      {"127.0.0.2", cli_record("127.0.0.2:19099"), false},
      {"localhost", cli_record("localhost:19099"), false},
      {"ipv6", cli_record("[::1]:19099"), false},
      {"port 0", cli_record("127.0.0.1:0"), false},
      {"port 65535", cli_record("127.0.0.1:65535"), true},
      {"port 65536", cli_record("127.0.0.1:65536"), false},
      {"pid 0", replace(good, R"("pid":77)", R"("pid":0)"), false},
      {"pid -1", replace(good, R"("pid":77)", R"("pid":-1)"), false},
      {"auth version number", replace(good, R"("auth_protocol_version":"1")", R"("auth_protocol_version":1)"), false},
      {"upper-case auth", replace(good, "per_user_mtls", "PER_USER_MTLS"), false},
      {"bare executable", replace(good, "/usr/bin/lorq", "lorq"), false},
      {"relative executable", replace(good, "/usr/bin/lorq", "bin/lorq"), false},
      {"empty start", replace(good, "1970-01-01T00:00:01Z", ""), false},
      {"odd start", replace(good, "1970-01-01T00:00:01Z", "soon"), true},
      {"schema 1.0", replace(good, R"("schema_version":1)", R"("schema_version":1.0)"), false},
      {"schema 2", replace(good, R"("schema_version":1)", R"("schema_version":2)"), false},
      {"owner CLI", replace(good, R"("owner":"cli")", R"("owner":"CLI")"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + good, false},
      {"trailing data", good + "x", false},
      {"leading white space", " \n" + good + "\t", true},
  };
  for (const auto& c : cases) {
    auto decoded = decode_process_record(c.text);
    // The check runs only on a record that was decoded. Either step may be the one that refuses,
    // and the table does not say which.
    const bool accepted = decoded && check_process_record(*decoded);
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
}

TEST_F(RouterStateFile, RecordsPidLooksThroughThePathsInOrder) {
  write_file(path(), R"({"pid":31})");
  const auto missing = dir_.path() / "missing.json";
  // The missing first file is passed over and does not end the search, so the pid is found in the
  // second one.
  EXPECT_TRUE(router_state_records_pid({missing, path()}, 31));
  EXPECT_FALSE(router_state_records_pid({missing, path()}, 32));
  EXPECT_FALSE(router_state_records_pid({path()}, 0));
  EXPECT_FALSE(router_state_records_pid({path()}, -5));
  EXPECT_FALSE(router_state_records_pid({}, 31));
}

}  // namespace
}  // namespace lorq::manager
