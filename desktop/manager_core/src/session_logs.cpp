/*
 * Names, creates and writes the per-session log files of the router. Their folder is derived from
 * the router log path, a new session gets its own file in a day folder, and a small pointer file
 * records the latest one. Events are appended to the path held in a shared `LogTarget`, whose lock
 * covers only reading or replacing that path, not the file work.
 */
#include "session_logs.hpp"

#include <fcntl.h>

#include <cerrno>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include <lorq/platform/private_file.hpp>

#include "lorq/manager/log_lines.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;

// `strftime` returns 0 when the text does not fit, which gives an empty string. The formats used
// here need 10 and 8 characters.
std::string format_local(const std::tm& local, const char* format) {
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

// A write may take only part of the text: if 60 of 100 bytes are taken, the loop goes on with the
// other 40.
bool write_all(platform::FileOps& ops, int fd, std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!bytes.empty()) {
    auto written = ops.write(fd, bytes);
    if (!written) {
      if (written.error().is_os(EINTR)) continue;
      return false;
    }
    // Without this check, a write that takes nothing would be repeated forever.
    if (*written == 0) return false;
    bytes = bytes.subspan(*written);
  }
  return true;
}

}  // namespace

// For example, `x/router.log` gives the folder `x/router-logs` and the extension `.log`;
// `x/router` gives the same.
SessionLogLocation session_log_location(const fs::path& router_log_path) {
  std::string stem = router_log_path.stem().string();
  if (stem.empty() || stem == ".") stem = "lorq-router";
  const std::string ext = router_log_path.extension().string();
  SessionLogLocation location;
  location.extension = ext.empty() ? std::string(".log") : ext;
  location.dir = router_log_path.parent_path() / (stem + "-logs");
  return location;
}

std::expected<fs::path, platform::IoError> create_session_log(const fs::path& router_log_path, const std::tm& local,
                                                              platform::FileOps& ops) {
  const auto location = session_log_location(router_log_path);
  const fs::path day = location.dir / format_local(local, "%Y-%m-%d");
  // The log folder first, so that it is owner-only even when it already existed.
  if (auto made = platform::create_private_dir(location.dir, ops); !made) {
    // The return type carries only an I/O error, so other kinds of folder failure are reported as
    // ENOTDIR.
    return std::unexpected(made.error().code == platform::PrivateFileErrorCode::kUnavailable
                               ? made.error().io
                               : platform::IoError::from_errno(ENOTDIR));
  }
  if (auto made = platform::create_private_dir(day, ops); !made) {
    return std::unexpected(made.error().code == platform::PrivateFileErrorCode::kUnavailable
                               ? made.error().io
                               : platform::IoError::from_errno(ENOTDIR));
  }
  const std::string time = format_local(local, "%H-%M-%S");
  // Sessions started in the same second get `14-05-09.log`, then `14-05-09-2.log`, then
  // `14-05-09-3.log`.
  for (unsigned i = 1;; ++i) {
    const std::string name = i == 1 ? time + location.extension : time + "-" + std::to_string(i) + location.extension;
    const fs::path path = day / name;
    // O_EXCL checks and creates in one step, so two processes cannot both claim the same name.
    auto fd = ops.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd) {
      (void)ops.close(std::move(*fd));
      return path;
    }
    // Only a taken name moves on to the next number; another error would come back for each
    // number.
    if (!fd.error().is_os(EEXIST)) return std::unexpected(fd.error());
  }
}

std::expected<void, std::string> write_latest_session(const fs::path& router_log_path, const fs::path& session_log,
                                                      platform::FileOps& ops) {
  const auto location = session_log_location(router_log_path);
  // Comparing whole components keeps `router-logs2` from passing as inside `router-logs`.
  // Normalizing is purely textual, so symbolic links are not resolved.
  const auto dir_parts = path_component_texts(location.dir.lexically_normal());
  const auto log_parts = path_component_texts(session_log.lexically_normal());
  if (log_parts.size() < dir_parts.size() || !std::equal(dir_parts.begin(), dir_parts.end(), log_parts.begin())) {
    return std::unexpected("session log outside log dir");
  }
  if (log_parts.size() - dir_parts.size() != 2) return std::unexpected("session log must be <date>/<file>");
  const std::string text = log_parts[dir_parts.size()] + "/" + log_parts[dir_parts.size() + 1];
  auto fd = platform::open_regular_file(ops, location.dir / ".latest-session",
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(fd.error().describe());
  const bool ok = write_all(ops, fd->get(), text);
  // Closed before either result is checked, so the descriptor is released on failure too. A failed
  // write is reported ahead of a failed close.
  auto closed = ops.close(std::move(*fd));
  if (!ok) return std::unexpected("write failed");
  if (!closed) return std::unexpected(closed.error().describe());
  return {};
}

// Returns a copy, so the caller can use the path after `set_log_target` has replaced it.
std::optional<fs::path> get_log_target(LogTarget& target) {
  std::lock_guard lock(target.lock);
  return target.path;
}

void set_log_target(LogTarget& target, fs::path path) {
  std::lock_guard lock(target.lock);
  target.path = std::move(path);
}

std::string format_router_event(const router::RouterEvent& event, contract::Timestamp at) {
  const std::string prefix = "time=" + contract::format_rfc3339(at, 3);
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, router::RouterEvent::Access>) {
          return prefix + " level=INFO msg=access method=" + e.method + " path=" + e.path +
                 " status=" + std::to_string(e.status) + " bytes=" + std::to_string(e.bytes) +
                 " latency=" + std::to_string(e.latency_ms) + "ms\n";
        } else if constexpr (std::is_same_v<E, router::RouterEvent::ProxyRequestFailed>) {
          return prefix + " level=ERROR msg=\"proxy request failed\" method=" + e.method + " path=" + e.path +
                 " status=" + std::to_string(e.status) + " reason=" + e.reason + "\n";
        } else {
          // Catches each remaining event type, so a newly added one needs its own branch above to
          // get its own message.
          return prefix + " level=ERROR msg=\"proxy stream failed\"\n";
        }
      },
      event.value);
}

// Logging is best effort: without a target, or when the file cannot be opened, the event is
// dropped silently.
void log_router_event(LogTarget& target, router::RouterEvent event) {
  auto path = get_log_target(target);
  if (!path) return;
  const std::string line = format_router_event(event, contract::now_utc());
  auto& ops = platform::system_file_ops();
  // Opened anew for each event, so a changed target takes effect at the next one. O_APPEND puts
  // each write at the current end of the file.
  auto fd = platform::open_regular_file(ops, *path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return;
  (void)write_all(ops, fd->get(), line);
  (void)ops.close(std::move(*fd));
}

}  // namespace lorq::manager
