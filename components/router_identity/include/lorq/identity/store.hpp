#pragma once
// The identity store: the owner-only folder `identity` with `state.json` and
// `identity.lock`, and the transactions that read and change the device's State.
//
// Every operation is one blocking, self-contained transaction: it opens `identity.lock`,
// takes the lock of its byte 0 (one attempt every 20 ms for up to 5 s, else
// kIdentityBusy), reads and validates `state.json`, applies its change in memory,
// validates again and writes the file back through a temporary file and a rename only
// when the encoded bytes changed. Nothing is kept in memory between calls; the lock
// excludes other threads of this process as well as other processes, so operations may
// be called from any thread at once. Never call them on an asynchronous runtime's own
// threads: they may block for 5 s plus the file work.
//
// Failures are one IdentityErrorCode each and never carry text. A failure leaves
// `state.json` as it was. Encoded images and parsed States are wiped before release;
// the copies of keys an operation hands back belong to the caller, who wipes them with
// `wipe_secrets` when done.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/identity/certificate.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/error.hpp>
#include <lorq/identity/state.hpp>
#include <lorq/platform/file_lock.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::identity {

inline constexpr std::string_view kIdentityDirName = "identity";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kLockFileName = "identity.lock";
inline constexpr std::string_view kStageFilePrefix = ".identity-stage-";
inline constexpr std::int64_t kRenewalWindowSeconds = 604800;
inline constexpr std::int64_t kRenewedRevocationGraceSeconds = 2592000;
inline constexpr std::int64_t kCancellationGraceSeconds = 2592600;
inline constexpr std::size_t kMaxDeviceLabelBytes = 128;

// How long and how often an operation tries for the lock; tests give a clock and a
// sleeper that move time instead of waiting.
struct StoreLockPolicy {
  std::chrono::steady_clock::duration timeout{std::chrono::seconds(5)};
  std::chrono::steady_clock::duration interval{std::chrono::milliseconds(20)};
  const contract::Clock* clock = &contract::system_clock();
  platform::Sleeper sleep = platform::real_sleeper();
};

// The store handle; cheap to copy, and every copy addresses the same files.
struct IdentityStore {
  // The folder `identity` in the data folder.
  std::filesystem::path dir;
  // The private client root that stored and issued certificates chain to.
  TrustAnchor anchor;
  // The build-time setting a stored start answer's verification URI must name.
  std::string enrollment_base_url;
  platform::FileOps* ops = &platform::system_file_ops();
  StoreLockPolicy lock_policy;

  [[nodiscard]] std::filesystem::path state_path() const { return dir / kStateFileName; }
  [[nodiscard]] std::filesystem::path lock_path() const { return dir / kLockFileName; }
};

// Creates `data_dir`/identity (0700, with missing parents) and answers its handle.
// kIdentityStateInvalid when the folder is a link or no directory or is not owner-only,
// kIdentityStorageUnavailable when a file-system call fails.
std::expected<IdentityStore, IdentityErrorCode> open_identity_dir(const std::filesystem::path& data_dir,
                                                                  TrustAnchor anchor, std::string enrollment_base_url,
                                                                  platform::FileOps& ops = platform::system_file_ops());

// The store opened with the built-in private client root (the program passes its
// build-time settings). A root that does not read gives the code with "public certificate
// trust is unavailable"; a folder that cannot be opened "private certificate storage is
// unavailable".
std::expected<IdentityStore, contract::CommandError> open_identity_store(const std::filesystem::path& data_dir,
                                                                         std::string_view private_client_root_pem,
                                                                         std::string_view enrollment_base_url);

// The held lock of `identity.lock`; released when destroyed.
using IdentityLock = platform::FileLock;

// Takes the lock on the store's policy: kIdentityBusy when it stays held elsewhere,
// kIdentityStateInvalid for a lock file that is a link, no regular file or not
// owner-only, kIdentityStorageUnavailable for a failed call.
std::expected<IdentityLock, IdentityErrorCode> lock_identity_store(const IdentityStore& store);

// ---- transactions ---------------------------------------------------------------

// A validated copy of the State (the empty State without a file); writes nothing.
std::expected<State, IdentityErrorCode> read_identity_state(const IdentityStore& store);

struct LoadedIdentity {
  std::uint64_t generation = 0;
  ActiveIdentity active;
  // The State holds the relay's rejection mark (last_error "CLIENT_CERT_REJECTED").
  bool rejection_mark = false;
};

// The identity for the router's mutual-TLS connection to the relay, called before every
// upstream connection. nullopt when the device has no active identity;
// kCertReauthRequired when now >= the certificate's not_after; the certificate check's
// code when the stored certificate does not validate at `now` (unix seconds). Writes
// nothing. The caller wipes the returned key with wipe_secrets.
std::expected<std::optional<LoadedIdentity>, IdentityErrorCode> load_active_identity(const IdentityStore& store,
                                                                                     std::int64_t now);

// Records what the relay said about the certificate with `serial` of the identity loaded
// at `generation`: rejected sets last_error "CLIENT_CERT_REJECTED"; not rejected clears a
// last_error of "CLIENT_CERT_REJECTED" (other codes stay). kCertOperationConflict when the
// generation moved on or the active serial differs. Nothing is written when nothing
// changes, so it may be called after every upstream answer.
std::expected<void, IdentityErrorCode> record_certificate_rejection(const IdentityStore& store,
                                                                    std::uint64_t generation, std::string_view serial,
                                                                    bool rejected);

struct BegunEnrollment {
  std::uint64_t generation = 0;
  PendingIdentity pending;
};

// Retires what exists into the queues and stores a new enrollment with a fresh key,
// verifier and device id. The kind ("desktop" or "linux_cli") and the label (1 to 128
// bytes, no control character) are checked before a key is made or the lock taken.
std::expected<BegunEnrollment, IdentityErrorCode> begin_enrollment(const IdentityStore& store,
                                                                   std::string_view device_kind,
                                                                   std::string_view device_label, std::int64_t now);

std::expected<void, IdentityErrorCode> record_enrollment_started(const IdentityStore& store, std::uint64_t generation,
                                                                 const NativeStarted& started);

std::expected<void, IdentityErrorCode> complete_enrollment(const IdentityStore& store, std::uint64_t generation,
                                                           const IssuedCertificate& certificate, std::int64_t now);

struct BegunRenewal {
  std::uint64_t generation = 0;
  ActiveIdentity active;
  PendingRenewal renewal;
};

// Starts a renewal within the last 7 days before not_after, or hands back the one already
// pending (then without any time check and without writing).
std::expected<BegunRenewal, IdentityErrorCode> begin_renewal(const IdentityStore& store, std::int64_t now);

std::expected<void, IdentityErrorCode> complete_renewal(const IdentityStore& store, std::uint64_t generation,
                                                        std::string_view operation_id,
                                                        const IssuedCertificate& certificate, std::int64_t now);

// Sets last_error while an enrollment or renewal is pending; otherwise changes nothing.
std::expected<void, IdentityErrorCode> record_identity_error(const IdentityStore& store, std::uint64_t generation,
                                                             IdentityErrorCode code);

// Retires everything into the queues; answers the new generation. A State that can no
// longer be read or validated (damaged, or issued under another client root) would block
// sign-out for good: it is set aside as "state.json.invalid-<UTC time>" (0600), logged,
// and the device starts over from the empty State.
std::expected<std::uint64_t, IdentityErrorCode> disconnect_identity(const IdentityStore& store);

std::expected<void, IdentityErrorCode> prune_identity_queues(const IdentityStore& store, std::int64_t now);
std::expected<void, IdentityErrorCode> remove_cancellation(const IdentityStore& store, std::string_view transaction);
std::expected<void, IdentityErrorCode> remove_revocation(const IdentityStore& store, std::string_view issuer_id,
                                                         std::string_view serial);

// The issued-certificate check with the store's anchor, `key`, and the claims of
// `expected` as expected identity. No lock, no file access.
std::expected<void, IdentityErrorCode> verify_certificate(const IdentityStore& store,
                                                          const IssuedCertificate& certificate, const DeviceKey& key,
                                                          const ActiveIdentity& expected, std::int64_t now);

// Overwrite the private keys and verifiers inside a record and leave them empty.
void wipe_secrets(DeviceKey& key);
void wipe_secrets(ActiveIdentity& active);
void wipe_secrets(PendingRenewal& renewal);
void wipe_secrets(PendingIdentity& pending);
void wipe_secrets(State& state);

}  // namespace lorq::identity
