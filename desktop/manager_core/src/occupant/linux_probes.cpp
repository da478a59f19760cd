/*
 * Finds the process that listens on a loopback port, gathers what can be established about it, and
 * supplies the Linux defaults for the occupant platform's hooks. An inspection goes from the
 * address to a listening socket's inode, from there to a single owning pid, and then through
 * supervisor, user, process identity and the right to end it. Doubt about the port's owner is an
 * error, while doubt about a process already found is mostly recorded in the observation.
 * Termination starts from a process identity rather than a bare pid, and its wait uses the pidfd
 * left by the signal.
 */
#include "occupant/linux_probes.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/uuid.hpp>

#include "discovery/loopback_http.hpp"
#include "discovery/proc_net.hpp"

namespace lorq::manager {
namespace {

using E = OccupantError;

std::unexpected<E> fail(E error) { return std::unexpected(error); }

// A file that cannot be opened gives nothing, which callers keep apart from one that is merely
// empty.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Real and effective uid of /proc/<pid>/status.
std::optional<std::pair<std::uint32_t, std::uint32_t>> process_uids(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // The leading newline ties the match to the start of a line; its five characters are skipped
  // below.
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // "Uid:\t<real>\t<effective>\t...": the first two decimal fields.
  std::string_view rest = std::string_view(*status).substr(at + 5);
  std::uint32_t ids[2] = {0, 0};
  // The text "\t1000\t1001\t" gives real uid 1000 and effective uid 1001. A missing field, a
  // non-number or a value beyond 32 bits makes the whole result empty rather than leaving a 0,
  // which would read as root.
  for (auto& id : ids) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (error != std::errc{}) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return std::pair{ids[0], ids[1]};
}

std::string own_uid() { return std::to_string(::geteuid()); }

// Polls in short slices, so that a raised cancellation flag is seen.
bool await_pidfd_exit(int pidfd, const CancellableDeadline& deadline) {
  constexpr std::chrono::milliseconds kSlice{50};
  for (;;) {
    auto slice = kSlice;
    // With 120 ms left the slice is 50 ms, with 20 ms left it is 20 ms, and past the deadline it
    // is zero. Rounding up keeps a remainder below one millisecond from turning into a run of
    // zero-length polls.
    if (deadline.instant) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline.instant - std::chrono::steady_clock::now());
      slice = std::clamp(left, std::chrono::milliseconds::zero(), kSlice);
    }
    // The poll comes before the deadline check, so an exit that has already happened is reported
    // even when the deadline is over.
    auto exited = platform::wait_for_pidfd_exit(pidfd, slice);
    // A descriptor that cannot be polled tells nothing: the checks of the port decide.
    if (!exited || *exited) return true;
    if (deadline.passed()) return false;
  }
}

// An unreadable cgroup is an error, while a readable one that names no service unit is a success
// with an empty value. The inspection treats the two differently: the first blocks, the second
// lets it go on.
OccupantResult<std::optional<OccupantSupervisor>> find_supervisor(std::int32_t pid) {
  if (pid <= 0) return fail(E::kNotFound);
  auto cgroup = read_small_file("/proc/" + std::to_string(pid) + "/cgroup");
  if (!cgroup) return fail(E::kIdentityUnavailable);
  auto unit = supervisor_from_cgroup(*cgroup);
  // A process inside this manager's own unit is not run by a unit of its own.
  auto own = read_small_file("/proc/self/cgroup");
  // If this manager's own cgroup cannot be read, the comparison is skipped and the unit found is
  // reported.
  if (unit && own && supervisor_from_cgroup(*own) == unit) return std::optional<OccupantSupervisor>{};
  return unit;
}

OccupantResult<void> probe_terminate_right(std::int32_t pid) {
  auto uids = process_uids(pid);
  if (!uids) return fail(pid <= 0 ? E::kNotFound : E::kIdentityUnavailable);
  // The same rule as the signal itself: real and effective uid are ours.
  if (uids->first != ::geteuid() || uids->second != ::geteuid()) return fail(E::kPermissionDenied);
  return {};
}

}  // namespace

std::optional<OccupantSupervisor> supervisor_from_cgroup(std::string_view cgroup) {
  std::string_view path;
  while (!cgroup.empty()) {
    const auto newline = cgroup.find('\n');
    const std::string_view line = cgroup.substr(0, newline);
    cgroup = newline == std::string_view::npos ? std::string_view() : cgroup.substr(newline + 1);
    if (line.starts_with("0::")) path = line.substr(3);
  }
  std::string unit;
  bool user = false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // The user's own service manager only marks the scope and is never the unit itself. A path
    // with no other service below it therefore gives nothing.
    if (part.starts_with("user@") && part.ends_with(".service")) {
      user = true;
      continue;
    }
    if (part.ends_with(".service")) unit = std::string(part);
  }
  if (unit.empty()) return std::nullopt;
  return OccupantSupervisor{user ? "systemd_user" : "systemd_system", user ? "user" : "system", {unit}};
}

OccupantResult<std::int32_t> find_port_owner_pid(const CancellableDeadline& deadline, const std::string& listen_addr) {
  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  auto address = parse_socket_address(listen_addr);
  if (!address || address->storage.ss_family != AF_INET) return fail(E::kIdentityUnavailable);
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->storage);
  // The address is stored in network byte order, so its first byte in memory is the first octet on
  // any host.
  if (reinterpret_cast<const std::uint8_t*>(&v4->sin_addr)[0] != 127) return fail(E::kIdentityUnavailable);
  const TcpEndpoint wanted = endpoint_from_sockaddr(address->storage);
  auto rows = read_tcp_tables();
  if (!rows || deadline.passed()) return fail(E::kIdentityUnavailable);
  std::optional<std::uint64_t> inode;
  for (const auto& row : *rows) {
    if (row.state != kTcpListen || row.local.port != wanted.port) continue;
    // A wildcard listener on the port makes the owner ambiguous.
    if (row.local.is_wildcard()) return fail(E::kIdentityUnavailable);
    if (row.local.address != wanted.address) continue;
    // A second matching row, or an inode of 0, leaves no single socket to follow to its owner.
    if (inode || row.inode == 0) return fail(E::kIdentityUnavailable);
    inode = row.inode;
  }
  if (!inode) return fail(E::kNotFound);
  const auto owners = socket_owners(*inode);
  // Another user's socket cannot be attributed; a socket shared by several processes has no one owner.
  if (owners.size() != 1) return fail(E::kIdentityUnavailable);
  return static_cast<std::int32_t>(owners.front());
}

OccupantProbes linux_occupant_probes() {
  OccupantProbes probes;
  probes.find_port_owner_pid = &find_port_owner_pid;
  probes.find_supervisor = &find_supervisor;
  probes.process_user = [](std::int32_t pid) -> OccupantResult<std::string> {
    auto uids = process_uids(pid);
    if (!uids) return fail(pid <= 0 ? E::kNotFound : E::kIdentityUnavailable);
    // The real uid as decimal text, the same form as `current_user` gives, since the inspection
    // compares the two as strings.
    return std::to_string(uids->first);
  };
  probes.current_user = []() -> OccupantResult<std::string> { return own_uid(); };
  probes.inspect_process = [](std::int32_t pid) -> OccupantResult<platform::ProcessIdentity> {
    if (pid <= 0) return fail(E::kNotFound);
    auto identity = platform::inspect_process(static_cast<std::uint32_t>(pid));
    if (!identity) return fail(E::kIdentityUnavailable);
    return *identity;
  };
  probes.probe_terminate_right = &probe_terminate_right;
  return probes;
}

// Each step narrows what may be claimed about the process, and the first one that settles the
// matter returns. The deadline is checked again after the probes, so an answer that arrives late
// is dropped as kIdentityUnavailable instead of being acted on. A result without an error may
// still carry a blocker, which callers have to look at.
OccupantResult<OccupantObservation> inspect_port_occupant(const std::string& listen_addr,
                                                          const CancellableDeadline& deadline,
                                                          const OccupantProbes& probes) {
  auto checked = [&](OccupantObservation observation) -> OccupantResult<OccupantObservation> {
    if (deadline.passed()) return fail(E::kIdentityUnavailable);
    return observation;
  };
  // Adds a blocker only when the right is refused or cannot be determined; otherwise the
  // observation passes through unchanged. Both the verified and the pid-only results end here.
  auto terminate_right = [&](OccupantObservation observation) -> OccupantResult<OccupantObservation> {
    auto right = probes.probe_terminate_right(observation.pid);
    if (deadline.passed()) return fail(E::kIdentityUnavailable);
    if (!right) {
      observation.blocker = right.error() == E::kPermissionDenied ? RecoveryReason::kInsufficientPrivilege
                                                                  : RecoveryReason::kIdentityUnavailable;
    }
    return observation;
  };

  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  auto pid = probes.find_port_owner_pid(deadline, listen_addr);
  if (!pid) return fail(pid.error());
  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  OccupantObservation observation;
  observation.pid = *pid;
  observation.listen_addr = listen_addr;

  auto supervisor = probes.find_supervisor(*pid);
  if (!supervisor) {
    // Not knowing whether a service manager runs the process counts as a blocker; going on would
    // treat it as unmanaged.
    observation.blocker = RecoveryReason::kIdentityUnavailable;
    return checked(std::move(observation));
  }
  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  if (*supervisor) {
    // The blocker stands even when the unit fails validation; only the unit's details are then
    // left out. The user and identity probes are not run for a managed process.
    observation.blocker = RecoveryReason::kServiceManaged;
    if (is_valid_supervisor(**supervisor)) observation.supervisor = std::move(**supervisor);
    return observation;
  }

  auto owner = probes.process_user(*pid);
  // An unknown owner does not end the inspection with an error. The observation keeps its pid and
  // address, but no verified identity.
  if (!owner || owner->empty()) {
    if (deadline.passed()) return fail(E::kIdentityUnavailable);
    return terminate_right(std::move(observation));
  }
  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  auto current = probes.current_user();
  if (!current || current->empty()) {
    if (deadline.passed()) return fail(E::kIdentityUnavailable);
    return terminate_right(std::move(observation));
  }
  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  if (*owner != *current) {
    observation.blocker = RecoveryReason::kDifferentUser;
    return observation;
  }
  auto identity = probes.inspect_process(*pid);
  if (deadline.passed()) return fail(E::kIdentityUnavailable);
  // The identity must name the pid found on the port and carry both a start time and an
  // executable. A pid can be reused, and the start time is what tells two processes with the same
  // number apart. If anything is lacking, the pid-only observation is returned below.
  if (identity && identity->pid == static_cast<std::uint32_t>(*pid) && !identity->started_at.empty() &&
      !identity->executable.empty()) {
    // Built afresh, so that the verified mode is set only together with the complete identity. The
    // socket key joins protocol, address and pid, so another process on the same address gets
    // another key.
    OccupantObservation verified;
    verified.local_address = listen_addr;
    verified.listen_addr = listen_addr;
    verified.protocol = "tcp4";
    verified.socket_key = "tcp4:" + listen_addr + ":" + std::to_string(*pid);
    verified.identity = *identity;
    // On Linux this field holds the decimal uid text.
    verified.owner_sid = *owner;
    verified.pid = *pid;
    verified.verification_mode = OccupantVerificationMode::kVerifiedIdentity;
    return terminate_right(std::move(verified));
  }
  return terminate_right(std::move(observation));
}

// Each UUID supplies up to 16 bytes, so a buffer of 40 takes 16, 16 and 8 from three of them. An
// error can leave the front of the buffer already filled, so its content must not be used then. An
// empty buffer succeeds at once.
OccupantResult<void> fill_random_from_uuids(std::span<std::uint8_t> buffer) {
  for (std::size_t at = 0; at < buffer.size(); at += 16) {
    auto uuid = contract::new_uuid_v4();
    if (!uuid) return fail(E::kIdentityUnavailable);
    const std::size_t count = std::min<std::size_t>(16, buffer.size() - at);
    std::copy_n(uuid->bytes.begin(), count, buffer.begin() + static_cast<std::ptrdiff_t>(at));
    // The source bytes are wiped because they now make up part of the caller's random value.
    contract::secure_zero(uuid->bytes.data(), uuid->bytes.size());
  }
  return {};
}

// Sets only the hooks that are still empty, so any hook the caller has filled in beforehand is
// kept.
void fill_linux_occupant_platform(OccupantPlatform& p) {
  if (!p.inspect_occupant) {
    // The lambda holds its own copy of the probes. Replacing `find_port_owner_pid` on the platform
    // therefore does not change how this inspection finds the owner.
    p.inspect_occupant = [probes = linux_occupant_probes()](const std::string& listen, const CancellableDeadline& d) {
      return inspect_port_occupant(listen, d, probes);
    };
  }
  // A process is never ended by bare pid: only a verified identity, through its pidfd.
  if (!p.allows_pid_only_termination) p.allows_pid_only_termination = [] { return false; };
  if (!p.find_port_owner_pid) p.find_port_owner_pid = &find_port_owner_pid;
  if (!p.terminate_process_by_pid) {
    // Refuses every pid, so a caller that does not ask `allows_pid_only_termination` first still
    // ends nothing.
    p.terminate_process_by_pid = [](std::int32_t) -> OccupantResult<void> { return fail(E::kPermissionDenied); };
  }
  if (!p.current_user_sid) p.current_user_sid = []() -> OccupantResult<std::string> { return own_uid(); };
  if (!p.same_process_identity) {
    p.same_process_identity = [](const platform::ProcessIdentity& a,
                                 const platform::ProcessIdentity& b) -> OccupantResult<bool> {
      auto same = platform::same_process_identity(a, b);
      if (!same) return fail(E::kIdentityUnavailable);
      return *same;
    };
  }
  if (!p.process_matches_record) {
    p.process_matches_record = [](const platform::ProcessIdentity& record,
                                  std::string_view expected) -> OccupantResult<platform::ProcessMatch> {
      auto match = platform::process_matches_record(record, expected);
      if (!match) return fail(E::kIdentityUnavailable);
      return *match;
    };
  }
  if (!p.terminate_verified_process) {
    // The signal is sent during this call; the value returned only waits for the exit and can be
    // given a deadline of its own. Success here thus means signalled, not ended.
    p.terminate_verified_process = [](const platform::ProcessIdentity& identity) -> OccupantResult<OccupantExitWait> {
      auto signalled = platform::signal_verified_process_keeping_pidfd(identity, identity.executable, true);
      if (signalled) {
        // The signal's own pidfd, held until the wait is done with: it can only name this process.
        auto pidfd = std::make_shared<platform::UniqueFd>(std::move(*signalled));
        return OccupantExitWait(
            [pidfd](const CancellableDeadline& deadline) { return await_pidfd_exit(pidfd->get(), deadline); });
      }
      switch (signalled.error()) {
        // A process that is gone and a pid that now belongs to another one both mean that the
        // occupant observed earlier is no longer there.
        case platform::ProcessControlError::kNotFound:
        case platform::ProcessControlError::kIdentityMismatch:
          return fail(E::kChanged);
        case platform::ProcessControlError::kAccessDenied:
          return fail(E::kPermissionDenied);
        default:
          return fail(E::kTerminationFailed);
      }
    };
  }
  if (!p.probe_tcp_listener) {
    // The listening socket decides, never whether it takes a connection: without the tables
    // no occupant could be named anyway, as its inode is found through them.
    p.probe_tcp_listener = [](const CancellableDeadline&, std::string_view, const std::string& addr) {
      // When the tables give no answer, the listener is reported as absent.
      return tcp_listener_present(addr).value_or(false);
    };
  }
  if (!p.fill_random) {
    p.fill_random = &fill_random_from_uuids;
  }
  if (!p.now) p.now = &contract::now_utc;
  if (!p.wait_until) {
    p.wait_until = [](const CancellableDeadline& deadline, std::chrono::milliseconds pause) -> OccupantResult<void> {
      if (deadline.passed()) return fail(E::kPortReleaseTimeout);
      auto sleep = std::chrono::steady_clock::duration(pause);
      // The sleep never runs past the deadline: a pause of 200 ms with 30 ms left sleeps 30 ms,
      // and the check after it then reports the timeout.
      if (deadline.instant) sleep = std::min(sleep, *deadline.instant - std::chrono::steady_clock::now());
      if (sleep > sleep.zero()) std::this_thread::sleep_for(sleep);
      if (deadline.passed()) return fail(E::kPortReleaseTimeout);
      return {};
    };
  }
  if (!p.read_router_state) {
    p.read_router_state = [](const std::filesystem::path& path) { return read_router_state(path); };
  }
}

}  // namespace lorq::manager
