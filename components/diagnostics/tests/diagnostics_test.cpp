/*
 * Checks how a diagnostic snapshot is turned into JSON and plain text, read back, written to disk
 * and kept up to date by a background writer. Snapshots from minimal() and full() go through the
 * conversion functions directly, or through write_diagnostic_snapshot and the persister into a
 * file in a temporary folder, which is then read again. Substitute file operations make a rename
 * fail or hold the writer inside its first write, and the number of renames stands for the number
 * of file replacements. The persister tests depend on order: the writer must be seen inside its
 * write before more snapshots are queued, and the gate must open before anything waits for the
 * writer.
 */
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/forwarding_file_ops.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <lorq/test_support/temp_dir.hpp>
#include <lorq/test_support/threads.hpp>

namespace lorq::diagnostics {

using contract::Json;
using contract::to_compact;
using platform::FaultyFileOps;
using platform::FileOp;
using platform::IoResult;
using platform::lock_byte_zero;

namespace {

namespace fs = std::filesystem;

// captured_at is pinned to a constant because the tests compare whole texts. The optional fields
// stay unset, so this is also the case that shows absent members being left out.
DiagnosticSnapshot minimal() {
  DiagnosticSnapshot s = make_diagnostic_snapshot("not_started");
  s.captured_at = "2026-12-15T03:19:28Z";
  return s;
}

// Several values sit on an edge on purpose: pid 0 and an empty status_error_code are present, not
// absent, and last_error holds a line break. A conversion that took zero or empty for missing
// would fail the round trip.
DiagnosticSnapshot full() {
  DiagnosticSnapshot s = minimal();
  s.classification = "healthy";
  s.router_state = "desktop_owned";
  s.owner = "desktop";
  s.listen_addr = "127.0.0.1:19099";
  s.pid = 0;
  s.health_status = "ok";
  s.health_checked_at = "2026-12-15T03:19:27Z";
  s.health_stale = false;
  s.status_error_code = "";
  s.last_error = "line one\nline two";
  s.os_error = 98;
  s.recorded_state = "readable";
  s.recorded_pid = 4242;
  s.recorded_started_at = "2026-12-15T03:00:00Z";
  s.recorded_executable = "lorq-router-desktop";
  return s;
}

using lorq::contract::testing::TempDir;

using lorq::contract::testing::read_all;

TEST(DiagnosticSnapshotForms, MinimalFileFormIsExact) {
  // The file form is indented by two spaces, keeps this field order, leaves out unset fields
  // instead of writing null, and has no line feed after the closing brace.
  EXPECT_EQ(diagnostic_snapshot_to_json(minimal()).value(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"captured_at\": \"2026-12-15T03:19:28Z\",\n"
            "  \"classification\": \"not_started\",\n"
            "  \"desktop\": \"0.6.1\",\n"
            "  \"manager\": \"0.6.1\",\n"
            "  \"management_protocol\": \"4\",\n"
            "  \"deployment_id\": \"vornelith-production\",\n"
            "  \"target\": \"x86_64-unknown-linux-gnu\",\n"
            "  \"health_stale\": true\n"
            "}");
  EXPECT_EQ(diagnostic_snapshot_text(minimal()),
            "schema_version=1\ncaptured_at=2026-12-15T03:19:28Z\nclassification=not_started\ndesktop=0.6.1\n"
            "manager=0.6.1\nmanagement_protocol=4\ndeployment_id=vornelith-production\n"
            "target=x86_64-unknown-linux-gnu\nhealth_stale=true");
}

TEST(DiagnosticSnapshotForms, EmptyTextsZeroPidAndLineBreaks) {
  DiagnosticSnapshot s = full();
  // desktop is a required field, so its empty text keeps its line in the plain form, while the
  // optional status_error_code loses its line there when empty. JSON keeps both.
  s.desktop = "";
  std::string json = diagnostic_snapshot_to_json(s).value();
  EXPECT_NE(json.find("\"status_error_code\": \"\""), std::string::npos);
  EXPECT_NE(json.find("\"pid\": 0"), std::string::npos);
  EXPECT_NE(json.find("\"last_error\": \"line one\\nline two\""), std::string::npos);
  std::string text = diagnostic_snapshot_text(s);
  EXPECT_NE(text.find("\ndesktop=\n"), std::string::npos);
  EXPECT_EQ(text.find("status_error_code"), std::string::npos);
  EXPECT_NE(text.find("\npid=0\n"), std::string::npos);
  // The plain form does not escape line breaks, so one field can cover several lines and the text
  // cannot be split back into fields reliably.
  EXPECT_NE(text.find("\nlast_error=line one\nline two\n"), std::string::npos);
  // The value form does not keep the file form's order: its first key is captured_at, where the
  // file starts with schema_version.
  Json value = diagnostic_snapshot_to_value(s).value();
  EXPECT_EQ(value.begin().key(), "captured_at");
  EXPECT_EQ(value["pid"], 0);
}

TEST(DiagnosticSnapshotForms, TextIsCutAtACharacterBoundary) {
  DiagnosticSnapshot s = minimal();
  // The prefix is built from the real output, so the padding below still lands on the right byte
  // if a version or target text changes length. It relies on last_error following health_stale
  // directly when the fields between them are unset.
  std::string head = diagnostic_snapshot_text(s) + "\nlast_error=";
  // Place a three-byte character so that its first byte is byte 16,384 (index 16,383).
  std::string error(16383 - head.size(), 'a');
  error += "\xE4\xB8\xAD";
  error += std::string(20000 - 16386, 'b');
  s.last_error = error;
  std::string text = diagnostic_snapshot_text(s);
  // The whole text would be 20,000 bytes. A cut at 16,384 would keep one byte of the three-byte
  // character, so the cut moves back to 16,383, and the 11 bytes of the marker are added after it,
  // giving 16,394.
  EXPECT_EQ(text.size(), 16383u + 11u);
  EXPECT_TRUE(text.ends_with("a[truncated]"));
}

TEST(DiagnosticSnapshotReader, RoundTripAndTolerance) {
  std::string json = diagnostic_snapshot_to_json(full()).value();
  EXPECT_EQ(diagnostic_snapshot_from_json(json).value(), full());
  // A newer file's extra member is ignored; null reads as absent.
  auto extra = diagnostic_snapshot_from_json(
      R"({"schema_version":2,"captured_at":"x","classification":"other","desktop":"","manager":"","management_protocol":"",)"
      R"("deployment_id":"","target":"","health_stale":false,"future":{"a":[1]},"pid":null})");
  ASSERT_TRUE(extra.has_value()) << extra.error().message;
  // A different version is handed back as read and not refused, so a caller that depends on the
  // version has to look at it.
  EXPECT_EQ(extra->schema_version, 2u);
  EXPECT_FALSE(extra->pid.has_value());
}

TEST(DiagnosticSnapshotReader, Refusals) {
  Json value = Json::parse(diagnostic_snapshot_to_json(minimal()).value());
  value.erase("health_stale");
  auto missing = diagnostic_snapshot_from_json(to_compact(value));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("missing field `health_stale`")) << missing.error().message;

  // Other required fields are missing here as well, yet the repeated key is what gets reported,
  // and the second value does not silently replace the first.
  auto duplicate = diagnostic_snapshot_from_json(R"({"schema_version":1,"schema_version":1})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().message.starts_with("duplicate field `schema_version`"));

  std::string json = diagnostic_snapshot_to_json(minimal()).value();
  // Two documents in a row and a leading UTF-8 byte order mark are both refused, though the JSON
  // itself is complete.
  EXPECT_FALSE(diagnostic_snapshot_from_json(json + json).has_value());
  EXPECT_FALSE(diagnostic_snapshot_from_json("\xEF\xBB\xBF" + json).has_value());
  auto short_array = diagnostic_snapshot_from_json("[1]");
  ASSERT_FALSE(short_array.has_value());
  // The array is refused for its length, not its type. The 27 belongs to the snapshot's full set
  // of fields, unset ones included, so adding a field means changing this text.
  EXPECT_NE(short_array.error().message.find("struct DiagnosticSnapshot with 27 elements"), std::string::npos);
  auto wrong = diagnostic_snapshot_from_json("\"x\"");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("expected struct DiagnosticSnapshot"), std::string::npos);
}

TEST(DiagnosticsWrite, CreatesFoldersAndWritesExactBytes) {
  TempDir dir;
  fs::path target = dir.path() / "a" / "b" / "last-diagnostics.json";
  ASSERT_TRUE(write_diagnostic_snapshot(full(), target).has_value());
  EXPECT_EQ(read_all(target), diagnostic_snapshot_to_json(full()).value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give read and write to the owner and
  // nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_diagnostic_snapshot(target), full());
}

TEST(DiagnosticsWrite, FailedRenameKeepsTheOldFileAndNoTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "last-diagnostics.json";
  ASSERT_TRUE(write_diagnostic_snapshot(minimal(), target).has_value());
  FaultyFileOps ops;
  // The rename is what replaces the target, so failing it leaves the new content in a temporary
  // file at most. The old file must still read as minimal(), and the entry count of 1 shows that
  // the temporary was removed.
  ops.fail_nth(FileOp::kRename, 1);
  EXPECT_FALSE(write_diagnostic_snapshot(full(), target, ops).has_value());
  EXPECT_EQ(read_all(target), diagnostic_snapshot_to_json(minimal()).value());
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// File operations whose first write waits until the test lets it go on.
class GatedOps final : public platform::ForwardingFileOps {
 public:
  // Waiting gives up the mutex, which is what lets release() get in. The flag is set before the
  // wait so that entered_ is fulfilled once; a second set_value would throw. If release() ran
  // earlier, the wait returns at once. The real write happens after the unlock.
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    std::unique_lock lock(mutex_);
    if (!first_write_done_) {
      first_write_done_ = true;
      entered_.set_value();
      changed_.wait(lock, [&] { return released_; });
    }
    lock.unlock();
    return ForwardingFileOps::write(fd, bytes);
  }
  // Counts attempts, before the outcome is known. The counter is atomic because the persister's
  // thread raises it while the test reads it.
  IoResult<void> rename(const fs::path& a, const fs::path& b) override {
    ++renames_;
    return ForwardingFileOps::rename(a, b);
  }

  // A promise hands out its future once, so this may be called once per object.
  void wait_entered() { entered_.get_future().wait(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::atomic<int> renames_{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool first_write_done_ = false;
  bool released_ = false;
  std::promise<void> entered_;
};

TEST(DiagnosticsPersisterTest, OnlyTheNewestQueuedSnapshotIsWritten) {
  TempDir dir;
  GatedOps ops;
  fs::path target = dir.path() / "last-diagnostics.json";
  PersisterOptions options;
  options.ops = &ops;
  {
    DiagnosticsPersister persister = start_diagnostics_persister(target, dir.path() / "desktop-state.json", options);
    DiagnosticSnapshot s = minimal();
    ASSERT_TRUE(persister.record(s));
    // Without this wait the writer might not have taken the first snapshot yet; a later one could
    // then replace it in the queue and the count of 2 would not be certain.
    ops.wait_entered();
    for (const char* name : {"first", "second", "third"}) {
      s.classification = name;
      ASSERT_TRUE(persister.record(s));
    }
    EXPECT_EQ(persister.latest()->classification, "third");
    ops.release();
    persister.wait_idle();
    // One rename is for the snapshot held at the gate and one for third. first and second were
    // each replaced while waiting and never reached the disk.
    EXPECT_EQ(ops.renames_.load(), 2);
    EXPECT_EQ(diagnostic_snapshot_from_json(read_all(target))->classification, "third");
  }
}

TEST(DiagnosticsPersisterTest, TheLastHandleWritesWhatIsQueuedAndJoinsTheWriter) {
  TempDir dir;
  GatedOps ops;
  fs::path target = dir.path() / "last-diagnostics.json";
  PersisterOptions options;
  options.ops = &ops;
  // A baseline is taken so that the checks compare differences. The name has 15 characters, the
  // most that Linux keeps for a thread name.
  const int before = testsupport::count_threads_named("lorq-diagnostic");
  {
    DiagnosticsPersister persister = start_diagnostics_persister(target, std::nullopt, options);
    // A second handle on purpose: the writer must outlive the first one.
    DiagnosticsPersister copy = persister;  // NOLINT(performance-unnecessary-copy-initialization)
    DiagnosticSnapshot s = minimal();
    ASSERT_TRUE(persister.record(s));
    ops.wait_entered();
    s.classification = "queued";
    // Goes through the other handle to show that both feed one queue; the thread count below rises
    // by one, not two.
    ASSERT_TRUE(copy.record(s));
    EXPECT_EQ(testsupport::count_threads_named("lorq-diagnostic"), before + 1);
    // Has to come before the block ends, because the last handle waits for the writer, which would
    // still be held at the gate.
    ops.release();
  }
  // No wait: the handles' end waited for the queued snapshot and joined the thread.
  EXPECT_EQ(ops.renames_.load(), 2);
  EXPECT_TRUE(testsupport::threads_named_back_to("lorq-diagnostic", before));
  EXPECT_EQ(diagnostic_snapshot_from_json(read_all(target))->classification, "queued");
}

TEST(DiagnosticsPersisterTest, OnlyNewsIsWrittenNotNewInstantsAndNotWhatTheFileHolds) {
  TempDir dir;
  fs::path target = dir.path() / "last-diagnostics.json";
  // Moves the two instants and nothing else, which is exactly the difference that does not count
  // as news.
  auto later = [](DiagnosticSnapshot s, const char* at) {
    s.captured_at = at;
    s.health_checked_at = at;
    return s;
  };
  GatedOps ops;
  // The gate is opened beforehand, so here the object serves just to count renames.
  ops.release();
  PersisterOptions options;
  options.ops = &ops;
  {
    DiagnosticsPersister persister = start_diagnostics_persister(target, std::nullopt, options);
    ASSERT_TRUE(persister.record(full()));
    persister.wait_idle();
    ASSERT_EQ(ops.renames_.load(), 1);
    // Polls that saw the same: the disk is left alone, the memory has the newest.
    ASSERT_TRUE(persister.record(later(full(), "2026-12-15T03:19:30Z")));
    // True means that the snapshot was accepted, not that a write will follow. Memory moves on to
    // 03:19:32 while the file keeps the instants of the first write.
    ASSERT_TRUE(persister.record(later(full(), "2026-12-15T03:19:32Z")));
    persister.wait_idle();
    EXPECT_EQ(ops.renames_.load(), 1);
    EXPECT_EQ(persister.current()->captured_at, "2026-12-15T03:19:32Z");
    EXPECT_EQ(diagnostic_snapshot_from_json(read_all(target)), full());
    // Any other field is news.
    auto stale = later(full(), "2026-12-15T03:19:34Z");
    stale.health_stale = true;
    ASSERT_TRUE(persister.record(stale));
    persister.wait_idle();
    EXPECT_EQ(ops.renames_.load(), 2);
    EXPECT_EQ(diagnostic_snapshot_from_json(read_all(target)), stale);
  }
  // The next run finds the same news in the file and writes nothing.
  GatedOps next_ops;
  next_ops.release();
  options.ops = &next_ops;
  // A new persister has nothing in memory, so it can tell that this is no news only by comparing
  // with the file. The snapshot differs from the stored one in its instants alone, hence zero
  // renames.
  DiagnosticsPersister persister = start_diagnostics_persister(target, std::nullopt, options);
  auto again = later(full(), "2026-12-15T04:00:00Z");
  again.health_stale = true;
  ASSERT_TRUE(persister.record(again));
  persister.wait_idle();
  EXPECT_EQ(next_ops.renames_.load(), 0);
}

TEST(DiagnosticsPersisterTest, WithoutThreadSendsFailButLatestIsKept) {
  TempDir dir;
  PersisterOptions options;
  options.start_thread = false;
  fs::path target = dir.path() / "last-diagnostics.json";
  DiagnosticsPersister persister = start_diagnostics_persister(target, std::nullopt, options);
  EXPECT_FALSE(persister.current().has_value());
  // False reports that no writer took the snapshot. It is still kept in memory, so current() goes
  // from empty to minimal() although no file appears.
  EXPECT_FALSE(persister.record(minimal()));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(persister.current(), minimal());
}

TEST(DiagnosticsPersisterTest, CurrentFallsBackToTheFile) {
  TempDir dir;
  fs::path target = dir.path() / "last-diagnostics.json";
  ASSERT_TRUE(write_diagnostic_snapshot(full(), target).has_value());
  // Nothing is recorded through this persister, so the answer can come only from the file written
  // just before.
  DiagnosticsPersister persister = start_diagnostics_persister(target, std::nullopt);
  EXPECT_EQ(persister.current(), full());
}

}  // namespace
}  // namespace lorq::diagnostics
