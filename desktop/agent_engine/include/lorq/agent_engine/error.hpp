#pragma once
// The error of every Agent operation: a protocol code, a message for the caller, and an
// optional `path` and `rule` that name the offending member of a request. The engine's
// file layers drop the operating system's error before they make one, so a message never
// carries a system text or a file's content.

#include <optional>
#include <string>

#include <lorq/contract/error_code.hpp>

namespace lorq::manager::agent {

struct OperationError {
  contract::ErrorCode code = contract::ErrorCode::kWriteFailed;
  std::string message;
  std::optional<std::string> path;
  std::optional<std::string> rule;

  static OperationError of(contract::ErrorCode code, std::string message) {
    return OperationError{code, std::move(message), std::nullopt, std::nullopt};
  }
  bool operator==(const OperationError&) const = default;
};

}  // namespace lorq::manager::agent
