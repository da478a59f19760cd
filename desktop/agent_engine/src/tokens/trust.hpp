#pragma once
// The token-signing key in `agent-transactions/token-signing-key.json`: created once,
// when no key and no state an earlier key signed exist, and only read from then on. Every
// failure is MODEL_STATE_INVALID "Agent model trust state is invalid"; the cause is
// dropped so no key material reaches a message.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/agent_engine/error.hpp>
#include <lorq/platform/file_ops.hpp>
#include "base/service_state.hpp"
#include "base/state_files.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kModelTrustStateInvalid = "Agent model trust state is invalid";
inline constexpr std::size_t kMaxSigningKeyFileBytes = 4096;

struct SigningKeyFile {
  std::int64_t version = 0;
  std::string generation;
  std::string key;  // unpadded standard base64 of 32 bytes
};

enum class SigningKeyFileError : std::uint8_t {
  kAbsent,   // ENOENT or ENOTDIR: no key file
  kUnsafe,   // a link, not a regular file, another owner, not owner-only, 0 or > 4096 bytes
  kInvalid,  // the content breaks the file's rules
  kUnreadable,
};

// Reads and checks the key file: opened without following a link and without blocking,
// a regular file owned by the current user, its mode repaired to 0600 on the descriptor.
std::expected<SigningKeyFile, SigningKeyFileError> parse_signing_key_file(
    const std::filesystem::path& path, platform::FileOps& ops = platform::system_file_ops());

// Compact JSON with the members in name order and a line feed: 114 bytes.
std::string signing_key_file_text(const SigningKeyFile& file);

OperationError model_trust_state_invalid();

// Loads the key of `folder` into `state`; never creates one.
std::expected<void, OperationError> read_token_signing_key(const std::filesystem::path& folder, ModelTrustState& state,
                                                           platform::FileOps& ops = platform::system_file_ops());

// Loads the key, creating the folder (0700) and the key (0600, written to a temporary
// file and linked, so an existing key is never replaced) when there is none and neither
// a write journal nor a last-applied record exists. A folder that cannot be made because
// something else stands at its place carries its path and rule (state_folder.hpp).
std::expected<void, OperationError> load_model_trust_state(const std::filesystem::path& folder, ModelTrustState& state,
                                                           platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::agent_engine
