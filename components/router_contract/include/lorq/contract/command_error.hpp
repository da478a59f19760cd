#pragma once
// The error of every command the window invokes, and of the desktop's manager client.
//
// The window receives {code, message, details?, params?, stage?} with its members in
// alphabetical order; `recoverable` stays on the native side. The record owns its texts;
// copies are whole.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::contract {

struct CommandError {
  // Upper-case words joined by underscores ("INVALID_PARAMS"); not checked.
  std::string code;
  // A short English sentence without a final stop.
  std::string message;
  // Only ever set through `command_error_with_details`, which checks it.
  std::optional<ErrorDetails> details;
  // The values the page's own sentence for this failure names besides the details (where
  // reading a text stopped, the model a rule refused), by name; only ever set through
  // `command_error_with_param`, which checks them.
  std::map<std::string, std::string> params;
  // The step at which the failure happened ("watchdog_timeout"), when the producer says.
  std::optional<std::string> stage;
  // Never sent to the window.
  bool recoverable = false;

  bool operator==(const CommandError&) const = default;
};

// A command error with the given code and message, no details, no stage, not recoverable.
CommandError new_command_error(std::string_view code, std::string_view message);

// `error` with details {path, rule} when both pass the checks, otherwise `error` as it was:
//   - the path starts with "/", has at most 1,024 bytes, is well-formed UTF-8 and holds no
//     control character (below U+0020 or U+007F to U+009F);
//   - the rule has 1 to 64 bytes, each a digit, "_" or a lower-case letter a to z.
// Never fails and never says which check refused.
CommandError command_error_with_details(CommandError error, std::string_view path, std::string_view rule);

// `error` with the value `value` under `name` in its params when both pass the checks,
// otherwise `error` as it was:
//   - the name has 1 to 32 bytes, each "_" or a lower-case letter a to z;
//   - the value has 1 to 1,024 bytes, is well-formed UTF-8 and holds no control character.
// Never fails and never says which check refused.
CommandError command_error_with_param(CommandError error, std::string_view name, std::string_view value);

// MODEL_CONFIG_INVALID "Agent model configuration is invalid", with {path, rule} as details
// when they pass the checks.
CommandError model_config_invalid_error(std::string_view path, std::string_view rule);
// CREDENTIAL_IO_ERROR "credential file operation failed"
CommandError credential_io_error();
// MANAGER_FAILED "the manager is unavailable; restart the desktop application", recoverable.
CommandError manager_failed_error();
// CREDENTIAL_INVALID "credential file is malformed; save the credential again"
CommandError credential_invalid_error();
// CREDENTIAL_NOT_FOUND "credential is not configured"
CommandError credential_not_found_error();
// CREDENTIAL_LOCK_TIMEOUT "another credential operation is in progress"
CommandError credential_lock_timeout_error();

// "CODE: message"
std::string format_command_error(const CommandError& error);

// CommandError { code: "...", message: "...", details: None, params: {}, stage: None, recoverable: false }
std::string debug_text(const CommandError& error);

// The window's JSON form: code, details (when present), message, params (when any, an
// object of texts in name order), stage (when present), in that order; absent members are
// left out, never null.
Json command_error_json(const CommandError& error);

// The error value a failed command hands to the window: the JSON form above. Building it
// cannot fail; text that is not UTF-8 is replaced when the value is written out.
Json command_error_to_ipc(const CommandError& error);

// Command errors are written, never read, through the record codec.
template <>
struct JsonCodec<CommandError> {
  static Json encode(const CommandError& error) { return command_error_json(error); }
};

}  // namespace lorq::contract
