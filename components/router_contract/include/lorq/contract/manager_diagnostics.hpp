#pragma once
// Manager failure diagnostics: the small shared store of the stages and codes at which
// the desktop could not use its manager, and the reader of bootstrap records (single
// JSON lines in the manager's diagnostic output that report a failure at start-up).
//
// One `ManagerDiagnostics` is shared (std::shared_ptr) by the manager client, the status
// scheduler, the snapshot listener and command bodies; every function below takes its
// mutex briefly and never waits for anything else while holding it, except the
// standard-error line of a recorded failure, which is written under the lock so lines
// of concurrent recordings never interleave.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <lorq/contract/record.hpp>

namespace lorq::contract {

// The stages `is_known_manager_stage` accepts, exactly and case-sensitively.
inline constexpr std::array<std::string_view, 6> kManagerStages = {
    "spawn", "handshake", "protocol_parse", "unexpected_exit", "watchdog_timeout", "sidecar_resolution"};

inline constexpr std::size_t kManagerFailureCapacity = 8;
inline constexpr std::size_t kManagerOutputLineLimit = 4096;
inline constexpr std::string_view kBootstrapFailureKind = "manager_bootstrap_failure";

struct ManagerFailure {
  std::string stage;
  std::string code;

  bool operator==(const ManagerFailure&) const = default;
};

// One bootstrap line of the manager's diagnostic output.
struct BootstrapRecord {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string stage;
  std::string code;

  bool operator==(const BootstrapRecord&) const = default;
};

class ManagerDiagnostics {
 public:
  // Receives each standard-error line (with its line feed) of a recorded failure. The
  // default writes it to file descriptor 2.
  using LineSink = std::function<void(std::string_view line)>;

  explicit ManagerDiagnostics(LineSink sink = {});
  ManagerDiagnostics(const ManagerDiagnostics&) = delete;
  ManagerDiagnostics& operator=(const ManagerDiagnostics&) = delete;

  // The recorded failures, oldest first (at most 8).
  [[nodiscard]] std::vector<ManagerFailure> recent_failures() const;

 private:
  friend void record_manager_diagnostic(ManagerDiagnostics& store, std::string_view stage, std::string_view code);
  friend bool ingest_manager_output(ManagerDiagnostics& store, std::string_view chunk);
  friend std::optional<ManagerFailure> last_manager_diagnostic(const ManagerDiagnostics& store);

  void record_locked(std::string stage, std::string code);

  mutable std::mutex mutex_;
  std::deque<ManagerFailure> recent_failures_;
  std::string pending_line_;
  bool discarding_line_ = false;
  LineSink sink_;
};

// Normalizes both texts, appends the pair (dropping the oldest beyond 8) and writes
// "VornelithRouter manager: stage=<stage> code=<code>\n" to standard error.
void record_manager_diagnostic(ManagerDiagnostics& store, std::string_view stage, std::string_view code);

// Splits the chunk into lines at line feeds (bytes after the last one wait for the next
// chunk; a carriage return is kept). A line that passes 4,096 bytes before its line feed
// is dropped whole, up to and including that line feed; an empty line is skipped. Each
// completed line that reads as a bootstrap record with schema_version 1, kind
// "manager_bootstrap_failure" and a known stage is recorded as by
// record_manager_diagnostic. Answers whether at least one was recorded.
bool ingest_manager_output(ManagerDiagnostics& store, std::string_view chunk);

// The most recent pair, or nullopt when none was recorded.
std::optional<ManagerFailure> last_manager_diagnostic(const ManagerDiagnostics& store);

// A known stage stays; any other text becomes "unexpected_exit".
std::string normalize_manager_stage(std::string_view stage);
// At most 64 bytes of 0-9, A-Z and '_' (empty too) stay; anything else becomes
// "MANAGER_FAILED".
std::string normalize_manager_code(std::string_view code);
bool is_known_manager_stage(std::string_view stage);

// One JSON value: an object with exactly the four keys, or an array of the four values
// in order; white space (a carriage return too) may surround it. Errors name
// "struct BootstrapRecord".
Decoded<BootstrapRecord> parse_bootstrap_record(std::string_view line);

template <>
struct Record<BootstrapRecord> {
  static constexpr std::string_view kName = "BootstrapRecord";
  static constexpr auto kFields =
      std::make_tuple(field("schema_version", &BootstrapRecord::schema_version), field("kind", &BootstrapRecord::kind),
                      field("stage", &BootstrapRecord::stage), field("code", &BootstrapRecord::code));
};

}  // namespace lorq::contract
