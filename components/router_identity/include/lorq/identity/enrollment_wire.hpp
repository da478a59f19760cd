#pragma once
// The records that travel between the device and the enrollment service or the relay's
// renewal endpoint.
//
// Requests are written as compact JSON with every key, in the order declared here.
// Answers are read strictly: one JSON object, white space around it only, no unknown,
// repeated or missing key, exact types. Reading does not apply the acceptance rules; those
// are separate functions run afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <lorq/contract/record.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/identity/certificate.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::identity {

struct PendingIdentity;

inline constexpr std::string_view kDesktopDeviceKind = "desktop";
inline constexpr std::string_view kLinuxCliDeviceKind = "linux_cli";
inline constexpr std::string_view kDesktopDeviceLabel = "VornelithRouter Desktop";
// Appended to the enrollment base URL, then the transaction, to give the verification page.
inline constexpr std::string_view kVerificationPath = "/enroll/native/verify?transaction=";
inline constexpr std::int64_t kEnrollmentExpiresIn = 600;
inline constexpr std::int64_t kEnrollmentPollInterval = 5;

// Body of the enrollment start.
struct NativeStartRequest {
  std::string version = "1";
  std::string csr_pem;
  std::string device_id;
  std::string device_kind;
  std::string device_label;
  std::string challenge;
  std::string challenge_method = "S256";
};

// Answer of the enrollment start; also stored in the state file.
struct NativeStarted {
  std::string version;
  std::string transaction;
  std::string verification_uri;
  std::string short_code;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  std::string spki_digest;

  bool operator==(const NativeStarted&) const = default;
};

// Body of the enrollment poll and of its cancellation. The verifier leaves the device only here.
struct NativePollRequest {
  std::string transaction;
  std::string verifier;
};

// Answer of the poll and of the cancellation.
struct NativeResult {
  std::string status;
  std::int64_t interval = 0;  // 0 when absent
  std::optional<IssuedCertificate> certificate;
};

// Body of the relay renewal and of the recovery.
struct RenewRequest {
  std::string version = "1";
  std::string issuer_id;
  std::string serial;
  std::string operation_id;
  std::string csr_pem;
  std::int64_t timestamp = 0;
  std::string signature;
};

// Body of the device revocation.
struct DeviceRevokeRequest {
  std::string version = "1";
  std::string issuer_id;
  std::string serial;
  std::int64_t timestamp = 0;
  std::string signature;
};

// Answer of the device revocation.
struct DeviceRevokeResult {
  std::string status;
};

// The start request of a pending enrollment: its request, device id, kind and label, and
// the S256 challenge of its verifier (the verifier itself is not sent).
NativeStartRequest pkce_challenge(const PendingIdentity& pending);

// Each appends the request's compact JSON to `out`; kIdentityStateInvalid when a text is
// not valid UTF-8 (nothing is appended then).
std::expected<void, IdentityErrorCode> append_request_json(const NativeStartRequest& request,
                                                           contract::SecureBuffer& out);
std::expected<void, IdentityErrorCode> append_request_json(const NativePollRequest& request,
                                                           contract::SecureBuffer& out);
std::expected<void, IdentityErrorCode> append_request_json(const RenewRequest& request, contract::SecureBuffer& out);
std::expected<void, IdentityErrorCode> append_request_json(const DeviceRevokeRequest& request,
                                                           contract::SecureBuffer& out);

// Strict answer readers; kClientCertRejected when the body does not read.
std::expected<NativeStarted, IdentityErrorCode> decode_native_started(std::string_view body);
std::expected<NativeResult, IdentityErrorCode> decode_native_result(std::string_view body);
std::expected<DeviceRevokeResult, IdentityErrorCode> decode_device_revoke_result(std::string_view body);

// The acceptance rules of a start answer, in order: transaction (43 characters of strict
// unpadded base64url, 32 bytes), short code ("XXXX-XXXX" from A-Z and 2-7), version "1",
// `spki_digest` equal to `expected_spki_digest`, expires_in 600 and interval 5, and the
// verification URI exactly `enrollment_base_url` + kVerificationPath + transaction.
// kClientCertRejected at the first rule broken.
std::expected<void, IdentityErrorCode> validate_native_started(const NativeStarted& started,
                                                               std::string_view expected_spki_digest,
                                                               std::string_view enrollment_base_url);

enum class NativeResultOutcome : std::uint8_t {
  kIssued,   // carries a certificate, which still has to pass validation
  kWaiting,  // the service is still working on the enrollment
};

// The acceptance rules of a poll or cancel answer, in order: interval not 5 is
// kClientCertRejected; "issued" with a certificate is kIssued, without one
// kClientCertRejected; another status with a certificate is kClientCertRejected; a waiting
// status ("pending", "authorizing", "verifying", "approved", "verified") is kWaiting; any
// other status is kClientCertRefused (the service ended the enrollment).
std::expected<NativeResultOutcome, IdentityErrorCode> accept_native_result(const NativeResult& result);

}  // namespace lorq::identity

template <>
struct lorq::contract::Record<lorq::identity::NativeStartRequest> {
  using T = lorq::identity::NativeStartRequest;
  static constexpr std::string_view kName = "NativeStartRequest";
  static constexpr auto kFields =
      std::make_tuple(field("version", &T::version), field("csr_pem", &T::csr_pem), field("device_id", &T::device_id),
                      field("device_kind", &T::device_kind), field("device_label", &T::device_label),
                      field("challenge", &T::challenge), field("challenge_method", &T::challenge_method));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::NativeStarted> {
  using T = lorq::identity::NativeStarted;
  static constexpr std::string_view kName = "NativeStarted";
  static constexpr auto kFields = std::make_tuple(
      field("version", &T::version), field("transaction", &T::transaction),
      field("verification_uri", &T::verification_uri), field("short_code", &T::short_code),
      field("expires_in", &T::expires_in), field("interval", &T::interval), field("spki_digest", &T::spki_digest));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::NativePollRequest> {
  using T = lorq::identity::NativePollRequest;
  static constexpr std::string_view kName = "NativePollRequest";
  static constexpr auto kFields =
      std::make_tuple(field("transaction", &T::transaction), field("verifier", &T::verifier));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::NativeResult> {
  using T = lorq::identity::NativeResult;
  static constexpr std::string_view kName = "NativeResult";
  static constexpr auto kFields =
      std::make_tuple(field("status", &T::status), field("interval", &T::interval, FieldMode::kDefaulted),
                      field("certificate", &T::certificate, FieldMode::kOptional));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::RenewRequest> {
  using T = lorq::identity::RenewRequest;
  static constexpr std::string_view kName = "RenewRequest";
  static constexpr auto kFields =
      std::make_tuple(field("version", &T::version), field("issuer_id", &T::issuer_id), field("serial", &T::serial),
                      field("operation_id", &T::operation_id), field("csr_pem", &T::csr_pem),
                      field("timestamp", &T::timestamp), field("signature", &T::signature));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::DeviceRevokeRequest> {
  using T = lorq::identity::DeviceRevokeRequest;
  static constexpr std::string_view kName = "DeviceRevokeRequest";
  static constexpr auto kFields =
      std::make_tuple(field("version", &T::version), field("issuer_id", &T::issuer_id), field("serial", &T::serial),
                      field("timestamp", &T::timestamp), field("signature", &T::signature));
  static constexpr bool kAllowArray = false;
};

template <>
struct lorq::contract::Record<lorq::identity::DeviceRevokeResult> {
  using T = lorq::identity::DeviceRevokeResult;
  static constexpr std::string_view kName = "DeviceRevokeResult";
  static constexpr auto kFields = std::make_tuple(field("status", &T::status));
  static constexpr bool kAllowArray = false;
};
