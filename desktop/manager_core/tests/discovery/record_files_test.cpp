// installation.json and listen-override.json: first run, upgrades, the field rules and the
// listen-override tables.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>
#include <lorq/manager/installation.hpp>
#include <lorq/manager/listen_override.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/temp_dir.hpp>

#include "../test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the text byte for byte, so the refusal cases can compare the file with the
// exact input. The stream closes on return, before the loader under test opens the path.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using lorq::contract::testing::read_all;

// Directory order is unspecified, so callers compare the names only where one entry is expected
// and otherwise check just the count. A temporary left behind by a save shows up as a second name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Two ways to notice a write: a file replaced through a rename gets another inode, and one written
// in place keeps its inode but gets a new modification time.
struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
};
FileStamp stamp(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

// The lower-case, unbraced spelling. The rewrite cases expect it back unchanged, next to a braced
// upper-case spelling of the same digits.
constexpr const char* kId = "0f0e3b6c-2d9a-4c1e-8f55-3a1b2c3d4e5f";

// Joins raw text instead of building JSON, so a case can append a repeated key or a malformed
// value that a JSON object could not hold.
std::string installation_text(const std::string& members) { return "{" + members + "}"; }
// The generation goes in without quotes, so "0", "-1" and "4294967296" become JSON numbers, while
// the id is quoted. With the defaults the record is current: generation 3 is what a first run
// writes.
std::string standard_members(const std::string& generation = "3", const std::string& id = kId) {
  return R"("schema_version":1,"installation_id":")" + id + R"(","package_generation":)" + generation +
         R"(,"deployment_id":"vornelith-production","management_protocol_version":"4")";
}

TEST(InstallationRecord, FirstRunWritesFiveKeysAndNoTemporary) {
  TempDir dir;
  // Neither level exists yet, so the load has to create the parent directory as well as the data
  // directory.
  const auto data = dir.path() / "new" / "data";
  auto loaded = load_installation_metadata(data);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(names_in(data), std::vector<std::string>{"installation.json"});
  const std::string text = read_all(data / "installation.json");
  auto json = contract::read_json(text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  // The expected order is not alphabetical: schema_version comes before deployment_id. The check
  // therefore also relies on the parsed object keeping its members in the order of the text.
  for (const auto& [key, value] : json->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "installation_id", "package_generation", "deployment_id",
                                            "management_protocol_version"}));
  EXPECT_EQ((*json)["package_generation"], 3);
  EXPECT_NE(text.back(), '\n');
  // Parsing and printing again must give the same bytes, which pins the indentation and spacing as
  // well as the values.
  EXPECT_EQ(text, contract::to_pretty(*json));
  EXPECT_EQ(loaded->installation_id, (*json)["installation_id"].get<std::string>());
  EXPECT_EQ(installation_ownership(*loaded).package_generation, 3);

  // The second start reads the same identity and leaves the file alone.
  const auto before = stamp(data / "installation.json");
  // A rewrite goes through a temporary and a rename, so it would show as a new inode even if the
  // content were equal.
  auto again = load_installation_metadata(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->installation_id, loaded->installation_id);
  EXPECT_EQ(stamp(data / "installation.json").inode, before.inode);
}

TEST(InstallationRecord, OutdatedRecordsAreRewrittenKeepingTheIdentityText) {
  // 64 lower-case hex digits make a digest that the loader accepts. The refusal table below holds
  // the near misses: 64 upper-case letters, and 63 digits.
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string id;
  };
  // Every record here is valid but not in the form the loader writes. Generation 4 is brought down
  // to 3 just as 2 is brought up. The digest case already has generation 3, so the additional key
  // alone causes the rewrite. The last id must come back with its braces and capitals, not
  // normalised to kId.
  const std::vector<Case> cases = {
      {"generation 2", installation_text(standard_members("2")), kId},
      {"generation 4", installation_text(standard_members("4")), kId},
      {"digest", installation_text(standard_members() + R"(,"manager_sidecar_sha256":")" + digest + "\""), kId},
      {"extra key dropped", installation_text(standard_members("2") + R"(,"extra":{"x":1})"), kId},
      {"braced upper case", installation_text(standard_members("1", "{0F0E3B6C-2D9A-4C1E-8F55-3A1B2C3D4E5F}")),
       "{0F0E3B6C-2D9A-4C1E-8F55-3A1B2C3D4E5F}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "installation.json", c.text);
    auto loaded = load_installation_metadata(dir.path());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
    auto json = contract::read_json(read_all(dir.path() / "installation.json"));
    ASSERT_TRUE(json) << c.name;
    // Exactly five members remain, so the digest and the unknown key were dropped, not carried
    // over.
    EXPECT_EQ(json->size(), 5u) << c.name;
    EXPECT_EQ((*json)["package_generation"], 3) << c.name;
    // The id is checked in the file and, below, in the returned value, since the two could differ
    // if only one of them were normalised.
    EXPECT_EQ((*json)["installation_id"], c.id) << c.name;
    EXPECT_EQ(loaded->installation_id, c.id) << c.name;
    EXPECT_EQ(names_in(dir.path()).size(), 1u) << c.name;
  }
}

TEST(InstallationRecord, CurrentRecordIsNotRewritten) {
  TempDir dir;
  const auto path = dir.path() / "installation.json";
  // This text is one compact line, not the indented form of a first run. The loader must judge the
  // record by its fields, because comparing the layout would cause a needless rewrite.
  write_file(path, installation_text(standard_members()));
  const auto before = stamp(path);
  ASSERT_TRUE(load_installation_metadata(dir.path()));
  const auto after = stamp(path);
  EXPECT_EQ(after.inode, before.inode);
  // The inode alone would miss a write in place, so the nanoseconds of the modification time are
  // compared too.
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(read_all(path), installation_text(standard_members()));
}

TEST(InstallationRecord, RefusedFilesKeepTheirContent) {
  const std::string corrupt = "desktop installation metadata is corrupt";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each record breaks one rule, apart from the schema case. 4294967296 is 2^32, one more than a
  // 32-bit unsigned number can hold. The repeated package_generation has the same value, 3, and is
  // still refused, so duplicates are an error in themselves. Text after the closing brace and a
  // byte order mark before the opening one are refused too.
  const std::vector<Case> cases = {
      {installation_text(standard_members() + R"(,"manager_sidecar_sha256":")" + std::string(64, 'A') + "\""), corrupt},
      {installation_text(standard_members() + R"(,"router_sidecar_sha256":")" + std::string(63, 'a') + "\""), corrupt},
      // The schema rule comes first, whatever else is broken.
      {R"({"schema_version":2,"installation_id":"x","package_generation":0,"deployment_id":"","management_protocol_version":""})",
       "desktop installation metadata is incompatible"},
      {installation_text(standard_members("3", "not-a-uuid")), "desktop installation identity is invalid"},
      {installation_text(standard_members("0")), corrupt},
      {installation_text(standard_members("-1")), corrupt},
      {installation_text(standard_members("4294967296")), corrupt},
      {R"({"schema_version":1,"installation_id":")" + std::string(kId) +
           R"(","package_generation":3,"deployment_id":"   ","management_protocol_version":"4"})",
       corrupt},
      {installation_text(standard_members() + R"(,"package_generation":3)"), corrupt},
      {installation_text(standard_members()) + " x", corrupt},
      {"\xEF\xBB\xBF" + installation_text(standard_members()), corrupt},
      {R"({"schema_version":1})", corrupt},
      {std::string(1024 * 1024 + 1, ' '), corrupt},
  };
  // A fresh directory for each case keeps one refused file from deciding the outcome of the next.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "installation.json", c.text);
    auto loaded = load_installation_metadata(dir.path());
    // The cut keeps a failure message readable for the case of more than a million spaces; shorter
    // texts are printed up to the same limit.
    ASSERT_FALSE(loaded) << c.text.substr(0, 120);
    EXPECT_EQ(loaded.error().code, "INSTALLATION_INVALID");
    EXPECT_EQ(loaded.error().message, c.message) << c.text.substr(0, 120);
    // Replacing a refused file would give the installation a new identity, so the loader has to
    // report the error and leave the bytes as they are.
    EXPECT_EQ(read_all(dir.path() / "installation.json"), c.text);
  }
}

TEST(InstallationRecord, UnreadableAndUnwritableFiles) {
  TempDir dir;
  // A directory in the file's place exists but cannot be read: not a first run.
  fs::create_directory(dir.path() / "installation.json");
  // The message differs from the corrupt one because no content was ever read.
  auto loaded = load_installation_metadata(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "desktop installation metadata is unreadable");

  // A failing write leaves the old file and no temporary behind.
  TempDir second;
  const auto path = second.path() / "installation.json";
  // Generation 2 forces a rewrite. A current record would return before any rename, and the
  // injected failure would never be reached.
  write_file(path, installation_text(standard_members("2")));
  platform::FaultyFileOps faulty;
  // Failing the rename, rather than an earlier step, means the temporary already exists, so the
  // error path has to remove it.
  faulty.fail_nth(platform::FileOp::kRename, 1);
  auto failed = load_installation_metadata(second.path(), faulty);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot persist installation metadata");
  EXPECT_EQ(read_all(path), installation_text(standard_members("2")));
  EXPECT_EQ(names_in(second.path()).size(), 1u);
}

TEST(ListenOverride, ValidationTable) {
  const std::string format = "listen override must be 127.0.0.1:<port>";
  const std::string port = "listen port must be between 1 and 65535";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 127.0.0.1:8080 ", "127.0.0.1:8080"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"127.0.0.2:8080", format},
      {"localhost:8080", format},
      {"127.0.0.1", format},
      {"127.0.0.1:", port},
      {"127.0.0.1:0", port},
      {"127.0.0.1:080", port},
      {"127.0.0.1:65536", port},
      {"127.0.0.1:80a", port},
      {"127.0.0.1:+80", port},
  };
  for (const auto& [text, expected] : cases) {
    auto result = validate_override_listen_addr(text);
    // The error here is a plain string, so one column can hold either the normalised address or
    // the message. No message looks like an address, so a wrong outcome cannot pass as the right
    // one.
    EXPECT_EQ(result ? *result : result.error(), expected) << text;
  }
  // The numeric form takes a port and shares the range rule, but its error carries a code as well
  // as the message.
  EXPECT_EQ(override_listen_addr(8080).value(), "127.0.0.1:8080");
  EXPECT_EQ(override_listen_addr(0).error().message, port);
  EXPECT_EQ(override_listen_addr(0).error().code, "INVALID_PARAMS");
}

TEST(ListenOverride, ReadTable) {
  const std::string corrupt = "desktop listen override is corrupt";
  struct Case {
    std::string text;
    std::string outcome;  // the listen address, "default", or the error message
  };
  // A file that names the factory address counts as no override. Unknown keys are ignored, but
  // repeated ones are refused. Version 2 is reported as incompatible although its address is
  // nonsense too, so the version is checked first. A version written as the string "1" is corrupt,
  // not incompatible.
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:19099"})", "default"},
      {R"({"schema_version":1,"listen_addr":"  127.0.0.1:8080  ","other":true})", "127.0.0.1:8080"},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:08080"})", corrupt},
      {R"({"schema_version":2,"listen_addr":"nonsense"})", "desktop listen override is incompatible"},
      {R"({"schema_version":1,"listen_addr":"localhost:8080"})", corrupt},
      {R"({"schema_version":1})", corrupt},
      {R"({"schema_version":"1","listen_addr":"127.0.0.1:8080"})", corrupt},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:8080","listen_addr":"127.0.0.1:8081"})", corrupt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "listen-override.json";
    write_file(path, c.text);
    auto config = read_listen_override(dir.path());
    // The outcome text selects the checks: "default", an address starting with "127.", or else an
    // error message.
    if (c.outcome == "default") {
      ASSERT_TRUE(config) << c.text;
      EXPECT_EQ(*config, default_listen_config());
    } else if (c.outcome.starts_with("127.")) {
      ASSERT_TRUE(config) << c.text;
      EXPECT_EQ(config->listen_addr, c.outcome);
      EXPECT_EQ(config->factory_default, "127.0.0.1:19099");
      EXPECT_TRUE(config->overridden);
    } else {
      ASSERT_FALSE(config) << c.text;
      EXPECT_EQ(config.error().code, "LISTEN_OVERRIDE_INVALID");
      EXPECT_EQ(config.error().message, c.outcome) << c.text;
    }
    // A read never rewrites the file.
    EXPECT_EQ(read_all(path), c.text);
  }
  TempDir empty;
  // A missing file is the normal state without an override, so it gives the default and no error.
  EXPECT_EQ(read_listen_override(empty.path()).value(), default_listen_config());
}

TEST(ListenOverride, SaveAndClear) {
  TempDir dir;
  const auto path = dir.path() / "listen-override.json";
  // The leading space must be gone both from the returned config and from the stored text. The
  // steps of this test build on each other in the same directory, so their order matters.
  auto saved = save_listen_override(dir.path(), " 127.0.0.1:8080");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->listen_addr, "127.0.0.1:8080");
  EXPECT_TRUE(saved->overridden);
  EXPECT_EQ(read_all(path), "{\n  \"schema_version\": 1,\n  \"listen_addr\": \"127.0.0.1:8080\"\n}");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);

  // The same address again does not touch the file.
  const auto before = stamp(path);
  // Saving has to compare with the stored address first; writing the same text again would change
  // the inode or the time.
  ASSERT_TRUE(save_listen_override(dir.path(), "127.0.0.1:8080"));
  const auto after = stamp(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);

  // Another address replaces it.
  ASSERT_TRUE(save_listen_override(dir.path(), "127.0.0.1:8081"));
  EXPECT_EQ(read_listen_override(dir.path())->listen_addr, "127.0.0.1:8081");

  // Bad input gives INVALID_PARAMS, while a bad file on disk gives LISTEN_OVERRIDE_INVALID in the
  // read table. That separates a wrong argument from a damaged record.
  auto refused = save_listen_override(dir.path(), "127.0.0.2:8080");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_PARAMS");
  EXPECT_EQ(refused.error().message, "listen override must be 127.0.0.1:<port>");
  EXPECT_EQ(save_listen_override(dir.path(), "127.0.0.1:0").error().message, "listen port must be between 1 and 65535");

  // Saving the factory default removes the file.
  auto reset = save_listen_override(dir.path(), "127.0.0.1:19099");
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, default_listen_config());
  EXPECT_FALSE(fs::exists(path));
  // The file is already gone here, so clearing twice must succeed and give the default again.
  EXPECT_EQ(clear_listen_override(dir.path()).value(), default_listen_config());

  // A failed save leaves the old file and no temporary.
  ASSERT_TRUE(save_listen_override(dir.path(), "127.0.0.1:8080"));
  platform::FaultyFileOps faulty;
  // The failure comes before the new text can replace the old, so the read below still finds 8080
  // and not 9090.
  faulty.fail_nth(platform::FileOp::kFsync, 1);
  auto failed = save_listen_override(dir.path(), "127.0.0.1:9090", faulty);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot persist listen override");
  EXPECT_EQ(read_listen_override(dir.path())->listen_addr, "127.0.0.1:8080");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(ListenOverride, AccessDeniedWord) {
  // The token counts as a whole word between spaces and in this exact case. One trailing dot is
  // enough to make the next check fail, and so are capitals.
  EXPECT_TRUE(mentions_access_denied_refusal("reason=listen_failed listen_refusal=access_denied os_error=13"));
  EXPECT_FALSE(mentions_access_denied_refusal("listen_refusal=access_denied."));
  EXPECT_FALSE(mentions_access_denied_refusal("listen_refusal=address_in_use"));
  EXPECT_FALSE(mentions_access_denied_refusal("LISTEN_REFUSAL=ACCESS_DENIED"));
}

}  // namespace
}  // namespace lorq::manager
