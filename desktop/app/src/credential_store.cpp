/*
 * Keeps one API key in a private JSON file and describes it to callers by a short fingerprint and
 * a save time. Reading runs from read_credential_file into decode_credential_file; saving runs
 * from save_api_key through serialize_credential_file to write_credential_file. These free
 * functions take no lock: the CredentialStore methods hold its timed mutex around them, so a read
 * and a save on one store cannot overlap. Decoding and serialising wipe the plain strings that
 * briefly hold the key.
 */
#include <lorq/desktop/credential_store.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <openssl/sha.h>
#include <unistd.h>

#include <lorq/agent/text_rules.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::desktop {
namespace {

using contract::SecureBuffer;

constexpr std::string_view kMalformedNotice = "VornelithRouter: removing malformed credential file\n";

// The decoder's own view of the file: the key as a string, wiped once copied out.
struct OnDiskText {
  std::uint32_t version = 0;
  std::string saved_at;
  std::string key;
};

// The unparseable flag marks text that is not JSON at all. It decides whether
// discard_malformed_credential_file may delete the file, so other faults leave it false.
CredentialError invalid(std::string reason, bool unparseable = false) {
  return CredentialError{CredentialErrorKind::kInvalid, std::move(reason), unparseable};
}
CredentialError io_error(std::string reason) { return CredentialError{CredentialErrorKind::kIo, std::move(reason)}; }

// Wipes the whole tree, names included, and not just the "key" member, so key text under another
// or a repeated name goes too.
void wipe_node(contract::JsonNode& node) {
  contract::secure_wipe(node.text);
  for (auto& item : node.items) wipe_node(item);
  for (auto& [name, member] : node.members) {
    contract::secure_wipe(name);
    wipe_node(member);
  }
}

// Why a key cannot be held, or nullopt for a valid one.
std::optional<std::string> key_fault(std::string_view key) {
  // The limit counts bytes, not characters. The reasons returned here are fixed texts, so they can
  // travel in an error without carrying any part of the key.
  if (key.empty() || key.size() > kMaxCredentialKeyBytes) return "key length is invalid";
  if (agent::has_control_character(key)) return "key holds a control character";
  // Comparing sizes is enough because trimming only shortens the view: " abc" shrinks from 4 bytes
  // to 3 and is refused, while a space inside the key passes this test.
  if (trim_credential_key(key).size() != key.size()) return "key has white space at an end";
  return std::nullopt;
}

}  // namespace

// The result is a view into the caller's text, so it must be copied before that text is wiped or
// freed, as save_credential does.
std::string_view trim_credential_key(std::string_view text) { return agent::trim_white_space(text); }

// Shares key_fault with saving and decoding, so a key accepted here is not refused by those rules
// when the file is read back.
bool credential_key_valid(std::string_view key) { return !key_fault(key); }
}  // namespace lorq::desktop

// Stands outside the desktop namespace because a specialisation must be declared in a namespace
// enclosing the template, and before decode_credential_file, which is the first to use it.
template <>
struct lorq::contract::Record<lorq::desktop::OnDiskText> {
  static constexpr std::string_view kName = "OnDisk";
  static constexpr bool kAllowArray = false;
  static constexpr auto kFields = std::make_tuple(field("version", &lorq::desktop::OnDiskText::version),
                                                  field("saved_at", &lorq::desktop::OnDiskText::saved_at),
                                                  field("key", &lorq::desktop::OnDiskText::key));
};

namespace lorq::desktop {

contract::Json credential_status_json(const CredentialStatus& status) {
  contract::Json out = contract::Json::object();
  out["present"] = status.present;
  out["fingerprint"] = status.fingerprint;
  // A missing save time is written as null instead of being left out, so the object has the same
  // three members in each case.
  out["saved_at"] = status.saved_at ? contract::Json(*status.saved_at) : contract::Json(nullptr);
  return out;
}

// Drops the reason text: a bad key, an unknown version and a damaged file all reach the window as
// the same invalid error.
contract::CommandError credential_error_to_command_error(const CredentialError& error) {
  switch (error.kind) {
    case CredentialErrorKind::kNotFound:
      return contract::credential_not_found_error();
    case CredentialErrorKind::kInvalid:
      return contract::credential_invalid_error();
    case CredentialErrorKind::kIo:
      return contract::credential_io_error();
    case CredentialErrorKind::kLockTimeout:
      return contract::credential_lock_timeout_error();
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new kind is not handled above.
  return contract::credential_io_error();
}

std::expected<OnDisk, CredentialError> read_credential_file(const std::filesystem::path& path, platform::FileOps& ops) {
  auto read = platform::read_checked_file(
      path, platform::ReadOptions{.max_bytes = kMaxCredentialFileBytes, .ownership = platform::FileOwnership::kPrivate},
      ops);
  if (!read) return std::unexpected(io_error("credential file is unreadable"));
  // The outer level reports a failed read and the inner one an absent file, which gets its own
  // kind so that get_credential can answer it as an ordinary empty status.
  if (!*read) return std::unexpected(CredentialError{CredentialErrorKind::kNotFound, {}});
  return decode_credential_file((**read).view());
}

std::expected<OnDisk, CredentialError> decode_credential_file(std::string_view text) {
  // Skips a UTF-8 byte order mark, which is not part of the JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto node = contract::read_json_node(text, options);
  // The only failure flagged as unparseable. Well-formed JSON with wrong fields, version or key
  // fails further down without the flag, so such a file is kept at clean-up.
  if (!node) return std::unexpected(invalid(node.error().describe(), true));
  auto decoded = contract::JsonCodec<OnDiskText>::decode(*node, contract::codec::Source{text, true});
  // Comes before the check of the result so that a failed decode leaves no key in the tree either.
  wipe_node(*node);
  if (!decoded) return std::unexpected(invalid(decoded.error().message));

  // The time is moved but the key is not, so the plain string still holds its bytes for the wipe
  // that follows.
  OnDisk record{decoded->version, std::move(decoded->saved_at), SecureBuffer(decoded->key)};
  contract::secure_wipe(decoded->key);
  if (record.version != 1) return std::unexpected(invalid("unsupported schema version"));
  if (auto fault = key_fault(record.key.view())) return std::unexpected(invalid(std::move(*fault)));
  // Only checked, kept as written: any year of the form reads, not only what a Timestamp holds.
  if (!contract::is_rfc3339(record.saved_at)) return std::unexpected(invalid("saved_at is not RFC3339"));
  return record;
}

std::expected<void, CredentialError> write_credential_file(const std::filesystem::path& path, std::string_view bytes,
                                                           platform::FileOps& ops) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name such as "key.json" has an empty parent and is refused, as is a path ending in
  // a separator.
  if (folder.empty() || !path.has_filename()) return std::unexpected(invalid("credential path has no parent"));
  if (!platform::create_private_dir(folder, ops)) return std::unexpected(io_error("cannot create credential folder"));
  platform::WriteOptions options;
  // Prefix and suffix must match those in is_credential_temporary_name, or the sweep would no
  // longer recognise leftovers of an interrupted write.
  options.temp_prefix = ".credentials-";
  options.temp_suffix = ".tmp";
  if (!platform::write_private_file(path, bytes, options, ops)) {
    return std::unexpected(io_error("cannot write credential file"));
  }
  return {};
}

// Encodes the SHA-256 digest in base32 and keeps the last four characters. These carry the
// digest's final 16 bits (three times 5, plus 1), so equal keys always match, but different keys
// may also share a fingerprint.
std::string credential_fingerprint(std::string_view key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // 256 bits give 52 characters, the last padded with four zero bits.
  std::string encoded;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : digest) {
    // Old bits are never cleared; they drift upwards and the mask of 31 hides them. At most 4 bits
    // wait from before, so no more than 12 are in use.
    buffer = (buffer << 8U) | byte;
    bits += 8;
    // A first byte of 0xFF gives 8 bits: the top five are 31, which is '7', and three stay for the
    // next round.
    while (bits >= 5) {
      encoded.push_back(kAlphabet[(buffer >> static_cast<unsigned>(bits - 5)) & 31U]);
      bits -= 5;
    }
  }
  // After 51 full characters one bit is left, so the last character is 'A' for 0 or 'Q' for 16.
  if (bits > 0) encoded.push_back(kAlphabet[(buffer << static_cast<unsigned>(5 - bits)) & 31U]);
  contract::secure_zero(digest.data(), digest.size());
  return encoded.substr(encoded.size() - 4);
}

SecureBuffer serialize_credential_file(std::string_view saved_at, std::string_view key) {
  std::string quoted = contract::quote_json_string(key);
  SecureBuffer out;
  // The fixed text takes 45 bytes and the quotes around the time 2 more, so 64 spare bytes let the
  // appends run without growing a buffer that already holds the key.
  out.reserve(quoted.size() + saved_at.size() + 64);
  out.append("{\n  \"version\": 1,\n  \"saved_at\": ");
  out.append(contract::quote_json_string(saved_at));
  out.append(",\n  \"key\": ");
  out.append(quoted);
  out.append("\n}");
  contract::secure_wipe(quoted);
  return out;
}

std::string credential_timestamp(contract::Timestamp at) {
  std::string text = contract::format_rfc3339(at, 9);  // "...T..:..:..123456789Z"
  const std::size_t dot = text.find('.');
  std::string fraction = text.substr(dot + 1, 9);
  std::size_t digits = 9;
  while (digits > 0 && fraction[digits - 1] == '0') --digits;
  // Rounds the significant digits up to a group of three: "120000000" has two and gives ".120",
  // "123400000" has four and gives ".123400", and all zeros give no fraction. The offset is then
  // written as "+00:00" in place of "Z".
  const std::size_t shown = digits == 0 ? 0 : digits <= 3 ? 3 : digits <= 6 ? 6 : 9;
  std::string out = text.substr(0, dot);
  if (shown > 0) out += "." + fraction.substr(0, shown);
  return out + "+00:00";
}

CredentialStore::CredentialStore(std::filesystem::path path, platform::FileOps& ops, const contract::Clock& clock,
                                 std::chrono::milliseconds lock_wait)
    : path_(std::move(path)), ops_(ops), clock_(clock), lock_wait_(lock_wait) {}

// The returned lock already owns the mutex and frees it when the caller's variable goes out of
// scope; nullopt means the wait ran out. The mutex is not recursive, so a method holding it must
// not call another locking method.
std::optional<std::unique_lock<std::timed_mutex>> CredentialStore::take_lock() {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(lock_wait_)) return std::nullopt;
  return lock;
}

// An absent file comes back as a kNotFound error, not as an empty status. The key is read in full
// because the fingerprint is computed from it each time and is not stored.
std::expected<CredentialStatus, CredentialError> CredentialStore::read_credential_status() {
  auto lock = take_lock();
  if (!lock) return std::unexpected(CredentialError{CredentialErrorKind::kLockTimeout, {}});
  auto record = read_credential_file(path_, ops_);
  if (!record) return std::unexpected(std::move(record.error()));
  return CredentialStatus{true, credential_fingerprint(record->key.view()), std::move(record->saved_at)};
}

std::expected<SecureBuffer, CredentialError> CredentialStore::load_api_key() {
  auto lock = take_lock();
  if (!lock) return std::unexpected(CredentialError{CredentialErrorKind::kLockTimeout, {}});
  auto record = read_credential_file(path_, ops_);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(record->key);
}

std::expected<CredentialStatus, CredentialError> CredentialStore::save_api_key(std::string_view key) {
  // Checked before the lock, so a bad key neither waits nor touches the existing file. Nothing is
  // trimmed here: white space at an end is an error, and callers trim first.
  if (auto fault = key_fault(key)) return std::unexpected(invalid(std::move(*fault)));
  auto lock = take_lock();
  if (!lock) return std::unexpected(CredentialError{CredentialErrorKind::kLockTimeout, {}});
  std::string saved_at = credential_timestamp(clock_.now());
  std::string fingerprint = credential_fingerprint(key);
  SecureBuffer bytes = serialize_credential_file(saved_at, key);
  auto written = write_credential_file(path_, bytes.view(), ops_);
  if (!written) return std::unexpected(std::move(written.error()));
  // Describes the values just written, without reading the file again.
  return CredentialStatus{true, std::move(fingerprint), std::move(saved_at)};
}

std::expected<void, CredentialError> CredentialStore::remove_credential_file() {
  auto lock = take_lock();
  if (!lock) return std::unexpected(CredentialError{CredentialErrorKind::kLockTimeout, {}});
  auto removed = ops_.unlink(path_);
  // A file that is already gone counts as removed, so deleting twice succeeds.
  if (!removed && !removed.error().is_not_found()) return std::unexpected(io_error("cannot remove credential file"));
  return {};
}

bool is_credential_temporary_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".credentials-";
  constexpr std::string_view kSuffix = ".tmp";
  // The middle part is a UUID of 36 characters, so a matching name has 13 + 36 + 4 = 53.
  if (name.size() != kPrefix.size() + 36 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view uuid = name.substr(kPrefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    // These positions give groups of 8, 4, 4, 4 and 12. Only lower-case hex digits count, so a
    // name with "A" in it is left alone.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Holds the lock because the temporary file of a save in progress has the same form of name and
// would otherwise be swept away. Zero can mean nothing to remove, but also a lock timeout or an
// unreadable folder.
std::size_t CredentialStore::sweep_temporary_files() {
  auto lock = take_lock();
  if (!lock) return 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(path_.parent_path(), error);
  if (error) return 0;
  std::size_t removed = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::filesystem::path entry = it->path();
    if (!is_credential_temporary_name(entry.filename().string())) continue;
    // A leftover may hold a whole key: only our own regular files, never through a link.
    auto stat = ops_.lstat(entry);
    if (!stat || stat->type != platform::FileType::kRegular || stat->uid != ::geteuid()) continue;
    if (ops_.unlink(entry)) ++removed;
  }
  return removed;
}

// Each step takes and releases the lock by itself, since holding it across them would lock the
// mutex twice.
void CredentialStore::discard_malformed_credential_file() {
  (void)sweep_temporary_files();
  auto status = read_credential_status();
  // Only text that is not JSON is deleted. A readable file with, say, version 2 stays, as does one
  // that could not be read or locked.
  if (status || status.error().kind != CredentialErrorKind::kInvalid || !status.error().unparseable) return;
  std::fwrite(kMalformedNotice.data(), 1, kMalformedNotice.size(), stderr);
  std::fflush(stderr);
  (void)remove_credential_file();
}

// Keeps other calls on this store waiting for the given time. The callback runs once the lock is
// held, before the sleep, and must not call a locking method of the store. If the lock cannot be
// had, it is not called and the result is false.
bool CredentialStore::hold_lock_for(std::chrono::milliseconds duration, const std::function<void()>& locked) {
  auto lock = take_lock();
  if (!lock) return false;
  if (locked) locked();
  std::this_thread::sleep_for(duration);
  return true;
}

}  // namespace lorq::desktop
