#pragma once
// The diagnostic snapshot: one flat record of what the desktop knows about its router and
// manager at one instant, and its persistence in `last-diagnostics.json`.
//
// The snapshot has three output forms: the file form (two-space pretty JSON in field
// order, absent members left out, no final line break), the value form (the same members
// sorted by name) and the text form ("key=value" lines, cut at 16,384 bytes).
//
// The persister keeps the newest snapshot in memory and hands every snapshot to its own
// thread "lorq-diagnostics-persist", which writes only the newest of those queued while it
// was busy. Sending never blocks. The thread belongs to the handles: when the last copy is
// gone it writes what is still queued and is joined.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::diagnostics {

struct DiagnosticSnapshot {
  std::uint32_t schema_version = 1;
  std::string captured_at;
  std::string classification;
  std::string desktop;
  std::string manager;
  std::string management_protocol;
  std::string deployment_id;
  std::string target;
  std::optional<std::string> router_state;
  std::optional<std::string> owner;
  std::optional<std::string> listen_addr;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> health_status;
  std::optional<std::string> health_checked_at;
  bool health_stale = true;
  std::optional<std::string> status_error_code;
  std::optional<std::string> status_error_stage;
  std::optional<std::string> health_error_code;
  std::optional<std::string> manager_stage;
  std::optional<std::string> manager_code;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> os_error;
  std::optional<std::string> listen_refusal;
  std::optional<std::string> recorded_state;
  std::optional<std::uint32_t> recorded_pid;
  std::optional<std::string> recorded_started_at;
  std::optional<std::string> recorded_executable;

  bool operator==(const DiagnosticSnapshot&) const = default;
};

// A snapshot with the build identity's fields filled in (desktop, manager, protocol,
// deployment id, the platform triple) and `captured_at` empty.
DiagnosticSnapshot make_diagnostic_snapshot(std::string classification);

struct DiagnosticsError {
  std::string message;
};

std::expected<std::string, DiagnosticsError> diagnostic_snapshot_to_json(const DiagnosticSnapshot& snapshot);
std::expected<contract::Json, DiagnosticsError> diagnostic_snapshot_to_value(const DiagnosticSnapshot& snapshot);
std::string diagnostic_snapshot_text(const DiagnosticSnapshot& snapshot);
contract::Decoded<DiagnosticSnapshot> diagnostic_snapshot_from_json(std::string_view bytes);

// Replaces `target` whole with the snapshot's file form (its folder and missing
// ancestors are created first). The file is owner-only; the folder is not fsync'ed.
platform::PrivateFileResult<void> write_diagnostic_snapshot(const DiagnosticSnapshot& snapshot,
                                                            const std::filesystem::path& target,
                                                            platform::FileOps& ops = platform::system_file_ops());

// `last-diagnostics.json` is read back with at most this many bytes.
inline constexpr std::size_t kDiagnosticsReadLimit = 1 << 20;

// Reads `last-diagnostics.json` back; nullopt when it is missing, unreadable or malformed.
std::optional<DiagnosticSnapshot> read_diagnostic_snapshot(const std::filesystem::path& path,
                                                           platform::FileOps& ops = platform::system_file_ops());

// The handle of diagnostics persistence; copies share the channel and the latest cell.
class DiagnosticsPersister {
 public:
  struct Shared;

  DiagnosticsPersister() = default;
  DiagnosticsPersister(std::shared_ptr<Shared> shared, std::filesystem::path snapshot_path,
                       std::optional<std::filesystem::path> recorded_identity_path);

  [[nodiscard]] const std::filesystem::path& snapshot_path() const { return snapshot_path_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& recorded_identity_path() const {
    return recorded_identity_path_;
  }

  // Stores a copy in the latest cell, then hands the snapshot to the writer thread, which
  // writes it only when it differs from the file's snapshot in more than its instants
  // (`captured_at`, `health_checked_at`). Answers false when the thread is gone (the
  // snapshot is still the latest).
  bool record(const DiagnosticSnapshot& snapshot) const;

  // The latest recorded snapshot; without one, what `snapshot_path` holds.
  [[nodiscard]] std::optional<DiagnosticSnapshot> current() const;

  // The latest recorded snapshot only.
  [[nodiscard]] std::optional<DiagnosticSnapshot> latest() const;

  // Waits until the writer thread has nothing queued and no write in progress (or is
  // gone). For tests and the export, which must not race a stale write.
  void wait_idle() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::filesystem::path snapshot_path_;
  std::optional<std::filesystem::path> recorded_identity_path_;
};

struct PersisterOptions {
  platform::FileOps* ops = nullptr;  // the system's file operations when null; must outlive the thread
  bool start_thread = true;          // false simulates a thread that could not be started
};

// Starts the writer thread and answers the handle; never fails (without a thread,
// snapshots are kept only in memory).
DiagnosticsPersister start_diagnostics_persister(std::filesystem::path snapshot_path,
                                                 std::optional<std::filesystem::path> recorded_identity_path,
                                                 const PersisterOptions& options = {});

}  // namespace lorq::diagnostics
