#pragma once
// The answer records of the management methods the manager answers itself, with both
// sides of their JSON: the manager's encoder (members in ascending byte order of their
// names) and the desktop's decoders and window writers (declaration order).
//
// Decoders accept an object (unknown keys skipped, null in an optional field = absent) or
// an array in declaration order, where only the fields marked "trailing" below may be left
// off at the end. Their failure carries no text: the desktop reports it with its own
// fixed messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/manager_diagnostics.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::contract {

// `ManagerFailure` {stage, code} is the record of manager_diagnostics.hpp.

struct Diagnostics {
  std::string summary;
  std::optional<std::string> router_state;        // trailing
  std::optional<ManagerFailure> manager_failure;  // trailing; the manager never fills it

  bool operator==(const Diagnostics&) const = default;
};

struct RouterStatus {
  std::string state;
  std::optional<std::string> owner;
  std::optional<std::string> listen_addr;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> last_error;
  std::optional<std::vector<std::string>> recent_logs;
  // Filled only by the window from a failed status request; the manager never sends them.
  std::optional<std::string> manager_stage;  // trailing
  std::optional<std::string> manager_code;   // trailing

  bool operator==(const RouterStatus&) const = default;
};

struct RouterHealth {
  std::string status;
  std::string checked_at;

  bool operator==(const RouterHealth&) const = default;
};

struct RouterVersion {
  std::string version;
  std::string deployment_id;
  std::string management_protocol_version;

  bool operator==(const RouterVersion&) const = default;
};

struct RouterLogs {
  std::vector<std::string> lines;

  bool operator==(const RouterLogs&) const = default;
};

template <>
struct Record<ManagerInfo> {
  static constexpr std::string_view kName = "ManagerInfo";
  static constexpr auto kFields =
      std::make_tuple(field("version", &ManagerInfo::version), field("commit", &ManagerInfo::commit),
                      field("build_date", &ManagerInfo::build_date), field("target", &ManagerInfo::target),
                      field("deployment_id", &ManagerInfo::deployment_id),
                      field("management_protocol_version", &ManagerInfo::management_protocol_version));
  static constexpr bool kDenyUnknown = false;
};

template <>
struct Record<ManagerFailure> {
  static constexpr std::string_view kName = "ManagerFailure";
  static constexpr auto kFields =
      std::make_tuple(field("stage", &ManagerFailure::stage), field("code", &ManagerFailure::code));
  static constexpr bool kDenyUnknown = false;
};

template <>
struct Record<Diagnostics> {
  static constexpr std::string_view kName = "Diagnostics";
  static constexpr auto kFields =
      std::make_tuple(field("summary", &Diagnostics::summary),
                      field("router_state", &Diagnostics::router_state, FieldMode::kOmitDefaulted),
                      field("manager_failure", &Diagnostics::manager_failure, FieldMode::kOmitDefaulted));
  static constexpr bool kDenyUnknown = false;
};

template <>
struct Record<RouterStatus> {
  static constexpr std::string_view kName = "RouterStatus";
  static constexpr auto kFields =
      std::make_tuple(field("state", &RouterStatus::state), field("owner", &RouterStatus::owner, FieldMode::kOmitUnset),
                      field("listen_addr", &RouterStatus::listen_addr, FieldMode::kOmitUnset),
                      field("pid", &RouterStatus::pid, FieldMode::kOmitUnset),
                      field("last_error", &RouterStatus::last_error, FieldMode::kOmitUnset),
                      field("recent_logs", &RouterStatus::recent_logs, FieldMode::kOmitUnset),
                      field("manager_stage", &RouterStatus::manager_stage, FieldMode::kOmitDefaulted),
                      field("manager_code", &RouterStatus::manager_code, FieldMode::kOmitDefaulted));
  static constexpr bool kDenyUnknown = false;
};

template <>
struct Record<RouterHealth> {
  static constexpr std::string_view kName = "RouterHealth";
  static constexpr auto kFields =
      std::make_tuple(field("status", &RouterHealth::status), field("checked_at", &RouterHealth::checked_at));
  static constexpr bool kDenyUnknown = false;
};

template <>
struct Record<RouterVersion> {
  static constexpr std::string_view kName = "RouterVersion";
  static constexpr auto kFields =
      std::make_tuple(field("version", &RouterVersion::version), field("deployment_id", &RouterVersion::deployment_id),
                      field("management_protocol_version", &RouterVersion::management_protocol_version));
  static constexpr bool kDenyUnknown = false;
};

template <>
struct Record<RouterLogs> {
  static constexpr std::string_view kName = "RouterLogs";
  static constexpr auto kFields = std::make_tuple(field("lines", &RouterLogs::lines));
  static constexpr bool kDenyUnknown = false;
};

// ---- Manager side ----------------------------------------------------------------------

// INVALID_REQUEST "operation returned an invalid result", without details.
ProtocolError invalid_result_error();

// The `result` value of an answer: the record's JSON with absent optional fields left out
// and the members of every object in ascending byte order. A JSON value (an agent answer)
// is re-encoded by the same rule. The answer is consumed.
template <class T>
std::expected<Json, ProtocolError> encode_result(T answer) {
  try {
    Json value = sorted_copy(encode_json(answer));
    return value;
  } catch (...) {
    return std::unexpected(invalid_result_error());
  }
}

// ---- Desktop side ----------------------------------------------------------------------

// A result that does not decode; it carries no text on purpose.
struct ResultDecodeFailure {};

std::expected<ManagerInfo, ResultDecodeFailure> deserialize_manager_info_value(const Json& value);
std::expected<Diagnostics, ResultDecodeFailure> diagnostics_from_value(const Json& value);
std::expected<ManagerFailure, ResultDecodeFailure> deserialize_manager_failure_value(const Json& value);
std::expected<RouterStatus, ResultDecodeFailure> deserialize_router_status_value(const Json& value);
std::expected<RouterHealth, ResultDecodeFailure> deserialize_router_health_value(const Json& value);
std::expected<RouterVersion, ResultDecodeFailure> deserialize_router_version_value(const Json& value);
std::expected<RouterLogs, ResultDecodeFailure> router_logs_from_value(const Json& value);

// A deep copy; nothing is shared with the source.
RouterStatus clone_router_status(const RouterStatus& status);

}  // namespace lorq::contract
