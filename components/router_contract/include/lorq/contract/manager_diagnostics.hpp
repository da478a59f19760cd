#pragma once
// Manager failure diagnostics: the small shared store of the stages and codes at which
// the desktop could not use its manager, with the unfinished line of the manager's
// diagnostic output (the diagnostics library reads its bootstrap records).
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

struct ManagerFailure {
  std::string stage;
  std::string code;

  bool operator==(const ManagerFailure&) const = default;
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

  // Adds a chunk of the manager's diagnostic output to the unfinished line and answers the
  // lines it completed, in order, without their line feeds (a carriage return is kept).
  // Bytes after the last line feed wait for the next chunk. A line that passes 4,096 bytes
  // before its line feed is dropped whole, up to and including that line feed; an empty
  // line is skipped. The lock is held only while splitting.
  [[nodiscard]] std::vector<std::string> take_output_lines(std::string_view chunk);

 private:
  friend void record_manager_diagnostic(ManagerDiagnostics& store, std::string_view stage, std::string_view code);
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

// The most recent pair, or nullopt when none was recorded.
std::optional<ManagerFailure> last_manager_diagnostic(const ManagerDiagnostics& store);

// A known stage stays; any other text becomes "unexpected_exit".
std::string normalize_manager_stage(std::string_view stage);
// At most 64 bytes of 0-9, A-Z and '_' (empty too) stay; anything else becomes
// "MANAGER_FAILED".
std::string normalize_manager_code(std::string_view code);
bool is_known_manager_stage(std::string_view stage);

}  // namespace lorq::contract
