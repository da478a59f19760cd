#pragma once
// The device's only road to the enrollment service and the relay's renewal endpoint: the
// six endpoints, the HTTPS transport (libcurl) with its fixed settings, the generic
// exchange that encodes a request, posts it and decodes the answer, the mapping of the
// service's error codes, and the canonical texts that renewal and revocation requests sign.
//
// Every call is blocking (run it on a blocking worker, never on a runtime thread) and is
// bounded by the connect and total limits of its settings. A call can be abandoned early
// through its stop token: the connection is dropped and the request body wiped. Nothing is
// retried here, and the store is never touched. The transport and the clock are shared by
// all copies of a client and hold no mutable state, so calls may run at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/identity/certificate.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/error.hpp>
#include <lorq/identity/state.hpp>
#include <lorq/identity/store.hpp>

namespace lorq::identity {

enum class EnrollEndpoint : std::uint8_t {
  kNativeStart = 0,
  kNativePoll = 1,
  kNativeCancel = 2,
  kRecover = 3,
  kDeviceRevoke = 4,
  kRenew = 5,
};

// "/enroll/native/start", ...
std::string_view endpoint_path(EnrollEndpoint endpoint);

// The two base URLs: absolute https URLs without a trailing "/".
struct EndpointUrls {
  std::string enrollment_base_url;
  std::string relay_base_url;

  // The base URL of the endpoint followed by its path.
  [[nodiscard]] std::string url_of(EnrollEndpoint endpoint) const;
};

// The settings every HTTPS client of the identity client starts from. The program keeps
// the defaults; tests shorten the limits.
struct IdentityClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  // Connection, request and answer together.
  std::chrono::milliseconds total_timeout{20000};
  // Larger answers are refused: early on a declared length, else as the bytes arrive.
  std::size_t max_answer_bytes = 65536;
  // Trust of the shared client (every endpoint but Renew). Unset: the system trust store,
  // which is what the program uses. Tests put their own root here.
  std::optional<std::string> shared_trust_pem;
};

// identity_client_settings: direct connections only (proxy settings and proxy variables
// of the environment ignored), redirects not followed, no retries, connect 5 s, total
// 20 s, a fresh connection per call, no "Expect: 100-continue", 65,536-byte answers,
// server host name verified and SNI sent.
IdentityClientSettings identity_client_settings();

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// The HTTPS side, replaceable in tests.
class IdentityTransport {
 public:
  virtual ~IdentityTransport() = default;

  // One POST of `body` (JSON) to the endpoint; answers the status and the body whatever
  // the status is. `client_identity` is used only by Renew (mutual TLS with the active
  // certificate) and ignored otherwise. The body is wiped on every path.
  //   kCertReauthRequired      Renew without a client identity (nothing sent)
  //   kClientCertRejected      Renew with a credential or root that does not load (nothing sent)
  //   kCertServiceUnavailable  no client could be built, or the answer passes the size limit
  //   kIdentityNetworkUnavailable  connection, TLS, time-out, read failure, or stopped
  virtual std::expected<HttpAnswer, IdentityErrorCode> post_identity_json(
      EnrollEndpoint endpoint, contract::SecureBuffer body, const std::optional<ActiveIdentity>& client_identity,
      std::stop_token stop) = 0;
};

// The libcurl transport. `public_root_pem` is the only trust of Renew.
std::expected<std::shared_ptr<IdentityTransport>, IdentityErrorCode> new_curl_transport(
    EndpointUrls urls, std::string public_root_pem, IdentityClientSettings settings = identity_client_settings());

// Whole seconds since the Unix epoch; 0 before 1970.
std::uint64_t unix_now();

using IdentityClock = std::function<std::uint64_t()>;

// What every identity operation is given.
struct IdentityClient {
  IdentityStore store;
  std::shared_ptr<IdentityTransport> transport;
  std::shared_ptr<const IdentityClock> clock;
  std::shared_ptr<const EndpointUrls> urls;

  [[nodiscard]] std::uint64_t now() const { return (*clock)(); }
};

// A client over the libcurl transport with `unix_now`; kCertServiceUnavailable when the
// HTTPS client cannot be built.
std::expected<IdentityClient, IdentityErrorCode> new_identity_client(
    IdentityStore store, EndpointUrls urls, std::string public_root_pem,
    IdentityClientSettings settings = identity_client_settings());

// The built-in values the program passes (from its build-time settings).
struct IdentityServiceConfig {
  std::string private_client_root_pem;
  std::string public_root_pem;
  EndpointUrls urls;
  // The program keeps the defaults; tests point the shared trust at their own root.
  IdentityClientSettings client_settings = identity_client_settings();
};

// The store and the client that holds it, or the command error of the first failure
// ("public certificate trust is unavailable", "private certificate storage is
// unavailable", "certificate service is unavailable").
std::expected<IdentityClient, contract::CommandError> create_identity_service(const std::filesystem::path& data_dir,
                                                                              const IdentityServiceConfig& config);

// The value of a refused answer's body by its "code" member.
IdentityErrorCode parse_enroll_error(std::string_view body);

// Posts the encoded request and decodes a 200 or 201 answer (kClientCertRejected when it
// does not decode); any other status goes to parse_enroll_error. The encoded body is
// wiped whatever happens.
std::expected<HttpAnswer, IdentityErrorCode> post_identity_request(const IdentityClient& client,
                                                                   EnrollEndpoint endpoint, contract::SecureBuffer body,
                                                                   const std::optional<ActiveIdentity>& client_identity,
                                                                   std::stop_token stop);

namespace detail {
std::expected<NativeStarted, IdentityErrorCode> decode_answer(std::string_view body, const NativeStarted*);
std::expected<NativeResult, IdentityErrorCode> decode_answer(std::string_view body, const NativeResult*);
std::expected<IssuedCertificate, IdentityErrorCode> decode_answer(std::string_view body, const IssuedCertificate*);
std::expected<DeviceRevokeResult, IdentityErrorCode> decode_answer(std::string_view body, const DeviceRevokeResult*);
}  // namespace detail

// The generic exchange: `Answer` is the endpoint's successful answer record.
template <class Answer, class Request>
std::expected<Answer, IdentityErrorCode> send_identity_request(const IdentityClient& client, EnrollEndpoint endpoint,
                                                               const Request& request,
                                                               const std::optional<ActiveIdentity>& client_identity,
                                                               std::stop_token stop = {}) {
  contract::SecureBuffer body;
  if (!append_request_json(request, body)) return std::unexpected(IdentityErrorCode::kIdentityStateInvalid);
  auto answer = post_identity_request(client, endpoint, std::move(body), client_identity, stop);
  if (!answer) return std::unexpected(answer.error());
  auto decoded = detail::decode_answer(answer->body, static_cast<const Answer*>(nullptr));
  contract::secure_wipe(answer->body);
  return decoded;
}

enum class RenewMode : std::uint8_t { kRenew, kRecover };

// The ten-line text a renewal or recovery signs (every line ends with "\n").
std::string canonical_renew_text(const EndpointUrls& urls, const ActiveIdentity& active, const PendingRenewal& renewal,
                                 RenewMode mode, std::uint64_t timestamp);
// The seven-line text a revocation signs.
std::string canonical_revoke_text(const EndpointUrls& urls, const ActiveIdentity& revoked, std::uint64_t timestamp);

// Signed requests; a signing failure is returned unchanged.
std::expected<RenewRequest, IdentityErrorCode> build_renew_request(const EndpointUrls& urls,
                                                                   const ActiveIdentity& active,
                                                                   const PendingRenewal& renewal, RenewMode mode,
                                                                   std::uint64_t timestamp);
std::expected<DeviceRevokeRequest, IdentityErrorCode> build_revoke_request(const EndpointUrls& urls,
                                                                           const ActiveIdentity& revoked,
                                                                           std::uint64_t timestamp);

}  // namespace lorq::identity
