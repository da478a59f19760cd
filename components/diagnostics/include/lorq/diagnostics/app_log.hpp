#pragma once
// The application log: `app.log` in the log folder, one compact JSON object a line with
// sorted keys. Everything in a line comes from closed vocabularies or fixed patterns;
// detail values that look like secrets are dropped. One writer thread "desktop-app-log"
// owns the file and rotates it to app.log.1 and app.log.2 before it would pass 5 MiB.
//
// Thread safety: every function here may be called from any thread at any time.
// Producers never block on ordinary records: at most 256 are queued, the rest dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::diagnostics {

// What a producer hands in; the texts are only borrowed for the call.
struct AppLogEvent {
  std::string_view level;
  std::string_view event;
  std::string_view component;
  std::string_view outcome;
  std::optional<std::string_view> code;
  std::optional<std::string_view> stage;
  std::optional<std::uint64_t> duration_ms;
  std::vector<std::pair<std::string_view, std::string_view>> detail;
  bool wait_for_write = false;
};

// One record as read back; its JSON form leaves absent members out.
struct AppLogRecord {
  std::string ts;
  std::string level;
  std::string event;
  std::string component;
  std::optional<std::string> code;
  std::optional<std::string> stage;
  std::string outcome;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::map<std::string, std::string>> detail;

  bool operator==(const AppLogRecord&) const = default;
};

contract::Json app_log_record_json(const AppLogRecord& record);

inline constexpr std::uint64_t kAppLogSizeLimit = 5'242'880;
inline constexpr std::size_t kAppLogMaxLine = 2'048;
inline constexpr std::size_t kAppLogQueueCapacity = 256;

// Pattern checks shared with the readers of the log.
bool is_log_code(std::string_view code);
bool is_log_stage(std::string_view stage);
bool is_accepted_detail(std::string_view key, std::string_view value);

struct AppLogOptions {
  const contract::Clock* clock = nullptr;  // the system clock when null
  platform::FileOps* files = nullptr;      // the system's file operations when null; must outlive the logger
  std::uint64_t size_limit = kAppLogSizeLimit;
};

// Starts logging into `log_dir` (created with its parents) and installs the logger,
// replacing an earlier one. A failure leaves no logger installed.
void init_app_log(const std::filesystem::path& log_dir, const AppLogOptions& options = {});

// Removes the installed logger (its writer drains and ends). For tests and shutdown.
void shutdown_app_log();

// Validates, builds and queues one record; never reports a failure.
void log_app_event(const AppLogEvent& event);

// Forces app.log to disk and waits for it; returns at once without a logger.
void flush_app_log();

// Up to `limit` of the newest valid records, oldest first.
std::vector<AppLogRecord> read_app_log(std::size_t limit);

// Replaces the operation id that every later record carries.
void new_log_operation_id();

// The session id of the installed logger, "" without one.
std::string app_log_session_id();

// Builds the line `log_app_event` would queue (without the line feed), applying every
// check but the rate limit and the debounce. Exposed for tests.
std::optional<std::string> build_app_log_line(const AppLogEvent& event, contract::Timestamp now,
                                              std::string_view session_id,
                                              std::optional<std::string_view> operation_id);

// Reads one line of the log into a record; nullopt for an invalid line.
std::optional<AppLogRecord> parse_app_log_line(std::string_view line);

}  // namespace lorq::diagnostics
