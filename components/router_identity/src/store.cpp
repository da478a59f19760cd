#include <lorq/identity/store.hpp>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <lorq/contract/digest.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/platform/private_file.hpp>

#include "store_internal.hpp"

namespace lorq::identity {
namespace {

namespace fs = std::filesystem;
using contract::SecureBuffer;
using platform::PrivateFileError;
using platform::PrivateFileErrorCode;

constexpr auto kInvalid = IdentityErrorCode::kIdentityStateInvalid;
constexpr auto kUnavailable = IdentityErrorCode::kIdentityStorageUnavailable;
constexpr auto kBusy = IdentityErrorCode::kIdentityBusy;
constexpr auto kConflict = IdentityErrorCode::kCertOperationConflict;
constexpr auto kRejected = IdentityErrorCode::kClientCertRejected;
constexpr auto kReauth = IdentityErrorCode::kCertReauthRequired;

IdentityErrorCode map_file_error(const PrivateFileError& error) {
  if (error.code == PrivateFileErrorCode::kBusy) return kBusy;
  if (error.invalid_state()) return kInvalid;
  return kUnavailable;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Wipes a State when it leaves scope, on every path.
class StateGuard {
 public:
  explicit StateGuard(State& state) : state_(state) {}
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  ~StateGuard() { wipe_secrets(state_); }

 private:
  State& state_;
};

std::atomic<std::uint64_t> state_checks{0};
std::atomic<std::uint64_t> active_checks{0};
std::atomic<std::uint64_t> state_decodes{0};

// The rules of a stored State depend only on its bytes, the anchor and the base URL (stored
// certificates are checked at a time taken from the certificate itself), so the digest of
// the last input that passed lets the router's frequent loads skip the certificate checks
// of an unchanged file. Only the digest and a time are kept, never the State.
//
// The check of the active certificate at the time of a load differs from its stored check
// only in that time, and each of its time rules (not before, not after, at most 30 days
// ahead, the validity of every certificate of the path) holds on one interval of time. The
// stored check ran at not_after - 1; so once the check at a time t passed for the same
// input, it passes at every time from t up to not_after - 1, and a load in that span needs
// no new check.
class ValidatedDigest {
 public:
  static std::string of(const IdentityStore& store, const SecureBuffer& bytes) {
    std::string input = contract::sha256_hex(bytes.bytes());
    input += '\n';
    input += contract::sha256_hex(store.anchor.pem());
    input += '\n';
    input += store.enrollment_base_url;
    return contract::sha256_hex(input);
  }
  bool known(const std::string& digest) {
    std::lock_guard lock(mutex_);
    return digest == last_;
  }
  void remember(std::string digest) {
    std::lock_guard lock(mutex_);
    if (digest == last_) return;
    last_ = std::move(digest);
    active_since_.reset();
  }
  // True when the active certificate of the input `digest` passed its check at a time at
  // or before `now` (the caller has made sure that now < not_after).
  bool active_passed_by(const std::string& digest, std::int64_t now) {
    std::lock_guard lock(mutex_);
    return !digest.empty() && digest == last_ && active_since_ && *active_since_ <= now;
  }
  void remember_active_pass(const std::string& digest, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (digest.empty() || digest != last_) return;
    if (!active_since_ || now < *active_since_) active_since_ = now;
  }

 private:
  std::mutex mutex_;
  std::string last_;
  std::optional<std::int64_t> active_since_;
};

ValidatedDigest& validated_digest() {
  static ValidatedDigest instance;
  return instance;
}

// What proves that `state.json` is the file an earlier read decoded: which file it is
// (device and inode), its size and modification time, seen under the lock that every
// writer holds, and the digest of the bytes read (with the anchor and base URL).
struct StateFingerprint {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string digest;
  bool operator==(const StateFingerprint&) const = default;
};

// The router loads the identity before every upstream connection and reports the relay's
// verdict after every answer. While the file stays the same, both are answered from what
// the last validated read of it decoded, instead of decoding the file again. One entry,
// for the file read last; its copy of the key is wiped when it is replaced.
class LoadedIdentityCache {
 public:
  struct Summary {
    std::uint64_t generation = 0;
    std::optional<std::string> serial;
    bool rejection_mark = false;
  };

  ~LoadedIdentityCache() { forget(); }

  // The identity decoded from the file with `fingerprint`: nullopt when the entry is of
  // another file; an empty inner value when that State has no active identity. The caller
  // wipes the key it is given.
  std::optional<std::optional<LoadedIdentity>> find(const StateFingerprint& fingerprint) {
    std::lock_guard lock(mutex_);
    if (!entry_ || entry_->fingerprint != fingerprint) return std::nullopt;
    if (!entry_->active) return std::optional<LoadedIdentity>{};
    return std::optional<LoadedIdentity>{
        LoadedIdentity{entry_->summary.generation, *entry_->active, entry_->summary.rejection_mark}};
  }
  std::optional<Summary> summary(const StateFingerprint& fingerprint) {
    std::lock_guard lock(mutex_);
    if (!entry_ || entry_->fingerprint != fingerprint) return std::nullopt;
    return entry_->summary;
  }
  // Called with a State that passed its checks.
  void remember(StateFingerprint fingerprint, const State& state) {
    Entry entry{std::move(fingerprint), {}, state.active};
    entry.summary.generation = state.generation;
    if (state.active) entry.summary.serial = state.active->certificate.serial;
    entry.summary.rejection_mark = state.last_error == identity_error_text(kRejected);
    std::lock_guard lock(mutex_);
    forget_locked();
    entry_ = std::move(entry);
  }
  void forget() {
    std::lock_guard lock(mutex_);
    forget_locked();
  }

 private:
  struct Entry {
    StateFingerprint fingerprint;
    Summary summary;
    std::optional<ActiveIdentity> active;
  };
  void forget_locked() {
    if (entry_ && entry_->active) wipe_secrets(*entry_->active);
    entry_.reset();
  }

  std::mutex mutex_;
  std::optional<Entry> entry_;
};

LoadedIdentityCache& loaded_identities() {
  static LoadedIdentityCache instance;
  return instance;
}

// The bytes of `state.json` as read under the lock, with their digest and, when the file
// could be looked at again, its fingerprint.
struct StateRead {
  SecureBuffer bytes;
  std::string digest;
  std::optional<StateFingerprint> fingerprint;
};

// nullopt without a file.
std::expected<std::optional<StateRead>, IdentityErrorCode> read_state_file(const IdentityStore& store) {
  auto read = platform::read_private_file(store.state_path(), kMaxStateBytes, *store.ops);
  if (!read) return std::unexpected(map_file_error(read.error()));
  if (!read->has_value()) return std::optional<StateRead>{};
  StateRead out{std::move(**read), {}, std::nullopt};
  out.digest = ValidatedDigest::of(store, out.bytes);
  // The lock keeps writers away, so this is the file just read; a size that differs all
  // the same only costs the shortcut.
  if (auto st = store.ops->lstat(store.state_path()); st && st->size == out.bytes.size()) {
    out.fingerprint =
        StateFingerprint{store.state_path().string(), st->device, st->inode, st->size, st->mtime_ns, out.digest};
  }
  return std::optional<StateRead>{std::move(out)};
}

// The validated State of bytes read; a State that passes is remembered by its fingerprint.
std::expected<State, IdentityErrorCode> decode_checked(const IdentityStore& store, const StateRead& read) {
  ++state_decodes;
  auto state = decode_state(read.bytes.view());
  if (!state) return std::unexpected(kInvalid);
  if (!validated_digest().known(read.digest)) {
    ++state_checks;
    if (auto valid = validate_state(*state, store.anchor, store.enrollment_base_url); !valid) {
      wipe_secrets(*state);
      return std::unexpected(valid.error());
    }
    validated_digest().remember(read.digest);
  }
  if (read.fingerprint) loaded_identities().remember(*read.fingerprint, *state);
  return state;
}

// The validated State; `digest`, when given, receives the digest of the input (empty
// without a file).
std::expected<State, IdentityErrorCode> load_state(const IdentityStore& store, std::string* digest = nullptr) {
  auto read = read_state_file(store);
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) return empty_state();
  auto state = decode_checked(store, **read);
  if (state && digest != nullptr) *digest = (*read)->digest;
  return state;
}

// Every State is staged under the lock, so a stage file seen while holding it was left by
// a writer that died before its rename. Each one holds a copy of a private key.
void remove_abandoned_stage_files(const IdentityStore& store) {
  std::vector<fs::path> abandoned;
  std::error_code ec;
  for (fs::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kStageFilePrefix)) continue;
    const auto status = it->symlink_status(ec);
    if (!ec && status.type() != fs::file_type::directory) abandoned.push_back(it->path());
  }
  for (const auto& path : abandoned) (void)store.ops->unlink(path);
}

// Sets the State file aside when it exists but cannot be read or validated; a store that
// cannot be reached or is busy is left alone.
std::expected<void, IdentityErrorCode> set_aside_unusable_state(const IdentityStore& store) {
  auto lock = lock_identity_store(store);
  if (!lock) return std::unexpected(lock.error());
  auto state = load_state(store);
  if (state) {
    wipe_secrets(*state);
    return {};
  }
  if (state.error() == kUnavailable || state.error() == kBusy) return std::unexpected(state.error());
  auto aside = platform::set_aside_file(store.state_path(), store.lock_policy.clock->now(), *store.ops);
  if (!aside) return std::unexpected(map_file_error(aside.error()));
  diagnostics::AppLogEvent event;
  event.level = "warn";
  event.event = "identity.changed";
  event.component = "identity";
  event.outcome = "success";
  event.stage = "state_set_aside";
  event.code = identity_error_text(state.error());
  diagnostics::log_app_event(event);
  return {};
}

// The lock, then the validated State; the caller holds the lock for the whole transaction.
struct Locked {
  IdentityLock lock;
  State state;
};

std::expected<Locked, IdentityErrorCode> lock_and_load(const IdentityStore& store, std::string* digest = nullptr) {
  auto lock = lock_identity_store(store);
  if (!lock) return std::unexpected(lock.error());
  auto state = load_state(store, digest);
  if (!state) return std::unexpected(state.error());
  return Locked{std::move(*lock), std::move(*state)};
}

// One changing transaction: `change` edits the State in memory (answering a code to
// refuse); the result is validated and written only when its bytes differ.
template <class Change>
std::expected<void, IdentityErrorCode> update_state(const IdentityStore& store, Change&& change) {
  auto locked = lock_and_load(store);
  if (!locked) return std::unexpected(locked.error());
  State& state = locked->state;
  StateGuard guard(state);
  auto before = encode_state(state);
  if (!before) return std::unexpected(kInvalid);
  if (auto changed = change(state); !changed) return changed;
  auto after = encode_state(state);
  if (!after) return std::unexpected(kInvalid);
  // An unchanged State is the one just loaded and validated; the router reports every relay
  // answer here, so it must not pay for a second full check.
  if (*after == *before) return {};
  ++state_checks;
  if (auto valid = validate_state(state, store.anchor, store.enrollment_base_url); !valid) return valid;
  if (after->size() > kMaxStateBytes) return std::unexpected(kInvalid);
  platform::WriteOptions options;
  options.temp_prefix = std::string(kStageFilePrefix);
  if (auto written = platform::write_private_file(store.state_path(), after->view(), options, *store.ops); !written) {
    return std::unexpected(kUnavailable);
  }
  return {};
}

std::expected<void, IdentityErrorCode> bump_generation(State& state) {
  if (state.generation == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kInvalid);
  ++state.generation;
  return {};
}

std::expected<void, IdentityErrorCode> retire_identity(State& state) {
  if (state.active && state.revocations.size() >= kMaxQueuedEntries) return std::unexpected(kBusy);
  if (state.pending && state.cancellations.size() >= kMaxQueuedEntries) return std::unexpected(kBusy);
  if (state.active) {
    state.revocations.push_back(RevokeTodo{std::move(*state.active), std::move(state.renewal)});
    state.active.reset();
    state.renewal.reset();
  }
  if (state.pending) {
    if (state.pending->started) {
      state.cancellations.push_back(std::move(*state.pending));
    } else {
      wipe_secrets(*state.pending);
    }
    state.pending.reset();
  }
  if (state.renewal) {
    wipe_secrets(*state.renewal);
    state.renewal.reset();
  }
  return {};
}

// Control characters are C0, DEL and C1 (U+0080 to U+009F, encoded C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {
StoreCheckCounts store_check_counts() { return {state_checks.load(), active_checks.load(), state_decodes.load()}; }
}  // namespace detail

void wipe_secrets(DeviceKey& key) { contract::secure_wipe(key.private_key_pem); }
void wipe_secrets(ActiveIdentity& active) { wipe_secrets(active.key); }
void wipe_secrets(PendingRenewal& renewal) { wipe_secrets(renewal.key); }
void wipe_secrets(PendingIdentity& pending) {
  wipe_secrets(pending.key);
  contract::secure_wipe(pending.verifier);
}
void wipe_secrets(State& state) {
  if (state.active) wipe_secrets(*state.active);
  if (state.pending) wipe_secrets(*state.pending);
  if (state.renewal) wipe_secrets(*state.renewal);
  for (auto& todo : state.revocations) {
    wipe_secrets(todo.active);
    if (todo.renewal) wipe_secrets(*todo.renewal);
  }
  for (auto& pending : state.cancellations) wipe_secrets(pending);
}

std::expected<IdentityStore, IdentityErrorCode> open_identity_dir(const std::filesystem::path& data_dir,
                                                                  TrustAnchor anchor, std::string enrollment_base_url,
                                                                  platform::FileOps& ops) {
  auto dir = data_dir / kIdentityDirName;
  if (auto created = platform::create_private_dir(dir, ops); !created) {
    return std::unexpected(map_file_error(created.error()));
  }
  IdentityStore store{dir, std::move(anchor), std::move(enrollment_base_url), &ops, {}};
  return store;
}

std::expected<IdentityStore, contract::CommandError> open_identity_store(const std::filesystem::path& data_dir,
                                                                         std::string_view private_client_root_pem,
                                                                         std::string_view enrollment_base_url) {
  auto anchor = read_trust_anchor(private_client_root_pem);
  if (!anchor) {
    return std::unexpected(
        contract::new_command_error(identity_error_text(anchor.error()), "public certificate trust is unavailable"));
  }
  auto store = open_identity_dir(data_dir, std::move(*anchor), std::string(enrollment_base_url));
  if (!store) {
    return std::unexpected(
        contract::new_command_error(identity_error_text(store.error()), "private certificate storage is unavailable"));
  }
  return std::move(*store);
}

std::expected<IdentityLock, IdentityErrorCode> lock_identity_store(const IdentityStore& store) {
  const auto& policy = store.lock_policy;
  auto schedule = platform::RetrySchedule::within(policy.timeout, policy.interval, *policy.clock, policy.sleep);
  auto lock = platform::lock_private_file(store.lock_path(), schedule, *store.ops);
  if (!lock) return std::unexpected(map_file_error(lock.error()));
  remove_abandoned_stage_files(store);
  return std::move(*lock);
}

std::expected<State, IdentityErrorCode> read_identity_state(const IdentityStore& store) {
  auto locked = lock_and_load(store);
  if (!locked) return std::unexpected(locked.error());
  return std::move(locked->state);
}

std::expected<std::optional<LoadedIdentity>, IdentityErrorCode> load_active_identity(const IdentityStore& store,
                                                                                     std::int64_t now) {
  auto lock = lock_identity_store(store);
  if (!lock) return std::unexpected(lock.error());
  auto read = read_state_file(store);
  lock->release();
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) return std::optional<LoadedIdentity>{};
  const StateRead& file = **read;

  std::optional<LoadedIdentity> loaded;
  if (auto known = file.fingerprint ? loaded_identities().find(*file.fingerprint) : std::nullopt) {
    loaded = std::move(*known);
  } else {
    auto state = decode_checked(store, file);
    if (!state) return std::unexpected(state.error());
    StateGuard guard(*state);
    if (state->active) {
      loaded = LoadedIdentity{state->generation, *state->active, state->last_error == identity_error_text(kRejected)};
    }
  }
  if (!loaded) return loaded;
  struct Wipe {
    std::optional<LoadedIdentity>& loaded;
    ~Wipe() {
      if (loaded) wipe_secrets(loaded->active);
    }
  } wipe{loaded};

  const ActiveIdentity& active = loaded->active;
  if (now >= active.certificate.not_after) return std::unexpected(kReauth);
  if (!validated_digest().active_passed_by(file.digest, now)) {
    ++active_checks;
    if (auto valid = validate_issued_certificate(store.anchor, active.certificate, active.key, std::nullopt, now);
        !valid) {
      return std::unexpected(valid.error());
    }
    validated_digest().remember_active_pass(file.digest, now);
  }
  return std::exchange(loaded, std::nullopt);
}

std::expected<void, IdentityErrorCode> record_certificate_rejection(const IdentityStore& store,
                                                                    std::uint64_t generation, std::string_view serial,
                                                                    bool rejected) {
  {
    // The usual verdict changes nothing; a State known from its fingerprint answers that
    // without being decoded.
    auto lock = lock_identity_store(store);
    if (!lock) return std::unexpected(lock.error());
    auto read = read_state_file(store);
    if (!read) return std::unexpected(read.error());
    if (read->has_value() && (*read)->fingerprint) {
      if (auto known = loaded_identities().summary(*(*read)->fingerprint)) {
        if (known->generation != generation || known->serial != serial) return std::unexpected(kConflict);
        if (known->rejection_mark == rejected) return {};
      }
    }
  }
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (state.generation != generation || !state.active || state.active->certificate.serial != serial) {
      return std::unexpected(kConflict);
    }
    const std::string rejected_text(identity_error_text(kRejected));
    if (rejected) {
      state.last_error = rejected_text;
    } else if (state.last_error == rejected_text) {
      state.last_error.reset();
    }
    return {};
  });
}

std::expected<BegunEnrollment, IdentityErrorCode> begin_enrollment(const IdentityStore& store,
                                                                   std::string_view device_kind,
                                                                   std::string_view device_label, std::int64_t now) {
  if (device_kind != kDesktopDeviceKind && device_kind != kLinuxCliDeviceKind) return std::unexpected(kInvalid);
  if (device_label.empty() || device_label.size() > kMaxDeviceLabelBytes) return std::unexpected(kInvalid);
  if (has_control_character(device_label)) return std::unexpected(kInvalid);

  PendingIdentity pending;
  auto key = generate_device_key();
  if (!key) return std::unexpected(key.error());
  pending.key = std::move(*key);
  auto verifier = new_enrollment_verifier();
  if (!verifier) {
    wipe_secrets(pending);
    return std::unexpected(verifier.error());
  }
  pending.verifier = std::move(*verifier);
  pending.device_id = contract::new_uuid_text();
  if (pending.device_id.empty()) {
    wipe_secrets(pending);
    return std::unexpected(IdentityErrorCode::kCertServiceUnavailable);
  }
  pending.device_kind = std::string(device_kind);
  pending.device_label = std::string(device_label);
  pending.created_at = now;

  std::uint64_t generation = 0;
  auto updated = update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (auto retired = retire_identity(state); !retired) return retired;
    if (auto bumped = bump_generation(state); !bumped) return bumped;
    state.pending = pending;
    state.last_error.reset();
    generation = state.generation;
    return {};
  });
  if (!updated) {
    wipe_secrets(pending);
    return std::unexpected(updated.error());
  }
  return BegunEnrollment{generation, std::move(pending)};
}

std::expected<void, IdentityErrorCode> record_enrollment_started(const IdentityStore& store, std::uint64_t generation,
                                                                 const NativeStarted& started) {
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (state.generation != generation || !state.pending) return std::unexpected(kConflict);
    if (auto accepted = validate_native_started(started, state.pending->key.spki_digest, store.enrollment_base_url);
        !accepted) {
      return accepted;
    }
    if (state.pending->started && state.pending->started->transaction != started.transaction) {
      return std::unexpected(kConflict);
    }
    state.pending->started = started;
    return {};
  });
}

std::expected<void, IdentityErrorCode> complete_enrollment(const IdentityStore& store, std::uint64_t generation,
                                                           const IssuedCertificate& certificate, std::int64_t now) {
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (state.generation != generation || !state.pending) return std::unexpected(kConflict);
    if (certificate.identity.device_id != state.pending->device_id) return std::unexpected(kRejected);
    if (auto valid = validate_issued_certificate(store.anchor, certificate, state.pending->key, std::nullopt, now);
        !valid) {
      return valid;
    }
    if (state.active) wipe_secrets(*state.active);
    state.active = ActiveIdentity{state.pending->key, certificate};
    wipe_secrets(*state.pending);
    state.pending.reset();
    state.last_error.reset();
    return {};
  });
}

std::expected<BegunRenewal, IdentityErrorCode> begin_renewal(const IdentityStore& store, std::int64_t now) {
  BegunRenewal begun;
  auto updated = update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (!state.active) return std::unexpected(kReauth);
    if (!state.renewal) {
      const auto not_after = state.active->certificate.not_after;
      if (now >= not_after) return std::unexpected(kReauth);
      if (now < not_after - kRenewalWindowSeconds) return std::unexpected(kConflict);
      auto key = generate_device_key();
      if (!key) return std::unexpected(key.error());
      auto operation_id = contract::new_uuid_text();
      if (operation_id.empty()) {
        wipe_secrets(*key);
        return std::unexpected(IdentityErrorCode::kCertServiceUnavailable);
      }
      state.renewal = PendingRenewal{std::move(operation_id), std::move(*key), now};
    }
    begun.generation = state.generation;
    begun.active = *state.active;
    begun.renewal = *state.renewal;
    return {};
  });
  if (!updated) {
    wipe_secrets(begun.active);
    wipe_secrets(begun.renewal);
    return std::unexpected(updated.error());
  }
  return begun;
}

std::expected<void, IdentityErrorCode> complete_renewal(const IdentityStore& store, std::uint64_t generation,
                                                        std::string_view operation_id,
                                                        const IssuedCertificate& certificate, std::int64_t now) {
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (state.generation != generation || !state.active || !state.renewal) return std::unexpected(kConflict);
    if (operation_id != state.renewal->operation_id) return std::unexpected(kRejected);
    const auto& current = state.active->certificate;
    if (certificate.issuer_id == current.issuer_id && certificate.serial == current.serial) {
      return std::unexpected(kRejected);
    }
    if (certificate.not_after <= current.not_after) return std::unexpected(kRejected);
    if (auto valid = validate_issued_certificate(store.anchor, certificate, state.renewal->key, current.identity, now);
        !valid) {
      return valid;
    }
    if (auto bumped = bump_generation(state); !bumped) return bumped;
    wipe_secrets(*state.active);
    state.active = ActiveIdentity{state.renewal->key, certificate};
    wipe_secrets(*state.renewal);
    state.renewal.reset();
    state.last_error.reset();
    return {};
  });
}

std::expected<void, IdentityErrorCode> record_identity_error(const IdentityStore& store, std::uint64_t generation,
                                                             IdentityErrorCode code) {
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (state.generation != generation) return std::unexpected(kConflict);
    if (state.pending || state.renewal) state.last_error = std::string(identity_error_text(code));
    return {};
  });
}

std::expected<std::uint64_t, IdentityErrorCode> disconnect_identity(const IdentityStore& store) {
  if (auto usable = set_aside_unusable_state(store); !usable) return std::unexpected(usable.error());
  std::uint64_t generation = 0;
  auto updated = update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    if (auto retired = retire_identity(state); !retired) return retired;
    if (auto bumped = bump_generation(state); !bumped) return bumped;
    state.last_error.reset();
    generation = state.generation;
    return {};
  });
  if (!updated) return std::unexpected(updated.error());
  return generation;
}

std::expected<void, IdentityErrorCode> prune_identity_queues(const IdentityStore& store, std::int64_t now) {
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    std::erase_if(state.revocations, [&](RevokeTodo& todo) {
      const auto not_after = todo.active.certificate.not_after;
      const auto limit = todo.renewal ? saturating_add(not_after, kRenewedRevocationGraceSeconds) : not_after;
      if (now < limit) return false;
      wipe_secrets(todo.active);
      if (todo.renewal) wipe_secrets(*todo.renewal);
      return true;
    });
    std::erase_if(state.cancellations, [&](PendingIdentity& pending) {
      if (now < saturating_add(pending.created_at, kCancellationGraceSeconds)) return false;
      wipe_secrets(pending);
      return true;
    });
    return {};
  });
}

std::expected<void, IdentityErrorCode> remove_cancellation(const IdentityStore& store, std::string_view transaction) {
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    std::erase_if(state.cancellations, [&](PendingIdentity& pending) {
      if (!pending.started || pending.started->transaction != transaction) return false;
      wipe_secrets(pending);
      return true;
    });
    return {};
  });
}

std::expected<void, IdentityErrorCode> remove_revocation(const IdentityStore& store, std::string_view issuer_id,
                                                         std::string_view serial) {
  return update_state(store, [&](State& state) -> std::expected<void, IdentityErrorCode> {
    std::erase_if(state.revocations, [&](RevokeTodo& todo) {
      const auto& certificate = todo.active.certificate;
      if (certificate.issuer_id != issuer_id || certificate.serial != serial) return false;
      wipe_secrets(todo.active);
      if (todo.renewal) wipe_secrets(*todo.renewal);
      return true;
    });
    return {};
  });
}

std::expected<void, IdentityErrorCode> verify_certificate(const IdentityStore& store,
                                                          const IssuedCertificate& certificate, const DeviceKey& key,
                                                          const ActiveIdentity& expected, std::int64_t now) {
  return validate_issued_certificate(store.anchor, certificate, key, expected.certificate.identity, now);
}

}  // namespace lorq::identity
