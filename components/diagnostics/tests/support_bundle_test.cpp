/*
 * Checks the export of a zip bundle that holds the diagnostic snapshot and the redacted log files
 * that may leave the machine. The fixture lays out a log folder and an output folder under one
 * temporary directory, and write_support_bundle asks a chooser callback where to save. The tests
 * then reopen the archive with libzip to compare names, contents and modes, or look at the error
 * code and at what is left in the output folder. One test fails each file call in turn, and the
 * last one tries the name filter without building an archive.
 */
#include <lorq/diagnostics/support_bundle.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <lorq/test_support/temp_dir.hpp>

namespace lorq::diagnostics {

using platform::FaultyFileOps;

namespace {

namespace fs = std::filesystem;

using lorq::contract::testing::TempDir;

// The stream is a temporary, so it is flushed and closed when the statement ends and the text can
// be read on return. An existing file is replaced, which the failure test uses to put the old
// bundle back.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using lorq::contract::testing::read_all;

struct Entry {
  std::string name;
  std::string text;
  zip_uint32_t attributes = 0;
  time_t mtime = 0;
};

// Returns entries in archive index order, which is how a test can tell that the snapshot comes
// first. Every entry must be deflated.
std::vector<Entry> entries_of(const fs::path& zip_path) {
  int error = 0;
  zip_t* zip = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  // An ASSERT would not compile in a function that returns a value, so the failure is noted here
  // and the null case leaves with an empty list.
  EXPECT_NE(zip, nullptr);
  std::vector<Entry> out;
  if (zip == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    Entry entry;
    // The name belongs to the open archive and is copied because the entries outlive zip_close.
    entry.name = st.name;
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << entry.name;
    entry.mtime = st.mtime;
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    // st.size is the uncompressed size, so the buffer fits the text that zip_fread delivers.
    entry.text.resize(st.size);
    zip_fread(file, entry.text.data(), st.size);
    zip_fclose(file);
    out.push_back(std::move(entry));
  }
  zip_close(zip);
  return out;
}

DiagnosticSnapshot snapshot() {
  DiagnosticSnapshot s = make_diagnostic_snapshot("healthy");
  s.captured_at = "2026-12-15T03:19:28Z";
  return s;
}

class SupportBundleTest : public ::testing::Test {
 protected:
  // The dialog answers a file in a folder that is there; the bundle makes none.
  void SetUp() override { fs::create_directories(destination().parent_path()); }
  fs::path logs() const { return dir_.path() / "data" / "lorq-router-logs"; }
  fs::path destination() const { return dir_.path() / "out" / "bundle.zip"; }
  // The callback holds a pointer to the fixture and must not outlive it. It also notes the
  // suggested file name, which is why suggested_ is mutable: this method is const.
  BundleChooser chooser() const {
    return [this](const std::string& name) -> std::optional<fs::path> {
      suggested_ = name;
      return destination();
    };
  }
  std::size_t files_in_out() const {
    std::size_t n = 0;
    std::error_code ec;
    // With the error code overload a missing folder counts as 0 instead of throwing.
    for (const auto& e : fs::directory_iterator(dir_.path() / "out", ec)) {
      (void)e;
      ++n;
    }
    return n;
  }

  TempDir dir_;
  mutable std::string suggested_;
};

TEST_F(SupportBundleTest, HoldsSnapshotFirstThenOnlyAdmittedRedactedLogs) {
  write_file(logs() / "app.log", "GET / Authorization: Bearer abcdefghijklmnop\n");
  write_file(logs() / "app.log.1", "one\n");
  write_file(logs() / "app.log.2", "two\n");
  // From here on the files must stay out: by name or ending whatever the case, by a folder called
  // Journal, or because the bytes are not valid UTF-8, as with the lone 0xE9 in latin1.log.
  write_file(logs() / "credentials.json", "{}");
  write_file(logs() / "State.JSON.bak", "x");
  write_file(logs() / "device.KEY", "x");
  write_file(logs() / "old.zip", "x");
  write_file(logs() / "Journal" / "entry.log", "x");
  write_file(logs() / "latin1.log", "caf\xe9\n");
  write_file(dir_.path() / "outside.log", "outside\n");
  fs::create_symlink(dir_.path() / "outside.log", logs() / "link.log");
  // This link points at a log that is itself admitted, so it shows that links are left out as such
  // and not just when they lead outside the folder.
  fs::create_symlink(logs() / "app.log.1", logs() / "inner-link.log");

  auto written = write_support_bundle(snapshot(), logs(), chooser());
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, destination());
  EXPECT_TRUE(suggested_.starts_with("vornelith-router-diagnostics-"));
  EXPECT_TRUE(suggested_.ends_with(".zip"));

  auto entries = entries_of(destination());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "last-diagnostics.json");
  EXPECT_EQ(entries[0].text, diagnostic_snapshot_to_json(snapshot()).value());
  std::vector<std::string> names;
  for (std::size_t i = 1; i < entries.size(); ++i) names.push_back(entries[i].name);
  // Directory order is not fixed, so the log names are sorted before comparing. Just the
  // snapshot's place at the front is promised.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lorq-router-logs/app.log", "lorq-router-logs/app.log.1",
                                             "lorq-router-logs/app.log.2"}));
  for (const auto& entry : entries) {
    // The upper 16 bits hold the Unix mode: 0100000 marks a regular file and 0644 gives its
    // permissions.
    EXPECT_EQ(entry.attributes >> 16, 0100644u) << entry.name;
    if (entry.name == "lorq-router-logs/app.log") {
      EXPECT_EQ(entry.text.find("abcdefghijklmnop"), std::string::npos) << entry.text;
    }
  }
  EXPECT_EQ(files_in_out(), 1u);
}

TEST_F(SupportBundleTest, MissingLogFolderGivesSnapshotAlone) {
  // The log folder is not created in this test; its absence counts as having no logs and not as an
  // error.
  auto written = write_support_bundle(snapshot(), logs(), chooser());
  ASSERT_TRUE(written.has_value());
  auto entries = entries_of(destination());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "last-diagnostics.json");
}

TEST_F(SupportBundleTest, OnlyNamesBelowTheLogFolderAreTested) {
  // identity and journal would each shut a file out if they stood below the log folder. Here they
  // lie above it, so the bundle holds two entries, the snapshot and app.log.
  fs::path nested = dir_.path() / "identity" / "journal" / "lorq-router-logs";
  write_file(nested / "app.log", "hello\n");
  auto written = write_support_bundle(snapshot(), nested, chooser());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(entries_of(destination()).size(), 2u);
}

TEST_F(SupportBundleTest, CancelAndEmptyPath) {
  // An empty optional means that the user backed out, the one outcome here marked recoverable. An
  // empty path is an answer, but an unusable one, and gets a code of its own.
  auto cancelled = write_support_bundle(snapshot(), logs(), [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, "DIALOG_CANCELLED");
  EXPECT_EQ(cancelled.error().message, "export cancelled");
  EXPECT_TRUE(cancelled.error().recoverable);
  auto empty = write_support_bundle(snapshot(), logs(), [](const std::string&) { return fs::path(); });
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, "INVALID_PATH");
  EXPECT_EQ(empty.error().message, "export destination is empty");
  EXPECT_FALSE(empty.error().recoverable);
  // A dialog that could not be shown is a failure, not a cancel.
  auto no_dialog = write_support_bundle(snapshot(), logs(), [](const std::string&) {
    return std::expected<std::optional<fs::path>, std::string>(std::unexpected("no display"));
  });
  ASSERT_FALSE(no_dialog.has_value());
  EXPECT_EQ(no_dialog.error().code, "EXPORT_FAILED");
  EXPECT_FALSE(no_dialog.error().recoverable);
  // Covers the three calls above: none of them may create the destination.
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(SupportBundleTest, EveryFailureLeavesTheOldFileAndNoTemporary) {
  write_file(logs() / "app.log", "line\n");
  write_file(destination(), "old bundle");
  // Learn how many file calls a clean export makes, then fail each in turn.
  FaultyFileOps counting;
  ASSERT_TRUE(write_support_bundle(snapshot(), logs(), chooser(), counting).has_value());
  const std::size_t total = counting.total_calls();
  // Guards the loop below, which would prove little if the clean run had hardly gone through the
  // substituted operations.
  ASSERT_GT(total, 3u);
  for (std::size_t n = 1; n <= total; ++n) {
    // Put back on each round, because a round that succeeds replaces it with a real bundle.
    write_file(destination(), "old bundle");
    FaultyFileOps ops;
    // Counts calls of all kinds together, so n walks through the whole export from the first call
    // to the last.
    ops.fail_nth_call(n);
    auto result = write_support_bundle(snapshot(), logs(), chooser(), ops);
    if (result.has_value()) {
      // A failed read of a log file only leaves that file out.
      EXPECT_EQ(entries_of(destination()).front().name, "last-diagnostics.json") << n;
    } else {
      EXPECT_EQ(result.error().code, "EXPORT_FAILED") << n;
      EXPECT_EQ(read_all(destination()), "old bundle") << n;
    }
    // Holds for both outcomes: the folder has either the old file or the new bundle, and no
    // temporary beside it.
    EXPECT_EQ(files_in_out(), 1u) << "call " << n;
  }
}

TEST(BundleExclusion, Table) {
  struct Case {
    const char* path;
    bool excluded;
  };
  // Folder names are compared as whole parts and without regard to case: Journal/x.log is
  // excluded, while journal.log is not. state.json.bak shows that a sensitive ending counts even
  // with another one after it, and //app.log that empty parts do no harm.
  for (const Case& c : std::vector<Case>{{"app.log", false},
                                         {"sub/app.log", false},
                                         {"Journal/x.log", true},
                                         {"a/IDENTITY", true},
                                         {"enroll-state/x", true},
                                         {"router-identity/y", true},
                                         {".identity-stage-123", true},
                                         {"x/Credentials.JSON", true},
                                         {"a.ZIP", true},
                                         {"a.tmp", true},
                                         {"k.pem", true},
                                         {"k.p8", true},
                                         {"db.sqlite3", true},
                                         {"state.json.bak", true},
                                         {"//app.log", false},
                                         {"journal.log", false}}) {
    EXPECT_EQ(is_bundle_excluded(c.path), c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace lorq::diagnostics
