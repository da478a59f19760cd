#pragma once
// The desktop's current diagnostic snapshot: every published poll snapshot is classified,
// given the process identity recorded in desktop-state.json, kept in the persister's
// slot and handed to its writer thread (last-diagnostics.json).
//
// desktop-state.json is read again for every publication while the scheduler's snapshot
// lock is held, so the read never blocks on the file: regular files only, opened
// non-blocking, owned by the current user, at most 64 KiB (a larger file is unreadable).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <lorq/contract/results.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/desktop/poll_snapshot.hpp>
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::desktop {

inline constexpr std::size_t kRecordedIdentityReadLimit = 64 * 1024;

struct RecordedIdentity {
  std::int32_t pid = 0;
  std::string process_started_at;
  std::string process_executable;

  bool operator==(const RecordedIdentity&) const = default;
};

enum class RecordedIdentityState : std::uint8_t {
  kMissing,           // no location, or no file (or no folder)
  kPermissionDenied,  // the read was refused by the system
  kUnreadable,        // any other read failure, a file that is not regular or too large
  kCorrupt,           // the bytes are not a valid record
  kReadable,
};

struct RecordedIdentityRead {
  RecordedIdentityState state = RecordedIdentityState::kMissing;
  std::optional<RecordedIdentity> identity;  // set for kReadable only
};

// Reads desktop-state.json: an optional byte-order mark, then one JSON object (other keys
// ignored, no repeated key) or an array of up to three values in field order, followed
// only by JSON white space.
RecordedIdentityRead read_recorded_identity(const std::filesystem::path& path,
                                            platform::FileOps& ops = platform::system_file_ops());

// Fills recorded_state, recorded_pid, recorded_started_at and recorded_executable.
void apply_recorded_identity(diagnostics::DiagnosticSnapshot& snapshot, const RecordedIdentityRead& read);

struct DiagnosticRecordOptions {
  const contract::Clock* clock = nullptr;  // the system clock when null
  platform::FileOps* ops = nullptr;        // the system's file operations when null
};

// Classifies `snapshot`, adds the recorded identity (when the persister has a location
// for it), stores the result in the persister's slot and queues it for the file. Never
// fails; a gone writer thread only loses the file copy.
void record_diagnostic_snapshot(const diagnostics::DiagnosticsPersister& persister, const PollSnapshot& snapshot,
                                const std::optional<contract::ManagerFailure>& manager_diagnostic,
                                const DiagnosticRecordOptions& options = {});

// The slot's snapshot; else what last-diagnostics.json holds; else a fresh "not_started"
// classification of an empty poll snapshot. Never fails.
diagnostics::DiagnosticSnapshot current_diagnostic_snapshot(const diagnostics::DiagnosticsPersister& persister,
                                                            const contract::Clock* clock = nullptr);

}  // namespace lorq::desktop
