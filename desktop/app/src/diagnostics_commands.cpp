// diagnostics_collect, diagnostics_snapshot and export_support_bundle.
#include <lorq/contract/command_error_code.hpp>
#include <lorq/desktop/diagnostics_commands.hpp>

#include <lorq/platform/blocking_pool.hpp>

#include <lorq/desktop/desktop_state.hpp>
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/diagnostics/support_bundle.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::CommandError;
using contract::Json;

// The start of the UTF-8 character that holds byte `at` (or `at` itself at a boundary).
std::size_t character_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) --at;
  // Continuation bytes have the form 10xxxxxx and are stepped over backwards. In the bytes 61 C3
  // A9, position 2 moves back to 1, where the character starts; a position equal to the size is
  // returned as it is.
  return at;
}

// Empty text needs no separator, so a summary made of the failure line alone does not open with a
// blank line.
bool needs_separator(std::string_view text) { return !text.empty() && text.back() != '\n'; }

asio::awaitable<CommandAnswer> diagnostics_collect(CommandInputs& in) {
  const ManagerClient& manager = in.state->manager;
  auto reply = co_await await_manager_value(manager, contract::Method::kDiagnosticsCollect, Json::object());
  // Starts as the invalid-response error, which stands when a reply arrives but does not decode;
  // the other two outcomes replace it below.
  std::expected<contract::Diagnostics, CommandError> collected = std::unexpected(invalid_result_response_error());
  if (!reply) {
    collected = std::unexpected(std::move(reply.error()));
  } else if (auto decoded = contract::diagnostics_from_value(reply->value)) {
    collected = std::move(*decoded);
  }
  std::optional<contract::ManagerFailure> recorded;
  // Read after the await, so a failure recorded while this call was under way is included.
  if (manager.diagnostics()) recorded = contract::last_manager_diagnostic(*manager.diagnostics());
  co_return contract::encode_json(complete_diagnostics(std::move(collected), recorded));
}

CommandAnswer diagnostics_snapshot(CommandInputs& in) {
  const diagnostics::DiagnosticSnapshot snapshot = current_diagnostic_snapshot(in.state->diagnostics);
  auto value = diagnostics::diagnostic_snapshot_to_value(snapshot);
  if (!value || !value->is_object()) {
    return command_failed(
        contract::new_command_error(contract::CommandErrorCode::kSnapshotFailed, "cannot encode diagnostic snapshot"));
  }
  (*value)["summary"] = diagnostics::diagnostic_snapshot_text(snapshot);
  // A generic object: members in ascending byte order of their names.
  return contract::sorted_copy(*value);
}

using ExportResult = std::expected<std::filesystem::path, CommandError>;

asio::awaitable<CommandAnswer> export_support_bundle(CommandInputs& in) {
  const diagnostics::DiagnosticSnapshot snapshot = current_diagnostic_snapshot(in.state->diagnostics);
  // The file copy is a courtesy; the bundle carries the same snapshot either way.
  (void)diagnostics::write_diagnostic_snapshot(snapshot, in.state->diagnostics.snapshot_path());
  DesktopShell* shell = in.app;
  const std::filesystem::path log_dir = in.state->paths.log_dir;
  ExportResult result = co_await await_callback<ExportResult>([&](auto reply) {
    // The dialog and the file work block: a job on the blocking pool, awaited.
    platform::blocking_pool().post([reply, snapshot, log_dir, shell]() mutable {
      // The coroutine resumes only through reply, so an exception has to become an answer here;
      // otherwise the command would stay waiting.
      try {
        reply(diagnostics::write_support_bundle(snapshot, log_dir, [shell](const std::string& name) {
          return shell->pick_save_file(SaveDialogPurpose::kSupportBundle, name, "ZIP", "zip");
        }));
      } catch (...) {
        reply(std::unexpected(
            contract::new_command_error(contract::CommandErrorCode::kExportFailed, "export task failed")));
      }
    });
  });
  if (!result) co_return command_failed(std::move(result.error()));
  // The path written, so that the page can say where the bundle went.
  co_return Json(result->string());
}

}  // namespace

std::string append_recent_failure(std::string summary, const contract::ManagerFailure& failure) {
  const std::string line = "manager recent_failure stage=" + failure.stage + " code=" + failure.code + "\n";
  // The whole line is searched for, newline included, so a summary that already carries this
  // failure does not get it twice.
  if (summary.find(line) != std::string::npos) return summary;
  // The size test counts the separator. With a limit of 100 and a line of 40 bytes, room is 59,
  // and 59 + 1 + 40 gives exactly 100. Moving the cut back to a character start only shortens the
  // text, so the limit still holds. The end of the old summary is what gets lost, not the failure
  // line.
  if (summary.size() + (needs_separator(summary) ? 1 : 0) + line.size() > kMaxDiagnosticsSummary) {
    // Room for the line and a separator; the cut text decides whether one is needed.
    const std::size_t room = kMaxDiagnosticsSummary > line.size() + 1 ? kMaxDiagnosticsSummary - line.size() - 1 : 0;
    summary.resize(character_start(summary, std::min(room, summary.size())));
  }
  if (needs_separator(summary)) summary.push_back('\n');
  return summary + line;
}

// Folds success and failure into one Diagnostics value, so the page gets a summary even when the
// manager could not be asked.
contract::Diagnostics complete_diagnostics(std::expected<contract::Diagnostics, CommandError> collected,
                                           const std::optional<contract::ManagerFailure>& recorded) {
  if (collected) {
    contract::Diagnostics answer = std::move(*collected);
    // A failure reported by the manager itself takes precedence; the locally recorded one only
    // fills the gap.
    if (!answer.manager_failure) answer.manager_failure = recorded;
    if (answer.manager_failure)
      answer.summary = append_recent_failure(std::move(answer.summary), *answer.manager_failure);
    return answer;
  }
  std::optional<contract::ManagerFailure> pair = recorded;
  // The recorded failure comes first here as well. The call's own error can stand in only if it
  // has a stage, because the summary names both stage and code.
  if (!pair && collected.error().stage)
    pair = contract::ManagerFailure{*collected.error().stage, collected.error().code};
  contract::Diagnostics answer;
  if (pair) {
    answer.summary = "manager bootstrap stage=" + pair->stage + " code=" + pair->code;
    // Moved only after the summary has been built from it.
    answer.manager_failure = std::move(pair);
  } else {
    answer.summary = "manager unavailable";
  }
  return answer;
}

void register_diagnostics_commands(CommandDispatcher& dispatcher) {
  // The two coroutines are registered as deferred because they await a reply or a dialog; the
  // snapshot command answers directly from its body.
  dispatcher.register_deferred("diagnostics_collect", command_task(diagnostics_collect));
  dispatcher.register_body("diagnostics_snapshot", diagnostics_snapshot);
  dispatcher.register_deferred("export_support_bundle", command_task(export_support_bundle));
}

}  // namespace lorq::desktop
