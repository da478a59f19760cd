#pragma once
// The router handlers of the dispatcher: status, start and stop; health, version, logs
// and the diagnostic summary; and the session's record of the last failed desktop start.
//
// Every handler here blocks (router commands, probes, files), so the dispatcher runs it on
// a worker thread. A handler abandoned at its deadline may still be running there, which
// is why it works on a `LifecycleContext` of shared and copied values, never on the
// session itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/params.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/paths.hpp>

#include "embedded_router.hpp"

namespace lorq::manager {

struct FailureRecord;
struct ManagerSession;
class LegacyMigration;

// One Agent's line of the diagnostic summary, from its detection record.
struct AgentSummary {
  std::string agent;  // "claude", "opencode", "codex"
  bool detected = false;
  bool exists = false;
  bool writable = false;
  bool configured = false;
  bool invalid = false;
};

struct LifecycleContext {
  std::shared_ptr<EmbeddedRouter> router;
  std::shared_ptr<FailureRecord> failures;
  std::string installation_id;
  // The session's router log file; may be empty.
  std::filesystem::path router_log_path;
  platform::StatePaths paths;
  const contract::Clock* clock = nullptr;
  contract::ManagerInfo info;
  // Its record's line belongs to the diagnostic summary; may be empty.
  std::shared_ptr<const LegacyMigration> legacy_migration;
  // The Agents' summaries in Agent order; nothing when detection fails (or the session has
  // no Agent service).
  std::function<std::optional<std::vector<AgentSummary>>()> agent_summaries;
};

LifecycleContext lifecycle_context(const ManagerSession& session);

contract::RouterStatus router_status_from_observation(const RouterObservation& observation);
contract::RouterStatus router_status_after_start(const RouterStartOutcome& outcome);

void record_router_failure(FailureRecord& record, const RouterLifecycleError& error);
void clear_router_failure(FailureRecord& record);
std::optional<contract::RouterStatus> router_failure_status(FailureRecord& record);
std::optional<std::vector<std::string>> router_failure_log_lines(FailureRecord& record, std::size_t limit);
// True when no failure is recorded, else whether an automatic restart may proceed.
bool last_router_failure(FailureRecord& record);

contract::RouterStatus handle_router_status(const LifecycleContext& context);
// A start whose deadline passes before the router is asked to start answers
// OPERATION_TIMEOUT "router start timed out" and starts nothing.
std::expected<contract::RouterStatus, contract::ProtocolError> handle_router_start(
    const LifecycleContext& context, contract::RouterOwner owner,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
std::expected<contract::RouterStatus, contract::ProtocolError> handle_router_stop(const LifecycleContext& context);
std::expected<contract::RouterHealth, contract::ProtocolError> handle_router_health(const LifecycleContext& context);
std::expected<contract::RouterVersion, contract::ProtocolError> handle_router_version(const LifecycleContext& context);
// `limit` as decoded: 0 means 200, above 1000 is refused.
std::expected<contract::RouterLogs, contract::ProtocolError> handle_router_logs(const LifecycleContext& context,
                                                                                std::uint64_t limit);
contract::Diagnostics handle_diagnostics_collect(const LifecycleContext& context);

enum class LogTailFailure : std::uint8_t { kMissing, kUnreadable };

// The lines of the last 256 KiB of `path`, redacted. With `allowed_dirs` given, the file
// must also be a regular file (not a link) owned by the current user inside one of them.
std::expected<std::vector<std::string>, LogTailFailure> read_router_log_tail(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>* allowed_dirs = nullptr);

}  // namespace lorq::manager
