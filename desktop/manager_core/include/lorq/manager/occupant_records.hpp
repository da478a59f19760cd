#pragma once
// The answers of "router.inspect_occupant" and "router.force_terminate_occupant": the
// manager's records and their JSON form, the supervisor identity rule, and the desktop's
// acceptance of an inspection and of a termination result, with the window's form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::manager {

enum class OccupantVerificationMode : std::uint8_t { kVerifiedIdentity, kPidOnly };
enum class RecoveryAction : std::uint8_t { kForceTerminate, kManualStopRequired, kUnavailable };
enum class RecoveryReason : std::uint8_t {
  kServiceManaged,
  kInsufficientPrivilege,
  kDifferentUser,
  kProtectedProcess,
  kIdentityUnavailable,
};

// "verified_identity", "windows_pid_only"; "force_terminate", ...; "service_managed", ...
std::string_view verification_mode_text(OccupantVerificationMode mode);
std::string_view recovery_action_text(RecoveryAction action);
std::string_view recovery_reason_text(RecoveryReason reason);

struct OccupantSupervisor {
  std::string kind;   // "windows_service", "systemd_user", "systemd_system"
  std::string scope;  // "user", "system" (the desktop also reads "unknown")
  std::vector<std::string> identifiers;
  bool operator==(const OccupantSupervisor&) const = default;
};

struct OccupantRecovery {
  RecoveryAction action = RecoveryAction::kUnavailable;
  std::optional<RecoveryReason> reason;
  bool operator==(const OccupantRecovery&) const = default;
};

struct WireInspection {
  std::uint32_t pid = 0;
  OccupantVerificationMode verification_mode = OccupantVerificationMode::kPidOnly;
  std::optional<std::string> process_name;
  std::optional<std::string> executable;
  std::string listen_addr;
  OccupantRecovery recovery;
  std::optional<OccupantSupervisor> supervisor;
  std::optional<std::string> confirmation_token;
  std::optional<std::string> expires_at;
  bool operator==(const WireInspection&) const = default;
};

// The supervisor identity rule (1 to 16 identifiers, kind and scope pairs, the name rules
// of each kind, at most 4096 bytes of compact JSON).
bool is_valid_supervisor(const OccupantSupervisor& supervisor);

// The manager form: absent optional fields left out.
contract::Json serialize_occupant_inspection(const WireInspection& inspection);
// {"termination":"process_terminated","port_state":"released"}, the only result there is.
contract::Json serialize_occupant_termination();

// The desktop's acceptance of an inspection result; the refusal is its message.
std::expected<WireInspection, std::string> validate_wire_inspection(const contract::Json& value);
// The desktop's strict reading of a termination result.
bool deserialize_occupant_termination_value(const contract::Json& value);
// The window form of an accepted inspection: compact, keys in declaration order.
std::string occupant_inspection_window_text(const WireInspection& inspection);

}  // namespace lorq::manager
