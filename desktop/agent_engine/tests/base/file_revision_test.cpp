/*
 * Reads scratch files and records their revision, made of presence, size, permission bits and a
 * digest, then checks a recorded revision against the disk again. The keyed digest comes from a
 * MAC function passed in, here a plain hash, so a test can compute the expected digest beside the
 * call. Refusals are compared with one shared error value. The last tests cover the text helpers
 * for paths and hex digits.
 */
#include "base/file_revision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <lorq/contract/digest.hpp>
#include "base/file_reading.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::testing::put_file;
using contract::testing::ScratchDir;

// A stand-in for the keyed MAC that shows what it was given; refuses what the real
// one refuses at the edges that matter here.
std::optional<std::string> fake_mac_or_none(std::string_view path_text, std::string_view content) {
  if (path_text.empty() || path_text.back() == ' ') return std::nullopt;
  // The NUL keeps path and content apart: without it "/a" with "bc" and "/ab" with "c" would hash
  // the same bytes.
  return contract::sha256_hex(std::string(path_text) + '\0' + std::string(content)).substr(0, 43);
}

const RevisionMac kMac = fake_mac_or_none;
const OperationError kInvalid =
    operation_error(ErrorCode::kModelStateInvalid, "Agent revision state could not be created");

TEST(FileRevision, AbsentFile) {
  ScratchDir dir;
  auto read = read_file_revision(kMac, dir / "missing.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->revision, FileRevision::absent());
  EXPECT_EQ(read->revision, (FileRevision{false, 0, 0, ""}));
  EXPECT_TRUE(read->content.empty());
  EXPECT_EQ(read->write_mode, 0600u);
  EXPECT_TRUE(check_file_revision(kMac, dir / "missing.json", FileRevision::absent()).has_value());
  // An empty file has size 0, as an absent one does, so the check has to notice that the file now
  // exists.
  put_file(dir / "missing.json", "");
  EXPECT_EQ(check_file_revision(kMac, dir / "missing.json", FileRevision::absent()).error(), kInvalid);
}

TEST(FileRevision, PresentFilesCarryTheirRealModeAndAKeyedDigest) {
  ScratchDir dir;
  put_file(dir / "empty.json", "", 0600);
  put_file(dir / "shared.json", "{\"a\":1}", 0644);

  auto empty = read_file_revision(kMac, dir / "empty.json");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->revision, (FileRevision{true, 0, 0600, *fake_mac_or_none((dir / "empty.json").string(), "")}));

  auto shared = read_file_revision(kMac, dir / "shared.json");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->revision.mode, 0644u);
  EXPECT_EQ(shared->write_mode, 0644u);
  EXPECT_EQ(shared->content.view(), "{\"a\":1}");
  EXPECT_TRUE(check_file_revision(kMac, dir / "shared.json", shared->revision).has_value());
  // The digest binds the normalised path: the same file named another way agrees.
  fs::create_directory(dir / "x");
  // The folder x is created first so that x/.. also resolves on disk, not just as text.
  EXPECT_EQ(read_file_revision(kMac, dir / "x" / ".." / "." / "shared.json")->revision, shared->revision);

  ::chmod((dir / "shared.json").c_str(), 0640);
  // Path and bytes are unchanged here; going from 0644 to 0640 is enough to make the recorded
  // revision stale.
  EXPECT_EQ(check_file_revision(kMac, dir / "shared.json", shared->revision).error(), kInvalid);
}

TEST(FileRevision, SizeCap) {
  ScratchDir dir;
  put_file(dir / "exact", std::string(kMaxAgentFileBytes, 'x'));
  put_file(dir / "over", std::string(kMaxAgentFileBytes + 1, 'x'));
  EXPECT_EQ(read_file_revision(kMac, dir / "exact")->revision.size, kMaxAgentFileBytes);
  EXPECT_EQ(read_file_revision(kMac, dir / "over").error(), kInvalid);
}

TEST(FileRevision, RefusesWhatIsNotARegularFile) {
  ScratchDir dir;
  put_file(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"link.json", "folder.json", "fifo.json"}) {
    EXPECT_EQ(read_file_revision(kMac, dir / name).error(), kInvalid) << name;
  }
  // This is a regular file with valid content, so the refusal comes from the MAC, which rejects a
  // path ending in a space.
  put_file(dir / "trailing.json ", "{}");
  EXPECT_EQ(read_file_revision(kMac, dir / "trailing.json ").error(), kInvalid);
}

TEST(FileRevision, MacRefusalIsTheError) {
  auto refused = revision_of_content(kMac, "x", 0600, "/tmp/a ");
  EXPECT_EQ(refused.error(), kInvalid);
  // The mode given here carries the regular-file type bits, as st_mode does. The revision keeps
  // 0644, and the digest is made over /tmp/a.json, without the "./" step.
  auto made = revision_of_content(kMac, "abc", 0100644, "/tmp/./a.json");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, (FileRevision{true, 3, 0644, *fake_mac_or_none("/tmp/a.json", "abc")}));
}

TEST(FileRevision, PlainRevisionIsTheSha256OfTheContent) {
  ScratchDir dir;
  put_file(dir / "a.json", "abc");
  auto plain = read_plain_file_revision(dir / "a.json");
  ASSERT_TRUE(plain.has_value());
  // The plain digest is the full 64 hex digits of the content's hash, with neither path nor key in
  // it.
  EXPECT_EQ(plain->revision.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(plain->revision, read_file_revision(kMac, dir / "a.json")->revision);
}

TEST(NormalizePathText, Cases) {
  // A ".." removes the segment before it. With none left it stays in a relative path (a/../../x
  // gives ../x) and vanishes at the root (/../x gives /x). A byte that is not UTF-8 becomes
  // U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/home/a/./b/../settings.json", "/home/a/settings.json"},
      {"a/../../x", "../x"},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"//home///a/", "/home/a"},
      {"a/..", "."},
      {"/", "/"},
      {"./a", "a"},
      {"/a/\xFF.json", "/a/\xEF\xBF\xBD.json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_text(in), out) << in;
}

TEST(HexDigest, TwoLowerCaseDigitsPerByte) {
  // 0 must give "00", not "0", and 171 gives "ab" in lower case.
  const std::uint8_t bytes[] = {0, 171, 16};
  EXPECT_EQ(hex_digest(bytes), "00ab10");
  EXPECT_EQ(hex_digest({}), "");
}

}  // namespace
}  // namespace lorq::agent_engine
