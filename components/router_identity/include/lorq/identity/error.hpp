#pragma once
// The one error of every device-identity operation.

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorq::identity {

// Ten values in a fixed order; the value is the byte. kClientCertRejected (4) says that an
// answer, a certificate or local credential material is unusable; kClientCertRefused (9)
// that the service refused the certificate or ended the sign-in. Both carry the text
// "CLIENT_CERT_REJECTED".
enum class IdentityErrorCode : std::uint8_t {
  kIdentityStorageUnavailable = 0,
  kIdentityStateInvalid = 1,
  kIdentityBusy = 2,
  kCertOperationConflict = 3,
  kClientCertRejected = 4,
  kCertServiceUnavailable = 5,
  kIdentityNetworkUnavailable = 6,
  kCertReauthRequired = 7,
  kOrgMembershipRequired = 8,
  kClientCertRefused = 9,
};

// "IDENTITY_STORAGE_UNAVAILABLE", ...; the text `last_error` holds and the window receives.
std::string_view identity_error_text(IdentityErrorCode code);

// The value of one of the nine distinct texts (case-sensitive); "CLIENT_CERT_REJECTED"
// gives kClientCertRejected.
std::optional<IdentityErrorCode> identity_error_from_text(std::string_view text);

}  // namespace lorq::identity
