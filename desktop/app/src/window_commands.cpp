// set_native_language, desktop_paths, window_visibility, resolve_app_quit,
// open_log_location, open_github_releases, clipboard_write_text and app_logs.
#include <system_error>

#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/unicode_text.hpp>
#include <lorq/diagnostics/app_log.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

using contract::Json;
using contract::new_command_error;

// The error text in app_logs spells this number out, so the two have to change together.
constexpr std::uint16_t kMaxAppLogRecords = 200;
// Above the largest file a write may render (2 MiB), so any planned content fits.
constexpr std::size_t kMaxClipboardTextBytes = 4'194'304;

// Hands the language to the workbench first and then to the native interface. The settings record
// is written only when the native step has succeeded.
CommandAnswer set_native_language(CommandInputs& in) {
  const auto& language = in.args.at(0).get_ref<const std::string&>();
  // The match is exact: "en-US" or "zh" is refused. The steps below rely on just two values being
  // left.
  if (language != "zh-CN" && language != "en") {
    return command_failed(new_command_error("INVALID_PARAMS", "language must be zh-CN or en"));
  }
  const SetupFacilities& facilities = in.context->config().facilities;
  facilities.set_workbench_language(in.state->workbench, language);
  // The flag is true for "en" and false for "zh-CN"; a third language would need more than this
  // bool.
  if (!facilities.apply_native_language(*in.app, language == "en")) {
    return command_failed(new_command_error(contract::CommandErrorCode::kNativeUiUpdateFailed,
                                            "could not update native interface language"));
  }
  diagnostics::AppLogEvent event;
  event.level = "info";
  event.event = "settings.changed";
  event.component = "settings";
  event.outcome = "success";
  event.detail = {{"language", language}};
  event.wait_for_write = true;
  diagnostics::log_app_event(event);
  return Json(nullptr);
}

// A native path is a run of bytes that need not be UTF-8, while JSON text must be. The result is
// for display: for such a path it differs from the real one.
std::string path_text(const std::filesystem::path& path) { return contract::to_valid_utf8(path.native()); }

CommandAnswer desktop_paths(CommandInputs& in) {
  const auto& paths = in.state->paths;
  Json answer = Json::object();
  answer["data_dir"] = path_text(paths.data_dir);
  answer["log_directory"] = path_text(paths.log_dir);
  answer["credentials_path"] = path_text(paths.credential_path);
  // A fixed answer that does not depend on the state of the app.
  answer["can_prepare_for_uninstall"] = false;
  return answer;
}

CommandAnswer window_visibility(CommandInputs& in) {
  // Stores the flag, then wakes both pollers, also when the value did not change.
  in.state->scheduler.set_visible(in.args.at(0).get<bool>());
  // Null is the answer of a command that succeeded and has nothing to report.
  return Json(nullptr);
}

// A refusal is passed on like a confirmation, so the facility hears of both and can settle the
// pending request.
CommandAnswer resolve_app_quit(CommandInputs& in) {
  const bool confirmed = contract::decode_json<ResolveAppQuitRequest>(in.args.at(0))->confirmed;
  in.context->config().facilities.resolve_quit_request(*in.app, in.state->lifecycle, confirmed);
  return Json(nullptr);
}

// Opens the log directory or, when it is not there, its parent. The fallback goes up one level
// only, and the parent is not tested before the opener gets it.
CommandAnswer open_log_location(CommandInputs& in) {
  std::filesystem::path target = in.state->paths.log_dir;
  std::error_code error;
  // The overload with an error code returns false instead of throwing. The code itself is not
  // read, since a missing and an unreadable directory take the same fallback.
  if (!std::filesystem::is_directory(target, error)) {
    // A bare "logs" has no parent path, and the parent of "/" is "/" itself; in both cases there
    // is nowhere to go up to.
    if (!target.has_parent_path() || target.parent_path() == target) {
      return command_failed(new_command_error(contract::CommandErrorCode::kInvalidPath, "log location is unavailable"));
    }
    target = target.parent_path();
  }
  if (!in.app->open_with_system_opener(target.native())) {
    return command_failed(new_command_error(contract::CommandErrorCode::kOpenFailed, "cannot open the log location"));
  }
  return Json(nullptr);
}

CommandAnswer open_github_releases(CommandInputs& in) {
  // The address comes from the configuration and not from the page. An empty one gives the same
  // error as an opener that fails.
  const std::string& url = in.context->config().release_page_url;
  if (url.empty() || !in.app->open_with_system_opener(url)) {
    return command_failed(new_command_error(contract::CommandErrorCode::kOpenFailed, "cannot open the release page"));
  }
  return Json(nullptr);
}

// The page's copy buttons come here: the web view lets a page write the clipboard only
// straight from a press, and each copy waits for a native answer first. The text is never
// logged.
CommandAnswer clipboard_write_text(CommandInputs& in) {
  // Taken as a mutable reference so that up to 4 MiB can be moved out instead of copied. The
  // argument must not be read after the move below.
  auto& text = in.args.at(0).get_ref<std::string&>();
  // The size is in bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
  // Exactly 4194304 bytes still pass.
  if (text.size() > kMaxClipboardTextBytes) {
    return command_failed(new_command_error("INVALID_PARAMS", "clipboard text must be at most 4194304 bytes"));
  }
  if (!in.app->set_clipboard_text(std::move(text))) {
    return command_failed(
        new_command_error(contract::CommandErrorCode::kClipboardWriteFailed, "cannot write the clipboard"));
  }
  return Json(nullptr);
}

CommandAnswer app_logs(CommandInputs& in) {
  const auto limit = in.args.at(0).get<std::uint16_t>();
  if (limit < 1 || limit > kMaxAppLogRecords) {
    return command_failed(new_command_error("INVALID_PARAMS", "log limit must be between 1 and 200"));
  }
  // Starts as an array, so an empty log answers [] and not null.
  Json records = Json::array();
  for (const auto& record : diagnostics::read_app_log(limit))
    records.push_back(diagnostics::app_log_record_json(record));
  Json answer = Json::object();
  answer["records"] = std::move(records);
  return answer;
}

}  // namespace

// These names are what the page calls, so renaming one breaks its caller. The bodies are plain
// functions whose answer is ready when they return.
void register_window_shell_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_body("set_native_language", set_native_language);
  dispatcher.register_body("desktop_paths", desktop_paths);
  dispatcher.register_body("window_visibility", window_visibility);
  dispatcher.register_body("resolve_app_quit", resolve_app_quit);
  dispatcher.register_body("open_log_location", open_log_location);
  dispatcher.register_body("open_github_releases", open_github_releases);
  dispatcher.register_body("clipboard_write_text", clipboard_write_text);
  dispatcher.register_body("app_logs", app_logs);
}

}  // namespace lorq::desktop
