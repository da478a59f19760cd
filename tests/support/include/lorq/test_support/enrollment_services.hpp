#pragma once
// What the identity client's tests and the window's identity command tests share about the
// fake enrollment service and the relay's renewal endpoint: the pair started from one test
// PKI, plain scripted answers, and the service's answer to a started sign-in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/test_support/fake_service.hpp>
#include <lorq/test_support/test_pki.hpp>

namespace lorq::testsupport {

struct EnrollmentServices {
  std::unique_ptr<FakeService> enrollment;
  std::unique_ptr<FakeService> relay;
};

struct EnrollmentServicesOptions {
  // The relay endpoint asks for (without requiring) a client certificate from the PKI's root.
  bool relay_requests_client_certificate = false;
  // Unix time at which client certificates are checked; unset, the real clock.
  std::optional<std::int64_t> client_verify_time;
};

// Both services, presenting "localhost" certificates from the PKI's root.
std::expected<EnrollmentServices, std::string> start_enrollment_services(const TestPki& pki,
                                                                         const EnrollmentServicesOptions& options = {});

// Answers `status` with `body`, no further fields, at once.
ScriptedAnswer scripted_answer(std::uint16_t status, std::string body);

// The service's answer to a started sign-in for the key with `spki_digest`: version "1", a
// transaction of 43 'A', short code "ABCD-EFGH", the usual expiry and poll interval, and the
// verification page under `enrollment_base_url`.
identity::NativeStarted native_started(const std::string& enrollment_base_url, const std::string& spki_digest);

}  // namespace lorq::testsupport
