#pragma once
// What the identity fuzz targets do with one input, shared with the replay of their seed
// corpora in identity_tests. Each answers whether its reader took the bytes.
#include <cstdlib>
#include <string_view>

#include <lorq/identity/certificate.hpp>
#include <lorq/identity/client.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/state.hpp>

namespace lorq::identity::fuzz {

// A client root of our own for the state's rules (any will do: nothing checks against it here).
inline const TrustAnchor& fuzz_anchor() {
  static const TrustAnchor anchor = *read_trust_anchor(
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBnDCCAUOgAwIBAgIURkrkVEXwMrhsit+ECQm9x4/HmB8wCgYIKoZIzj0EAwIw\n"
      "GzEZMBcGA1UEAwwQRnV6eiBDbGllbnQgUm9vdDAgFw0yNjEyMTcyMjE0MTBaGA8y\n"
      "MTI2MTEyMzIyMTQxMFowGzEZMBcGA1UEAwwQRnV6eiBDbGllbnQgUm9vdDBZMBMG\n"
      "ByqGSM49AgEGCCqGSM49AwEHA0IABFWF10PhqLUieuDELREXOmoQR4PYvT5qWucD\n"
      "JaOpOW+jNxT1bHXEwoS3YqriufZx2RfndEtgZ0DHMVU0WJfkZ56jYzBhMB0GA1Ud\n"
      "DgQWBBRTIb1SnZaKhj9nTOkAsJLlH7Jo6TAfBgNVHSMEGDAWgBRTIb1SnZaKhj9n\n"
      "TOkAsJLlH7Jo6TAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAKBggq\n"
      "hkjOPQQDAgNHADBEAiBQFxccADiDNfv8vKr+06495xHxEP7qOxeQOV2T102M8QIg\n"
      "emPlEi1c8OpQRxufbmmlnJBJ6vN6I8Y0fN8zsWDMJOM=\n"
      "-----END CERTIFICATE-----\n");
  return anchor;
}

// The identity state file: what reads is written and read back to the same state.
inline bool state_steps(std::string_view bytes) {
  auto state = decode_state(bytes);
  if (!state) return false;
  (void)validate_state(*state, fuzz_anchor(), "https://enroll.test");
  if (auto written = encode_state(*state)) {
    auto again = decode_state(written->view());
    if (!again || *again != *state) std::abort();
  }
  return true;
}

inline bool pem_steps(std::string_view bytes) { return parse_pem_certificates(bytes).has_value(); }

inline bool native_started_steps(std::string_view bytes) {
  auto started = decode_native_started(bytes);
  if (!started) return false;
  (void)validate_native_started(*started, "7d1a54127b222502f5b79b5fb0803061152a44f92b37e23c6527baf665d4da9a",
                                "https://enroll.test");
  return true;
}

inline bool native_result_steps(std::string_view bytes) {
  auto result = decode_native_result(bytes);
  if (!result) return false;
  (void)accept_native_result(*result);
  if (result->certificate) {
    (void)pem_steps(result->certificate->certificate_pem);
    (void)pem_steps(result->certificate->chain_pem);
  }
  return true;
}

inline bool revoke_result_steps(std::string_view bytes) { return decode_device_revoke_result(bytes).has_value(); }

// A refused answer's body: whether it names a code of the service.
inline bool enroll_error_steps(std::string_view bytes) {
  return parse_enroll_error(bytes) != IdentityErrorCode::kCertServiceUnavailable;
}

// Every answer of the enrollment service, whichever request it answers.
inline void enrollment_answer_steps(std::string_view bytes) {
  (void)native_started_steps(bytes);
  (void)native_result_steps(bytes);
  (void)revoke_result_steps(bytes);
  if (auto issued = decode_issued_certificate(bytes)) {
    (void)pem_steps(issued->certificate_pem);
    (void)pem_steps(issued->chain_pem);
  }
  (void)enroll_error_steps(bytes);
  (void)pem_steps(bytes);
}

}  // namespace lorq::identity::fuzz
