#pragma once
// Protocol errors at the manager's boundary.
//
// Every failure that leaves the manager is a `ProtocolError` with the fixed public message
// of its code; an inner error's own text never reaches the desktop. Every error here is
// made through `protocol_error`/`protocol_error_with_details`, so its message is redacted.
// Only `agent_error_to_protocol` can give details.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/error_code.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/router/errors.hpp>

namespace lorq::manager {

// Where a router start failed; the router core's stages serve the manager too.
using RouterStartStage = router::RouterStartStage;

// What was found at the router's listen address; the value is the position.
enum class RouterClassification : std::uint8_t {
  kDesktopOwned = 0,
  kExternalCompatible = 1,
  kDegraded = 2,
  kStale = 3,
  kLegacyManaged = 4,
  kAbsent = 5,
  kUnknownOccupant = 6,
};

// "desktop_owned", "external_compatible", "degraded", "stale", "legacy_managed", "absent",
// "unknown_occupant".
std::string_view router_classification_name(RouterClassification classification);

// The failure of a router start, stop or migration.
struct RouterLifecycleError {
  std::optional<std::int64_t> os_error;
  // For the log only, may be empty ("reason=listen_failed listen_refusal=address_in_use").
  std::string detail;
  // Set only by a failure of the legacy migration service; decides with `stage` whether a
  // failure is recorded.
  bool recordable = false;
  std::optional<RouterStartStage> stage;
  contract::ErrorCode code = contract::ErrorCode::kRouterStartFailed;

  bool operator==(const RouterLifecycleError&) const = default;
};

// OPERATION_TIMEOUT "operation timed out"
contract::ProtocolError operation_timeout_error();
// UNKNOWN_METHOD "unknown method"
contract::ProtocolError unknown_method_error();
// INVALID_REQUEST "invalid request"
contract::ProtocolError invalid_request_error();
// INVALID_REQUEST "method is unavailable": a method whose service was not set up.
contract::ProtocolError method_unavailable_error();

// The availability check of "router.health" (`health_check` set) and "router.version" on
// the classification of the current router; nothing when the method may answer. A text
// counts only when present and not empty.
std::optional<contract::ProtocolError> router_error_to_protocol(RouterClassification classification, bool health_check,
                                                                const std::optional<std::string>& health_text,
                                                                const std::optional<std::string>& version_text);

// The public error of an agent operation's failure: the fixed message of its code (any
// other code: WRITE_FAILED "Agent operation failed"), with {path, rule} as details only
// when both are present. The operation's own message is dropped, but for a WRITE_FAILED
// whose rule names a place the user mends (`runtime_*`, `state_folder_*`,
// `operation_lock_*`): "Agent configuration write failed: <its message>".
contract::ProtocolError agent_error_to_protocol(const contract::OperationError& error);

// The public error of a port-occupant failure, passed as its code (22 to 30); any other
// code gives OCCUPANT_IDENTITY_UNAVAILABLE.
contract::ProtocolError occupant_error_to_protocol(contract::ErrorCode code);

// The public error of a lifecycle failure by its code (any other code: ROUTER_START_FAILED
// "router operation failed"); detail, stage and OS error are not sent.
contract::ProtocolError router_lifecycle_error_to_protocol(const RouterLifecycleError& error);

// A router core error as a lifecycle failure (never recordable).
RouterLifecycleError lifecycle_error_from_router_core(const router::RouterCoreError& error);

// "stage=<stage or unknown> code=<CODE>" and " os_error=<n>" when there is a non-zero OS
// error; the detail is left out.
std::string describe_router_start_failure(const RouterLifecycleError& error);

}  // namespace lorq::manager
