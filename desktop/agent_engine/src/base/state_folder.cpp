/*
 * Creates the state folder and, when that fails, works out the reason from what stands at its
 * place. prepare_state_folder tries the creation first, then looks for a fault of kind or owner,
 * then for the user's own folder left open to others, then for nothing there. The first match
 * becomes an error with the folder's path and rule; without a match the caller's error goes back
 * unchanged.
 */
#include "base/state_folder.hpp"

#include <string>

#include <lorq/contract/unicode_text.hpp>
#include <lorq/platform/access_list.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::agent_engine {

using platform::FileType;

std::optional<StateFolderFault> state_folder_fault(const std::filesystem::path& state_dir, platform::FileOps& ops) {
  // "folder/" would name a link's target; the folder's place is the name without it.
  std::string place = state_dir.native();
  while (place.size() > 1 && place.back() == '/') place.pop_back();
  auto seen = ops.lstat(place);
  // A failed look gives the same nullopt as a sound folder, so prepare_state_folder has to look
  // again to tell them apart.
  if (!seen) return std::nullopt;
  if (seen->type == FileType::kSymlink) return StateFolderFault{"state_folder_link", "is a link"};
  if (seen->type != FileType::kDirectory) return StateFolderFault{"state_folder_not_folder", "is not a folder"};
  const bool ours = seen->uid == platform::current_uid();
  if (!ours) return StateFolderFault{"state_folder_not_owned", "belongs to another user"};
  return std::nullopt;
}

namespace {

bool is_own_folder(const std::filesystem::path& state_dir, platform::FileOps& ops) {
  auto seen = ops.lstat(state_dir);
  return seen && seen->type == FileType::kDirectory && seen->uid == platform::current_uid();
}

}  // namespace

OperationError state_folder_error(const std::filesystem::path& state_dir, const StateFolderFault& fault,
                                  contract::ErrorCode code, std::string_view message) {
  // A Linux path may hold ill-formed UTF-8; the converted text serves both the message and the
  // error's path.
  const std::string folder = contract::to_valid_utf8(state_dir.native());
  std::string text =
      message.empty() ? "Agent state folder " + folder + " " + std::string(fault.what) : std::string(message);
  return OperationError{code, std::move(text), folder, std::string(fault.rule)};
}

std::expected<void, OperationError> prepare_state_folder(const std::filesystem::path& state_dir, platform::FileOps& ops,
                                                         OperationError otherwise, FaultWords words) {
  if (platform::create_private_dir(state_dir, ops)) return {};
  // Looked at only once the folder failed: what stands there now is what the user finds.
  auto fault = state_folder_fault(state_dir, ops);
  if (!fault && is_own_folder(state_dir, ops) && !platform::is_private_to_current_user(state_dir, ops)) {
    fault = kStateFolderNotPrivate;
  }
  // Reached with no fault for a private folder of the user's too; only a failing lstat makes it
  // uncreatable.
  if (!fault && !ops.lstat(state_dir)) fault = kStateFolderUncreatable;
  if (!fault) return std::unexpected(std::move(otherwise));
  // The empty view makes state_folder_error build its own sentence; the caller's code is kept
  // either way.
  return std::unexpected(state_folder_error(state_dir, *fault, otherwise.code,
                                            words == FaultWords::kCallers ? otherwise.message : std::string_view()));
}

}  // namespace lorq::agent_engine
