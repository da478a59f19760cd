/*
 * Turns enrollment, renewal and revocation requests into JSON in a wiping buffer, and reads and
 * judges the answers. Decoding and judging are separate steps: decode_answer checks that the text
 * fits the record type, while validate_native_started and accept_native_result look at field
 * values, so a decoded answer still has to go through them. A malformed or inconsistent answer
 * gives kRejected, and a request that does not encode gives kIdentityStateInvalid. The functions
 * keep no state between calls.
 */
#include <lorq/identity/enrollment_wire.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/identity/state.hpp>

#include <algorithm>
#include <array>

#include "secure_json.hpp"

namespace lorq::identity {
namespace {

constexpr auto kRejected = IdentityErrorCode::kClientCertRejected;
// Reported as kWaiting by accept_native_result, provided that no certificate came along. A status
// that is neither listed here nor "issued" ends as kClientCertRefused.
constexpr std::array<std::string_view, 5> kWaitingStatuses = {"pending", "authorizing", "verifying", "approved",
                                                              "verified"};

template <class T>
std::expected<void, IdentityErrorCode> append_request(const T& request, contract::SecureBuffer& out) {
  // The record goes through its own buffer because append_record clears its target when encoding
  // fails; writing straight into out would then lose what the caller had already put there.
  contract::SecureBuffer body;
  if (!detail::append_record(request, body)) return std::unexpected(IdentityErrorCode::kIdentityStateInvalid);
  out.append(body.data(), body.size());
  return {};
}

template <class T>
std::expected<T, IdentityErrorCode> decode_answer(std::string_view body) {
  auto decoded = contract::decode_json_text<T>(body);
  if (!decoded) return std::unexpected(kRejected);
  return std::move(*decoded);
}

// 43 characters of strict unpadded base64url that give 32 bytes.
bool is_valid_transaction(std::string_view transaction) {
  // 32 bytes are 256 bits: 42 characters of 6 bits carry 252 of them, and the 43rd holds the last
  // 4.
  if (transaction.size() != 43) return false;
  auto bytes = contract::base64url_decode(transaction);
  return bytes && bytes->size() == 32;
}

bool is_base32_symbol(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

bool is_valid_short_code(std::string_view code) {
  // Four symbols, a dash, four symbols: "ABCD-2345" passes, while "abcd-2345" and "ABCD-2018"
  // fail, since lower case, 0, 1 and 8 lie outside the alphabet.
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && !is_base32_symbol(code[i])) return false;
  }
  return true;
}

}  // namespace

NativeStartRequest pkce_challenge(const PendingIdentity& pending) {
  NativeStartRequest request;
  request.version = "1";
  request.csr_pem = pending.key.csr_pem;
  request.device_id = pending.device_id;
  request.device_kind = pending.device_kind;
  request.device_label = pending.device_label;
  // The verifier itself stays in the pending identity; the request carries the value derived from
  // it.
  request.challenge = enrollment_challenge(pending.verifier);
  request.challenge_method = std::string(kChallengeMethod);
  return request;
}

std::expected<void, IdentityErrorCode> append_request_json(const NativeStartRequest& request,
                                                           contract::SecureBuffer& out) {
  return append_request(request, out);
}

std::expected<void, IdentityErrorCode> append_request_json(const NativePollRequest& request,
                                                           contract::SecureBuffer& out) {
  return append_request(request, out);
}

std::expected<void, IdentityErrorCode> append_request_json(const RenewRequest& request, contract::SecureBuffer& out) {
  return append_request(request, out);
}

std::expected<void, IdentityErrorCode> append_request_json(const DeviceRevokeRequest& request,
                                                           contract::SecureBuffer& out) {
  return append_request(request, out);
}

std::expected<NativeStarted, IdentityErrorCode> decode_native_started(std::string_view body) {
  return decode_answer<NativeStarted>(body);
}

std::expected<NativeResult, IdentityErrorCode> decode_native_result(std::string_view body) {
  return decode_answer<NativeResult>(body);
}

std::expected<DeviceRevokeResult, IdentityErrorCode> decode_device_revoke_result(std::string_view body) {
  return decode_answer<DeviceRevokeResult>(body);
}

std::expected<void, IdentityErrorCode> validate_native_started(const NativeStarted& started,
                                                               std::string_view expected_spki_digest,
                                                               std::string_view enrollment_base_url) {
  // Limits the transaction to base64url characters, so it cannot add a slash or a query to the
  // address built from it below.
  if (!is_valid_transaction(started.transaction)) return std::unexpected(kRejected);
  if (!is_valid_short_code(started.short_code)) return std::unexpected(kRejected);
  if (started.version != "1") return std::unexpected(kRejected);
  // The answer has to name the digest the caller expects, so one given for another key fails.
  if (started.spki_digest != expected_spki_digest) return std::unexpected(kRejected);
  if (started.expires_in != kEnrollmentExpiresIn || started.interval != kEnrollmentPollInterval) {
    return std::unexpected(kRejected);
  }
  // The parts are joined with nothing between them and compared as a whole, so a trailing slash in
  // enrollment_base_url counts as a difference.
  std::string expected_uri;
  expected_uri.append(enrollment_base_url).append(kVerificationPath).append(started.transaction);
  if (started.verification_uri != expected_uri) return std::unexpected(kRejected);
  return {};
}

// Status and certificate must agree: "issued" needs a certificate, and other statuses must come
// without one. kRejected marks an answer that contradicts itself or has the wrong interval,
// kClientCertRefused a consistent one with an unlisted status. The certificate's content is not
// looked at here.
std::expected<NativeResultOutcome, IdentityErrorCode> accept_native_result(const NativeResult& result) {
  if (result.interval != kEnrollmentPollInterval) return std::unexpected(kRejected);
  bool issued = result.status == "issued";
  if (issued) {
    if (result.certificate) return NativeResultOutcome::kIssued;
    return std::unexpected(kRejected);
  }
  if (result.certificate) return std::unexpected(kRejected);
  if (std::find(kWaitingStatuses.begin(), kWaitingStatuses.end(), result.status) != kWaitingStatuses.end()) {
    return NativeResultOutcome::kWaiting;
  }
  return std::unexpected(IdentityErrorCode::kClientCertRefused);
}

}  // namespace lorq::identity
