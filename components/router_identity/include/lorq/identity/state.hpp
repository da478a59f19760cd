#pragma once
// The identity state file `state.json`: its records, the deterministic encoder, the strict
// decoder and the rules every State satisfies.
//
// The text form is one compact JSON object with every key of every record in declaration
// order, an unset optional member written as null, no byte-order mark and no final line
// break; equal States give identical bytes. The functions are pure and may run on any
// thread; the identity store calls them while it holds `identity.lock`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <lorq/contract/record.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/identity/certificate.hpp>
#include <lorq/identity/device_key.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::identity {

inline constexpr std::uint32_t kStateSchemaVersion = 1;
inline constexpr std::size_t kMaxStateBytes = 524288;
inline constexpr std::size_t kMaxQueuedEntries = 32;
inline constexpr std::string_view kEmptyStateText =
    R"({"schema_version":1,"generation":0,"active":null,"pending":null,"renewal":null,)"
    R"("revocations":[],"cancellations":[],"last_error":null})";

// An enrollment in progress.
struct PendingIdentity {
  DeviceKey key;
  std::string verifier;      // 43 characters of unpadded base64url, 32 bytes
  std::string device_id;     // a version-4 UUID
  std::string device_kind;   // "desktop" or "linux_cli"
  std::string device_label;  // 1 to 128 bytes of UTF-8 without control characters
  std::int64_t created_at = 0;
  std::optional<NativeStarted> started;

  bool operator==(const PendingIdentity&) const = default;
};

// The identity in use.
struct ActiveIdentity {
  DeviceKey key;
  IssuedCertificate certificate;

  bool operator==(const ActiveIdentity&) const = default;
};

// A new key waiting for its certificate.
struct PendingRenewal {
  std::string operation_id;  // a version-4 UUID
  DeviceKey key;
  std::int64_t created_at = 0;

  bool operator==(const PendingRenewal&) const = default;
};

// A retired identity still to be revoked, with the renewal in progress when it was retired.
struct RevokeTodo {
  ActiveIdentity active;
  std::optional<PendingRenewal> renewal;

  bool operator==(const RevokeTodo&) const = default;
};

struct State {
  std::uint32_t schema_version = kStateSchemaVersion;
  std::uint64_t generation = 0;
  std::optional<ActiveIdentity> active;
  std::optional<PendingIdentity> pending;
  std::optional<PendingRenewal> renewal;
  std::vector<RevokeTodo> revocations;
  std::vector<PendingIdentity> cancellations;
  std::optional<std::string> last_error;

  bool operator==(const State&) const = default;
};

// The State of a device without a state file.
State empty_state();

// The file's bytes; kIdentityStateInvalid when a text is not valid UTF-8 or the encoding
// would pass 524,288 bytes.
std::expected<contract::SecureBuffer, IdentityErrorCode> encode_state(const State& state);

// Reads the file's bytes strictly (see above); kIdentityStateInvalid for anything that does
// not read, and for more than 524,288 bytes. Values are not checked here.
std::expected<State, IdentityErrorCode> decode_state(std::string_view bytes);

// The rules of a State, in order; the code of the first that fails. `enrollment_base_url`
// is the build-time setting a stored start answer's verification URI must name.
std::expected<void, IdentityErrorCode> validate_state(const State& state, const TrustAnchor& anchor,
                                                      std::string_view enrollment_base_url);

// The rules of one pending enrollment: kIdentityStateInvalid for the key, the device id,
// the verifier, the kind or the label; kClientCertRejected when a stored start answer
// breaks its acceptance rules.
std::expected<void, IdentityErrorCode> validate_pending_identity(const PendingIdentity& pending,
                                                                 std::string_view enrollment_base_url);

}  // namespace lorq::identity

template <>
struct lorq::contract::Record<lorq::identity::PendingIdentity> {
  using T = lorq::identity::PendingIdentity;
  static constexpr std::string_view kName = "PendingIdentity";
  static constexpr auto kFields =
      std::make_tuple(field("key", &T::key), field("verifier", &T::verifier), field("device_id", &T::device_id),
                      field("device_kind", &T::device_kind), field("device_label", &T::device_label),
                      field("created_at", &T::created_at), field("started", &T::started, FieldMode::kOptional));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::ActiveIdentity> {
  using T = lorq::identity::ActiveIdentity;
  static constexpr std::string_view kName = "ActiveIdentity";
  static constexpr auto kFields = std::make_tuple(field("key", &T::key), field("certificate", &T::certificate));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::PendingRenewal> {
  using T = lorq::identity::PendingRenewal;
  static constexpr std::string_view kName = "PendingRenewal";
  static constexpr auto kFields = std::make_tuple(field("operation_id", &T::operation_id), field("key", &T::key),
                                                  field("created_at", &T::created_at));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::RevokeTodo> {
  using T = lorq::identity::RevokeTodo;
  static constexpr std::string_view kName = "RevokeTodo";
  static constexpr auto kFields =
      std::make_tuple(field("active", &T::active), field("renewal", &T::renewal, FieldMode::kOptional));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::State> {
  using T = lorq::identity::State;
  static constexpr std::string_view kName = "State";
  static constexpr auto kFields = std::make_tuple(
      field("schema_version", &T::schema_version), field("generation", &T::generation),
      field("active", &T::active, FieldMode::kOptional), field("pending", &T::pending, FieldMode::kOptional),
      field("renewal", &T::renewal, FieldMode::kOptional), field("revocations", &T::revocations),
      field("cancellations", &T::cancellations), field("last_error", &T::last_error, FieldMode::kOptional));
  static constexpr bool kAllowArray = false;
};
