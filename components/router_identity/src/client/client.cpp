/*
 * Assembles the identity client from a store, an HTTP transport, a clock and the service
 * addresses, and builds and sends its enrollment, renewal and revocation requests.
 * create_identity_service opens the store and passes it to new_identity_client, which adds the
 * transport. Renewal and revocation requests are made by signing a canonical text with the device
 * key and copying the signed values into the request. post_identity_request sends a body and
 * returns either a success answer or an error code read from the service's JSON.
 */
#include <lorq/identity/client.hpp>

#include <chrono>
#include <limits>
#include <utility>

#include <lorq/contract/json.hpp>

namespace lorq::identity {
namespace {

// Saturates instead of wrapping: 2^63 becomes 2^63 - 1, where a plain cast would give a negative
// time.
std::int64_t as_timestamp(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

}  // namespace

std::string_view endpoint_path(EnrollEndpoint endpoint) {
  switch (endpoint) {
    case EnrollEndpoint::kNativeStart:
      return "/enroll/native/start";
    case EnrollEndpoint::kNativePoll:
      return "/enroll/native/poll";
    case EnrollEndpoint::kNativeCancel:
      return "/enroll/native/cancel";
    case EnrollEndpoint::kRecover:
      return "/enroll/renew/recover";
    case EnrollEndpoint::kDeviceRevoke:
      return "/enroll/device/revoke";
    case EnrollEndpoint::kRenew:
      return "/enroll/renew";
  }
  return {};
}

std::string EndpointUrls::url_of(EnrollEndpoint endpoint) const {
  // Only kRenew goes to the relay; kRecover goes to the enrollment service like the rest. The
  // parts are joined as they are, so a base ending in a slash would give a double slash.
  const auto& base = endpoint == EnrollEndpoint::kRenew ? relay_base_url : enrollment_base_url;
  return base + std::string(endpoint_path(endpoint));
}

IdentityClientSettings identity_client_settings() { return IdentityClientSettings{}; }

std::uint64_t unix_now() {
  auto seconds = contract::unix_seconds(contract::now_utc());
  // A clock set before 1970 reads as 0; the cast alone would turn -1 into 2^64 - 1.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<IdentityClient, IdentityErrorCode> new_identity_client(IdentityStore store, EndpointUrls urls,
                                                                     std::string public_root_pem,
                                                                     IdentityClientSettings settings) {
  // urls is copied here because it is moved into the client below; moving it already at this point
  // could leave the client with empty addresses.
  auto transport = new_curl_transport(urls, std::move(public_root_pem), std::move(settings));
  if (!transport) return std::unexpected(transport.error());
  return IdentityClient{std::move(store), std::move(*transport), std::make_shared<const IdentityClock>(&unix_now),
                        std::make_shared<const EndpointUrls>(std::move(urls))};
}

std::expected<IdentityClient, contract::CommandError> create_identity_service(const std::filesystem::path& data_dir,
                                                                              const IdentityServiceConfig& config) {
  // The store's error already has the returned type and passes through unchanged, while the
  // client's code is wrapped below. The store gets the private client root, the transport the
  // public one.
  auto store = open_identity_store(data_dir, config.private_client_root_pem, config.urls.enrollment_base_url);
  if (!store) return std::unexpected(store.error());
  auto client = new_identity_client(std::move(*store), config.urls, config.public_root_pem, config.client_settings);
  if (!client) {
    return std::unexpected(
        contract::new_command_error(identity_error_text(client.error()), "certificate service is unavailable"));
  }
  return std::move(*client);
}

// A body that is not a JSON object with a string code at its top level, or a code outside the
// table, gives kCertServiceUnavailable.
IdentityErrorCode parse_enroll_error(std::string_view body) {
  constexpr auto kUnknown = IdentityErrorCode::kCertServiceUnavailable;
  auto value = contract::read_json(body);
  if (!value || !value->is_object()) return kUnknown;
  auto code = value->find("code");
  if (code == value->end() || !code->is_string()) return kUnknown;
  const auto& text = code->get_ref<const std::string&>();
  struct Mapping {
    std::string_view code;
    IdentityErrorCode value;
  };
  static constexpr Mapping kTable[] = {
      {"ENROLL_DENIED", IdentityErrorCode::kCertReauthRequired},
      {"ENROLL_EXPIRED", IdentityErrorCode::kCertReauthRequired},
      {"CERT_REAUTH_REQUIRED", IdentityErrorCode::kCertReauthRequired},
      {"ENROLL_CANCELLED", IdentityErrorCode::kClientCertRefused},
      {"CLIENT_CERT_REJECTED", IdentityErrorCode::kClientCertRefused},
      {"ENROLL_SLOW_DOWN", IdentityErrorCode::kIdentityBusy},
      {"ENROLL_CAPACITY_REACHED", IdentityErrorCode::kIdentityBusy},
      {"CERT_OPERATION_CONFLICT", IdentityErrorCode::kCertOperationConflict},
      {"ORG_MEMBERSHIP_REQUIRED", IdentityErrorCode::kOrgMembershipRequired},
  };
  // The match is exact and case-sensitive: ENROLL_SLOW_DOWN gives kIdentityBusy, enroll_slow_down
  // gives kUnknown.
  for (const auto& entry : kTable) {
    if (entry.code == text) return entry.value;
  }
  return kUnknown;
}

std::expected<HttpAnswer, IdentityErrorCode> post_identity_request(const IdentityClient& client,
                                                                   EnrollEndpoint endpoint, contract::SecureBuffer body,
                                                                   const std::optional<ActiveIdentity>& client_identity,
                                                                   std::stop_token stop) {
  // A named empty optional gives both arms of the conditional below the same type, so no copy is
  // made; with std::nullopt there, the identity would be copied, private key included.
  const std::optional<ActiveIdentity> none;
  auto answer = client.transport->post_identity_json(
      endpoint, std::move(body), endpoint == EnrollEndpoint::kRenew ? client_identity : none, std::move(stop));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200 || answer->status == 201) return answer;
  // The code must be read before the body is wiped.
  auto code = parse_enroll_error(answer->body);
  contract::secure_wipe(answer->body);
  return std::unexpected(code);
}

namespace detail {
// The pointer is never read; its type picks the overload, so generic code can pass a null pointer
// of the answer type it wants.
std::expected<NativeStarted, IdentityErrorCode> decode_answer(std::string_view body, const NativeStarted*) {
  return decode_native_started(body);
}
std::expected<NativeResult, IdentityErrorCode> decode_answer(std::string_view body, const NativeResult*) {
  return decode_native_result(body);
}
std::expected<IssuedCertificate, IdentityErrorCode> decode_answer(std::string_view body, const IssuedCertificate*) {
  return decode_issued_certificate(body);
}
std::expected<DeviceRevokeResult, IdentityErrorCode> decode_answer(std::string_view body, const DeviceRevokeResult*) {
  return decode_device_revoke_result(body);
}
}  // namespace detail

// Builds the text the device key signs. Each field ends in a newline, and order and spelling
// matter because the signature covers the exact bytes. The mode picks word, base address and path
// together, matching what url_of yields for that endpoint.
std::string canonical_renew_text(const EndpointUrls& urls, const ActiveIdentity& active, const PendingRenewal& renewal,
                                 RenewMode mode, std::uint64_t timestamp) {
  const bool renew = mode == RenewMode::kRenew;
  const auto endpoint = renew ? EnrollEndpoint::kRenew : EnrollEndpoint::kRecover;
  std::string text = "vornelith-router-renew-v1\n";
  text += renew ? "renew\n" : "recover\n";
  text += (renew ? urls.relay_base_url : urls.enrollment_base_url) + "\n";
  text += std::string(endpoint_path(endpoint)) + "\n";
  text += "1\n";
  text += active.certificate.issuer_id + "\n";
  text += active.certificate.serial + "\n";
  text += renewal.operation_id + "\n";
  // The digest represents the CSR here, while its full PEM travels in the request.
  text += renewal.key.csr_digest + "\n";
  text += std::to_string(timestamp) + "\n";
  return text;
}

// The first line differs from that of the renewal text, so the two texts can never be equal and a
// signature over one does not fit the other.
std::string canonical_revoke_text(const EndpointUrls& urls, const ActiveIdentity& revoked, std::uint64_t timestamp) {
  std::string text = "vornelith-router-revoke-v1\n";
  text += urls.enrollment_base_url + "\n";
  text += std::string(endpoint_path(EnrollEndpoint::kDeviceRevoke)) + "\n";
  text += "1\n";
  text += revoked.certificate.issuer_id + "\n";
  text += revoked.certificate.serial + "\n";
  text += std::to_string(timestamp) + "\n";
  return text;
}

std::expected<RenewRequest, IdentityErrorCode> build_renew_request(const EndpointUrls& urls,
                                                                   const ActiveIdentity& active,
                                                                   const PendingRenewal& renewal, RenewMode mode,
                                                                   std::uint64_t timestamp) {
  // The active key signs, not the new one in renewal, so the current identity vouches for the new
  // CSR. The fields below repeat signed values and must come from the same active and renewal
  // objects.
  auto signature = sign_with_device_key(active.key, canonical_renew_text(urls, active, renewal, mode, timestamp));
  if (!signature) return std::unexpected(signature.error());
  RenewRequest request;
  request.issuer_id = active.certificate.issuer_id;
  request.serial = active.certificate.serial;
  request.operation_id = renewal.operation_id;
  request.csr_pem = renewal.key.csr_pem;
  request.timestamp = as_timestamp(timestamp);
  request.signature = std::move(*signature);
  return request;
}

std::expected<DeviceRevokeRequest, IdentityErrorCode> build_revoke_request(const EndpointUrls& urls,
                                                                           const ActiveIdentity& revoked,
                                                                           std::uint64_t timestamp) {
  // Signed with the key of the identity being revoked, so that key must still be at hand when
  // revocation is requested.
  auto signature = sign_with_device_key(revoked.key, canonical_revoke_text(urls, revoked, timestamp));
  if (!signature) return std::unexpected(signature.error());
  DeviceRevokeRequest request;
  request.issuer_id = revoked.certificate.issuer_id;
  request.serial = revoked.certificate.serial;
  request.timestamp = as_timestamp(timestamp);
  request.signature = std::move(*signature);
  return request;
}

}  // namespace lorq::identity
