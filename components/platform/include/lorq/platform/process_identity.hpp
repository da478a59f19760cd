#pragma once
// Process identity and verified termination.
//
// Process ids are reused, so a recorded pid alone never justifies acting on a process.
// A process is identified by (pid, start time, executable), and two identities name the
// same process only when all three agree. A recorded process is signalled only through
// a pidfd taken before its live identity was compared with the record, and only when
// it runs as the current user.
//
// Start time encoding. Linux keeps a process's start as clock ticks after boot
// (field 22 of /proc/<pid>/stat); the wall-clock boot time derived from it moves
// whenever the wall clock is stepped, which would make a live process stop matching its
// own record. So `started_at` is the boot-relative start written as an RFC 3339 instant
// counted from the Unix epoch: 1970-01-01T00:00:00Z plus the ticks after boot, in UTC
// with nine fractional digits and "Z" (with 100 ticks a second the last seven digits
// are 0). For example a process started 5 minutes 12.34 seconds after boot has
// "1970-01-01T00:05:12.340000000Z". It names no wall-clock time: it is stable for the
// life of a boot and compares equal only for the same start within one boot.
//
// Executable: the target of /proc/<pid>/exe. When the running binary was replaced or
// removed (after an update) the kernel appends " (deleted)"; that suffix is removed
// when the linked file really has no name left, so the process still matches the path
// it was started from. The path is normalized by `normalize_executable_path`.
//
// All functions are blocking system calls without shared state, safe from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <lorq/platform/file_ops.hpp>

namespace lorq::platform {

struct ProcessIdentity {
  std::string started_at;
  std::string executable;
  // Treated as signed 32-bit: 0 and values of 2^31 and above never name a process.
  std::uint32_t pid = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

enum class ProcessControlError : std::uint8_t {
  kNotFound,          // no such process
  kIdentityMismatch,  // the live process is not the recorded one
  kAccessDenied,      // the system refused, or the process belongs to another user
  kUnavailable,       // any other failure
};

enum class ProcessMatch : std::uint8_t { kMatches, kNotRunning, kDifferent };

// The live identity of `pid`. kNotFound for pid 0 or above 2^31 - 1 (no system call),
// a process that is gone, a zombie and a kernel thread (no executable); kUnavailable
// when /proc cannot be read for another reason (another user's process without the
// right to see its executable, a malformed stat line).
std::expected<ProcessIdentity, ProcessControlError> inspect_process(std::uint32_t pid);

// Trims white space, makes the path absolute against the working directory, removes
// "." and ".." lexically, resolves the links of the parent folder with realpath (the
// lexical form stays when that fails) and normalizes again; invalid UTF-8 becomes
// U+FFFD. kUnavailable for an empty text or an unreadable working directory.
std::expected<std::string, ProcessControlError> normalize_executable_path(std::string_view path);

// "." dropped, ".." removes the last component (nothing at the root), repeated
// separators collapsed, an empty result ".". No file-system access.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// kDifferent for a record without a valid pid, start time or executable, or an empty
// expected path; kNotRunning when the pid names no process; kMatches only when the live
// start names the recorded instant and the normalized recorded executable equals both
// the live executable and the normalized expected path byte for byte. Other failures of
// inspect_process are the error.
std::expected<ProcessMatch, ProcessControlError> process_matches_record(const ProcessIdentity& record,
                                                                        std::string_view expected_executable);

// False when either pid is not valid or a start time or executable is empty; otherwise
// equal pids, the same start instant and byte-equal normalized executables.
std::expected<bool, ProcessControlError> same_process_identity(const ProcessIdentity& a, const ProcessIdentity& b);

// Both parse as RFC 3339 and name the same instant.
bool start_instants_equal(std::string_view a, std::string_view b);
// Both are non-empty, both parse and they name different instants.
bool start_times_differ(std::string_view a, std::string_view b);

// Sends SIGKILL to the recorded process after verifying it against its own executable.
std::expected<void, ProcessControlError> terminate_verified_process(const ProcessIdentity& record);

// Opens a pidfd for the recorded pid, verifies the live identity while holding it
// (kIdentityMismatch when it is not running or differs), requires its real and
// effective uid to be this process's effective uid (kAccessDenied), then sends through
// the pidfd SIGKILL (`force`) or SIGINT to that one process, never to its group. A
// process that exits between verification and the signal gives kNotFound. Does not
// wait for the process to end.
std::expected<void, ProcessControlError> signal_verified_process(const ProcessIdentity& record,
                                                                 std::string_view expected_executable, bool force);

// As signal_verified_process, and hands back the pidfd the signal went through. While held it
// names that one process, whatever later holds its pid, and it turns readable once the process
// has exited: after its descriptors (sockets included) are closed. A process being torn down
// loses its executable link well before that, so only the pidfd tells it from a newcomer.
std::expected<UniqueFd, ProcessControlError> signal_verified_process_keeping_pidfd(const ProcessIdentity& record,
                                                                                   std::string_view expected_executable,
                                                                                   bool force);

// Waits up to `within` for the process of `pidfd` to exit (its pidfd turns readable): true
// once it has, false when the time ran out first. An interrupted wait goes on; a poll that
// fails gives its error.
IoResult<bool> wait_for_pidfd_exit(int pidfd, std::chrono::milliseconds within);

}  // namespace lorq::platform
