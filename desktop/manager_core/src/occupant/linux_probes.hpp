#pragma once
// The Linux forms of the occupant service's operations: the TCP tables of /proc/net, socket
// inodes matched among /proc/<pid>/fd, the process's owner from /proc/<pid>/status, its
// systemd unit from /proc/<pid>/cgroup, and termination through a pidfd held from the
// identity check past the signal until the process has exited
// (platform::signal_verified_process_keeping_pidfd).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "occupant/occupant_service.hpp"

namespace lorq::manager {

// The probes the inspection runs, replaceable in tests.
struct OccupantProbes {
  std::function<OccupantResult<std::int32_t>(const CancellableDeadline&, const std::string& listen_addr)>
      find_port_owner_pid;
  // The systemd unit ("name.service") the process runs in, when it is not this process's own.
  std::function<OccupantResult<std::optional<OccupantSupervisor>>(std::int32_t pid)> find_supervisor;
  std::function<OccupantResult<std::string>(std::int32_t pid)> process_user;
  std::function<OccupantResult<std::string>()> current_user;
  std::function<OccupantResult<platform::ProcessIdentity>(std::int32_t pid)> inspect_process;
  std::function<OccupantResult<void>(std::int32_t pid)> probe_terminate_right;
};

OccupantProbes linux_occupant_probes();

// The inspection over the probes: the pid on the port, its supervisor, its owner, then its
// identity; a deadline passed between two probes is IDENTITY_UNAVAILABLE.
OccupantResult<OccupantObservation> inspect_port_occupant(const std::string& listen_addr,
                                                          const CancellableDeadline& deadline,
                                                          const OccupantProbes& probes);

// The listening socket on the listen address (IPv4 loopback only): a wildcard listener on the
// port, two matches, or a socket no visible process holds is IDENTITY_UNAVAILABLE; none is
// NOT_FOUND.
OccupantResult<std::int32_t> find_port_owner_pid(const CancellableDeadline& deadline, const std::string& listen_addr);

// The unit of a /proc/<pid>/cgroup text: the last ".service" component of the unified
// hierarchy's path, "systemd_user" below a "user@" unit, else "systemd_system".
std::optional<OccupantSupervisor> supervisor_from_cgroup(std::string_view cgroup);

// Fills the buffer in chunks of up to 16 bytes, each the 16-byte form of a new random
// version-4 UUID; fails only when the system's random source does.
OccupantResult<void> fill_random_from_uuids(std::span<std::uint8_t> buffer);

// Fills every operation the caller left empty with its Linux form.
void fill_linux_occupant_platform(OccupantPlatform& platform);

}  // namespace lorq::manager
