#pragma once
// The store of the user's one API key: "credentials.json" in the data folder.
//
// The file is plaintext JSON {version, saved_at, key}, 0600 in a 0700 folder, replaced
// whole through a temporary file. It is read only when it is a regular file owned by the
// user of at most 64 KiB. Nothing is kept in memory: each operation reads the file anew.
// Every store operation holds the store's lock for its whole file work and gives up after
// 2 seconds of waiting. The key never leaves in a status, an error or a log record; every
// buffer that held it is wiped.
//
// All members are safe from any thread; each blocks for file work (and the lock wait).

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::desktop {

inline constexpr std::size_t kMaxCredentialKeyBytes = 16'384;
inline constexpr std::size_t kMaxCredentialFileBytes = 65'536;

// A typed or pasted key without the white space at its ends: Unicode's White_Space (U+0009
// to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), the set the page trims too (`trimKey`).
std::string_view trim_credential_key(std::string_view text);

// A key the store holds: 1 to kMaxCredentialKeyBytes bytes, no control character (U+0000
// to U+001F, U+007F to U+009F, as every text rule counts them; spaces inside are kept), and
// nothing the trim would take. No header carries a control character, so the relay would
// never see such a key: every model discovery would fail as if it were gone; and a key read
// with white space at an end would be sent with it. A file holding one reads as invalid
// and is kept, for the user to save the key again.
bool credential_key_valid(std::string_view key);
inline constexpr std::chrono::seconds kCredentialLockWait{2};

struct CredentialStatus {
  bool present = false;
  std::string fingerprint;
  std::optional<std::string> saved_at;

  bool operator==(const CredentialStatus&) const = default;
};

// {"present", "fingerprint", "saved_at"} in that order; saved_at null when absent.
contract::Json credential_status_json(const CredentialStatus& status);

enum class CredentialErrorKind : std::uint8_t { kNotFound, kInvalid, kIo, kLockTimeout };

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::kIo;
  // Why a file is Invalid; internal, never shown.
  std::string reason;
  // An Invalid file whose bytes are not JSON at all: the only kind the start-up check
  // removes (a newer or otherwise unreadable record is kept for the program that wrote it).
  bool unparseable = false;
};

contract::CommandError credential_error_to_command_error(const CredentialError& error);

// The decoded file.
struct OnDisk {
  std::uint32_t version = 0;
  std::string saved_at;
  contract::SecureBuffer key;
};

// Reads and checks the file; takes no lock.
std::expected<OnDisk, CredentialError> read_credential_file(const std::filesystem::path& path,
                                                            platform::FileOps& ops = platform::system_file_ops());
// Checks the file's bytes, as read_credential_file does once it has them.
std::expected<OnDisk, CredentialError> decode_credential_file(std::string_view bytes);
// Replaces the file atomically (creating the 0700 folder); takes no lock.
std::expected<void, CredentialError> write_credential_file(const std::filesystem::path& path, std::string_view bytes,
                                                           platform::FileOps& ops = platform::system_file_ops());
// ".credentials-" + a lower-case hyphenated UUID + ".tmp": the temporary of a save.
bool is_credential_temporary_name(std::string_view name);
// The last 4 of the 52 base32 characters of SHA-256(key).
std::string credential_fingerprint(std::string_view key);
// The file's bytes for `key` saved at `saved_at`, pretty-printed, no final line feed.
contract::SecureBuffer serialize_credential_file(std::string_view saved_at, std::string_view key);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that show
// every non-zero digit.
std::string credential_timestamp(contract::Timestamp at);

class CredentialStore {
 public:
  explicit CredentialStore(std::filesystem::path path, platform::FileOps& ops = platform::system_file_ops(),
                           const contract::Clock& clock = contract::system_clock(),
                           std::chrono::milliseconds lock_wait = kCredentialLockWait);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // NotFound is an error here; the caller decides what absence means.
  std::expected<CredentialStatus, CredentialError> read_credential_status();
  // The stored key; the buffer wipes itself when released.
  std::expected<contract::SecureBuffer, CredentialError> load_api_key();
  // `key` is already trimmed.
  std::expected<CredentialStatus, CredentialError> save_api_key(std::string_view key);
  // A missing file counts as removed.
  std::expected<void, CredentialError> remove_credential_file();
  // The start-up check: sweeps the temporaries of interrupted saves, then removes a file
  // that is not JSON at all, writing "VornelithRouter: removing malformed credential file"
  // to standard error once.
  void discard_malformed_credential_file();
  // Removes every ".credentials-<uuid>.tmp" beside the file that is a regular file owned by
  // the effective user (a save killed half-way leaves the whole key there); gives the count.
  std::size_t sweep_temporary_files();

  // Holds the store's lock for `duration` (for harnesses that show the lock's time-out),
  // calling `locked` once it is held; false when it could not be taken within the wait.
  bool hold_lock_for(std::chrono::milliseconds duration, const std::function<void()>& locked = {});

 private:
  std::optional<std::unique_lock<std::timed_mutex>> take_lock();

  std::filesystem::path path_;
  platform::FileOps& ops_;
  const contract::Clock& clock_;
  std::chrono::milliseconds lock_wait_;
  std::timed_mutex mutex_;
};

}  // namespace lorq::desktop
