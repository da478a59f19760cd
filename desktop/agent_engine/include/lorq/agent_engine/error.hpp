#pragma once
// The error of every Agent operation: a protocol code, a message for the caller, and an
// optional `path` and `rule` that name the offending member of a request. It is the
// contract's operation error itself, so it reaches the protocol without a copy. The
// engine's file layers drop the operating system's error before they make one, so a
// message never carries a system text or a file's content.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <lorq/contract/error_code.hpp>
#include <lorq/contract/protocol_error.hpp>

namespace lorq::agent_engine {

using OperationError = contract::OperationError;

// The rules of an error that names something at the Agent state folder's place, or at its
// operation lock's, that the user has to move aside or mend by hand; its `path` is that
// thing's. `*_not_private`: the user's own folder or lock that is not owner-only and cannot
// be made so (on a read-only file system). `state_folder_uncreatable`: no folder there, and
// none can be made (a read-only data folder).
inline constexpr std::array<std::string_view, 12> kStateFolderRules = {
    "state_folder_link",        "state_folder_not_folder",   "state_folder_not_owned",  "state_folder_not_private",
    "state_folder_uncreatable", "operation_lock_link",       "operation_lock_not_file", "operation_lock_not_owned",
    "operation_lock_denied",    "operation_lock_unopenable", "operation_lock_missing",  "operation_lock_not_private",
};

// An error without `path` and `rule`.
inline OperationError operation_error(contract::ErrorCode code, std::string message) {
  return OperationError{code, std::move(message), std::nullopt, std::nullopt};
}

}  // namespace lorq::agent_engine
