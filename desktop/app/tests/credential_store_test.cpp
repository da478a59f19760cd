/*
 * Covers the file that holds the API key: how the store writes, reads, refuses and removes it, and
 * what it cleans up at start. A save checks the key, takes the lock, writes a temporary in the
 * same folder and renames it into place, so a failed save leaves the old file or the complete new
 * one. Reading is strict about schema, time and key, and tells an unparseable file, which the
 * start-up check removes, from an invalid one, which it keeps. The tests work in scratch folders,
 * with FaultyFileOps where a file operation has to fail or report another owner.
 */
#include <lorq/desktop/credential_store.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/test_support/faulty_file_ops.hpp>

#include "scheduler_test_support.hpp"

namespace lorq::desktop {
namespace {

using testing::ManualClock;
using testing::ScratchFolder;

// The time at 1,800,000,000 Unix seconds, which is also where ManualClock starts, so a save under
// an unmoved clock writes this text.
constexpr std::string_view kSavedAt = "2027-01-15T08:00:00+00:00";

// Builds the layout a save writes, byte for byte: two spaces of indent and no line break at the
// end. Time and key go in as given, so a caller must pass JSON escapes already written out. The
// version is text put in without quotes and becomes a number in the file.
std::string file_for(std::string_view saved_at, std::string_view key, std::string_view version = "1") {
  return "{\n  \"version\": " + std::string(version) + ",\n  \"saved_at\": \"" + std::string(saved_at) +
         "\",\n  \"key\": \"" + std::string(key) + "\"\n}";
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string and not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts hidden entries too. That matters because a save's temporary has a name starting with a
// dot.
std::size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(CredentialFingerprint, IsTheLastFourBase32CharactersOfTheDigest) {
  EXPECT_EQ(credential_fingerprint("sk-test"), "ZHQA");
  // The last character holds one digest bit and four zero bits.
  for (const char* key : {"a", "sk-other", "0123456789"}) {
    const std::string print = credential_fingerprint(key);
    ASSERT_EQ(print.size(), 4U);
    // In Base32 'A' stands for 0 and 'Q' for 16, the two values a five-bit group can have when
    // just its top bit varies.
    EXPECT_TRUE(print[3] == 'A' || print[3] == 'Q') << key;
  }
}

TEST(CredentialTimestamp, ShowsTheFewestFractionGroupsWithPlusZeroOffset) {
  const auto base = contract::from_unix_seconds(1'800'000'000);
  using std::chrono::nanoseconds;
  // The fraction grows in groups of three digits until nothing is lost. 120 ms fits in one group,
  // ".120"; 123.4 ms needs two, ".123400"; a single nanosecond needs all three; a whole second
  // shows no fraction.
  EXPECT_EQ(credential_timestamp(base), "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(credential_timestamp(base + nanoseconds(120'000'000)), "2027-01-15T08:00:00.120+00:00");
  EXPECT_EQ(credential_timestamp(base + nanoseconds(123'400'000)), "2027-01-15T08:00:00.123400+00:00");
  EXPECT_EQ(credential_timestamp(base + nanoseconds(1)), "2027-01-15T08:00:00.000000001+00:00");
}

TEST(CredentialFile, SaveWritesTheExactBytesOwnerOnly) {
  ScratchFolder folder;
  ManualClock clock;
  const auto path = folder / "data" / "credentials.json";
  CredentialStore store(path, platform::system_file_ops(), clock);
  // The key holds a quote and a backslash, which have to be escaped in the file, while the
  // fingerprint is taken from the key as typed.
  auto status = store.save_api_key("sk-\"test\\");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (CredentialStatus{true, credential_fingerprint("sk-\"test\\"), std::string(kSavedAt)}));
  EXPECT_EQ(slurp(path), file_for(kSavedAt, "sk-\\\"test\\\\"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  // The "data" folder did not exist before, so its mode shows that the save made it for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  // The credential file is the single entry: neither a temporary nor a lock file stays beside it.
  EXPECT_EQ(entries_in(path.parent_path()), 1U);

  auto key = store.load_api_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), "sk-\"test\\");
  // Saving the same key again: same fingerprint, later time.
  clock.advance(std::chrono::milliseconds(5));
  auto again = store.save_api_key("sk-\"test\\");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, status->fingerprint);
  EXPECT_EQ(again->saved_at, "2027-01-15T08:00:00.005+00:00");
}

// One file content and how it must read. An unparseable row leaves the reason empty, and since any
// text starts with an empty prefix, its reason is then not compared.
struct ReadCase {
  const char* name;
  std::string bytes;
  // Empty: the file reads (unless unparseable); otherwise the Invalid reason's start.
  std::string invalid;
  bool unparseable = false;
};

class CredentialReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CredentialReadTable, ReadsOrRefuses) {
  const auto& c = GetParam();
  ScratchFolder folder;
  folder.put("credentials.json", c.bytes);
  auto record = read_credential_file(folder / "credentials.json");
  // A row reads successfully when it names no reason and is not marked unparseable; checking the
  // reason alone would take the broken files for good ones.
  if (c.invalid.empty() && !c.unparseable) {
    ASSERT_TRUE(record) << record.error().reason;
    EXPECT_EQ(record->version, 1U);
    return;
  }
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, CredentialErrorKind::kInvalid);
  // A prefix is compared because the reader may add details after the part that matters here.
  EXPECT_TRUE(record.error().reason.starts_with(c.invalid)) << record.error().reason;
  EXPECT_EQ(record.error().unparseable, c.unparseable);
}

// The longest key the store takes; one more byte is refused.
const std::string kKey16k(16'384, 'k');

// Some rows pin which check comes first. Version 2 with an empty key reports the version, not the
// length. U+0085 at the end is white space and a control character, and is reported as the latter.
// Length counts bytes: 16,383 letters and one two-byte character make 16,384 characters but 16,385
// bytes, one too many. The time rows need a full date, time and offset, and check the calendar, so
// 29 February of year 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialReadTable,
    ::testing::Values(
        ReadCase{"plain", file_for(kSavedAt, "sk-test"), ""},
        ReadCase{"utf8_bom", "\xEF\xBB\xBF" + file_for(kSavedAt, "sk-test"), ""},
        ReadCase{"surrounding_space", " \r\n\t" + file_for(kSavedAt, "sk-test") + "\n ", ""},
        ReadCase{"z_offset", file_for("2027-01-15T08:00:00Z", "sk-test"), ""},
        ReadCase{"other_offset", file_for("2027-01-15T10:00:00.5+02:00", "sk-test"), ""},
        ReadCase{"key_16384_bytes", file_for(kSavedAt, kKey16k), ""},
        ReadCase{"key_16385_bytes", file_for(kSavedAt, kKey16k + "k"), "key length is invalid"},
        ReadCase{"empty_key", file_for(kSavedAt, ""), "key length is invalid"},
        ReadCase{"non_ascii_16384_chars", file_for(kSavedAt, std::string(16'383, 'k') + "\xC3\xA9"),
                 "key length is invalid"},
        // A key saved with a control character before the store refused one: save it again.
        ReadCase{"key_holding_nul", file_for(kSavedAt, "sk-a\\u0000b"), "key holds a control character"},
        ReadCase{"key_holding_lf", file_for(kSavedAt, "sk-a\\nb"), "key holds a control character"},
        ReadCase{"key_holding_cr", file_for(kSavedAt, "sk-a\\rb"), "key holds a control character"},
        ReadCase{"key_holding_tab", file_for(kSavedAt, "sk-a\\tb"), "key holds a control character"},
        ReadCase{"key_holding_esc", file_for(kSavedAt, "sk-a\\u001bb"), "key holds a control character"},
        ReadCase{"key_holding_us", file_for(kSavedAt, "sk-a\\u001fb"), "key holds a control character"},
        ReadCase{"key_holding_del", file_for(kSavedAt, "sk-a\\u007fb"), "key holds a control character"},
        ReadCase{"key_holding_c1_first", file_for(kSavedAt, "sk-a\\u0080b"), "key holds a control character"},
        ReadCase{"key_holding_c1_nel", file_for(kSavedAt, "sk-a\xC2\x85-b"), "key holds a control character"},
        ReadCase{"key_holding_c1_last", file_for(kSavedAt, "sk-a\\u009fb"), "key holds a control character"},
        ReadCase{"key_with_spaces", file_for(kSavedAt, "sk a\\u00a0b"), ""},
        // A key written by hand with white space at an end would be sent with it: the one trim
        // of a typed key would change it, so it reads as invalid and is kept, to be saved again.
        ReadCase{"key_leading_space", file_for(kSavedAt, " sk-test"), "key has white space at an end"},
        ReadCase{"key_trailing_space", file_for(kSavedAt, "sk-test "), "key has white space at an end"},
        ReadCase{"key_leading_nbsp", file_for(kSavedAt, "\\u00a0sk-test"), "key has white space at an end"},
        ReadCase{"key_trailing_ideographic_space", file_for(kSavedAt, "sk-test\\u3000"),
                 "key has white space at an end"},
        ReadCase{"key_trailing_nel", file_for(kSavedAt, "sk-test\\u0085"), "key holds a control character"},
        ReadCase{"key_with_byte_order_marks", file_for(kSavedAt, "\\ufeffsk-test\\ufeff"), ""},
        ReadCase{"version_2", file_for(kSavedAt, "sk-test", "2"), "unsupported schema version"},
        ReadCase{"version_2_empty_key", file_for(kSavedAt, "", "2"), "unsupported schema version"},
        ReadCase{"bare_date", file_for("2027-01-15", "sk-test"), "saved_at is not RFC3339"},
        // Every year four digits spell, also outside what a nanosecond time holds.
        ReadCase{"year_0000", file_for("0000-01-01T00:00:00+00:00", "sk-test"), ""},
        ReadCase{"year_0000_east_offset", file_for("0000-01-01T00:00:00+23:59", "sk-test"), ""},
        ReadCase{"year_1676", file_for("1676-12-31T23:59:59.999999999+00:00", "sk-test"), ""},
        ReadCase{"year_1677", file_for("1677-01-01T00:00:00+00:00", "sk-test"), ""},
        ReadCase{"year_2262", file_for("2262-12-31T23:59:59+00:00", "sk-test"), ""},
        ReadCase{"year_2263", file_for("2263-01-01T00:00:00+00:00", "sk-test"), ""},
        ReadCase{"year_9999", file_for("9999-12-31T23:59:59.999999999-23:59", "sk-test"), ""},
        ReadCase{"year_9999_leap_second", file_for("9999-12-31T23:59:60Z", "sk-test"), ""},
        ReadCase{"year_five_digits", file_for("10000-01-01T00:00:00+00:00", "sk-test"), "saved_at is not RFC3339"},
        ReadCase{"year_negative", file_for("-0001-01-01T00:00:00+00:00", "sk-test"), "saved_at is not RFC3339"},
        ReadCase{"year_0001_february_29", file_for("0001-02-29T00:00:00+00:00", "sk-test"), "saved_at is not RFC3339"},
        ReadCase{"year_9999_month_13", file_for("9999-13-01T00:00:00+00:00", "sk-test"), "saved_at is not RFC3339"},
        ReadCase{"year_2263_no_offset", file_for("2263-01-01T00:00:00", "sk-test"), "saved_at is not RFC3339"},
        ReadCase{"extra_member", R"({"version":1,"saved_at":"2027-01-15T08:00:00Z","key":"k","note":1})",
                 "unknown field `note`"},
        ReadCase{"repeated_member", R"({"version":1,"version":1,"saved_at":"2027-01-15T08:00:00Z","key":"k"})",
                 "duplicate field `version`"},
        ReadCase{"missing_member", R"({"version":1,"key":"k"})", "missing field `saved_at`"},
        ReadCase{"array_form", R"([1,"2027-01-15T08:00:00Z","k"])", "invalid type: sequence, expected struct OnDisk"},
        ReadCase{"negative_version", R"({"version":-1,"saved_at":"2027-01-15T08:00:00Z","key":"k"})", "invalid value"},
        ReadCase{"text_after_object", file_for(kSavedAt, "sk-test") + " x", "", true},
        ReadCase{"utf16_bom", "\xFF\xFE" + file_for(kSavedAt, "sk-test"), "", true},
        ReadCase{"truncated", R"({"version":1,"saved_at":)", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An unparseable case names no reason prefix of its own; any text will do.
TEST(CredentialFile, UnparseableCasesCarryTheReadersMessage) {
  ScratchFolder folder;
  folder.put("credentials.json", "not json");
  auto record = read_credential_file(folder / "credentials.json");
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().unparseable);
  // The reason is the parser's own message, so its wording is left open, but it must say
  // something.
  EXPECT_FALSE(record.error().reason.empty());
}

TEST(CredentialFile, RefusesWhatIsNotAPlainSmallFile) {
  ScratchFolder folder;
  // Missing: NotFound, also for the status and the key.
  CredentialStore store(folder / "credentials.json");
  EXPECT_EQ(store.read_credential_status().error().kind, CredentialErrorKind::kNotFound);
  EXPECT_EQ(store.load_api_key().error().kind, CredentialErrorKind::kNotFound);
  // Removing a file that is not there succeeds, unlike reading it, so a caller can ask for removal
  // without looking first.
  EXPECT_TRUE(store.remove_credential_file());

  // One byte over the limit, and nothing but spaces. The kIo result shows that the size is checked
  // first; parsing this content would have given kInvalid.
  folder.put("big.json", std::string(kMaxCredentialFileBytes + 1, ' '));
  EXPECT_EQ(read_credential_file(folder / "big.json").error().kind, CredentialErrorKind::kIo);
  std::filesystem::create_directory(folder / "dir.json");
  EXPECT_EQ(read_credential_file(folder / "dir.json").error().kind, CredentialErrorKind::kIo);
  // The target is a valid credential file, so the refusal through the link comes from the link
  // itself, and the later one from the reported owner.
  folder.put("target.json", file_for(kSavedAt, "sk-test"));
  std::filesystem::create_symlink(folder / "target.json", folder / "link.json");
  EXPECT_EQ(read_credential_file(folder / "link.json").error().kind, CredentialErrorKind::kIo);

  platform::FaultyFileOps ops;
  ops.report_owner(::getuid() + 1);
  EXPECT_EQ(read_credential_file(folder / "target.json", ops).error().kind, CredentialErrorKind::kIo);
}

TEST(CredentialFile, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  ScratchFolder folder;
  const auto path = folder / "credentials.json";
  ASSERT_TRUE(CredentialStore(path).save_api_key("sk-old"));
  // This run fails nothing and just counts the file operations of a save. The loop then fails them
  // one by one, from the first to the last.
  platform::FaultyFileOps probe;
  // Replaces an existing file, as the saves in the loop do, so both go through the same steps and
  // the count fits.
  ASSERT_TRUE(CredentialStore(path, probe).save_api_key("sk-new"));
  const std::size_t total = probe.total_calls();
  ASSERT_TRUE(CredentialStore(path).save_api_key("sk-old"));
  for (std::size_t n = 1; n <= total; ++n) {
    const std::string before = slurp(path);
    platform::FaultyFileOps ops;
    ops.fail_nth_call(n);
    auto saved = CredentialStore(path, ops).save_api_key("sk-new");
    const std::string after = slurp(path);
    // A save may succeed although one of its calls failed. It must then have replaced the file:
    // reporting success with the old key still in place would be wrong.
    if (saved) {
      EXPECT_NE(after, before) << n;
    } else {
      EXPECT_EQ(saved.error().kind, CredentialErrorKind::kIo) << n;
      // The folder's own fsync comes after the rename: the new file may already be there.
      EXPECT_TRUE(after == before || after.find("sk-new") != std::string::npos) << n;
    }
    // The one entry is the credential file, so the temporary is gone whichever call failed.
    EXPECT_EQ(entries_in(folder.path()), 1U) << n;
    // Puts the old key back, also after a round that replaced it, so that the next round again
    // starts from "sk-old".
    ASSERT_TRUE(CredentialStore(path).save_api_key("sk-old"));
  }
}

TEST(CredentialStore, SaveRefusesBadLengthsAndControlCharactersBeforeTheLock) {
  ScratchFolder folder;
  CredentialStore store(folder / "credentials.json");
  EXPECT_EQ(store.save_api_key("").error().kind, CredentialErrorKind::kInvalid);
  EXPECT_EQ(store.save_api_key(kKey16k + "k").error().kind, CredentialErrorKind::kInvalid);
  // Every C0 byte, DEL and every C1 character, at the start, inside and at the end.
  std::vector<std::string> controls;
  // The count and character form is needed for byte 0, which would end a C string and leave it
  // empty.
  for (int c = 0; c < 0x20; ++c) controls.emplace_back(1, static_cast<char>(c));
  controls.emplace_back("\x7F");
  // In UTF-8 the characters U+0080 to U+009F are the byte C2 followed by 80 to 9F, so the loop
  // value is the second byte.
  for (int c = 0x80; c <= 0x9F; ++c) controls.push_back(std::string("\xC2") + static_cast<char>(c));
  for (const std::string& control : controls) {
    // Four places: the control character alone, at the start, inside and at the end.
    for (const std::string& key : {control, control + "sk", "sk-a" + control + "b", "sk" + control}) {
      auto refused = store.save_api_key(key);
      ASSERT_FALSE(refused) << ::testing::PrintToString(key);
      EXPECT_EQ(refused.error().kind, CredentialErrorKind::kInvalid);
      // A tab or line feed at an end is white space as well. The control character is reported
      // there too, so that check comes before the one for white space.
      EXPECT_EQ(refused.error().reason, "key holds a control character");
    }
  }
  // White space at an end, which the trim of a typed key takes and a key read back must not
  // hold: each of the trim's characters that is no control character.
  for (const std::string space : {" ", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                  "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    for (const std::string& key : {space + "sk", "sk" + space}) {
      auto refused = store.save_api_key(key);
      ASSERT_FALSE(refused) << ::testing::PrintToString(key);
      EXPECT_EQ(refused.error().reason, "key has white space at an end") << ::testing::PrintToString(key);
      // save_api_key refuses such a key and does not trim it. A caller with typed text trims
      // first, and "sk" is then what it can save.
      EXPECT_EQ(trim_credential_key(key), "sk");
    }
  }
  // One check for all the refusals above: if any of them had reached the write, the file would
  // exist.
  EXPECT_FALSE(std::filesystem::exists(folder / "credentials.json"));
  // Spaces inside, the first character past C1, a line separator and a byte order mark stay
  // allowed.
  for (const std::string& key : {std::string("sk a b"), std::string("sk-\xC2\xA0-\xC2\xA0k"),
                                 std::string("sk-\xE2\x80\xA8k"), std::string("\xEF\xBB\xBFsk"), kKey16k}) {
    EXPECT_TRUE(store.save_api_key(key)) << ::testing::PrintToString(key);
    // What is allowed comes back unchanged, byte order mark and inner spaces included; no step may
    // tidy the key on its way.
    EXPECT_EQ(store.load_api_key()->view(), key);
  }
}

TEST(CredentialStore, AWaiterGivesUpAfterTheLockWaitAndTouchesNothing) {
  ScratchFolder folder;
  const auto path = folder / "credentials.json";
  // The last argument is how long an operation waits for the lock; 50 ms keeps the four timeouts
  // below short.
  CredentialStore store(path, platform::system_file_ops(), contract::system_clock(), std::chrono::milliseconds(50));
  ASSERT_TRUE(store.save_api_key("sk-test"));
  const std::string before = slurp(path);
  std::promise<void> locked;
  std::promise<void> release;
  // The holder takes the lock on a thread of its own and keeps it until release is set. Its
  // promises are locals captured by reference, so the thread must be joined before the test
  // returns.
  std::thread holder([&] {
    store.hold_lock_for(std::chrono::milliseconds(0), [&] {
      locked.set_value();
      release.get_future().wait();
    });
  });
  // Waits until the lock is really held; otherwise an operation below could get it first and
  // succeed.
  locked.get_future().wait();
  // These checks do not end the test when they fail. A return at this point would destroy a thread
  // that is still joinable, which terminates the whole process.
  EXPECT_EQ(store.read_credential_status().error().kind, CredentialErrorKind::kLockTimeout);
  EXPECT_EQ(store.load_api_key().error().kind, CredentialErrorKind::kLockTimeout);
  EXPECT_EQ(store.save_api_key("sk-new").error().kind, CredentialErrorKind::kLockTimeout);
  EXPECT_EQ(store.remove_credential_file().error().kind, CredentialErrorKind::kLockTimeout);
  release.set_value();
  holder.join();
  // The save and the removal that timed out must have left the file alone, not just reported an
  // error.
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(credential_error_to_command_error(CredentialError{CredentialErrorKind::kLockTimeout, {}}),
            contract::credential_lock_timeout_error());
}

TEST(CredentialStore, StartUpCheckRemovesOnlyUnparseableFiles) {
  struct Case {
    std::string bytes;
    bool removed;
  };
  // What counts is whether the bytes parse, not whether they are acceptable. Cut-off JSON and a
  // UTF-16 mark are removed. "{}" parses but lacks its members, so it stays, as do another
  // version, a bad time and a key with a control character.
  for (const Case& c :
       {Case{"{\"version\":1,", true}, Case{"\xFF\xFE{}", true}, Case{file_for(kSavedAt, "sk-test", "2"), false},
        Case{"{}", false}, Case{file_for("yesterday", "sk-test"), false}, Case{file_for(kSavedAt, "sk-test"), false},
        Case{file_for(kSavedAt, "sk-a\\nb"), false}}) {
    ScratchFolder folder;
    folder.put("credentials.json", c.bytes);
    ::testing::internal::CaptureStderr();
    CredentialStore(folder / "credentials.json").discard_malformed_credential_file();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::exists(folder / "credentials.json"), !c.removed) << c.bytes;
    // The message is written for a removal alone; a file that is invalid but kept stays in place
    // without a word.
    EXPECT_EQ(err, c.removed ? "VornelithRouter: removing malformed credential file\n" : "") << c.bytes;
  }
}

// A save that dies before its rename leaves a whole copy of the key in its temporary:
// ".credentials-<uuid>.tmp". The start-up check sweeps those that are our own regular files.
TEST(CredentialStore, LeftoverTemporariesAreNamedAndSweptAtStartUp) {
  ScratchFolder folder;
  const auto path = folder / "credentials.json";
  platform::FaultyFileOps dying;
  // The first rename fails and so does the unlink that would clean up after it, which leaves the
  // folder as if the process had died between write and rename.
  dying.fail_nth(platform::FileOp::kRename, 1);
  dying.fail_nth(platform::FileOp::kUnlink, 1);
  EXPECT_FALSE(CredentialStore(path, dying).save_api_key("sk-left-behind"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1U);
  const std::string leftover = names[0];
  EXPECT_TRUE(is_credential_temporary_name(leftover)) << leftover;
  EXPECT_NE(slurp(folder / leftover).find("sk-left-behind"), std::string::npos);

  // Names that are not a save's temporary, a link and a folder of the right form stay.
  const std::string uuid = leftover.substr(13, 36);
  // Each name misses in one way: no ".tmp" at the end, too short an identifier, 36 characters that
  // are not in UUID form, and another prefix.
  const std::vector<std::string> kept = {".credentials-" + uuid, ".credentials-notauuid.tmp",
                                         ".credentials-" + std::string(36, 'A') + ".tmp", "credentials.json.tmp"};
  for (const auto& name : kept) folder.put(name, "x");
  folder.put("target", "x");
  // The link and the folder have well-formed names, so they can be spared for one reason only:
  // they are not regular files.
  const std::string link = ".credentials-00000000-0000-4000-8000-000000000001.tmp";
  std::filesystem::create_symlink(folder / "target", folder / link);
  const std::string dir = ".credentials-00000000-0000-4000-8000-000000000002.tmp";
  std::filesystem::create_directory(folder / dir);

  // Another user's file is left alone.
  platform::FaultyFileOps foreign;
  foreign.report_owner(::geteuid() + 1);
  // The sweep returns how many files it removed. The leftover matches by name and type, so the
  // reported owner is what saves it here.
  EXPECT_EQ(CredentialStore(path, foreign).sweep_temporary_files(), 0U);
  EXPECT_TRUE(std::filesystem::exists(folder / leftover));

  // The failed save left no credentials.json, so this also shows that the sweep runs when there is
  // no credential file to check.
  CredentialStore(path).discard_malformed_credential_file();
  EXPECT_FALSE(std::filesystem::exists(folder / leftover));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(folder / link));
  // The target must survive too; a sweep that followed the link would have deleted it.
  EXPECT_TRUE(std::filesystem::exists(folder / "target"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / dir));
}

TEST(CredentialStatusJson, KeepsTheWindowOrder) {
  // Comparing the compact text pins the order of the members as well as their values. Without a
  // key the fingerprint is an empty string, while saved_at is null.
  EXPECT_EQ(contract::to_compact(credential_status_json(CredentialStatus{})),
            R"({"present":false,"fingerprint":"","saved_at":null})");
  EXPECT_EQ(contract::to_compact(credential_status_json(CredentialStatus{true, "ZHQA", std::string(kSavedAt)})),
            R"({"present":true,"fingerprint":"ZHQA","saved_at":"2027-01-15T08:00:00+00:00"})");
}

}  // namespace
}  // namespace lorq::desktop
