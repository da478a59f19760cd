/*
 * Turns internal failures of the manager into the protocol errors a caller receives, mostly
 * replacing their detail with fixed texts. Agent, occupant and lifecycle codes are each looked up
 * in a table of their own, and a code missing from its table falls back to one general error. A
 * failure of the router core takes two steps: it first becomes a RouterLifecycleError with code,
 * stage, OS error and detail, which then yields either the caller's error or a one-line
 * description. Router classifications go through a switch instead, which may also find nothing to
 * report. No mutable state is shared between the functions.
 */
#include <lorq/manager/protocol_errors.hpp>

#include <array>
#include <utility>

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::protocol_error;
using contract::ProtocolError;

// The message is a view, so an entry must be built from text that outlives it; the string literals
// below last as long as the program.
struct CodeMessage {
  ErrorCode code;
  std::string_view message;
};

// kInvalidParams and kOperationTimeout also stand in the lifecycle table with other wording, so
// the tables cannot be merged: a search by code alone would give an Agent text for a router
// failure. A code absent here reaches the caller as kWriteFailed.
constexpr std::array kAgentMessages = {
    CodeMessage{ErrorCode::kInvalidParams, "invalid Agent parameters"},
    CodeMessage{ErrorCode::kAgentNotFound, "selected Agent was not found"},
    CodeMessage{ErrorCode::kConfigInvalid, "Agent configuration is invalid"},
    CodeMessage{ErrorCode::kConfigNotWritable, "Agent configuration is not writable"},
    CodeMessage{ErrorCode::kPreviewStale, "Agent preview is stale"},
    CodeMessage{ErrorCode::kBackupFailed, "Agent configuration backup failed"},
    CodeMessage{ErrorCode::kWriteFailed, "Agent configuration write failed"},
    CodeMessage{ErrorCode::kRollbackFailed, "Agent configuration rollback failed"},
    CodeMessage{ErrorCode::kOperationTimeout, "Agent operation timed out"},
    CodeMessage{ErrorCode::kModelCatalogStale, "Agent model catalog is stale"},
    CodeMessage{ErrorCode::kModelConfigInvalid, "Agent model configuration is invalid"},
    CodeMessage{ErrorCode::kModelNotAvailable, "A selected model is no longer available"},
    CodeMessage{ErrorCode::kManagedConfigDrift, "Managed Agent configuration drift requires approval"},
    CodeMessage{ErrorCode::kModelStateInvalid, "Agent model state is invalid"},
    CodeMessage{ErrorCode::kAgentOperationBusy, "Another Agent operation is in progress"},
    CodeMessage{ErrorCode::kCodexAuthUnsupported, "Codex authentication policy is unsupported"},
    CodeMessage{ErrorCode::kAgentNotManaged, "Agent is not managed by VornelithRouter"},
};

// Holds one entry for each value of OccupantError. The order has no effect on the lookup, which
// compares codes.
constexpr std::array kOccupantMessages = {
    CodeMessage{ErrorCode::kOccupantNotFound, "port occupant was not found"},
    CodeMessage{ErrorCode::kOccupantNotOwned, "port occupant belongs to another user"},
    CodeMessage{ErrorCode::kOccupantIdentityUnavailable, "port occupant identity is unavailable"},
    CodeMessage{ErrorCode::kOccupantChanged, "port occupant changed"},
    CodeMessage{ErrorCode::kOccupantProtected, "port occupant is protected"},
    CodeMessage{ErrorCode::kOccupantPermissionDenied, "permission to terminate port occupant was denied"},
    CodeMessage{ErrorCode::kOccupantTerminationFailed, "port occupant could not be terminated"},
    CodeMessage{ErrorCode::kPortReleaseTimeout, "router port was not released"},
    CodeMessage{ErrorCode::kConfirmationExpired, "occupant confirmation expired"},
};

// A core error of kind kCoded may bring in a code of any sort; one without an entry here reaches
// the caller as kRouterStartFailed, so a new lifecycle code needs its line in this table to keep
// its identity.
constexpr std::array kLifecycleMessages = {
    CodeMessage{ErrorCode::kInvalidParams, "invalid router lifecycle parameters"},
    CodeMessage{ErrorCode::kRouterNotFound, "router was not found"},
    CodeMessage{ErrorCode::kRouterAlreadyRunning, "router is already running"},
    CodeMessage{ErrorCode::kRouterStartFailed, "router could not be started"},
    CodeMessage{ErrorCode::kRouterNotReady, "router did not become ready"},
    CodeMessage{ErrorCode::kRouterDegraded, "router upstream is unavailable"},
    CodeMessage{ErrorCode::kRouterNotOwned, "router is not owned by this desktop session"},
    CodeMessage{ErrorCode::kRouterStateStale, "router state is stale"},
    CodeMessage{ErrorCode::kRouterLegacyManaged, "a legacy desktop router requires verified migration"},
    CodeMessage{ErrorCode::kPortOccupied, "router port is occupied"},
    CodeMessage{ErrorCode::kOperationTimeout, "router operation timed out"},
};

// Searches from the front, so the first of two entries with the same code would win. The result
// points into the table itself and stays valid because the tables are namespace-scope constants;
// null tells the caller to use its fallback.
template <std::size_t N>
const CodeMessage* find_message(const std::array<CodeMessage, N>& table, ErrorCode code) {
  for (const auto& entry : table) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// An empty text counts as missing, just like an absent one.
bool present(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// The switch has no default, so a compiler that checks enum switches can report a new failure code
// not yet placed here. A value outside the listed ones has no stage, and
// describe_router_start_failure then prints "unknown".
std::optional<RouterStartStage> stage_of_failure(router::RouterFailureCode failure) {
  using router::RouterFailureCode;
  switch (failure) {
    case RouterFailureCode::kArgumentsInvalid:
    case RouterFailureCode::kConfigInvalid:
    case RouterFailureCode::kBackendStartFailed:
    case RouterFailureCode::kListenFailed:
      return RouterStartStage::kProcessLaunch;
    case RouterFailureCode::kLogOpenFailed:
      return RouterStartStage::kLogOpen;
    case RouterFailureCode::kTlsMaterialInvalid:
      return RouterStartStage::kIdentityValidate;
    case RouterFailureCode::kProbeSetupFailed:
    case RouterFailureCode::kUpstreamProbeFailed:
      return RouterStartStage::kReadiness;
    case RouterFailureCode::kShutdownFailed:
    case RouterFailureCode::kRouterFailure:
      return RouterStartStage::kProcessExit;
  }
  return std::nullopt;
}

// The listen refusal named by the OS error of a listen failure. The Windows numbers stay
// beside the Linux errno values (EACCES 13, EADDRINUSE 98) and the BSD one (48).
std::string_view listen_refusal(std::optional<std::int64_t> os_error) {
  // A core error of kind kFailed passes no OS error on, so its listen failure ends here.
  if (!os_error) return "failed";
  switch (*os_error) {
    case 13:
    case 10013:
      return "access_denied";
    case 48:
    case 98:
    case 10048:
      return "address_in_use";
    default:
      return "failed";
  }
}

}  // namespace

std::string_view router_classification_name(RouterClassification classification) {
  switch (classification) {
    case RouterClassification::kDesktopOwned:
      return "desktop_owned";
    case RouterClassification::kExternalCompatible:
      return "external_compatible";
    case RouterClassification::kDegraded:
      return "degraded";
    case RouterClassification::kStale:
      return "stale";
    case RouterClassification::kLegacyManaged:
      return "legacy_managed";
    case RouterClassification::kAbsent:
      return "absent";
    case RouterClassification::kUnknownOccupant:
      return "unknown_occupant";
  }
  // Reached by a value outside the listed enumerators, which is treated as an unknown occupant, as
  // router_error_to_protocol does too.
  return "unknown_occupant";
}

ProtocolError operation_timeout_error() { return protocol_error(ErrorCode::kOperationTimeout, "operation timed out"); }

ProtocolError unknown_method_error() { return protocol_error(ErrorCode::kUnknownMethod, "unknown method"); }

ProtocolError invalid_request_error() { return protocol_error(ErrorCode::kInvalidRequest, "invalid request"); }

// Shares its code with invalid_request_error, so just the message tells the two apart.
ProtocolError method_unavailable_error() { return protocol_error(ErrorCode::kInvalidRequest, "method is unavailable"); }

// An empty result means the request can be answered. The flag health_check chooses which text
// decides: the health text for a health request, the version text otherwise.
std::optional<ProtocolError> router_error_to_protocol(RouterClassification classification, bool health_check,
                                                      const std::optional<std::string>& health_text,
                                                      const std::optional<std::string>& version_text) {
  switch (classification) {
    case RouterClassification::kDesktopOwned:
    case RouterClassification::kExternalCompatible:
      // A version request passes for these two classes even when version_text is absent; the
      // missing text is an error for a health request alone.
      if (health_check && !present(health_text)) {
        return protocol_error(ErrorCode::kRouterDegraded, "router health is unavailable");
      }
      return std::nullopt;
    case RouterClassification::kDegraded:
      // A degraded router may still have delivered what was asked for. With version_text "2.1" and
      // no health text, a version request gives no error, while a health request gives
      // kRouterDegraded.
      if (health_check ? present(health_text) : present(version_text)) return std::nullopt;
      return protocol_error(ErrorCode::kRouterDegraded, "router endpoint is unavailable");
    case RouterClassification::kStale:
      return protocol_error(ErrorCode::kRouterStateStale, "router state is stale");
    case RouterClassification::kLegacyManaged:
      return protocol_error(ErrorCode::kRouterLegacyManaged, "a legacy desktop router is still running");
    case RouterClassification::kAbsent:
      return protocol_error(ErrorCode::kRouterNotFound, "router was not found");
    case RouterClassification::kUnknownOccupant:
      return protocol_error(ErrorCode::kPortOccupied, "router port is occupied by an unknown process");
  }
  return protocol_error(ErrorCode::kPortOccupied, "router port is occupied by an unknown process");
}

// The engine's own message is normally dropped in favour of the table's text; it is passed on just
// for the write failures selected by rule prefix below. The details travel with the answer in each
// case, the fallback included.
ProtocolError agent_error_to_protocol(const contract::OperationError& error) {
  std::optional<contract::ErrorDetails> details;
  // Path and rule are sent as a pair or not at all; an error with one of them gets no details, and
  // then cannot qualify for the longer message either.
  if (error.path && error.rule) details = contract::ErrorDetails{*error.path, *error.rule};
  if (const auto* entry = find_message(kAgentMessages, error.code)) {
    // A runtime folder that cannot hold the shared lock, or something else at the state
    // folder's or the operation lock's place, is the user's to mend: the answer says which
    // and what is wrong with it (the engine's text names nothing else).
    if (error.code == ErrorCode::kWriteFailed && details &&
        (details->rule.starts_with("runtime_") || details->rule.starts_with("state_folder_") ||
         details->rule.starts_with("operation_lock_"))) {
      return contract::protocol_error_with_details(entry->code, std::string(entry->message) + ": " + error.message,
                                                   std::move(details));
    }
    // A write failure under another rule ends here, with the plain "Agent configuration write
    // failed" and its details.
    return contract::protocol_error_with_details(entry->code, entry->message, std::move(details));
  }
  // The original code is lost here: the caller sees kWriteFailed for any code the Agent table does
  // not list.
  return contract::protocol_error_with_details(ErrorCode::kWriteFailed, "Agent operation failed", std::move(details));
}

// Takes the protocol's code, not an OccupantError; occupant_error_code makes that conversion
// beforehand. An unlisted code is reported as an unavailable identity.
ProtocolError occupant_error_to_protocol(ErrorCode code) {
  if (const auto* entry = find_message(kOccupantMessages, code)) return protocol_error(entry->code, entry->message);
  return protocol_error(ErrorCode::kOccupantIdentityUnavailable, "port occupant identity is unavailable");
}

// Stage, OS error and detail do not reach the caller; describe_router_start_failure is where the
// stage and the OS error can be put into text.
ProtocolError router_lifecycle_error_to_protocol(const RouterLifecycleError& error) {
  if (const auto* entry = find_message(kLifecycleMessages, error.code)) {
    return protocol_error(entry->code, entry->message);
  }
  return protocol_error(ErrorCode::kRouterStartFailed, "router operation failed");
}

// Fills stage, os_error and detail for the two failure kinds and sets just the code for the
// others. For example, kListenFailed with OS error 98 gives kRouterStartFailed, stage
// kProcessLaunch, and a detail that ends in "listen_refusal=address_in_use".
RouterLifecycleError lifecycle_error_from_router_core(const router::RouterCoreError& error) {
  using router::RouterCoreErrorKind;
  using router::RouterFailureCode;
  RouterLifecycleError out;
  switch (error.kind) {
    case RouterCoreErrorKind::kFailed:
    case RouterCoreErrorKind::kFailedWithOsError: {
      // Bad arguments or a bad configuration are put down to the request, so they become
      // kInvalidParams; the other failures count as a failed start.
      const bool invalid =
          error.failure == RouterFailureCode::kArgumentsInvalid || error.failure == RouterFailureCode::kConfigInvalid;
      out.code = invalid ? ErrorCode::kInvalidParams : ErrorCode::kRouterStartFailed;
      out.stage = stage_of_failure(error.failure);
      // Must come before the detail is built, since listen_refusal reads out.os_error. The number
      // is copied for this kind alone, so a value left in an error of kind kFailed is ignored.
      if (error.kind == RouterCoreErrorKind::kFailedWithOsError) out.os_error = error.os_error;
      out.detail = "reason=" + std::string(router::router_failure_code_text(error.failure));
      if (error.failure == RouterFailureCode::kListenFailed) {
        out.detail += " listen_refusal=" + std::string(listen_refusal(out.os_error));
      }
      break;
    }
    case RouterCoreErrorKind::kCoded:
      // Passed through unchecked; router_lifecycle_error_to_protocol later replaces a code its
      // table does not know.
      out.code = error.code;
      break;
    case RouterCoreErrorKind::kAlreadyRunning:
      out.code = ErrorCode::kRouterAlreadyRunning;
      break;
    case RouterCoreErrorKind::kTimedOut:
      out.code = ErrorCode::kOperationTimeout;
      break;
    case RouterCoreErrorKind::kUnavailable:
      out.code = ErrorCode::kRouterDegraded;
      break;
  }
  return out;
}

// Builds one line of space-separated key=value pairs. The detail is left out, so a caller wanting
// the reason or the listen refusal has to add error.detail itself.
std::string describe_router_start_failure(const RouterLifecycleError& error) {
  std::string out = "stage=";
  out += error.stage ? std::string(router::router_start_stage_text(*error.stage)) : std::string("unknown");
  out += " code=" + contract::error_code_text(error.code);
  // Zero means no error in errno terms, so it is left out just like an absent number.
  if (error.os_error && *error.os_error != 0) out += " os_error=" + std::to_string(*error.os_error);
  return out;
}

}  // namespace lorq::manager
