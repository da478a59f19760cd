/*
 * Pairs the manager's failure codes with their wire texts at compile time. The enum gives native
 * code a compact value to compare and switch on, and the EnumNames specialization is the table
 * through which the record codec turns that value into text and back. The two function
 * declarations after it offer the same text, and a camel-case form for diagnostics, to callers
 * that do not go through a record. Enum, count and table describe one list, so a new code has to
 * be entered in all three, with the same position in the enum and the table.
 */
#pragma once
// The management protocol's error codes.
//
// A code is held in one byte whose value is its position in the fixed list below. Outside
// the process it always travels as its upper-case text ("INVALID_PARAMS"), never as a
// number; the record codec writes and reads it by that text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <lorq/contract/record.hpp>

namespace lorq::contract {

// The fixed underlying type makes every number from 0 to 255 a representable ErrorCode, though
// only 0 to 46 are named. A cast from an unchecked number can therefore produce a value outside
// the list, for which error_code_text gives an empty text. The numbers mean nothing without the
// type: 0 is kInvalidRequest here but kManagerFailed in CommandErrorCode.
enum class ErrorCode : std::uint8_t {
  // Zero is a real failure, so a value-initialized ErrorCode{} reads as INVALID_REQUEST; the
  // absence of an error needs its own representation, such as an empty optional.
  kInvalidRequest = 0,
  kUnknownMethod = 1,
  kInvalidParams = 2,
  kSidecarMissing = 3,
  kSidecarInvalid = 4,
  kRouterNotFound = 5,
  kRouterAlreadyRunning = 6,
  kRouterStartFailed = 7,
  kRouterNotReady = 8,
  kRouterDegraded = 9,
  kRouterNotOwned = 10,
  kRouterStateStale = 11,
  kRouterLegacyManaged = 12,
  kPortOccupied = 13,
  kAgentNotFound = 14,
  kConfigInvalid = 15,
  kConfigNotWritable = 16,
  kPreviewStale = 17,
  kBackupFailed = 18,
  kWriteFailed = 19,
  kRollbackFailed = 20,
  kOperationTimeout = 21,
  kOccupantNotFound = 22,
  kOccupantNotOwned = 23,
  kOccupantIdentityUnavailable = 24,
  kOccupantChanged = 25,
  kOccupantProtected = 26,
  kOccupantPermissionDenied = 27,
  kOccupantTerminationFailed = 28,
  kPortReleaseTimeout = 29,
  kConfirmationExpired = 30,
  kModelAuthFailed = 31,
  kModelDiscoveryFailed = 32,
  kModelResponseInvalid = 33,
  kModelCatalogEmpty = 34,
  kModelCatalogStale = 35,
  // The text of this code, MODEL_CONFIG_INVALID, is also what model_config_invalid_error reports
  // to the window; CommandErrorCode has no entry of its own for it.
  kModelConfigInvalid = 36,
  kModelNotAvailable = 37,
  kManagedConfigDrift = 38,
  kModelStateInvalid = 39,
  kAgentOperationBusy = 40,
  kCodexAuthUnsupported = 41,
  kAgentNotManaged = 42,
  kUsageAuthFailed = 43,
  kUsageUnavailable = 44,
  kUsageRequestFailed = 45,
  kUsageResponseInvalid = 46,
};

// One more than the highest value, since numbering starts at 0 without gaps: the last code is 46,
// so the count is 47. Appending a code with value 47 raises this to 48.
inline constexpr std::size_t kErrorCodeCount = 47;

// This specialization must be visible before anything uses EnumNames for ErrorCode, which is why
// it stands beside the enum.
template <>
struct EnumNames<ErrorCode> {
  static constexpr std::string_view kName = "ErrorCode";
  // The array's length is deduced from its rows, so every row must have exactly the type
  // std::pair<ErrorCode, std::string_view>; a bare literal in place of the string_view would break
  // the deduction. Rows follow the enum's order, so row 2 holds kInvalidParams, whose value is 2.
  // The views point at string literals and stay valid for the whole run.
  static constexpr std::array kValues = {
      std::pair{ErrorCode::kInvalidRequest, std::string_view{"INVALID_REQUEST"}},
      std::pair{ErrorCode::kUnknownMethod, std::string_view{"UNKNOWN_METHOD"}},
      std::pair{ErrorCode::kInvalidParams, std::string_view{"INVALID_PARAMS"}},
      std::pair{ErrorCode::kSidecarMissing, std::string_view{"SIDECAR_MISSING"}},
      std::pair{ErrorCode::kSidecarInvalid, std::string_view{"SIDECAR_INVALID"}},
      std::pair{ErrorCode::kRouterNotFound, std::string_view{"ROUTER_NOT_FOUND"}},
      std::pair{ErrorCode::kRouterAlreadyRunning, std::string_view{"ROUTER_ALREADY_RUNNING"}},
      std::pair{ErrorCode::kRouterStartFailed, std::string_view{"ROUTER_START_FAILED"}},
      std::pair{ErrorCode::kRouterNotReady, std::string_view{"ROUTER_NOT_READY"}},
      std::pair{ErrorCode::kRouterDegraded, std::string_view{"ROUTER_DEGRADED"}},
      std::pair{ErrorCode::kRouterNotOwned, std::string_view{"ROUTER_NOT_OWNED"}},
      std::pair{ErrorCode::kRouterStateStale, std::string_view{"ROUTER_STATE_STALE"}},
      std::pair{ErrorCode::kRouterLegacyManaged, std::string_view{"ROUTER_LEGACY_MANAGED"}},
      std::pair{ErrorCode::kPortOccupied, std::string_view{"PORT_OCCUPIED"}},
      std::pair{ErrorCode::kAgentNotFound, std::string_view{"AGENT_NOT_FOUND"}},
      std::pair{ErrorCode::kConfigInvalid, std::string_view{"CONFIG_INVALID"}},
      std::pair{ErrorCode::kConfigNotWritable, std::string_view{"CONFIG_NOT_WRITABLE"}},
      std::pair{ErrorCode::kPreviewStale, std::string_view{"PREVIEW_STALE"}},
      std::pair{ErrorCode::kBackupFailed, std::string_view{"BACKUP_FAILED"}},
      std::pair{ErrorCode::kWriteFailed, std::string_view{"WRITE_FAILED"}},
      std::pair{ErrorCode::kRollbackFailed, std::string_view{"ROLLBACK_FAILED"}},
      std::pair{ErrorCode::kOperationTimeout, std::string_view{"OPERATION_TIMEOUT"}},
      std::pair{ErrorCode::kOccupantNotFound, std::string_view{"OCCUPANT_NOT_FOUND"}},
      std::pair{ErrorCode::kOccupantNotOwned, std::string_view{"OCCUPANT_NOT_OWNED"}},
      std::pair{ErrorCode::kOccupantIdentityUnavailable, std::string_view{"OCCUPANT_IDENTITY_UNAVAILABLE"}},
      std::pair{ErrorCode::kOccupantChanged, std::string_view{"OCCUPANT_CHANGED"}},
      std::pair{ErrorCode::kOccupantProtected, std::string_view{"OCCUPANT_PROTECTED"}},
      std::pair{ErrorCode::kOccupantPermissionDenied, std::string_view{"OCCUPANT_PERMISSION_DENIED"}},
      std::pair{ErrorCode::kOccupantTerminationFailed, std::string_view{"OCCUPANT_TERMINATION_FAILED"}},
      std::pair{ErrorCode::kPortReleaseTimeout, std::string_view{"PORT_RELEASE_TIMEOUT"}},
      std::pair{ErrorCode::kConfirmationExpired, std::string_view{"CONFIRMATION_EXPIRED"}},
      std::pair{ErrorCode::kModelAuthFailed, std::string_view{"MODEL_AUTH_FAILED"}},
      std::pair{ErrorCode::kModelDiscoveryFailed, std::string_view{"MODEL_DISCOVERY_FAILED"}},
      std::pair{ErrorCode::kModelResponseInvalid, std::string_view{"MODEL_RESPONSE_INVALID"}},
      std::pair{ErrorCode::kModelCatalogEmpty, std::string_view{"MODEL_CATALOG_EMPTY"}},
      std::pair{ErrorCode::kModelCatalogStale, std::string_view{"MODEL_CATALOG_STALE"}},
      std::pair{ErrorCode::kModelConfigInvalid, std::string_view{"MODEL_CONFIG_INVALID"}},
      std::pair{ErrorCode::kModelNotAvailable, std::string_view{"MODEL_NOT_AVAILABLE"}},
      std::pair{ErrorCode::kManagedConfigDrift, std::string_view{"MANAGED_CONFIG_DRIFT"}},
      std::pair{ErrorCode::kModelStateInvalid, std::string_view{"MODEL_STATE_INVALID"}},
      std::pair{ErrorCode::kAgentOperationBusy, std::string_view{"AGENT_OPERATION_BUSY"}},
      std::pair{ErrorCode::kCodexAuthUnsupported, std::string_view{"CODEX_AUTH_UNSUPPORTED"}},
      std::pair{ErrorCode::kAgentNotManaged, std::string_view{"AGENT_NOT_MANAGED"}},
      std::pair{ErrorCode::kUsageAuthFailed, std::string_view{"USAGE_AUTH_FAILED"}},
      std::pair{ErrorCode::kUsageUnavailable, std::string_view{"USAGE_UNAVAILABLE"}},
      std::pair{ErrorCode::kUsageRequestFailed, std::string_view{"USAGE_REQUEST_FAILED"}},
      std::pair{ErrorCode::kUsageResponseInvalid, std::string_view{"USAGE_RESPONSE_INVALID"}},
  };
};

// Stops the build when a row is added or dropped without changing the count. It compares sizes
// only: two swapped rows or a mistyped text still compile, so order and spelling have to be
// checked by eye.
static_assert(EnumNames<ErrorCode>::kValues.size() == kErrorCodeCount);

// The code's text, "INVALID_REQUEST" to "USAGE_RESPONSE_INVALID"; empty for a value
// outside the list.
std::string error_code_text(ErrorCode code);

// The code's diagnostic name: its text in camel case ("InvalidRequest").
std::string error_code_debug_name(ErrorCode code);

}  // namespace lorq::contract
