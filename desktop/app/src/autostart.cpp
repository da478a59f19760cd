/*
 * Reads and changes the current user's autostart entry through the shell's facility, and keeps a
 * marker file that records that the choice was made. A refresh without the marker enables the
 * entry and then writes the marker; with it, only an entry that still stands is enabled again. The
 * outcome of a refresh is kept in the diagnostic, which the get command reports beside the live
 * state and a successful set clears. Command failures are logged with a code, while the caller
 * receives only a message.
 */
#include <lorq/desktop/autostart.hpp>

#include <cerrno>

#include <lorq/diagnostics/app_log.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::desktop {
namespace {

constexpr std::string_view kNoConfigDir = "could not resolve the application configuration directory";
constexpr std::string_view kReadFailed = "could not read current-user autostart state";
constexpr std::string_view kEnableFailed = "could not enable current-user autostart";
constexpr std::string_view kPersistFailed = "could not persist autostart initialization";

void log_autostart(std::string_view level, std::string_view event, std::string_view outcome,
                   std::optional<std::string_view> code, std::optional<std::string_view> enabled = std::nullopt) {
  diagnostics::AppLogEvent record;
  record.level = level;
  record.event = event;
  record.component = "settings";
  record.outcome = outcome;
  record.code = code;
  record.stage = "autostart";
  if (enabled) record.detail.emplace_back("enabled", *enabled);
  record.wait_for_write = true;
  diagnostics::log_app_event(record);
}

std::unexpected<std::string> command_failure(std::string_view code, std::string_view message) {
  log_autostart("error", "command.failed", "failure", code);
  return std::unexpected(std::string(message));
}

// Only the marker's existence counts; any failure to look counts as absent.
bool marker_exists(const std::filesystem::path& marker) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link at this path still counts as a
  // marker.
  return std::filesystem::symlink_status(marker, error).type() != std::filesystem::file_type::not_found && !error;
}

}  // namespace

void AutostartDiagnostic::register_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  registered_ = true;
  text_ = std::move(text);
}

// Null stands both for a refresh that has not registered yet and for one that ended without a
// failure.
contract::Json AutostartDiagnostic::text() const {
  std::lock_guard lock(mutex_);
  if (!registered_ || !text_) return contract::Json(nullptr);
  return contract::Json(*text_);
}

void AutostartDiagnostic::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

std::expected<std::filesystem::path, std::string> autostart_marker_path(const DesktopShell& shell) {
  auto dir = shell.app_config_dir();
  if (!dir) return std::unexpected(std::string(kNoConfigDir));
  return *dir / kAutostartMarkerName;
}

std::expected<void, std::string> persist_autostart_marker(const std::filesystem::path& marker) {
  // A bare file name has no parent path and is refused before anything is created on disk.
  if (!marker.has_parent_path() || marker.parent_path().empty()) {
    return std::unexpected(std::string("invalid autostart marker path"));
  }
  std::error_code error;
  std::filesystem::create_directories(marker.parent_path(), error);
  if (error) return std::unexpected(std::string("could not create the application configuration directory"));
  // Created whole, only when absent, and never rewritten.
  auto written = platform::write_new_private_file(marker, "1\n", {.temp_prefix = ".autostart-initialized-"});
  // EEXIST counts as success: the marker is already there and its content does not matter, so
  // calling this again is harmless.
  if (!written && !written.error().io.is_os(EEXIST)) return std::unexpected(std::string(kPersistFailed));
  return {};
}

void refresh_autostart(DesktopShell& shell, AutostartDiagnostic& diagnostic) {
  // Each early return gives the failure text, or nullopt for success, so every path ends in the
  // single register_text call below.
  auto outcome = [&]() -> std::optional<std::string> {
    auto marker = autostart_marker_path(shell);
    if (!marker) return marker.error();
    AutostartFacility* facility = shell.autostart();
    // A null facility becomes an error here, so the code after the next check can use the pointer
    // without testing it again.
    auto registered = facility ? facility->is_enabled() : std::unexpected(std::string("no facility"));
    if (!registered) return std::string(kReadFailed);
    if (!marker_exists(*marker)) {
      // Enabling comes before the marker. If it fails, no marker is written and the next refresh
      // tries the first-time path again; in the other order, a failed enable would look like a
      // choice to stay off.
      if (!*registered && !facility->enable()) return std::string(kEnableFailed);
      if (auto persisted = persist_autostart_marker(*marker); !persisted) return persisted.error();
      return std::nullopt;
    }
    // The marker says the choice was made: only a standing entry is refreshed.
    if (*registered && !facility->enable()) return std::string("could not refresh current-user autostart");
    // With the marker present and the entry off, nothing was touched, so a user's switch-off
    // survives.
    return std::nullopt;
  }();
  diagnostic.register_text(std::move(outcome));
}

std::expected<contract::Json, std::string> autostart_get(DesktopShell& shell, const AutostartDiagnostic& diagnostic) {
  AutostartFacility* facility = shell.autostart();
  auto enabled = facility ? facility->is_enabled() : std::unexpected(std::string("no facility"));
  if (!enabled) return command_failure("AUTOSTART_READ_FAILED", kReadFailed);
  contract::Json status = contract::Json::object();
  status["enabled"] = *enabled;
  // This is the stored outcome of a refresh, not of the read just made.
  status["diagnostic"] = diagnostic.text();
  return status;
}

std::expected<contract::Json, std::string> autostart_set(DesktopShell& shell, AutostartDiagnostic& diagnostic,
                                                         bool enabled) {
  AutostartFacility* facility = shell.autostart();
  if (enabled) {
    if (!facility || !facility->enable()) return command_failure("AUTOSTART_ENABLE_FAILED", kEnableFailed);
  } else if (!facility || !facility->disable()) {
    return command_failure("AUTOSTART_DISABLE_FAILED", "could not disable current-user autostart");
  }
  // The state is read back because a successful call alone does not prove a change. With enabled
  // true and false read back, the command answers AUTOSTART_UNCHANGED, and neither the marker nor
  // the diagnostic is touched.
  auto verified = facility->is_enabled();
  if (!verified) return command_failure("AUTOSTART_VERIFY_FAILED", "could not verify current-user autostart state");
  if (*verified != enabled) {
    return command_failure("AUTOSTART_UNCHANGED", "current-user autostart state did not change");
  }
  log_autostart("info", "settings.changed", "success", std::nullopt, *verified ? "true" : "false");
  // The choice made here stands on later starts; a failed marker write is not reported.
  if (auto marker = autostart_marker_path(shell)) (void)persist_autostart_marker(*marker);
  // An earlier refresh failure no longer describes the state just set and verified.
  diagnostic.clear();
  return contract::Json(*verified);
}

// Fails on every call and changes neither the entry nor the marker.
std::expected<contract::Json, std::string> prepare_for_uninstall() {
  return command_failure("AUTOSTART_WINDOWS_INSTALLER", "the Windows installer handles autostart removal");
}

}  // namespace lorq::desktop
