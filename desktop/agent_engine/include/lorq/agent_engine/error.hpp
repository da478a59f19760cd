#pragma once
// The error of every Agent operation: a protocol code, a message for the caller, and an
// optional `path` and `rule` that name the offending member of a request. It is the
// contract's operation error itself, so it reaches the protocol without a copy. The
// engine's file layers drop the operating system's error before they make one, so a
// message never carries a system text or a file's content.

#include <optional>
#include <string>
#include <utility>

#include <lorq/contract/error_code.hpp>
#include <lorq/contract/protocol_error.hpp>

namespace lorq::agent_engine {

using OperationError = contract::OperationError;

// An error without `path` and `rule`.
inline OperationError operation_error(contract::ErrorCode code, std::string message) {
  return OperationError{code, std::move(message), std::nullopt, std::nullopt};
}

}  // namespace lorq::agent_engine
