#pragma once
// The router core's error values. None of them carries text: the manager turns them into
// its own error records with fixed public messages.

#include <cstdint>
#include <string_view>

#include <lorq/contract/error_code.hpp>

namespace lorq::router {

// Why a start or a stop failed; the texts name the codes wherever a failure is described.
enum class RouterFailureCode : std::uint8_t {
  kArgumentsInvalid = 0,
  kConfigInvalid = 1,
  kBackendStartFailed = 2,
  kLogOpenFailed = 3,
  kTlsMaterialInvalid = 4,
  kProbeSetupFailed = 5,
  kUpstreamProbeFailed = 6,
  kListenFailed = 7,
  kShutdownFailed = 8,
  kRouterFailure = 9,
};

// "config_invalid", "listen_failed", ...
std::string_view router_failure_code_text(RouterFailureCode code);

// Where a router start failed. The router core itself records process_launch and
// process_inspect; the manager uses the rest.
enum class RouterStartStage : std::uint8_t {
  kLogDirectory = 0,
  kLogOpen = 1,
  kProcessLaunch = 2,
  kProcessInspect = 3,
  kReadiness = 4,
  kIdentityValidate = 5,
  kStateReconcile = 6,
  kStatePersist = 7,
  kProcessExit = 8,
};

// "log_directory", "process_launch", ...
std::string_view router_start_stage_text(RouterStartStage stage);

enum class RouterCoreErrorKind : std::uint8_t {
  kFailed = 0,             // a start that failed, the merge and URL checks
  kFailedWithOsError = 1,  // a listener that could not be opened, with its errno
  kCoded = 2,              // a stop whose requests did not finish in time
  kAlreadyRunning = 3,     // Start while the router listens
  kTimedOut = 4,           // a command send or reply wait passed control_timeout
  kUnavailable = 5,        // no command channel, or the router dropped the command
};

// The error of every command and reply. Only the fields of its kind are meaningful.
struct RouterCoreError {
  RouterCoreErrorKind kind = RouterCoreErrorKind::kUnavailable;
  RouterFailureCode failure = RouterFailureCode::kRouterFailure;
  std::int64_t os_error = 0;
  RouterStartStage stage = RouterStartStage::kLogDirectory;
  contract::ErrorCode code = contract::ErrorCode::kInvalidRequest;

  static RouterCoreError failed(RouterFailureCode failure) {
    return {.kind = RouterCoreErrorKind::kFailed, .failure = failure};
  }
  static RouterCoreError failed_with_os_error(std::int64_t os_error, RouterFailureCode failure) {
    return {.kind = RouterCoreErrorKind::kFailedWithOsError, .failure = failure, .os_error = os_error};
  }
  static RouterCoreError coded(RouterStartStage stage, contract::ErrorCode code) {
    return {.kind = RouterCoreErrorKind::kCoded, .stage = stage, .code = code};
  }
  static RouterCoreError already_running() { return {.kind = RouterCoreErrorKind::kAlreadyRunning}; }
  static RouterCoreError timed_out() { return {.kind = RouterCoreErrorKind::kTimedOut}; }
  static RouterCoreError unavailable() { return {.kind = RouterCoreErrorKind::kUnavailable}; }

  bool operator==(const RouterCoreError&) const = default;
};

}  // namespace lorq::router
