/*
 * Loads the key that signs tokens into a ModelTrustState and makes that key on first use. Both
 * entry points read the file through parse_signing_key_file and finish in install, which decodes
 * the key text. The detailed SigningKeyFileError stays inside: load_model_trust_state uses it to
 * tell a missing file, which may lead to a new key, from a bad one, which may not. Buffers holding
 * decoded or generated key text are wiped once their last reader is done, so the order of wipe and
 * use matters.
 */
#include "tokens/trust.hpp"

#include <cerrno>

#include <openssl/rand.h>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/platform/private_file.hpp>
#include "base/state_files.hpp"
#include "base/state_folder.hpp"

// Maps JSON member names to fields for decode_json_text. Writing does not go through it:
// signing_key_file_text names the same three members by hand, so a new member has to be added in
// both places.
template <>
struct lorq::contract::Record<lorq::agent_engine::SigningKeyFile> {
  using T = lorq::agent_engine::SigningKeyFile;
  static constexpr std::string_view kName = "SigningKeyFile";
  static constexpr auto kFields =
      std::make_tuple(field("version", &T::version), field("generation", &T::generation), field("key", &T::key));
};

namespace lorq::agent_engine {
namespace {

using platform::PrivateFileErrorCode;

// ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
bool is_absent(const platform::IoError& error) { return error.is_os(ENOENT) || error.is_os(ENOTDIR); }

enum class Presence : std::uint8_t { kAbsent, kPresent, kUnknown };

// Whether `path` names anything (a link counts). Only ENOENT and ENOTDIR say absent; any
// other failure leaves it unknown, and a key is then never made.
Presence presence_of(const std::filesystem::path& path, platform::FileOps& ops) {
  // lstat does not follow links, so even a dangling link counts as present and blocks the making
  // of a key.
  auto st = ops.lstat(path);
  if (st) return Presence::kPresent;
  return is_absent(st.error()) ? Presence::kAbsent : Presence::kUnknown;
}

std::optional<TokenSigningKey> key_of(const SigningKeyFile& file) {
  auto bytes = decode_base64_unpadded(file.key, false);
  if (!bytes) return std::nullopt;
  auto key = make_token_signing_key(*bytes, file.generation);
  // Wiped after the key is built from these bytes, whether or not that worked.
  contract::secure_zero(bytes->data(), bytes->size());
  return key;
}

// Changes `state` only after the key has decoded, so a failure leaves the earlier state as it was.
std::expected<void, OperationError> install(const SigningKeyFile& file, ModelTrustState& state) {
  auto key = key_of(file);
  if (!key) return std::unexpected(model_trust_state_invalid());
  // Copied before the move below, which may leave key->generation empty.
  state.key_generation = key->generation;
  state.key = std::move(*key);
  return {};
}

// High half of each byte first, so 0x4F gives "4f". The 16 bytes of a UUID give 32 digits without
// dashes, the length parse_signing_key_file demands.
std::string hex_of(const contract::Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : uuid.bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

}  // namespace

OperationError model_trust_state_invalid() {
  return operation_error(contract::ErrorCode::kModelStateInvalid, std::string(kModelTrustStateInvalid));
}

std::expected<SigningKeyFile, SigningKeyFileError> parse_signing_key_file(const std::filesystem::path& path,
                                                                          platform::FileOps& ops) {
  platform::ReadOptions options;
  options.max_bytes = kMaxSigningKeyFileBytes;
  options.ownership = platform::FileOwnership::kPrivate;
  auto read = platform::read_checked_file(path, options, ops);
  if (!read) {
    const auto& error = read.error();
    if (error.code == PrivateFileErrorCode::kUnavailable && is_absent(error.io)) {
      return std::unexpected(SigningKeyFileError::kAbsent);
    }
    // Kept apart from kAbsent: after a passing I/O error a key may well exist, and
    // load_model_trust_state must not make another.
    if (error.code == PrivateFileErrorCode::kUnavailable) return std::unexpected(SigningKeyFileError::kUnreadable);
    return std::unexpected(SigningKeyFileError::kUnsafe);
  }
  if (!read->has_value()) return std::unexpected(SigningKeyFileError::kAbsent);
  const contract::SecureBuffer& bytes = **read;
  if (bytes.empty()) return std::unexpected(SigningKeyFileError::kUnsafe);
  auto file = contract::decode_json_text<SigningKeyFile>(bytes.view());
  if (!file) return std::unexpected(SigningKeyFileError::kInvalid);
  // Decoded just to check the length, then wiped; install decodes the text again.
  auto key = decode_base64_unpadded(file->key, false);
  const bool sound = key && key->size() == 32 && file->version == 1 && file->generation.size() == 32;
  if (key) contract::secure_zero(key->data(), key->size());
  if (!sound) return std::unexpected(SigningKeyFileError::kInvalid);
  return std::move(*file);
}

// With 32 generation digits and 43 base64 characters for 32 key bytes, the text is
// 15+32+2+7+43+2+11+1 bytes plus the line feed, 114. The result holds the key, so the caller has
// to wipe it.
std::string signing_key_file_text(const SigningKeyFile& file) {
  contract::Json out = contract::Json::object();
  out["generation"] = file.generation;
  out["key"] = file.key;
  out["version"] = file.version;
  std::string text = contract::to_compact(out);
  text.push_back('\n');
  return text;
}

std::expected<void, OperationError> read_token_signing_key(const std::filesystem::path& folder, ModelTrustState& state,
                                                           platform::FileOps& ops) {
  auto file = parse_signing_key_file(folder / kSigningKeyFileName, ops);
  if (!file) return std::unexpected(model_trust_state_invalid());
  return install(*file, state);
}

std::expected<void, OperationError> load_model_trust_state(const std::filesystem::path& folder, ModelTrustState& state,
                                                           platform::FileOps& ops) {
  const std::filesystem::path key_path = folder / kSigningKeyFileName;
  auto existing = parse_signing_key_file(key_path, ops);
  // An existing key is used even when a journal or model state is present; those two block only
  // the making of a new one.
  if (existing) return install(*existing, state);
  if (existing.error() != SigningKeyFileError::kAbsent) return std::unexpected(model_trust_state_invalid());
  // A key is never made again while state an earlier key signed may exist.
  if (presence_of(folder / kJournalFileName, ops) != Presence::kAbsent ||
      presence_of(folder / kModelStateFileName, ops) != Presence::kAbsent) {
    return std::unexpected(model_trust_state_invalid());
  }
  // Comes after the refusals above, so a refused call does not create the folder.
  if (auto made = prepare_state_folder(folder, ops, model_trust_state_invalid(), FaultWords::kCallers); !made) {
    return std::unexpected(std::move(made.error()));
  }

  // All 32 key bytes from the secure random source (two UUIDs would fix 12 of their bits).
  auto generation = contract::new_uuid_v4();
  contract::SecureBuffer key_bytes(32);
  if (!generation || RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size())) != 1) {
    return std::unexpected(model_trust_state_invalid());
  }
  SigningKeyFile file{1, hex_of(*generation), base64_unpadded(key_bytes.bytes(), false)};
  std::string text = signing_key_file_text(file);

  platform::WriteOptions options;
  options.temp_prefix = ".token-signing-key-";
  options.plain_uuid = true;
  options.mode = 0600;
  auto written = platform::write_new_private_file(key_path, text, options, ops);
  contract::secure_wipe(text);
  if (written) {
    // install reads file.key, so the wipe has to wait until it returns.
    auto installed = install(file, state);
    contract::secure_wipe(file.key);
    return installed;
  }
  contract::secure_wipe(file.key);
  // Another process made the key first: use the winner's.
  if (written.error().code == PrivateFileErrorCode::kUnavailable && written.error().io.is_os(EEXIST)) {
    // The winner's file passes the same checks as any other, and the key made here is dropped, so
    // both processes sign with one key.
    auto winner = parse_signing_key_file(key_path, ops);
    if (!winner) return std::unexpected(model_trust_state_invalid());
    return install(*winner, state);
  }
  return std::unexpected(model_trust_state_invalid());
}

}  // namespace lorq::agent_engine
