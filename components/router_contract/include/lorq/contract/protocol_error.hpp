#pragma once
// Errors of the management protocol.
//
// `ProtocolError` is the error half of a management response: a code, a public message and
// optional details that locate the rejected value. Its message is redacted when the error
// is made, so neither its JSON nor its diagnostic form can show a secret the caller passed
// in; only `protocol_error` and `protocol_error_with_details` make one.
//
// `OperationError` is the error of the agent operations; the manager turns it into a
// `ProtocolError` at its boundary with `protocol_error_from_operation`.
//
// All of these are plain values that own their texts and move freely between threads.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <lorq/contract/error_code.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::contract {

// Where a rejected value is (by convention a JSON pointer) and which rule it broke. Both
// members are always present inside a details record; nothing here checks their form.
struct ErrorDetails {
  std::string path;
  std::string rule;

  bool operator==(const ErrorDetails&) const = default;
};

template <>
struct Record<ErrorDetails> {
  static constexpr std::string_view kName = "ErrorDetails";
  static constexpr auto kFields =
      std::make_tuple(field("path", &ErrorDetails::path), field("rule", &ErrorDetails::rule));
};

class ProtocolError;

// A protocol error with `code`, the message passed through `redact_message` and `details`
// stored unchanged. Never fails.
ProtocolError protocol_error_with_details(ErrorCode code, std::string_view message,
                                          std::optional<ErrorDetails> details);

// `protocol_error_with_details` without details.
ProtocolError protocol_error(ErrorCode code, std::string_view message);

class ProtocolError {
 public:
  [[nodiscard]] ErrorCode code() const { return code_; }
  // The redacted message.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::optional<ErrorDetails>& details() const { return details_; }

  bool operator==(const ProtocolError&) const = default;

 private:
  friend ProtocolError protocol_error_with_details(ErrorCode code, std::string_view message,
                                                   std::optional<ErrorDetails> details);
  ProtocolError(ErrorCode code, std::string message, std::optional<ErrorDetails> details)
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}

  ErrorCode code_;
  std::string message_;
  std::optional<ErrorDetails> details_;
};

// The error of an agent operation; `path` and `rule` may each be absent.
struct OperationError {
  ErrorCode code = ErrorCode::kInvalidRequest;
  std::string message;
  std::optional<std::string> path;
  std::optional<std::string> rule;

  bool operator==(const OperationError&) const = default;
};

// The protocol error of an operation error: its message redacted, with details only when
// both `path` and `rule` are present.
ProtocolError protocol_error_from_operation(const OperationError& error);

// The JSON form: {"code": text, "message": text} and, only when there are details,
// "details": {"path", "rule"} after them. Never null members, never a numeric code.
Json protocol_error_json(const ProtocolError& error);

// Diagnostic text forms for internal fault texts, never sent to a peer or shown:
//   ProtocolError { code: InvalidParams, message: "...", details: None }
std::string debug_text(const ErrorDetails& details);
std::string debug_text(const ProtocolError& error);
std::string debug_text(const OperationError& error);

// Protocol errors are written, never read, through the record codec.
template <>
struct JsonCodec<ProtocolError> {
  static Json encode(const ProtocolError& error) { return protocol_error_json(error); }
};

}  // namespace lorq::contract
