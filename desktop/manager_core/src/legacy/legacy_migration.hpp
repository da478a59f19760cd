#pragma once
// Legacy router migration: stop a router that an older desktop installation left running,
// after checking it is that router, and keep the attempt in legacy-migration.json so the
// same router is never signalled twice. Runs on the manager's thread under the session's
// legacy gate; every wait goes through the platform's exit wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <lorq/contract/results.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/manager/protocol_errors.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/platform/process_identity.hpp>

#include "discovery/router_discovery.hpp"

namespace lorq::manager {

enum class SignalOutcome : std::uint8_t { kSignalled, kGone, kNotRecorded, kAccessDenied, kFailed };

struct LegacyStopPlatform {
  std::function<std::expected<platform::ProcessIdentity, platform::ProcessControlError>(std::uint32_t)> inspect_process;
  std::function<std::expected<platform::ProcessMatch, platform::ProcessControlError>(const platform::ProcessIdentity&,
                                                                                     std::string_view)>
      process_matches_record;
  // Without force SIGINT, with force SIGKILL, through a pidfd held across the identity check.
  std::function<SignalOutcome(const platform::ProcessIdentity&, std::string_view expected, bool force)>
      signal_verified_process;
  // True when a connection was accepted within 50 ms (or the address does not parse).
  std::function<bool(std::string_view addr)> probe_listen_port;
  // Waits up to `within` for the process to end and tells whether it has. Its end, not the
  // loss of its executable link (which a dying process loses before its sockets close):
  // through a pidfd, readable once the process has exited.
  std::function<bool(const platform::ProcessIdentity&, std::chrono::milliseconds within)> await_exit;
  // The monotonic time the waits measure against.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

LegacyStopPlatform system_legacy_stop_platform();

struct MigrationRecord {
  std::string installation_id;
  std::int32_t package_generation = 0;
  std::int32_t source_generation = 0;
  std::string source_protocol;
  std::int32_t target_pid = 0;
  std::string target_started_at;
  std::string attempted_at;
  std::vector<std::string> signals;  // "interrupt", "kill"
  std::string outcome = "pending";  // pending, stopped, stop_timeout, identity_changed, signal_refused, port_reoccupied

  bool operator==(const MigrationRecord&) const = default;
};

enum class RecordFailure : std::uint8_t { kNotFound, kPermissionDenied, kOther, kInvalid };

std::expected<void, RecordFailure> write_migration_record(const std::filesystem::path& path,
                                                          const MigrationRecord& record,
                                                          platform::FileOps& ops = platform::system_file_ops());
std::expected<MigrationRecord, RecordFailure> read_migration_record(
    const std::filesystem::path& path, platform::FileOps& ops = platform::system_file_ops());
// "legacy_migration generation=... outcome=... attempted_at=...".
std::string migration_line(const MigrationRecord& record);

struct LegacyMigrationConfig {
  ExpectedRouterIdentity expected;
  std::filesystem::path state_path;   // the desktop's router state record
  std::filesystem::path record_path;  // legacy-migration.json
  std::chrono::milliseconds interrupt_wait{5000};
  std::chrono::milliseconds kill_wait{2000};
  std::chrono::milliseconds stop_poll_interval{100};
};

class LegacyMigration {
 public:
  LegacyMigration(LegacyMigrationConfig config, LegacyStopPlatform platform, const contract::Clock& clock);

  std::expected<void, RouterLifecycleError> migrate_legacy_router() const;
  // The diagnostics line, or nothing without a record.
  std::optional<std::string> describe_legacy_migration() const;

 private:
  enum class Exit : std::uint8_t { kExited, kRunning };
  std::expected<Exit, RouterLifecycleError> wait_for_exit(const platform::ProcessIdentity& router,
                                                          const std::string& binary_path,
                                                          std::chrono::milliseconds duration) const;
  std::expected<void, RouterLifecycleError> stop_legacy_router(const RouterState& state, MigrationRecord& record) const;
  DiscoveryPlatform discovery_platform() const;

  LegacyMigrationConfig config_;
  LegacyStopPlatform platform_;
  const contract::Clock& clock_;
  // One migration at a time, also when an abandoned one still runs on its worker.
  mutable std::mutex gate_;
};

}  // namespace lorq::manager

namespace lorq::manager {

struct LifecycleContext;

// router.migrate_legacy: the migration, then the desktop start as router.start makes it;
// either failure is recorded as the router's last failure.
std::expected<contract::RouterStatus, contract::ProtocolError> handle_router_migrate_legacy(
    const LifecycleContext& context, const LegacyMigration& migration);

}  // namespace lorq::manager
