/*
 * Turns a workbench error kind into its code and its message. Both lookups index one table by the
 * enum's numeric value, and the command error is built from the two, then logged under its code
 * before it is returned.
 */
#include <lorq/workbench/error_kind.hpp>

#include <array>
#include <utility>

#include <lorq/diagnostics/app_log.hpp>

namespace lorq::workbench {
namespace {

// A row's position is its key, so the rows must follow the numeric order of WorkbenchErrorKind:
// value 0 gives WORKBENCH_BUSY, value 16 WORKBENCH_FAILED. Raising the size without adding a row
// still compiles and leaves empty texts at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTexts = {{
    {"WORKBENCH_BUSY", "a workbench operation is already running"},
    {"WORKBENCH_NOT_READY", "the workbench is not ready"},
    {"WORKBENCH_INPUT_EMPTY", "message text is empty"},
    {"WORKBENCH_INPUT_TOO_LARGE", "message or prompt exceeds the size limit"},
    {"WORKBENCH_IMAGE_INVALID", "the image is not a static PNG, JPEG, or WebP"},
    {"WORKBENCH_IMAGE_TOO_LARGE", "the image exceeds the size or pixel limit"},
    {"WORKBENCH_NO_REFERENCE", "edit requires a reference image in this conversation"},
    {"WORKBENCH_STORE_CORRUPT", "workbench storage is unreadable"},
    {"WORKBENCH_STORE_INCOMPATIBLE", "workbench storage needs a newer app"},
    {"WORKBENCH_CANCELLED", "the operation was cancelled"},
    {"WORKBENCH_INTERRUPTED", "the operation was interrupted"},
    {"WORKBENCH_CHAT_FAILED", "the chat request failed"},
    {"WORKBENCH_IMAGE_FAILED", "the image request failed"},
    {"WORKBENCH_TIMEOUT", "the request timed out"},
    {"WORKBENCH_IDENTITY", "the local router identity changed"},
    {"WORKBENCH_REDIAL", "the trusted connection had to redial"},
    {"WORKBENCH_FAILED", "the workbench operation failed"},
}};

}  // namespace

// Indexing is unchecked, so kind must be within 0 to 16. The view points at a literal and stays
// valid.
std::string_view workbench_error_code(WorkbenchErrorKind kind) { return kTexts[static_cast<std::size_t>(kind)].first; }

std::string_view workbench_error_message(WorkbenchErrorKind kind) {
  return kTexts[static_cast<std::size_t>(kind)].second;
}

// Logs on each call, so build the error once per failed command.
contract::CommandError workbench_command_error(WorkbenchErrorKind kind) {
  auto error = contract::new_command_error(workbench_error_code(kind), workbench_error_message(kind));
  diagnostics::log_app_event(diagnostics::AppLogEvent{
      .level = "error", .event = "command.failed", .component = "command", .outcome = "failure", .code = error.code});
  return error;
}

}  // namespace lorq::workbench
