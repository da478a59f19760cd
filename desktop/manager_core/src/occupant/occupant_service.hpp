#pragma once
// The port occupant service: which process holds the router's port, what the user may do
// about it, and ending it after a confirmation with a one-time token.
//
// Every contact with the system goes through `OccupantPlatform`, whose missing operations
// take their Linux forms (linux_probes.hpp). One lock is held from the first to the last
// step of an inspection or a termination, waits included; the only state is the one
// pending confirmation, in memory. Everything blocks the calling thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <lorq/contract/error_code.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/manager/occupant_records.hpp>
#include <lorq/platform/process_identity.hpp>

#include "discovery/router_discovery.hpp"

namespace lorq::manager {

// The value is the position after OCCUPANT_NOT_FOUND in the protocol's error codes.
enum class OccupantError : std::uint8_t {
  kNotFound,
  kNotOwned,
  kIdentityUnavailable,
  kChanged,
  kProtected,
  kPermissionDenied,
  kTerminationFailed,
  kPortReleaseTimeout,
  kConfirmationExpired,
};

contract::ErrorCode occupant_error_code(OccupantError error);

// An optional monotonic instant and a cancellation flag shared by its copies.
struct CancellableDeadline {
  std::optional<std::chrono::steady_clock::time_point> instant;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

  static CancellableDeadline in(std::chrono::milliseconds from_now) {
    return CancellableDeadline{std::chrono::steady_clock::now() + from_now};
  }
  [[nodiscard]] bool passed() const {
    return flag->load() || (instant && std::chrono::steady_clock::now() >= *instant);
  }
};

// What the probes found on the port. The texts of an unverified observation are empty.
struct OccupantObservation {
  std::string local_address;
  std::string protocol;    // "tcp4"
  std::string socket_key;  // "tcp4:<listen>:<pid>"
  platform::ProcessIdentity identity;
  std::string owner_sid;  // the owner's uid in decimal
  std::string listen_addr;
  std::optional<OccupantSupervisor> supervisor;
  std::int32_t pid = 0;
  OccupantVerificationMode verification_mode = OccupantVerificationMode::kPidOnly;
  std::optional<RecoveryReason> blocker;
};

template <class T>
using OccupantResult = std::expected<T, OccupantError>;

// Waits for the process a termination signalled to exit, until the deadline; true once it has
// exited, false when the deadline came first.
using OccupantExitWait = std::function<bool(const CancellableDeadline&)>;

struct OccupantPlatform {
  std::function<OccupantResult<OccupantObservation>(const std::string& listen_addr, const CancellableDeadline&)>
      inspect_occupant;
  std::function<bool()> allows_pid_only_termination;
  std::function<OccupantResult<std::int32_t>(const CancellableDeadline&, const std::string& listen_addr)>
      find_port_owner_pid;
  std::function<OccupantResult<void>(std::int32_t pid)> terminate_process_by_pid;
  std::function<OccupantResult<std::string>()> current_user_sid;
  std::function<OccupantResult<bool>(const platform::ProcessIdentity&, const platform::ProcessIdentity&)>
      same_process_identity;
  std::function<OccupantResult<platform::ProcessMatch>(const platform::ProcessIdentity&, std::string_view)>
      process_matches_record;
  // Gives the wait for that process's exit; an empty wait leaves it to the checks of the port.
  std::function<OccupantResult<OccupantExitWait>(const platform::ProcessIdentity&)> terminate_verified_process;
  std::function<bool(const CancellableDeadline&, std::string_view protocol, const std::string& addr)>
      probe_tcp_listener;
  std::function<OccupantResult<void>(std::span<std::uint8_t>)> fill_random;
  std::function<contract::Timestamp()> now;
  std::function<OccupantResult<void>(const CancellableDeadline&, std::chrono::milliseconds)> wait_until;
  // Reads a router state file (the protection rules); absent: read_router_state.
  std::function<std::expected<RouterState, RouterStateError>(const std::filesystem::path&)> read_router_state;
};

struct OccupantServiceConfig {
  std::string listen_addr;
  platform::ProcessIdentity manager_identity;
  std::vector<std::filesystem::path> state_paths;
  std::chrono::milliseconds release_timeout{2000};
  std::chrono::milliseconds poll_interval{50};
  std::int32_t desktop_pid = 0;
};

class OccupantService {
 public:
  OccupantService(OccupantServiceConfig config, OccupantPlatform platform);

  OccupantResult<WireInspection> inspect_occupant(const CancellableDeadline& deadline, RouterOccupancy occupancy);
  // Gives {"termination":"process_terminated","port_state":"released"} on success.
  OccupantResult<void> force_terminate_occupant(const CancellableDeadline& deadline, std::string_view token,
                                                std::optional<RouterOccupancy> occupancy);

 private:
  struct Pending {
    std::string token;
    OccupantObservation observation;
    contract::Timestamp expires_at;
  };

  bool protected_pid(std::int32_t pid) const;
  bool recorded_router_is(const platform::ProcessIdentity& identity) const;
  bool binding_verified(const OccupantObservation& observation) const;
  OccupantResult<void> verified_termination(const OccupantObservation& pending, const CancellableDeadline& steps,
                                            const CancellableDeadline& caller);
  OccupantResult<void> pid_only_termination(const OccupantObservation& pending, const CancellableDeadline& steps,
                                            const CancellableDeadline& caller);

  OccupantServiceConfig config_;
  OccupantPlatform platform_;
  std::mutex lock_;
  std::optional<Pending> pending_;
};

}  // namespace lorq::manager
