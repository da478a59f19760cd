#pragma once
// The workbench's closed list of failures. Each kind has the code the store keeps in an
// `error_kind` field and the events carry, and the fixed sentence a window command answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <lorq/contract/command_error.hpp>

namespace lorq::workbench {

enum class WorkbenchErrorKind : std::uint8_t {
  kBusy,
  kNotReady,
  kInputEmpty,
  kInputTooLarge,
  kImageInvalid,
  kImageTooLarge,
  kNoReference,
  kStoreCorrupt,
  kStoreIncompatible,
  kCancelled,
  kInterrupted,
  kChatFailed,
  kImageFailed,
  kTimeout,
  kIdentity,
  kRedial,
  kFailed,
};

template <class T>
using WorkbenchResult = std::expected<T, WorkbenchErrorKind>;

// "WORKBENCH_BUSY", ...
std::string_view workbench_error_code(WorkbenchErrorKind kind);
// "a workbench operation is already running", ...
std::string_view workbench_error_message(WorkbenchErrorKind kind);

// The command error of a kind (code, fixed message, nothing else), after one
// "command.failed" record in the application log.
contract::CommandError workbench_command_error(WorkbenchErrorKind kind);

}  // namespace lorq::workbench
