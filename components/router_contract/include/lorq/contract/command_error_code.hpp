#pragma once
// The window commands' own error codes: the failures that arise on the desktop's side of
// the manager (the manager's link, paths and files, the credential store, the updater).
//
// A window command fails with one of these, with a manager `ErrorCode` passed through, or
// with an identity or workbench code; `desktop::window_error_codes()` lists them all. Like
// `ErrorCode`, a value is its position in the list and travels as its upper-case text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::contract {

enum class CommandErrorCode : std::uint8_t {
  kManagerFailed = 0,
  kManagerInitFailed = 1,
  kInstallationInvalid = 2,
  kInvalidResponse = 3,
  kInvalidPath = 4,
  kExportFailed = 5,
  kDialogCancelled = 6,
  kOpenFailed = 7,
  kSnapshotFailed = 8,
  kNativeUiUpdateFailed = 9,
  kOperationInProgress = 10,
  kModelFlowExpired = 11,
  kListenOverrideInvalid = 12,
  kListenOverrideRestartBlocked = 13,
  kListenOverrideUnavailable = 14,
  kCredentialInvalid = 15,
  kCredentialIoError = 16,
  kCredentialLockTimeout = 17,
  kCredentialNotFound = 18,
  kUpdateBlockedLegacyRouter = 19,
  kUpdateBlockedRouterState = 20,
  kUpdateBusy = 21,
  kUpdateChanged = 22,
  kUpdateCheckFailed = 23,
  kUpdateDownloadFailed = 24,
  kUpdateInstallFailed = 25,
  kUpdateNotAvailable = 26,
  kUpdateNotConfigured = 27,
  kUpdateSignatureFailed = 28,
  // The build's enrollment address is a placeholder: no sign-in can start.
  kIdentityNotConfigured = 29,
  // The window system took no text for the clipboard.
  kClipboardWriteFailed = 30,
};

inline constexpr std::size_t kCommandErrorCodeCount = 31;

template <>
struct EnumNames<CommandErrorCode> {
  static constexpr std::string_view kName = "CommandErrorCode";
  static constexpr std::array kValues = {
      std::pair{CommandErrorCode::kManagerFailed, std::string_view{"MANAGER_FAILED"}},
      std::pair{CommandErrorCode::kManagerInitFailed, std::string_view{"MANAGER_INIT_FAILED"}},
      std::pair{CommandErrorCode::kInstallationInvalid, std::string_view{"INSTALLATION_INVALID"}},
      std::pair{CommandErrorCode::kInvalidResponse, std::string_view{"INVALID_RESPONSE"}},
      std::pair{CommandErrorCode::kInvalidPath, std::string_view{"INVALID_PATH"}},
      std::pair{CommandErrorCode::kExportFailed, std::string_view{"EXPORT_FAILED"}},
      std::pair{CommandErrorCode::kDialogCancelled, std::string_view{"DIALOG_CANCELLED"}},
      std::pair{CommandErrorCode::kOpenFailed, std::string_view{"OPEN_FAILED"}},
      std::pair{CommandErrorCode::kSnapshotFailed, std::string_view{"SNAPSHOT_FAILED"}},
      std::pair{CommandErrorCode::kNativeUiUpdateFailed, std::string_view{"NATIVE_UI_UPDATE_FAILED"}},
      std::pair{CommandErrorCode::kOperationInProgress, std::string_view{"OPERATION_IN_PROGRESS"}},
      std::pair{CommandErrorCode::kModelFlowExpired, std::string_view{"MODEL_FLOW_EXPIRED"}},
      std::pair{CommandErrorCode::kListenOverrideInvalid, std::string_view{"LISTEN_OVERRIDE_INVALID"}},
      std::pair{CommandErrorCode::kListenOverrideRestartBlocked, std::string_view{"LISTEN_OVERRIDE_RESTART_BLOCKED"}},
      std::pair{CommandErrorCode::kListenOverrideUnavailable, std::string_view{"LISTEN_OVERRIDE_UNAVAILABLE"}},
      std::pair{CommandErrorCode::kCredentialInvalid, std::string_view{"CREDENTIAL_INVALID"}},
      std::pair{CommandErrorCode::kCredentialIoError, std::string_view{"CREDENTIAL_IO_ERROR"}},
      std::pair{CommandErrorCode::kCredentialLockTimeout, std::string_view{"CREDENTIAL_LOCK_TIMEOUT"}},
      std::pair{CommandErrorCode::kCredentialNotFound, std::string_view{"CREDENTIAL_NOT_FOUND"}},
      std::pair{CommandErrorCode::kUpdateBlockedLegacyRouter, std::string_view{"UPDATE_BLOCKED_LEGACY_ROUTER"}},
      std::pair{CommandErrorCode::kUpdateBlockedRouterState, std::string_view{"UPDATE_BLOCKED_ROUTER_STATE"}},
      std::pair{CommandErrorCode::kUpdateBusy, std::string_view{"UPDATE_BUSY"}},
      std::pair{CommandErrorCode::kUpdateChanged, std::string_view{"UPDATE_CHANGED"}},
      std::pair{CommandErrorCode::kUpdateCheckFailed, std::string_view{"UPDATE_CHECK_FAILED"}},
      std::pair{CommandErrorCode::kUpdateDownloadFailed, std::string_view{"UPDATE_DOWNLOAD_FAILED"}},
      std::pair{CommandErrorCode::kUpdateInstallFailed, std::string_view{"UPDATE_INSTALL_FAILED"}},
      std::pair{CommandErrorCode::kUpdateNotAvailable, std::string_view{"UPDATE_NOT_AVAILABLE"}},
      std::pair{CommandErrorCode::kUpdateNotConfigured, std::string_view{"UPDATE_NOT_CONFIGURED"}},
      std::pair{CommandErrorCode::kUpdateSignatureFailed, std::string_view{"UPDATE_SIGNATURE_FAILED"}},
      std::pair{CommandErrorCode::kIdentityNotConfigured, std::string_view{"IDENTITY_NOT_CONFIGURED"}},
      std::pair{CommandErrorCode::kClipboardWriteFailed, std::string_view{"CLIPBOARD_WRITE_FAILED"}},
  };
};

static_assert(EnumNames<CommandErrorCode>::kValues.size() == kCommandErrorCodeCount);

// The code's text, "MANAGER_FAILED" to "CLIPBOARD_WRITE_FAILED"; empty for a value outside
// the list.
std::string_view command_error_code_text(CommandErrorCode code);

// A command error with the code's text and `message`, as new_command_error makes it.
CommandError new_command_error(CommandErrorCode code, std::string_view message);

}  // namespace lorq::contract
