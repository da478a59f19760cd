/*
 * Checks for, downloads and installs updates of the application itself. A check only reports what
 * is offered; an install asks again, compares the offer with the requested version, downloads it,
 * makes sure the router's state allows the change and then replaces the program file. The install
 * holds the lifecycle slot while it works, and on success ends in a restart, or in a quit if one
 * was confirmed meanwhile. Router actions reach it as blocking hooks, and its steps leave
 * "updater" records in the app log.
 */
#include <lorq/desktop/updater.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/desktop/command_frame.hpp>
#include <lorq/desktop/orchestration.hpp>
#include <lorq/desktop/typed_calls.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/webassets/built_in_config.hpp>

#include "unicode_space.hpp"

namespace lorq::desktop {
namespace {

using contract::CommandError;
using contract::Json;
using webassets::SemanticVersion;

// The defaults describe a successful info record, so callers name only what differs. The views own
// nothing: the text behind them must live until log_updater returns.
struct UpdaterRecord {
  std::string_view level = "info";
  std::string_view event;
  std::string_view outcome = "success";
  std::optional<std::string_view> code;
  std::string_view stage;
  std::vector<std::pair<std::string_view, std::string_view>> detail;
  // Becomes wait_for_write. Check records and download milestones turn it off; failures and the
  // other install steps keep it on.
  bool wait = true;
};

void log_updater(const UpdaterRecord& record) {
  diagnostics::AppLogEvent event;
  event.level = record.level;
  event.event = record.event;
  event.component = "updater";
  event.outcome = record.outcome;
  event.code = record.code;
  event.stage = record.stage;
  event.detail = record.detail;
  event.wait_for_write = record.wait;
  diagnostics::log_app_event(event);
}

// Builds the error without logging it; callers that need a record use update_failed or write their
// own. The stage is copied, so the error may outlive the argument.
CommandError stage_error(contract::CommandErrorCode code, std::string_view message, std::string_view stage) {
  CommandError error = contract::new_command_error(code, message);
  error.stage = std::string(stage);
  error.recoverable = true;
  return error;
}

// Build metadata counts against stability too: "1.2.3+5" is refused just like "1.2.3-rc.1".
bool is_stable(const SemanticVersion& version) { return version.pre_release.empty() && version.build_metadata.empty(); }

// The detail of the preflight records: the state and, when there is one, the owner.
std::vector<std::pair<std::string_view, std::string_view>> router_state_detail(const contract::RouterStatus& status) {
  // The views point into `status`, which must outlive the returned detail.
  std::vector<std::pair<std::string_view, std::string_view>> detail{{"state", status.state}};
  if (status.owner) detail.emplace_back("owner", *status.owner);
  return detail;
}

// Testing against max - b keeps the test itself from overflowing; a sum that does not fit sticks
// at the maximum instead of wrapping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Same idea for the factor four, so that a huge byte count cannot wrap and fall back to an earlier
// quarter.
std::uint64_t saturating_times4(std::uint64_t a) {
  return a > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : a * 4;
}

// Reports each piece to the window and writes a record at 25, 50 and 75 per cent.
class DownloadProgressState {
 public:
  explicit DownloadProgressState(DesktopShell& shell) : shell_(shell) {}

  // Takes the length of one piece, not a running total. With no declared total the window still
  // hears the byte count, but there is no milestone, and a total of zero must not reach the
  // division.
  void on_piece(std::uint64_t length, std::optional<std::uint64_t> total) {
    received_ = saturating_add(received_, length);
    Json payload = Json::object();
    payload["downloaded"] = received_;
    if (total) payload["total"] = *total;
    (void)shell_.emit_to(kMainWindowLabel, "update-download-progress", payload);
    if (!total || *total == 0) return;
    // Whole quarters received: 600 of 1000 bytes gives 2400 / 1000 = 2, or 50 per cent. A piece
    // that jumps from 10 to 60 per cent writes one record, not two. Quarter 4 writes none, as
    // update.download_finished marks the end.
    const std::uint64_t quarter = saturating_times4(received_) / *total;
    if (quarter <= 3 && quarter >= next_milestone_) {
      next_milestone_ = quarter + 1;
      const std::string downloaded = std::to_string(received_);
      const std::string declared = std::to_string(*total);
      log_updater({.event = "update.download_milestone",
                   .stage = "download",
                   .detail = {{"downloaded", downloaded}, {"total", declared}},
                   .wait = false});
    }
  }

 private:
  DesktopShell& shell_;
  std::uint64_t received_ = 0;
  // The lowest quarter not yet logged. Starting at 1 keeps the first bytes from writing a record
  // for 0 per cent.
  std::uint64_t next_milestone_ = 1;
};

// Turns a callback-style call into a blocking one. The callee must answer exactly once: a second
// answer makes set_value throw, and without one the wait does not end. The waiting thread must
// therefore not be the one that has to deliver the answer.
template <class T>
std::expected<T, CommandError> wait_for(std::function<void(std::function<void(std::expected<T, CommandError>)>)> call) {
  // std::function needs a copyable callable and a promise can only be moved, so the callback holds
  // it through a shared pointer.
  auto promise = std::make_shared<std::promise<std::expected<T, CommandError>>>();
  auto future = promise->get_future();
  call([promise](std::expected<T, CommandError> result) { promise->set_value(std::move(result)); });
  return future.get();
}

// The operation of steps recheck to install, while the slot is held.
std::expected<void, CommandError> run_install(DesktopShell& shell, const SemanticVersion& requested,
                                              const UpdateInstallHooks& hooks) {
  auto updater = configured_updater(shell);
  if (!updater) return std::unexpected(updater.error());
  // The caller passes only a version, so the release to download has to be looked up again. The
  // longer job uses the install timeout rather than the one of a plain check.
  auto offered = (*updater)->check(kUpdateInstallTimeout, accept_stable_upgrade);
  if (!offered)
    return std::unexpected(
        update_failed("check", contract::CommandErrorCode::kUpdateCheckFailed, "cannot check for updates"));
  if (!*offered) {
    return std::unexpected(
        update_failed("recheck", contract::CommandErrorCode::kUpdateNotAvailable, "the update is no longer available"));
  }
  // The offer must pass the same rule as the requested version, so the comparison below is between
  // two stable versions.
  auto offered_version = validate_update_version((*offered)->version);
  if (!offered_version) return std::unexpected(offered_version.error());
  // Keeps the install to what was asked for: if 1.3.0 was requested and 1.3.1 is offered by now,
  // it ends here, before any download.
  if (webassets::parse_semantic_version(*offered_version) != requested) {
    return std::unexpected(update_failed("recheck", contract::CommandErrorCode::kUpdateChanged,
                                         "the available update changed; check again"));
  }

  log_updater({.event = "update.download_started", .stage = "download"});
  DownloadProgressState progress(shell);
  // The callback refers to the local `progress`, so it may run only while this call lasts.
  auto package = (*updater)->download(
      **offered, kUpdateInstallTimeout,
      [&progress](std::uint64_t length, std::optional<std::uint64_t> total) { progress.on_piece(length, total); });
  if (!package) {
    // The download call also reports a bad signature. It gets its own stage, "verify", so that it
    // is not mistaken for a transfer problem.
    if (package.error() == UpdaterFailure::kSignature) {
      log_updater({.level = "error",
                   .event = "update.verify_failed",
                   .outcome = "failure",
                   .code = "UPDATE_SIGNATURE_FAILED",
                   .stage = "verify"});
      return std::unexpected(
          stage_error(contract::CommandErrorCode::kUpdateSignatureFailed, "cannot verify the update", "verify"));
    }
    return std::unexpected(
        update_failed("download", contract::CommandErrorCode::kUpdateDownloadFailed, "cannot download the update"));
  }
  log_updater({.event = "update.download_finished", .stage = "download"});

  // The router is looked at only once the package is here, so a failed check or download leaves a
  // running router alone.
  auto status = hooks.router_status();
  if (!status) return std::unexpected(status.error());
  // Two layers: an error blocks the update, while a value tells whether the router has to be
  // stopped first.
  auto needs_stop = update_preflight(*status);
  if (!needs_stop) return std::unexpected(needs_stop.error());
  bool stopped = false;
  if (*needs_stop) {
    auto stop = hooks.stop_router();
    if (!stop) return std::unexpected(stop.error());
    // The answer to the stop is not taken as proof. The state is read again and must now pass the
    // preflight without asking for another stop.
    auto after = hooks.router_status();
    if (!after) return std::unexpected(after.error());
    auto again = update_preflight(*after);
    // `!again` has to come first, because reading the value of a result that holds an error is
    // undefined.
    if (!again || *again) {
      return std::unexpected(update_failed("preflight", contract::CommandErrorCode::kUpdateBlockedLegacyRouter,
                                           "a correlated legacy router could not be stopped before the update"));
    }
    // Set only after the second preflight agreed, so the restart after a failed replacement
    // concerns just a router that this update stopped.
    stopped = true;
  }

  // The reason text of a failed replacement goes no further; the caller gets the general install
  // error.
  if (!install_update_package(*package, shell.program_path(), hooks.temp_dir)) {
    // The router this update stopped runs again; its own records tell how that went.
    if (stopped && hooks.start_router) hooks.start_router();
    return std::unexpected(
        update_failed("install", contract::CommandErrorCode::kUpdateInstallFailed, "cannot install the update"));
  }
  return {};
}

// Called just before the application quits or restarts, hence the flush.
void log_update_succeeded() {
  log_updater({.event = "update.succeeded", .stage = "install"});
  diagnostics::flush_app_log();
}

}  // namespace

// Rebuilds the text from the parsed numbers, so the result is a bare major.minor.patch. Unparsable
// and unstable versions give nothing.
std::optional<std::string> canonical_stable_version(std::string_view text) {
  auto version = webassets::parse_semantic_version(text);
  if (!version || !is_stable(*version)) return std::nullopt;
  return std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
}

// The filter handed to the facility's check; text that does not parse on either side means no
// upgrade. The running version may itself be a pre-release, the offered one may not.
bool accept_stable_upgrade(std::string_view running, const OfferedRelease& release) {
  auto offered = webassets::parse_semantic_version(release.version);
  auto current = webassets::parse_semantic_version(running);
  if (!offered || !current || !is_stable(*offered)) return false;
  // Compared as numbers, major first, so 1.10.0 ranks above 1.9.9. A lower offer is refused.
  const auto offered_core = std::tie(offered->major, offered->minor, offered->patch);
  const auto current_core = std::tie(current->major, current->minor, current->patch);
  if (offered_core != current_core) return offered_core > current_core;
  // With equal numbers only a pre-release moves on: 1.4.0-beta.1 accepts 1.4.0, while 1.4.0 does
  // not accept itself.
  return !current->pre_release.empty();
}

// Rewrites the date in its own time zone, not in UTC: "2024-05-01T12:30:00.5+02:00" becomes
// "2024-05-01 12:30:00.5 +02:00:00". Gives nothing for a date that does not parse.
std::optional<std::string> published_at_text(std::string_view pub_date) {
  auto instant = contract::parse_rfc3339(pub_date);
  if (!instant || pub_date.empty()) return std::nullopt;
  std::chrono::minutes offset{0};
  char sign = '+';
  if (pub_date.back() != 'Z' && pub_date.back() != 'z') {
    if (pub_date.size() < 6) return std::nullopt;
    // The last six characters are read as sign, two hour digits, colon and two minute digits;
    // "-03:30" gives an offset of -210 minutes.
    const std::string_view tail = pub_date.substr(pub_date.size() - 6);
    sign = tail[0];
    const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
    const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
    offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
    if (sign == '-') offset = -offset;
  }
  // The parsed instant is in UTC, so adding the offset restores the clock time that was written:
  // 10:30 plus two hours is 12:30 again.
  const auto local = *instant + offset;
  // floor rounds towards the past, so the time since midnight is not negative for dates before
  // 1970 either.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const auto since_midnight = local - day;
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(since_midnight);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since_midnight - hours);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_midnight - hours - minutes);
  const auto nanos = (since_midnight - hours - minutes - seconds).count();
  char fraction[16];
  // The padding to nine digits keeps the leading zeros of the fraction: 5000000 becomes
  // "005000000" and, once its trailing zeros are dropped, "005". A zero fraction keeps one digit,
  // "0".
  std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
  std::string fraction_text = fraction;
  while (fraction_text.size() > 1 && fraction_text.back() == '0') fraction_text.pop_back();
  const int year = static_cast<int>(date.year());
  // The sign is printed on its own, so the division and remainder must work on a positive number:
  // 210 gives 03 and 30.
  const long long offset_minutes = std::chrono::abs(offset).count();
  char text[96];
  // Hours are not padded, so nine o'clock prints as "9:00:00.0". The minus of a negative year is
  // also separate, so that the four digits stay padded.
  std::snprintf(text, sizeof text, "%s%04d-%02u-%02u %lld:%02lld:%02lld.%s %c%02lld:%02lld:00", year < 0 ? "-" : "",
                year < 0 ? -year : year, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(hours.count()), static_cast<long long>(minutes.count()),
                static_cast<long long>(seconds.count()), fraction_text.c_str(), offset.count() < 0 ? '-' : '+',
                offset_minutes / 60, offset_minutes % 60);
  return std::string(text);
}

Json update_info_from_release(const OfferedRelease& release) {
  Json info = Json::object();
  info["version"] = release.version;
  // Trimming serves only the test: blank notes are left out, other notes are passed on with their
  // spacing intact.
  if (release.notes && !trim_unicode_space(*release.notes).empty()) info["notes"] = *release.notes;
  if (release.pub_date) {
    // A date that cannot be read drops the field and does not fail the check.
    if (auto published = published_at_text(*release.pub_date)) info["published_at"] = *published;
  }
  return info;
}

// Logs the failure and returns the matching error, so one call per failure is enough. The code
// picks the event; codes without a branch, such as kUpdateNotAvailable and kUpdateChanged, stay
// under update.check_finished. Only kUpdateBusy counts as "denied".
CommandError update_failed(std::string_view stage, contract::CommandErrorCode code, std::string_view message) {
  std::string_view event = "update.check_finished";
  std::string_view outcome = "failure";
  if (code == contract::CommandErrorCode::kUpdateBusy) {
    event = "update.install_failed";
    outcome = "denied";
  } else if (code == contract::CommandErrorCode::kUpdateInstallFailed) {
    event = "update.install_failed";
  } else if (code == contract::CommandErrorCode::kUpdateDownloadFailed) {
    event = "update.download_finished";
  } else if (code == contract::CommandErrorCode::kUpdateSignatureFailed) {
    event = "update.verify_failed";
  } else if (code == contract::CommandErrorCode::kUpdateBlockedRouterState ||
             code == contract::CommandErrorCode::kUpdateBlockedLegacyRouter) {
    event = "update.preflight";
  }
  log_updater({.level = "error",
               .event = event,
               .outcome = outcome,
               .code = contract::command_error_code_text(code),
               .stage = stage});
  return stage_error(code, message, stage);
}

// On success the pointer is not null and the facility is configured, so callers use it without a
// test. It is only borrowed from the shell.
std::expected<UpdaterFacility*, CommandError> configured_updater(DesktopShell& shell) {
  UpdaterFacility* updater = shell.updater();
  if (updater == nullptr || !updater->configured()) {
    // The reason stays with the facility: a build without a release host is not an error.
    log_updater({.level = "error",
                 .event = "update.check_finished",
                 .outcome = "failure",
                 .code = "UPDATE_NOT_CONFIGURED",
                 .stage = "configure"});
    return std::unexpected(stage_error(contract::CommandErrorCode::kUpdateNotConfigured,
                                       "online updates are unavailable in this build", "configure"));
  }
  return updater;
}

std::expected<Json, CommandError> update_check(DesktopShell& shell) {
  log_updater({.event = "update.check_started", .stage = "check", .wait = false});
  auto updater = configured_updater(shell);
  if (!updater) return std::unexpected(updater.error());
  auto offered = (*updater)->check(kUpdateCheckTimeout, accept_stable_upgrade);
  // The outer result tells whether the check worked, the inner optional whether a release was
  // offered. No release is a normal answer, not an error.
  if (!offered)
    return std::unexpected(
        update_failed("check", contract::CommandErrorCode::kUpdateCheckFailed, "cannot check for updates"));
  if (!*offered) {
    log_updater({.event = "update.check_finished", .stage = "check", .wait = false});
  } else if (auto version = canonical_stable_version((*offered)->version)) {
    log_updater({.event = "update.available", .stage = "check", .detail = {{"version", *version}}, .wait = false});
  }
  Json answer = Json::object();
  // The arrow steps through the outer result, so this asks the inner optional.
  answer["available"] = offered->has_value();
  answer["current_version"] = std::string(contract::kVersion);
  if (*offered) answer["update"] = update_info_from_release(**offered);
  return answer;
}

// Returns the text as given, not a canonical form. Success means that it parses, which
// update_install and run_install rely on when they parse it again.
std::expected<std::string, CommandError> validate_update_version(std::string_view version) {
  auto parsed = webassets::parse_semantic_version(version);
  if (!parsed) return std::unexpected(contract::new_command_error("INVALID_PARAMS", "version must be valid SemVer"));
  if (!is_stable(*parsed)) {
    return std::unexpected(contract::new_command_error("INVALID_PARAMS", "version must identify a stable release"));
  }
  return std::string(version);
}

// False means go on, true means stop the router first, and an error means the update must not
// proceed.
std::expected<bool, CommandError> update_preflight(const contract::RouterStatus& status) {
  const std::string& state = status.state;
  const std::optional<std::string>& owner = status.owner;
  // Stays empty unless a listed pair of state and owner matches, so an unknown state blocks the
  // update. "degraded" shows the role of the owner: desktop gives true, cli gives false, and no
  // owner gives an error.
  std::optional<bool> decision;
  if (state == "absent" && !owner) decision = false;
  if (owner == "desktop" && (state == "start_failed")) decision = false;
  if (owner == "desktop" && (state == "degraded" || state == "desktop_owned" || state == "legacy_managed")) {
    decision = true;
  }
  // A router owned by the command line is left running during the update.
  if (owner == "cli" && (state == "degraded" || state == "external_compatible")) decision = false;
  if (!decision) {
    log_updater({.level = "error",
                 .event = "update.preflight",
                 .outcome = "failure",
                 .code = "UPDATE_BLOCKED_ROUTER_STATE",
                 .stage = "preflight",
                 .detail = router_state_detail(status)});
    return std::unexpected(stage_error(contract::CommandErrorCode::kUpdateBlockedRouterState,
                                       "correlated router state could not be verified before the update", "preflight"));
  }
  log_updater({.event = "update.preflight", .stage = "preflight", .detail = router_state_detail(status)});
  return *decision;
}

std::expected<void, std::string> install_update_package(const std::vector<std::uint8_t>& package,
                                                        const std::filesystem::path& program,
                                                        const std::filesystem::path& temp_dir) {
  // Only a Linux executable replaces the program; nothing is written otherwise.
  if (package.size() < 4 || package[0] != 0x7f || package[1] != 'E' || package[2] != 'L' || package[3] != 'F') {
    return std::unexpected(std::string("the package is not a Linux executable"));
  }
  // A bare file name is refused too, as it does not say which folder holds the program.
  if (program.empty() || !program.has_parent_path()) return std::unexpected(std::string("the program is unknown"));
  std::error_code error;
  std::filesystem::path base = temp_dir.empty() ? std::filesystem::temp_directory_path(error) : temp_dir;
  if (error) return std::unexpected(std::string("no temporary folder"));
  // mkdtemp writes the final name over the X characters, so the pattern must be a modifiable
  // string and `folder` is read from it only afterwards.
  std::string pattern = (base / "vornelith-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("cannot create the update folder"));
  const std::filesystem::path folder = pattern;
  const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());

  // The inner function gives every early return one exit, so the temporary folder is removed on
  // success and failure alike.
  auto outcome = [&]() -> std::expected<void, std::string> {
    auto staged =
        platform::write_new_private_file(folder / program.filename(), bytes, {.temp_prefix = ".stage-", .mode = 0700});
    // A package that cannot be written here ends the attempt before the program file is touched.
    if (!staged) return std::unexpected(std::string("cannot stage the package"));
    // Beside the program, then renamed over it: a crash leaves the old or the new one whole.
    auto replaced = platform::write_private_file(
        program, bytes, {.temp_prefix = "." + program.filename().string() + ".update-", .mode = 0755});
    if (!replaced) return std::unexpected(std::string("cannot replace the program"));
    return {};
  }();
  // The error code keeps a failed clean-up from throwing, and it is not looked at: a leftover
  // folder does not change the outcome.
  std::filesystem::remove_all(folder, error);
  return outcome;
}

// An empty optional means that the restart was requested and there is no answer to give. Otherwise
// the result is an error, or a JSON null when the update succeeded and the application is
// quitting.
std::optional<std::expected<Json, CommandError>> update_install(DesktopShell& shell,
                                                                const std::shared_ptr<LifecycleState>& lifecycle,
                                                                std::string_view version,
                                                                const UpdateInstallHooks& hooks) {
  diagnostics::new_log_operation_id();
  log_updater({.event = "update.install_requested", .stage = "install"});
  auto fail = [](CommandError error) -> std::expected<Json, CommandError> {
    return std::unexpected(log_command_failure(std::move(error)));
  };
  // Comes before the slot is taken, so a bad version can return without giving anything back.
  auto valid = validate_update_version(version);
  if (!valid) return fail(valid.error());
  if (!lifecycle->try_begin_lifecycle_operation()) {
    return fail(update_failed("lifecycle", contract::CommandErrorCode::kUpdateBusy,
                              "another lifecycle operation is in progress"));
  }
  // The dereference relies on the validation above. Its errors come back as values, so the slot is
  // given up below on failure as well.
  auto result = run_install(shell, *webassets::parse_semantic_version(*valid), hooks);
  // Ends the operation and learns whether a quit was confirmed in the meantime. If so the
  // application quits even after a failed install, and a successful one does not restart it.
  if (lifecycle->finish_lifecycle_operation() == QuitAnswer::kConfirmed) {
    if (result) log_update_succeeded();
    if (hooks.quit_app) hooks.quit_app();
    if (!result) return fail(result.error());
    return Json(nullptr);
  }
  // The slot is already free at this point, so another attempt can follow.
  if (!result) return fail(result.error());
  // Nothing else may start now: the slot is taken for good until the restart.
  (void)lifecycle->begin_app_exit();
  (void)lifecycle->begin_quit_operation();
  // Must precede the restart, since it flushes the log.
  log_update_succeeded();
  shell.restart_application();
  return std::nullopt;
}

// The hooks share ownership of `state` but hold `runtime` by reference, so the runtime must
// outlive them. Each router hook blocks its caller until the answer arrives.
UpdateInstallHooks application_install_hooks(DesktopShell& /*shell*/, const std::shared_ptr<AppState>& state,
                                             AsyncRuntime& runtime, std::function<void()> quit_app) {
  UpdateInstallHooks hooks;
  hooks.router_status = [state] {
    // Capturing the local `state` by reference works because wait_for does not return before the
    // callback has run.
    return wait_for<contract::RouterStatus>([&state](auto done) {
      call_router_status(state->manager, contract::Method::kRouterStatus, Json::object(), std::move(done));
    });
  };
  hooks.stop_router = [state, &runtime] {
    return wait_for<contract::RouterStatus>(
        [&](auto done) { orchestrate_router_stop(state->manager, state->scheduler, runtime, std::move(done)); });
  };
  // The outcome is dropped because run_install is already on its way to return the install error.
  hooks.start_router = [state, &runtime] {
    (void)wait_for<contract::RouterStatus>(
        [&](auto done) { orchestrate_router_start(state->manager, state->scheduler, runtime, std::move(done)); });
  };
  hooks.quit_app = std::move(quit_app);
  return hooks;
}

}  // namespace lorq::desktop
