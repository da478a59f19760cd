/*
 * Builds ProtocolError values and renders errors as JSON or as debug text. The builders all end in
 * protocol_error_with_details, which passes the message through redact_message before the error is
 * constructed. A new builder should take the same way, or its message skips that step.
 */
#include <lorq/contract/protocol_error.hpp>

#include <lorq/contract/redaction.hpp>

namespace lorq::contract {
namespace {

// Follows Rust's Debug form: no value gives None, the text a gives Some("a").
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + codec::debug_string(*value) + ")";
}

}  // namespace

ProtocolError protocol_error_with_details(ErrorCode code, std::string_view message,
                                          std::optional<ErrorDetails> details) {
  return ProtocolError(code, redact_message(message), std::move(details));
}

ProtocolError protocol_error(ErrorCode code, std::string_view message) {
  return protocol_error_with_details(code, message, std::nullopt);
}

ProtocolError protocol_error_from_operation(const OperationError& error) {
  std::optional<ErrorDetails> details;
  // Details need both parts: an error with a path but no rule gets no details, and the path is
  // dropped.
  if (error.path && error.rule) details = ErrorDetails{*error.path, *error.rule};
  return protocol_error_with_details(error.code, error.message, std::move(details));
}

Json protocol_error_json(const ProtocolError& error) {
  Json out = Json::object();
  out["code"] = error_code_text(error.code());
  out["message"] = error.message();
  // Without details the key is left out of the object, not set to null.
  if (const auto& details = error.details()) {
    Json inner = Json::object();
    inner["path"] = details->path;
    inner["rule"] = details->rule;
    out["details"] = std::move(inner);
  }
  return out;
}

std::string debug_text(const ErrorDetails& details) {
  return "ErrorDetails { path: " + codec::debug_string(details.path) + ", rule: " + codec::debug_string(details.rule) +
         " }";
}

std::string debug_text(const ProtocolError& error) {
  std::string details = "None";
  if (error.details()) details = "Some(" + debug_text(*error.details()) + ")";
  return "ProtocolError { code: " + error_code_debug_name(error.code()) +
         ", message: " + codec::debug_string(error.message()) + ", details: " + details + " }";
}

std::string debug_text(const OperationError& error) {
  return "OperationError { code: " + error_code_debug_name(error.code) +
         ", message: " + codec::debug_string(error.message) + ", path: " + debug_optional(error.path) +
         ", rule: " + debug_optional(error.rule) + " }";
}

}  // namespace lorq::contract
