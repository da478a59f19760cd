#pragma once
// Session logs of the embedded router: one text file per start, in a day folder of the log
// folder beside the router log file, a pointer file naming the newest, and the observer
// that appends one line per router event. Folders are created 0700 and files 0600 from
// the start: the lines carry request paths.

#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <lorq/contract/time.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/router/observer.hpp>

namespace lorq::manager {

// The current session log, shared by the embedded router and its observer. Empty until
// the first session log is opened, never cleared afterwards.
struct LogTarget {
  std::mutex lock;  // "log target lock"; held only to copy or replace the path
  std::optional<std::filesystem::path> path;
};

struct SessionLogLocation {
  std::filesystem::path dir;  // lorq-router-logs for lorq-router.log
  std::string extension;      // ".log"
};

SessionLogLocation session_log_location(const std::filesystem::path& router_log_path);

// Creates the day folder and a new, empty session log named by the local time `local`,
// adding "-2", "-3", ... when the name is taken.
std::expected<std::filesystem::path, platform::IoError> create_session_log(
    const std::filesystem::path& router_log_path, const std::tm& local,
    platform::FileOps& ops = platform::system_file_ops());

// Writes ".latest-session": the session log relative to the log folder, "<date>/<file>",
// without a line end. Errors: "session log outside log dir", "session log must be
// <date>/<file>", or the I/O error's description.
std::expected<void, std::string> write_latest_session(const std::filesystem::path& router_log_path,
                                                      const std::filesystem::path& session_log,
                                                      platform::FileOps& ops = platform::system_file_ops());

std::optional<std::filesystem::path> get_log_target(LogTarget& target);
void set_log_target(LogTarget& target, std::filesystem::path path);

// The line of one event at `at`, with its line feed.
std::string format_router_event(const router::RouterEvent& event, contract::Timestamp at);

// Appends the event's line to the current session log; no target or a failing file drops it.
void log_router_event(LogTarget& target, router::RouterEvent event);

}  // namespace lorq::manager
