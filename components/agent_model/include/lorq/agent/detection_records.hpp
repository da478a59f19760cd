#pragma once
// The answer of `agent.detect`: one state for each Agent, its files' recovery view and the
// cleanup state. The manager holds typed records (lorq::agent) and turns them into JSON
// field by field; the desktop decodes mirrors with plain texts (lorq::agent::desktop).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/record_road.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::agent {

enum class AgentRecoveryReason : std::uint8_t {
  kSyntaxInvalid,
  kUnsupportedStructure,
  kUnreadable,
  kOversized,
  kNonRegular,
  kLinked,
  kNotWritable,
  kParentUnavailable,
  kTransactionRecoveryPending,
  kWritesDisabled,
};

enum class AgentCleanupReason : std::uint8_t { kNotManaged, kModelStateInvalid, kWritesDisabled };

// "syntax_invalid", "unreadable", "oversized" and "non_regular": a file carrying one of
// them cannot be used.
bool is_blocking_reason(AgentRecoveryReason reason);

struct AgentRecoveryFileState {
  std::string role;  // "config" or "auth"
  std::string path;
  Format format = Format::kJson;
  bool exists = false;
  std::vector<AgentRecoveryReason> reasons;  // each once, in the order found
  // Where the path's symbolic link points, as read from the link (never followed); empty
  // when the path is not a link.
  std::string link_target;
};

// Mirror name AgentRecoveryState.
struct RecoveryState {
  bool eligible = false;
  std::vector<AgentRecoveryReason> reasons;
  std::vector<AgentRecoveryFileState> files;
};

// Mirror name AgentCleanupState.
struct CleanupState {
  bool managed = false;
  bool available = false;
  std::optional<AgentCleanupReason> reason;
};

struct AgentState {
  Agent agent = Agent::kClaude;
  std::string name;
  bool detected = false;
  std::string command;
  std::string path;
  std::string auth_path;  // Codex only
  // opencode: opencode.json when opencode.jsonc beside it wins; opencode never reads it.
  std::string ignored_path;
  Format format = Format::kJson;
  bool exists = false;
  bool writable = false;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;
  RecoveryState recovery;
  CleanupState cleanup;
  // opencode: the path came from OPENCODE_CONFIG. The manager's own; never sent.
  bool explicit_path = false;
};

// The manager's JSON: `auth_path` and `ignored_path` only when not empty, `migratable` only when true,
// `reasons` only when not empty, `reason` only when present.
contract::Json agent_state_value(const AgentState& state);
// {"agents": [...]}
contract::Json agent_detect_value(const std::vector<AgentState>& states);

namespace desktop {

struct AgentRecoveryFileState {
  std::string role;
  std::string path;
  std::string format;
  bool exists = false;
  std::vector<std::string> reasons;
  std::optional<std::string> link_target;
};

struct AgentRecoveryState {
  bool eligible = false;
  std::vector<std::string> reasons;
  std::vector<AgentRecoveryFileState> files;
};

struct AgentCleanupState {
  bool managed = false;
  bool available = false;
  std::optional<std::string> reason;
};

struct AgentState {
  std::string agent;
  std::string name;
  bool detected = false;
  std::string command;
  std::string path;
  std::string auth_path;
  std::string ignored_path;
  std::string format;
  bool exists = false;
  bool writable = false;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;
  AgentRecoveryState recovery;
  AgentCleanupState cleanup;
};

// One entry of the journal recovery could not prove, as the manager lists it.
struct StuckJournalEntry {
  std::optional<std::string> agent;
  std::string path;
  std::string operation;
  std::optional<std::string> backup_path;
};

struct AgentDetect {
  std::vector<AgentState> agents;
  // The failed normal open's code while the manager runs on its isolated stand-in.
  std::optional<std::string> manager_code;
  // While writes are disabled: what the interrupted write meant to do, file by file.
  std::vector<StuckJournalEntry> stuck_journal;
};

contract::Decoded<AgentDetect> deserialize_agent_detect_value(const contract::Json& value);

}  // namespace desktop
}  // namespace lorq::agent

template <>
struct lorq::contract::EnumNames<lorq::agent::AgentRecoveryReason> {
  using R = lorq::agent::AgentRecoveryReason;
  static constexpr std::string_view kName = "AgentRecoveryReason";
  static constexpr std::array kValues = {
      std::pair{R::kSyntaxInvalid, std::string_view{"syntax_invalid"}},
      std::pair{R::kUnsupportedStructure, std::string_view{"unsupported_structure"}},
      std::pair{R::kUnreadable, std::string_view{"unreadable"}},
      std::pair{R::kOversized, std::string_view{"oversized"}},
      std::pair{R::kNonRegular, std::string_view{"non_regular"}},
      std::pair{R::kLinked, std::string_view{"linked"}},
      std::pair{R::kNotWritable, std::string_view{"not_writable"}},
      std::pair{R::kParentUnavailable, std::string_view{"parent_unavailable"}},
      std::pair{R::kTransactionRecoveryPending, std::string_view{"transaction_recovery_pending"}},
      std::pair{R::kWritesDisabled, std::string_view{"writes_disabled"}},
  };
};

template <>
struct lorq::contract::EnumNames<lorq::agent::AgentCleanupReason> {
  using R = lorq::agent::AgentCleanupReason;
  static constexpr std::string_view kName = "AgentCleanupReason";
  static constexpr std::array kValues = {
      std::pair{R::kNotManaged, std::string_view{"not_managed"}},
      std::pair{R::kModelStateInvalid, std::string_view{"model_state_invalid"}},
      std::pair{R::kWritesDisabled, std::string_view{"writes_disabled"}},
  };
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentRecoveryFileState> {
  using T = lorq::agent::desktop::AgentRecoveryFileState;
  static constexpr std::string_view kName = "AgentRecoveryFileState";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("role", &T::role), field("path", &T::path), field("format", &T::format),
                      field("exists", &T::exists), field("reasons", &T::reasons, FieldMode::kDefaulted),
                      field("link_target", &T::link_target, FieldMode::kOptional));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentRecoveryState> {
  using T = lorq::agent::desktop::AgentRecoveryState;
  static constexpr std::string_view kName = "AgentRecoveryState";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(
      field("eligible", &T::eligible), field("reasons", &T::reasons, FieldMode::kDefaulted), field("files", &T::files));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentCleanupState> {
  using T = lorq::agent::desktop::AgentCleanupState;
  static constexpr std::string_view kName = "AgentCleanupState";
  static constexpr auto kFields = std::make_tuple(field("managed", &T::managed), field("available", &T::available),
                                                  field("reason", &T::reason, FieldMode::kOptional));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentState> {
  using T = lorq::agent::desktop::AgentState;
  static constexpr std::string_view kName = "AgentState";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("agent", &T::agent), field("name", &T::name), field("detected", &T::detected),
                      field("command", &T::command, FieldMode::kDefaulted), field("path", &T::path),
                      field("auth_path", &T::auth_path, FieldMode::kDefaulted),
                      field("ignored_path", &T::ignored_path, FieldMode::kDefaulted), field("format", &T::format),
                      field("exists", &T::exists), field("writable", &T::writable), field("configured", &T::configured),
                      field("invalid", &T::invalid), field("migratable", &T::migratable, FieldMode::kDefaulted),
                      field("recovery", &T::recovery), field("cleanup", &T::cleanup));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::StuckJournalEntry> {
  using T = lorq::agent::desktop::StuckJournalEntry;
  static constexpr std::string_view kName = "StuckJournalEntry";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("agent", &T::agent, FieldMode::kOptional), field("path", &T::path),
                      field("operation", &T::operation), field("backup_path", &T::backup_path, FieldMode::kOptional));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentDetect> {
  using T = lorq::agent::desktop::AgentDetect;
  static constexpr std::string_view kName = "AgentDetect";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("agents", &T::agents), field("manager_code", &T::manager_code, FieldMode::kOptional),
                      field("stuck_journal", &T::stuck_journal, FieldMode::kOmitDefaulted));
};
