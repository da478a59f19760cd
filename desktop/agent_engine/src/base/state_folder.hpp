#pragma once
// The Agent transaction state folder itself (`agent-transactions/`). Every operation makes
// or opens it first; when something else stands at its place (a file, a link, another
// user's folder) the user has to mend it by hand, so the answer names the folder and what
// is wrong with it rather than a bare preparation failure, or a failure of the lock file
// inside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <lorq/agent_engine/error.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::agent_engine {

// What is wrong with the thing at the state folder's place: its rule and a sentence part.
struct StateFolderFault {
  std::string_view rule;  // state_folder_link, state_folder_not_folder, state_folder_not_owned
  std::string_view what;  // "is a link", "is not a folder", "belongs to another user"
};

// The user's own folder, not owner-only, whose access cannot be narrowed (a read-only file
// system): the user has to mend it, as for the others.
inline constexpr StateFolderFault kStateFolderNotPrivate{"state_folder_not_private", "cannot be made owner-only"};

// Nothing at the folder's place, and the folder cannot be made there (the data folder is
// read-only, for one): the user has to make room for it.
inline constexpr StateFolderFault kStateFolderUncreatable{"state_folder_uncreatable", "cannot be created"};

// The fault of what stands at `state_dir`; nullopt when it is a folder of this user, when
// nothing is there, or when it cannot be looked at.
std::optional<StateFolderFault> state_folder_fault(const std::filesystem::path& state_dir,
                                                   platform::FileOps& ops = platform::system_file_ops());

// The folder's fault under `code`, with the folder's path and the fault's rule. `message`
// empty gives "Agent state folder <path> <what>".
OperationError state_folder_error(const std::filesystem::path& state_dir, const StateFolderFault& fault,
                                  contract::ErrorCode code = contract::ErrorCode::kWriteFailed,
                                  std::string_view message = {});

// How a fault at the folder's place is told: "Agent state folder <path> <what>", or in the
// caller's own words; both carry the folder's path and the fault's rule.
enum class FaultWords : std::uint8_t { kNamed, kCallers };

// Creates the folder (0700, missing parents too) and makes it owner-only, as
// platform::create_private_dir does. On failure, the fault of what stands at its place under
// `otherwise`'s code (its message too with `FaultWords::kCallers`), kStateFolderNotPrivate
// for the user's own folder that stays open to others, kStateFolderUncreatable when nothing
// stands there still, or `otherwise` itself when the failure is another.
std::expected<void, OperationError> prepare_state_folder(const std::filesystem::path& state_dir, platform::FileOps& ops,
                                                         OperationError otherwise,
                                                         FaultWords words = FaultWords::kNamed);

}  // namespace lorq::agent_engine
