/*
 * Checks how failures inside the manager become the protocol errors, lifecycle errors and log
 * texts that leave it. Most tests walk a table: an input goes through one conversion function, and
 * the result is compared as a whole, either as compact JSON or as a struct. Comparing the whole
 * output means that an inner message, an OS error number or a details object that slips through
 * fails the test just as a wrong code does. Two tests also tie enum values to list positions, so
 * reordering those enums breaks them. The tests share no state and can run in any order.
 */
#include <lorq/manager/protocol_errors.hpp>

#include <gtest/gtest.h>

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::OperationError;
using contract::ProtocolError;
using router::RouterCoreError;
using router::RouterFailureCode;

// Compact JSON puts code, message and the optional details into one string, so a single comparison
// also catches an unexpected extra member or a changed member order.
std::string wire(const ProtocolError& error) { return contract::to_compact(contract::protocol_error_json(error)); }

// An unavailable method shares the code INVALID_REQUEST with a malformed request, so a client can
// tell these two apart by the message alone.
TEST(FixedErrors, Texts) {
  EXPECT_EQ(wire(operation_timeout_error()), R"({"code":"OPERATION_TIMEOUT","message":"operation timed out"})");
  EXPECT_EQ(wire(unknown_method_error()), R"({"code":"UNKNOWN_METHOD","message":"unknown method"})");
  EXPECT_EQ(wire(invalid_request_error()), R"({"code":"INVALID_REQUEST","message":"invalid request"})");
  EXPECT_EQ(wire(method_unavailable_error()), R"({"code":"INVALID_REQUEST","message":"method is unavailable"})");
}

// The answer depends on the classification first, and then on whether the text that the asked
// method would return is there.
TEST(RouterErrorToProtocol, AvailabilityTable) {
  using C = RouterClassification;
  struct Case {
    C classification;
    // True asks on behalf of the health method, false on behalf of the version method.
    bool health;
    std::optional<std::string> health_text;
    std::optional<std::string> version_text;
    const char* expected;  // nullptr: the method may answer
  };
  // An empty text counts as a missing one. A desktop-owned or compatible router needs a health
  // text for health but may answer version without any text. A degraded router needs the text of
  // the very method asked: with health "" and version "0.6.1", health is refused, while version
  // "0.6.1" alone lets version through. For the stale, legacy and unknown-occupant rows, texts
  // that are present do not help.
  const std::vector<Case> cases = {
      {C::kDesktopOwned, true, "ok", std::nullopt, nullptr},
      {C::kDesktopOwned, true, std::nullopt, std::nullopt,
       R"({"code":"ROUTER_DEGRADED","message":"router health is unavailable"})"},
      {C::kExternalCompatible, true, "", std::nullopt,
       R"({"code":"ROUTER_DEGRADED","message":"router health is unavailable"})"},
      {C::kDesktopOwned, false, std::nullopt, std::nullopt, nullptr},
      {C::kExternalCompatible, false, std::nullopt, "", nullptr},
      {C::kDegraded, true, "degraded", std::nullopt, nullptr},
      {C::kDegraded, true, "", "0.6.1", R"({"code":"ROUTER_DEGRADED","message":"router endpoint is unavailable"})"},
      {C::kDegraded, false, "ok", std::nullopt,
       R"({"code":"ROUTER_DEGRADED","message":"router endpoint is unavailable"})"},
      {C::kDegraded, false, std::nullopt, "0.6.1", nullptr},
      {C::kStale, false, "ok", "0.6.1", R"({"code":"ROUTER_STATE_STALE","message":"router state is stale"})"},
      {C::kLegacyManaged, true, "ok", std::nullopt,
       R"({"code":"ROUTER_LEGACY_MANAGED","message":"a legacy desktop router is still running"})"},
      {C::kAbsent, false, std::nullopt, std::nullopt,
       R"({"code":"ROUTER_NOT_FOUND","message":"router was not found"})"},
      {C::kUnknownOccupant, true, "ok", "0.6.1",
       R"({"code":"PORT_OCCUPIED","message":"router port is occupied by an unknown process"})"},
  };
  for (const auto& c : cases) {
    auto error = router_error_to_protocol(c.classification, c.health, c.health_text, c.version_text);
    // Rows have no name of their own, so the trace tells which classification and method failed.
    // Rows that share both, such as the two degraded health rows, have to be told apart by the
    // printed values.
    SCOPED_TRACE(std::string(router_classification_name(c.classification)) + (c.health ? " health" : " version"));
    if (c.expected == nullptr) {
      // The streamed part is evaluated only when the expectation fails, which is exactly when the
      // optional holds an error, so the dereference never meets an empty one.
      EXPECT_FALSE(error.has_value()) << wire(*error);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional and must not
      // run when it is empty.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(wire(*error), c.expected);
    }
  }
}

// The inner message is dropped in favour of a fixed text per code, with one exception: a write
// failure that carries both a path and a rule.
TEST(AgentErrorToProtocol, FixedMessagesAndDetails) {
  struct Case {
    OperationError error;
    const char* expected;
  };
  // The initializers give code, inner message, path and rule. Details appear only when path and
  // rule are both set: "/claude/model" without a rule gives none, and neither does the rule "r"
  // without a path. Codes that have no Agent meaning, such as kSidecarMissing and kRouterNotFound,
  // become WRITE_FAILED, yet kRouterNotFound still keeps its details. For kWriteFailed the inner
  // text is appended in the row with path and rule and left out in the row without them.
  const std::vector<Case> cases = {
      {{ErrorCode::kPreviewStale, "inner text with password=hunter2", std::nullopt, std::nullopt},
       R"({"code":"PREVIEW_STALE","message":"Agent preview is stale"})"},
      {{ErrorCode::kSidecarMissing, "x", std::nullopt, std::nullopt},
       R"({"code":"WRITE_FAILED","message":"Agent operation failed"})"},
      {{ErrorCode::kModelConfigInvalid, "x", "/claude/model", std::nullopt},
       R"({"code":"MODEL_CONFIG_INVALID","message":"Agent model configuration is invalid"})"},
      {{ErrorCode::kModelConfigInvalid, "x", "/claude/model", "unknown_model"},
       R"({"code":"MODEL_CONFIG_INVALID","message":"Agent model configuration is invalid",)"
       R"("details":{"path":"/claude/model","rule":"unknown_model"}})"},
      {{ErrorCode::kRouterNotFound, "x", "/p", "r"},
       R"({"code":"WRITE_FAILED","message":"Agent operation failed","details":{"path":"/p","rule":"r"}})"},
      {{ErrorCode::kAgentNotManaged, "", std::nullopt, "r"},
       R"({"code":"AGENT_NOT_MANAGED","message":"Agent is not managed by VornelithRouter"})"},
      {{ErrorCode::kAgentOperationBusy, "", std::nullopt, std::nullopt},
       R"({"code":"AGENT_OPERATION_BUSY","message":"Another Agent operation is in progress"})"},
      // An unusable runtime folder is named, with what is wrong with it.
      {{ErrorCode::kWriteFailed, "runtime folder /run/user/1000 (XDG_RUNTIME_DIR) is a link", "/run/user/1000",
        "runtime_dir_link"},
       R"({"code":"WRITE_FAILED","message":"Agent configuration write failed: runtime folder /run/user/1000 )"
       R"((XDG_RUNTIME_DIR) is a link","details":{"path":"/run/user/1000","rule":"runtime_dir_link"}})"},
      {{ErrorCode::kWriteFailed, "inner text", std::nullopt, std::nullopt},
       R"({"code":"WRITE_FAILED","message":"Agent configuration write failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(agent_error_to_protocol(c.error)), c.expected);
}

TEST(OccupantErrorToProtocol, NineKindsInOrder) {
  // The order here must follow the numeric order of the enum, because the loop derives the input
  // code from the position.
  const std::vector<std::pair<ErrorCode, const char*>> expected = {
      {ErrorCode::kOccupantNotFound, "port occupant was not found"},
      {ErrorCode::kOccupantNotOwned, "port occupant belongs to another user"},
      {ErrorCode::kOccupantIdentityUnavailable, "port occupant identity is unavailable"},
      {ErrorCode::kOccupantChanged, "port occupant changed"},
      {ErrorCode::kOccupantProtected, "port occupant is protected"},
      {ErrorCode::kOccupantPermissionDenied, "permission to terminate port occupant was denied"},
      {ErrorCode::kOccupantTerminationFailed, "port occupant could not be terminated"},
      {ErrorCode::kPortReleaseTimeout, "router port was not released"},
      {ErrorCode::kConfirmationExpired, "occupant confirmation expired"},
  };
  for (std::size_t kind = 0; kind < expected.size(); ++kind) {
    // The nine codes are expected to be consecutive from 22: kind 0 gives 22, kOccupantNotFound,
    // and kind 8 gives 30, kConfirmationExpired. A new enumerator placed before or among them
    // shifts the values and fails here.
    auto error = occupant_error_to_protocol(static_cast<ErrorCode>(22 + kind));
    EXPECT_EQ(error.code(), expected[kind].first);
    EXPECT_EQ(error.message(), expected[kind].second);
    EXPECT_FALSE(error.details().has_value());
  }
  // A code outside the occupant range falls back to "identity is unavailable" instead of passing
  // through under its own name.
  auto other = occupant_error_to_protocol(ErrorCode::kRouterNotFound);
  EXPECT_EQ(other.code(), ErrorCode::kOccupantIdentityUnavailable);
  EXPECT_EQ(other.message(), "port occupant identity is unavailable");
}

TEST(RouterLifecycleErrorToProtocol, MessagesByCode) {
  struct Case {
    ErrorCode code;
    const char* expected;
  };
  // kConfigInvalid is the one row whose code changes: it is reported as ROUTER_START_FAILED with
  // the generic message. The legacy text also differs from the one in the availability table,
  // since here it answers a lifecycle request.
  const std::vector<Case> cases = {
      {ErrorCode::kRouterStartFailed, R"({"code":"ROUTER_START_FAILED","message":"router could not be started"})"},
      {ErrorCode::kConfigInvalid, R"({"code":"ROUTER_START_FAILED","message":"router operation failed"})"},
      {ErrorCode::kRouterNotReady, R"({"code":"ROUTER_NOT_READY","message":"router did not become ready"})"},
      {ErrorCode::kRouterLegacyManaged,
       R"({"code":"ROUTER_LEGACY_MANAGED","message":"a legacy desktop router requires verified migration"})"},
      {ErrorCode::kOperationTimeout, R"({"code":"OPERATION_TIMEOUT","message":"router operation timed out"})"},
      {ErrorCode::kInvalidParams, R"({"code":"INVALID_PARAMS","message":"invalid router lifecycle parameters"})"},
      {ErrorCode::kPortOccupied, R"({"code":"PORT_OCCUPIED","message":"router port is occupied"})"},
  };
  for (const auto& c : cases) {
    // OS error, detail and stage are filled in for every code so that the exact comparison fails
    // if one of them reaches the client. The designated initializers have to keep the declaration
    // order of the struct.
    RouterLifecycleError error{.os_error = 98,
                               .detail = "reason=listen_failed secret=abc",
                               .recordable = true,
                               .stage = RouterStartStage::kProcessLaunch,
                               .code = c.code};
    EXPECT_EQ(wire(router_lifecycle_error_to_protocol(error)), c.expected);
  }
}

TEST(LifecycleErrorFromRouterCore, Table) {
  struct Case {
    RouterCoreError error;
    RouterLifecycleError expected;
  };
  // Listen failures get a listen_refusal suffix derived from the OS error: 98 (Linux) and 10048
  // (Windows) both mean address_in_use, 13 means access_denied, and 99 or no number at all gives
  // plain "failed" while the number itself is kept. Invalid configuration and invalid arguments
  // turn into kInvalidParams; the other failure reasons stay kRouterStartFailed and differ in
  // their stage. A coded error keeps its code but loses its stage, as the kReadiness row shows. No
  // row comes out recordable.
  const std::vector<Case> cases = {
      {RouterCoreError::failed_with_os_error(10048, RouterFailureCode::kListenFailed),
       {10048, "reason=listen_failed listen_refusal=address_in_use", false, RouterStartStage::kProcessLaunch,
        ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed_with_os_error(98, RouterFailureCode::kListenFailed),
       {98, "reason=listen_failed listen_refusal=address_in_use", false, RouterStartStage::kProcessLaunch,
        ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed_with_os_error(13, RouterFailureCode::kListenFailed),
       {13, "reason=listen_failed listen_refusal=access_denied", false, RouterStartStage::kProcessLaunch,
        ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed_with_os_error(99, RouterFailureCode::kListenFailed),
       {99, "reason=listen_failed listen_refusal=failed", false, RouterStartStage::kProcessLaunch,
        ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed(RouterFailureCode::kListenFailed),
       {std::nullopt, "reason=listen_failed listen_refusal=failed", false, RouterStartStage::kProcessLaunch,
        ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed(RouterFailureCode::kConfigInvalid),
       {std::nullopt, "reason=config_invalid", false, RouterStartStage::kProcessLaunch, ErrorCode::kInvalidParams}},
      {RouterCoreError::failed(RouterFailureCode::kArgumentsInvalid),
       {std::nullopt, "reason=arguments_invalid", false, RouterStartStage::kProcessLaunch, ErrorCode::kInvalidParams}},
      {RouterCoreError::failed(RouterFailureCode::kLogOpenFailed),
       {std::nullopt, "reason=log_open_failed", false, RouterStartStage::kLogOpen, ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed(RouterFailureCode::kTlsMaterialInvalid),
       {std::nullopt, "reason=tls_material_invalid", false, RouterStartStage::kIdentityValidate,
        ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed(RouterFailureCode::kUpstreamProbeFailed),
       {std::nullopt, "reason=upstream_probe_failed", false, RouterStartStage::kReadiness,
        ErrorCode::kRouterStartFailed}},
      {RouterCoreError::failed(RouterFailureCode::kShutdownFailed),
       {std::nullopt, "reason=shutdown_failed", false, RouterStartStage::kProcessExit, ErrorCode::kRouterStartFailed}},
      {RouterCoreError::coded(RouterStartStage::kReadiness, ErrorCode::kOperationTimeout),
       {std::nullopt, "", false, std::nullopt, ErrorCode::kOperationTimeout}},
      {RouterCoreError::already_running(), {std::nullopt, "", false, std::nullopt, ErrorCode::kRouterAlreadyRunning}},
      {RouterCoreError::timed_out(), {std::nullopt, "", false, std::nullopt, ErrorCode::kOperationTimeout}},
      {RouterCoreError::unavailable(), {std::nullopt, "", false, std::nullopt, ErrorCode::kRouterDegraded}},
  };
  for (const auto& c : cases) {
    auto converted = lifecycle_error_from_router_core(c.error);
    // Equality covers the whole struct, while the added output shows just the detail, which is
    // empty for the last four rows.
    EXPECT_EQ(converted, c.expected) << converted.detail;
  }
}

// The text is built from stage, code and OS error; the detail never appears in it. An OS error of
// 0 is left out like an absent one, but a negative number such as -5 is printed. A missing stage
// reads "unknown".
TEST(DescribeRouterStartFailure, Texts) {
  EXPECT_EQ(describe_router_start_failure({10048, "reason=listen_failed", false, RouterStartStage::kProcessLaunch,
                                           ErrorCode::kRouterStartFailed}),
            "stage=process_launch code=ROUTER_START_FAILED os_error=10048");
  EXPECT_EQ(describe_router_start_failure({0, "", false, RouterStartStage::kLogOpen, ErrorCode::kRouterStartFailed}),
            "stage=log_open code=ROUTER_START_FAILED");
  EXPECT_EQ(describe_router_start_failure({std::nullopt, "detail", true, std::nullopt, ErrorCode::kRouterStateStale}),
            "stage=unknown code=ROUTER_STATE_STALE");
  EXPECT_EQ(describe_router_start_failure({-5, "", false, RouterStartStage::kStatePersist, ErrorCode::kRouterNotReady}),
            "stage=state_persist code=ROUTER_NOT_READY os_error=-5");
}

TEST(RouterClassification, NamesInOrder) {
  // The position in this list is the enum value, from 0 for desktop_owned to 6 for
  // unknown_occupant, so a classification added in between needs its name at the same place here.
  const std::vector<std::string_view> names = {
      "desktop_owned", "external_compatible", "degraded", "stale", "legacy_managed", "absent", "unknown_occupant"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(router_classification_name(static_cast<RouterClassification>(i)), names[i]);
  }
}

}  // namespace
}  // namespace lorq::manager
