/*
 * Identifies a process by pid, start instant and executable path, and signals it only after a
 * recorded identity has been checked against the live one. inspect_process builds the live
 * identity from /proc; process_matches_record compares it with a record after bringing the paths
 * to the same normal form. The signalling functions open a pidfd first, then verify identity and
 * owner, and send through that descriptor, so the order of these steps matters. The pidfd can be
 * kept afterwards and given to wait_for_pidfd_exit.
 */
#include <lorq/platform/process_identity.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <vector>

#include <lorq/contract/time.hpp>
#include <lorq/contract/unicode_text.hpp>
#include <lorq/platform/file_ops.hpp>

#include "proc_fs.hpp"

namespace lorq::platform {

using contract::format_rfc3339;
using contract::parse_rfc3339;
using contract::Timestamp;
using contract::to_valid_utf8;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Called through syscall(2): the libc wrappers of this release lack C linkage in C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// The null siginfo makes the kernel fill in the same details as for kill. A failure returns -1
// with the reason in errno, which the caller must read before making another call.
int send_through_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// Zero names no process, and a value above 2147483647 would turn negative when cast to pid_t.
bool valid_pid(std::uint32_t pid) {
  return pid > 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The kernel counts a process's start in ticks after boot; the boot time makes it a
// wall-clock instant. Recorded and live identities are both made this way.
std::string format_start_instant(std::uint64_t boot_time, std::uint64_t ticks, long hz) {
  const auto per_second = static_cast<std::uint64_t>(hz);
  const std::uint64_t seconds = boot_time + ticks / per_second;
  // The remainder is below hz, so multiplying before dividing keeps the precision without
  // overflow. With 12345 ticks at 100 per second, 123 seconds are added above and the remaining 45
  // ticks give 450,000,000 ns.
  const std::uint64_t nanos = (ticks % per_second) * 1'000'000'000ULL / per_second;
  Timestamp at{std::chrono::seconds(static_cast<std::int64_t>(seconds)) +
               std::chrono::nanoseconds(static_cast<std::int64_t>(nanos))};
  return format_rfc3339(at, 9);
}

// Keeps "the process is gone" apart from "it could not be read": a refused access such as EACCES
// must not be taken for an exit.
ProcessControlError from_proc_errno(int code) {
  // ESRCH: the /proc/<pid> folder we hold belongs to a process that has exited.
  if (code == ENOENT || code == ESRCH) return ProcessControlError::kNotFound;
  return ProcessControlError::kUnavailable;
}

std::expected<std::string, int> read_at(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  std::string out;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after the append, so 65536 bytes still pass and one more is an error; a cut text is
    // not returned as if it were whole.
    if (out.size() > 65536) return std::unexpected(EFBIG);
  }
}

std::expected<std::string, int> read_link_at(int dir, const char* name) {
  std::vector<char> buffer(PATH_MAX + 1);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    // readlinkat cuts a long target without saying so. A result that fills the buffer may
    // therefore be incomplete, and is read again with twice the room. Starting from 4097 bytes,
    // the buffer grows to 1048832 before the loop gives up with ENAMETOOLONG.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= (1U << 20)) return std::unexpected(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

// Works on the text alone and follows no links: "/a/./b//../c" becomes "/a/c". A ".." at the root
// has nothing to remove and is dropped, so "/../x" becomes "/x". An empty result is written as
// ".".
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Gives paths a form that can be compared as strings. Links in the parent folder are resolved, but
// the last component keeps its name even if it is a link itself. If realpath fails, for instance
// because the folder is gone, the lexical form stands. A relative input depends on the current
// working folder.
std::expected<std::string, ProcessControlError> normalize_executable_path(std::string_view input) {
  std::string_view text = trim(input);
  if (text.empty()) return std::unexpected(ProcessControlError::kUnavailable);
  std::filesystem::path path{std::string(text)};
  if (!path.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ProcessControlError::kUnavailable);
    path = cwd / path;
  }
  path = normalize_path_lexically(path);

  std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path final_part = path.has_filename() ? path.filename() : path;
  // c_str() would end at an embedded NUL, and realpath would then resolve a different, shorter
  // folder.
  if (parent.native().find('\0') == std::string::npos) {
    if (char* resolved = ::realpath(parent.c_str(), nullptr)) {
      path = std::filesystem::path(resolved) / final_part;
      std::free(resolved);
    }
  }
  return to_valid_utf8(normalize_path_lexically(path).native());
}

std::expected<ProcessIdentity, ProcessControlError> inspect_process(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::unexpected(ProcessControlError::kNotFound);
  const std::string folder = "/proc/" + std::to_string(pid);
  // Every read goes through one descriptor of the process's /proc folder: if the
  // process ends and its pid is reused meanwhile, the reads fail instead of describing
  // the newcomer.
  int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(from_proc_errno(errno));
  UniqueFd dir(dir_fd);

  auto stat = read_at(dir.get(), "stat");
  if (!stat) return std::unexpected(from_proc_errno(stat.error()));
  auto fields = proc::parse_stat(*stat);
  if (!fields) return std::unexpected(ProcessControlError::kUnavailable);
  // A zombie still has its pid and /proc folder but runs no code any more, so it counts as gone.
  if (fields->state == 'Z' || fields->state == 'X') return std::unexpected(ProcessControlError::kNotFound);

  auto target = read_link_at(dir.get(), "exe");
  if (!target) return std::unexpected(from_proc_errno(target.error()));
  std::string executable = std::move(*target);
  if (executable.ends_with(kDeletedSuffix)) {
    // Only a binary without any name left is marked by the kernel; a file that is
    // really called "x (deleted)" keeps its name.
    struct stat linked {};
    // With flags 0 the call follows the exe link to the running binary itself, which the kernel
    // can still reach after its last name was removed; its link count is then 0.
    if (::fstatat(dir.get(), "exe", &linked, 0) == 0 && linked.st_nlink == 0) {
      executable.resize(executable.size() - kDeletedSuffix.size());
    }
  }

  const long hz = ::sysconf(_SC_CLK_TCK);
  // hz is the divisor in format_start_instant, so it must be positive.
  if (hz <= 0) return std::unexpected(ProcessControlError::kUnavailable);
  const auto system_stat = proc::read_file("/proc/stat", 1 << 20);
  if (!system_stat) return std::unexpected(ProcessControlError::kUnavailable);
  const auto boot_time = proc::parse_boot_time(*system_stat);
  if (!boot_time) return std::unexpected(ProcessControlError::kUnavailable);

  auto normalized = normalize_executable_path(executable);
  if (!normalized) return std::unexpected(ProcessControlError::kUnavailable);
  return ProcessIdentity{format_start_instant(*boot_time, fields->start_ticks, hz), std::move(*normalized), pid};
}

// Compares instants, not text, so two spellings of the same moment are equal. A text that does not
// parse equals nothing, not even itself.
bool start_instants_equal(std::string_view a, std::string_view b) {
  auto first = parse_rfc3339(a);
  auto second = parse_rfc3339(b);
  return first.has_value() && second.has_value() && *first == *second;
}

// Not the negation of start_instants_equal: with an empty or unparsable text both return false.
// True here means that two known instants are proven to differ.
bool start_times_differ(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto first = parse_rfc3339(a);
  auto second = parse_rfc3339(b);
  return first.has_value() && second.has_value() && *first != *second;
}

std::expected<ProcessMatch, ProcessControlError> process_matches_record(const ProcessIdentity& record,
                                                                        std::string_view expected_executable) {
  // An incomplete record can prove nothing, so it is answered as different without looking at the
  // live process.
  if (!valid_pid(record.pid) || record.started_at.empty() || record.executable.empty() || expected_executable.empty()) {
    return ProcessMatch::kDifferent;
  }
  auto live = inspect_process(record.pid);
  if (!live) {
    if (live.error() == ProcessControlError::kNotFound) return ProcessMatch::kNotRunning;
    return std::unexpected(live.error());
  }
  auto recorded = normalize_executable_path(record.executable);
  auto expected = normalize_executable_path(expected_executable);
  if (!recorded || !expected) return ProcessMatch::kDifferent;
  // The start instant tells the recorded process from a later one that got the same pid. The path
  // must agree with both the live process and the caller's expectation; live->executable was
  // already normalized by inspect_process.
  if (start_instants_equal(record.started_at, live->started_at) && *recorded == live->executable &&
      *recorded == *expected) {
    return ProcessMatch::kMatches;
  }
  return ProcessMatch::kDifferent;
}

// Compares two records without looking at a live process. Missing fields simply mean not the same,
// while a path that cannot be normalized is an error, because the question then stays open.
std::expected<bool, ProcessControlError> same_process_identity(const ProcessIdentity& a, const ProcessIdentity& b) {
  if (!valid_pid(a.pid) || !valid_pid(b.pid) || a.started_at.empty() || b.started_at.empty() || a.executable.empty() ||
      b.executable.empty()) {
    return false;
  }
  auto first = normalize_executable_path(a.executable);
  auto second = normalize_executable_path(b.executable);
  if (!first || !second) return std::unexpected(ProcessControlError::kUnavailable);
  return a.pid == b.pid && start_instants_equal(a.started_at, b.started_at) && *first == *second;
}

// On success the caller owns the pidfd and can wait for the exit of exactly the process that was
// signalled. kIdentityMismatch means that no signal was sent because the record did not fit;
// kNotFound means that the process ended during the checks.
std::expected<UniqueFd, ProcessControlError> signal_verified_process_keeping_pidfd(const ProcessIdentity& record,
                                                                                   std::string_view expected_executable,
                                                                                   bool force) {
  if (!valid_pid(record.pid)) return std::unexpected(ProcessControlError::kIdentityMismatch);
  // The pidfd is taken first: whatever the checks below see, the signal can only reach
  // the process this descriptor was opened for, never a later holder of the pid.
  int pidfd = open_pidfd(static_cast<pid_t>(record.pid));
  if (pidfd < 0) {
    if (errno == ESRCH) return std::unexpected(ProcessControlError::kIdentityMismatch);
    return std::unexpected(ProcessControlError::kUnavailable);
  }
  UniqueFd owned(pidfd);

  auto verdict = process_matches_record(record, expected_executable);
  if (!verdict) return std::unexpected(verdict.error());
  if (*verdict != ProcessMatch::kMatches) return std::unexpected(ProcessControlError::kIdentityMismatch);

  // This read goes by pid, not through the pidfd. If the process ends and its pid is reused before
  // this point, the values may describe the newcomer, but sending through the old pidfd then fails
  // with ESRCH.
  auto status = proc::read_file("/proc/" + std::to_string(record.pid) + "/status");
  if (!status) {
    if (status.error().is_not_found()) return std::unexpected(ProcessControlError::kNotFound);
    return std::unexpected(ProcessControlError::kUnavailable);
  }
  auto uids = proc::parse_status_uids(*status);
  if (!uids) return std::unexpected(ProcessControlError::kUnavailable);
  const auto self = static_cast<std::uint32_t>(::geteuid());
  // Index 0 is the real and 1 the effective user id. Both must be ours, so a set-uid program
  // started by us is refused, and so is another user's process when we run as root, although the
  // kernel would permit the signal.
  if ((*uids)[0] != self || (*uids)[1] != self) return std::unexpected(ProcessControlError::kAccessDenied);

  if (send_through_pidfd(owned.get(), force ? SIGKILL : SIGINT) != 0) {
    if (errno == ESRCH) return std::unexpected(ProcessControlError::kNotFound);
    if (errno == EPERM) return std::unexpected(ProcessControlError::kAccessDenied);
    return std::unexpected(ProcessControlError::kUnavailable);
  }
  return owned;
}

// Returns once the signal is sent, not once the process has ended. The pidfd is closed on return.
std::expected<void, ProcessControlError> signal_verified_process(const ProcessIdentity& record,
                                                                 std::string_view expected_executable, bool force) {
  auto signalled = signal_verified_process_keeping_pidfd(record, expected_executable, force);
  if (!signalled) return std::unexpected(signalled.error());
  return {};
}

// The record serves as its own expectation, so the path check rests on the live process alone.
// Sends SIGKILL, which the process cannot catch.
std::expected<void, ProcessControlError> terminate_verified_process(const ProcessIdentity& record) {
  return signal_verified_process(record, record.executable, true);
}

// poll reports a pidfd as readable once its process has exited. False means that the time ran out
// first; a wait of zero just asks for the present state.
IoResult<bool> wait_for_pidfd_exit(int pidfd, std::chrono::milliseconds within) {
  pollfd exited{.fd = pidfd, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&exited, 1, static_cast<int>(within.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(IoError::from_errno(errno));
  return ready > 0;
}

}  // namespace lorq::platform
