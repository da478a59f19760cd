/*
 * Checks how the desktop's recorded process identity travels from a small JSON state file into a
 * diagnostic snapshot, and how that snapshot is kept and read back. The first tests feed file
 * contents, missing paths and injected faults to the reader and check the resulting state. The
 * later ones start a persister, record a poll result into its slot and ask for the current
 * snapshot, with and without a writer thread. A manual clock and a scratch folder per test keep
 * results repeatable.
 */
#include <lorq/desktop/desktop_state.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <lorq/test_support/faulty_file_ops.hpp>

#include "scheduler_test_support.hpp"

namespace lorq::desktop {
namespace {

using testing::ManualClock;
using testing::ScratchFolder;

// One file content and the four snapshot fields it must produce; nullopt means the field has to
// stay absent.
struct IdentityCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> state;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> started_at;
  std::optional<std::string> executable;
};

class RecordedIdentityFixture : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(RecordedIdentityFixture, FillsTheFourRecordedFields) {
  const auto& c = GetParam();
  ScratchFolder folder;
  folder.put("desktop-state.json", c.bytes);
  diagnostics::DiagnosticSnapshot snapshot;
  apply_recorded_identity(snapshot, read_recorded_identity(folder / "desktop-state.json"));
  EXPECT_EQ(snapshot.recorded_state, c.state);
  EXPECT_EQ(snapshot.recorded_pid, c.pid);
  EXPECT_EQ(snapshot.recorded_started_at, c.started_at);
  EXPECT_EQ(snapshot.recorded_executable, c.executable);
}

// A readable file may still lack usable values: pid 0 and -3 count as absent, while 3000000000
// exceeds the signed 32-bit maximum of 2147483647 and makes the whole file corrupt. A repeated key
// is corrupt even when its name is unknown, though a single unknown key is ignored. In array form
// the position decides, so [12, "then"] gives pid 12 and start time "then". Executables shrink to
// their trimmed last path part with either slash style; a path ending in a separator, or "..",
// yields none.
INSTANTIATE_TEST_SUITE_P(
    Files, RecordedIdentityFixture,
    ::testing::Values(
        IdentityCase{"bom_object",
                     "\xEF\xBB\xBF{\"pid\":4242,\"process_started_at\":\"2026-01-02T03:04:05Z\","
                     "\"process_executable\":\"C:\\\\Tools\\\\router.exe\",\"extra\":[1]}",
                     "readable", 4242u, "2026-01-02T03:04:05Z", "router.exe"},
        IdentityCase{"unix_path", R"({"pid":7,"process_executable":"/opt/lorq/ lorq-router "})", "readable", 7u,
                     std::nullopt, "lorq-router"},
        IdentityCase{"pid_zero_only", R"({"pid":0})", "readable", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"negative_pid", R"({"pid":-3})", "readable", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"array_form", R"([12, "then"])", "readable", 12u, "then", std::nullopt},
        IdentityCase{"empty_array", " [] \r\n", "readable", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"folder_path", R"({"pid":1,"process_executable":"C:\\Tools\\"})", "readable", 1u, std::nullopt,
                     std::nullopt},
        IdentityCase{"two_dots", R"({"pid":1,"process_executable":".."})", "readable", 1u, std::nullopt, std::nullopt},
        IdentityCase{"pid_beyond_i32", R"({"pid":3000000000})", "corrupt", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"repeated_pid", R"({"pid":1,"pid":2})", "corrupt", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"repeated_unknown", R"({"x":1,"x":2})", "corrupt", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"trailing_text", R"({"pid":1} x)", "corrupt", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"empty_file", "", "corrupt", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"four_elements", R"([1,"a","b","c"])", "corrupt", std::nullopt, std::nullopt, std::nullopt},
        IdentityCase{"wrong_type", R"({"pid":"1"})", "corrupt", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordedIdentity, MissingFileOrFolderLeavesEverythingAbsent) {
  ScratchFolder folder;
  // Covers both an absent file and an absent parent folder. Neither is an error, and the snapshot
  // gets no state text at all.
  for (const auto& path : {folder / "desktop-state.json", folder / "no-folder" / "desktop-state.json"}) {
    auto read = read_recorded_identity(path);
    EXPECT_EQ(read.state, RecordedIdentityState::kMissing);
    diagnostics::DiagnosticSnapshot snapshot;
    apply_recorded_identity(snapshot, read);
    EXPECT_FALSE(snapshot.recorded_state);
  }
}

TEST(RecordedIdentity, PermissionDeniedThroughTheFaultSeam) {
  ScratchFolder folder;
  folder.put("desktop-state.json", R"({"pid":1})");
  platform::FaultyFileOps ops;
  // The file itself holds valid content, so the injected error alone decides the result. EACCES on
  // open has a state of its own, whereas EIO during the read below falls under the general
  // unreadable one.
  ops.fail_from(platform::FileOp::kOpen, 1, platform::IoError::from_errno(EACCES));
  EXPECT_EQ(read_recorded_identity(folder / "desktop-state.json", ops).state, RecordedIdentityState::kPermissionDenied);

  platform::FaultyFileOps eio;
  eio.fail_from(platform::FileOp::kRead, 1, platform::IoError::from_errno(EIO));
  EXPECT_EQ(read_recorded_identity(folder / "desktop-state.json", eio).state, RecordedIdentityState::kUnreadable);
}

TEST(RecordedIdentity, OversizedFifoAndForeignFilesAreUnreadable) {
  ScratchFolder folder;
  // The two brackets push the size to the limit plus 2 bytes. The content is still a valid empty
  // array, so only its size can cause the refusal.
  folder.put("big.json", "[" + std::string(kRecordedIdentityReadLimit, ' ') + "]");
  EXPECT_EQ(read_recorded_identity(folder / "big.json").state, RecordedIdentityState::kUnreadable);
  // Exactly at the limit is still read.
  folder.put("edge.json", "[" + std::string(kRecordedIdentityReadLimit - 2, ' ') + "]");
  // One bracket, limit - 2 spaces and one bracket add up to exactly the limit.
  EXPECT_EQ(read_recorded_identity(folder / "edge.json").state, RecordedIdentityState::kReadable);

  // A FIFO with no writer would hang a blocking open; it must be refused at once.
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_recorded_identity(folder / "fifo.json").state, RecordedIdentityState::kUnreadable);

  folder.put("foreign.json", R"({"pid":1})");
  platform::FaultyFileOps ops;
  // Reports an owner other than the current user, which spares the test a real chown and the
  // privileges that needs.
  ops.report_owner(::geteuid() + 1);
  EXPECT_EQ(read_recorded_identity(folder / "foreign.json", ops).state, RecordedIdentityState::kUnreadable);
}

TEST(DiagnosticSnapshotSlot, RecordStoresClassificationWithRecordedIdentity) {
  ScratchFolder folder;
  folder.put("desktop-state.json", R"({"pid":77,"process_executable":"/usr/bin/lorq"})");
  // The second path is where the identity is read from. Nothing in the record call below carries a
  // pid, so the 77 expected later can only come from that file.
  auto persister =
      diagnostics::start_diagnostics_persister(folder / "last-diagnostics.json", folder / "desktop-state.json");
  ManualClock clock;
  PollSnapshot snapshot;
  snapshot.status_error = PollFailure{"SIDECAR_INVALID", "handshake"};
  record_diagnostic_snapshot(persister, snapshot, contract::ManagerFailure{"handshake", "SIDECAR_INVALID"},
                             {&clock, nullptr});
  auto current = current_diagnostic_snapshot(persister, &clock);
  // The classification is the lower-case form of the error code, while the stage comes from the
  // manager failure.
  EXPECT_EQ(current.classification, "sidecar_invalid");
  EXPECT_EQ(current.manager_stage, "handshake");
  EXPECT_EQ(current.recorded_state, "readable");
  EXPECT_EQ(current.recorded_pid, 77u);
  EXPECT_EQ(current.recorded_executable, "lorq");

  // The slot answers as soon as the record call returns, but the file is written behind it.
  // Without this wait the read could come before the write.
  persister.wait_idle();
  auto persisted = diagnostics::read_diagnostic_snapshot(folder / "last-diagnostics.json");
  ASSERT_TRUE(persisted);
  EXPECT_EQ(*persisted, current);
}

TEST(DiagnosticSnapshotSlot, WithoutLocationTheRecordedFieldsStayAbsent) {
  ScratchFolder folder;
  diagnostics::PersisterOptions options;
  options.start_thread = false;  // a gone writer still keeps the slot
  auto persister = diagnostics::start_diagnostics_persister(folder / "last-diagnostics.json", std::nullopt, options);
  ManualClock clock;
  PollSnapshot snapshot;
  snapshot.status = contract::RouterStatus{};
  snapshot.status->state = "absent";
  // With no thread running nothing reaches the disk, so the values checked next must come from the
  // slot.
  record_diagnostic_snapshot(persister, snapshot, std::nullopt, {&clock, nullptr});
  auto current = current_diagnostic_snapshot(persister, &clock);
  EXPECT_EQ(current.classification, "not_started");
  EXPECT_EQ(current.router_state, "absent");
  EXPECT_FALSE(current.recorded_state);
  EXPECT_FALSE(std::filesystem::exists(folder / "last-diagnostics.json"));
}

// Nothing is recorded in this test, so the slot stays empty and each query has to fall through to
// the file.
TEST(DiagnosticSnapshotSlot, CurrentFallsBackToTheFileThenToNotStarted) {
  ScratchFolder folder;
  ManualClock clock;
  diagnostics::PersisterOptions options;
  options.start_thread = false;
  auto persister = diagnostics::start_diagnostics_persister(folder / "last-diagnostics.json", std::nullopt, options);

  // The folder is still empty, so a default snapshot is built. Its time comes from the manual
  // clock, and its health counts as stale because no poll backs it.
  auto fresh = current_diagnostic_snapshot(persister, &clock);
  EXPECT_EQ(fresh.classification, "not_started");
  EXPECT_EQ(fresh.schema_version, 1u);
  EXPECT_EQ(fresh.captured_at, "2027-01-15T08:00:00Z");
  EXPECT_TRUE(fresh.health_stale);
  EXPECT_FALSE(fresh.router_state);

  auto previous = diagnostics::make_diagnostic_snapshot("healthy");
  previous.captured_at = "2026-01-01T00:00:00Z";
  previous.router_state = "desktop_owned";
  ASSERT_TRUE(diagnostics::write_diagnostic_snapshot(previous, folder / "last-diagnostics.json"));
  // The file appeared after the persister started and after the first query, so it is looked up at
  // query time. It comes back whole, keeping its own capture time instead of the clock's.
  EXPECT_EQ(current_diagnostic_snapshot(persister, &clock), previous);

  folder.put("last-diagnostics.json", "{not json");
  // A file that doesn't parse is treated like a missing one: the default returns, not an error and
  // not the earlier "healthy" snapshot.
  EXPECT_EQ(current_diagnostic_snapshot(persister, &clock).classification, "not_started");
  EXPECT_FALSE(diagnostics::read_diagnostic_snapshot(folder / "last-diagnostics.json"));
}

}  // namespace
}  // namespace lorq::desktop
