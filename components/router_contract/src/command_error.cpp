/*
 * Builds command errors and writes them as a short line, a debug text or JSON. The builders take
 * an error by value and give it back, so calls can be nested, each adding one part. Details and
 * parameters are checked for length and characters first; a part that fails is left out without a
 * signal, and the error itself still comes back. The functions without arguments fix the code and
 * message of recurring failures.
 */
#include <lorq/contract/command_error.hpp>

#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/utf8_sequences.hpp>

namespace lorq::contract {
namespace {

constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxRuleBytes = 64;
constexpr std::size_t kMaxParamNameBytes = 32;
constexpr std::size_t kMaxParamValueBytes = 1024;

// Well-formed UTF-8 without a control character (below U+0020 or U+007F to U+009F).
bool plain_text(std::string_view text) {
  bool control = false;
  const bool well_formed = detail::for_each_scalar(text, [&](char32_t c) {
    // Tested on scalars, not bytes: 0x89 is an ordinary second byte in "É" (C3 89), while the
    // control U+0085 arrives as C2 85.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
  });
  // Both answers are needed, because decoding stops at an ill-formed sequence and may not have
  // reached a later control character.
  return well_formed && !control;
}

bool path_allowed(std::string_view path) {
  // The limit counts bytes, so a path with non-ASCII characters may hold fewer than 1024 of them.
  if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes) return false;
  return plain_text(path);
}

bool param_name_allowed(std::string_view name) {
  if (name.empty() || name.size() > kMaxParamNameBytes) return false;
  for (const char c : name) {
    // Digits are refused here, though rule_allowed takes them.
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

bool rule_allowed(std::string_view rule) {
  if (rule.empty() || rule.size() > kMaxRuleBytes) return false;
  for (const char c : rule) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

CommandError new_command_error(std::string_view code, std::string_view message) {
  CommandError error;
  error.code = std::string(code);
  error.message = std::string(message);
  return error;
}

CommandError new_command_error(CommandErrorCode code, std::string_view message) {
  // A code outside the name table gives an error with an empty code text.
  return new_command_error(command_error_code_text(code), message);
}

CommandError command_error_with_details(CommandError error, std::string_view path, std::string_view rule) {
  // Path and rule go in together or not at all: a good path with a bad rule adds nothing, and
  // details that were already there stay.
  if (path_allowed(path) && rule_allowed(rule)) {
    error.details = ErrorDetails{std::string(path), std::string(rule)};
  }
  return error;
}

CommandError command_error_with_param(CommandError error, std::string_view name, std::string_view value) {
  // An empty value is refused like an overlong one, and a parameter stored earlier under that name
  // then keeps its value.
  if (param_name_allowed(name) && !value.empty() && value.size() <= kMaxParamValueBytes && plain_text(value)) {
    // A repeated name replaces the earlier value.
    error.params.insert_or_assign(std::string(name), std::string(value));
  }
  return error;
}

CommandError model_config_invalid_error(std::string_view path, std::string_view rule) {
  // With an unfit path or rule the caller still gets this error, only without details.
  return command_error_with_details(new_command_error("MODEL_CONFIG_INVALID", "Agent model configuration is invalid"),
                                    path, rule);
}

CommandError credential_io_error() {
  return new_command_error(contract::CommandErrorCode::kCredentialIoError, "credential file operation failed");
}

CommandError manager_failed_error() {
  CommandError error = new_command_error(contract::CommandErrorCode::kManagerFailed,
                                         "the manager is unavailable; restart the desktop application");
  // Callers and debug_text see this flag; command_error_json does not write it.
  error.recoverable = true;
  return error;
}

CommandError credential_invalid_error() {
  return new_command_error(contract::CommandErrorCode::kCredentialInvalid,
                           "credential file is malformed; save the credential again");
}

CommandError credential_not_found_error() {
  return new_command_error(contract::CommandErrorCode::kCredentialNotFound, "credential is not configured");
}

CommandError credential_lock_timeout_error() {
  return new_command_error(contract::CommandErrorCode::kCredentialLockTimeout,
                           "another credential operation is in progress");
}

std::string format_command_error(const CommandError& error) { return error.code + ": " + error.message; }

std::string debug_text(const CommandError& error) {
  std::string details = "None";
  if (error.details) details = "Some(" + debug_text(*error.details) + ")";
  std::string params = "{";
  for (const auto& [name, value] : error.params) {
    // More than the opening brace means that a parameter is already there, so a comma goes before
    // the next one.
    if (params.size() > 1) params += ", ";
    params += codec::debug_string(name) + ": " + codec::debug_string(value);
  }
  params += "}";
  std::string stage = "None";
  if (error.stage) stage = "Some(" + codec::debug_string(*error.stage) + ")";
  return "CommandError { code: " + codec::debug_string(error.code) +
         ", message: " + codec::debug_string(error.message) + ", details: " + details + ", params: " + params +
         ", stage: " + stage + ", recoverable: " + (error.recoverable ? "true" : "false") + " }";
}

Json command_error_json(const CommandError& error) {
  // Alphabetical order, as the window's sorted map gives it.
  Json out = Json::object();
  out["code"] = error.code;
  // Missing details, empty params and an unset stage are left out of the object, not written as
  // null, so readers must accept their absence.
  if (error.details) {
    Json details = Json::object();
    details["path"] = error.details->path;
    details["rule"] = error.details->rule;
    out["details"] = std::move(details);
  }
  out["message"] = error.message;
  if (!error.params.empty()) {
    Json params = Json::object();
    for (const auto& [name, value] : error.params) params[name] = value;
    out["params"] = std::move(params);
  }
  if (error.stage) out["stage"] = *error.stage;
  return out;
}

Json command_error_to_ipc(const CommandError& error) { return command_error_json(error); }

}  // namespace lorq::contract
