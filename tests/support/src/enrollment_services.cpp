/*
 * Starts an enrollment service and a relay endpoint under one test PKI root and builds the canned
 * values that such tests answer with. Both starts read the same options struct, so what is filled
 * in between them reaches the relay alone. If the relay fails to start, the enrollment service is
 * stopped on return.
 */
#include <lorq/test_support/enrollment_services.hpp>

#include <utility>

namespace lorq::testsupport {

std::expected<EnrollmentServices, std::string> start_enrollment_services(const TestPki& pki,
                                                                         const EnrollmentServicesOptions& options) {
  FakeServiceOptions service;
  service.server_root_pem = pki.root_pem();
  service.server_root_key_pem = pki.root_key_pem();
  auto enrollment = FakeService::start(service);
  if (!enrollment) return std::unexpected("enrollment service: " + enrollment.error());
  // The enrollment service is already running here, so it never asks for a client certificate.
  if (options.relay_requests_client_certificate) {
    service.request_client_certificate = true;
    service.client_ca_pem = pki.root_pem();
    service.client_verify_time = options.client_verify_time;
  }
  auto relay = FakeService::start(service);
  if (!relay) return std::unexpected("relay endpoint: " + relay.error());
  return EnrollmentServices{std::move(*enrollment), std::move(*relay)};
}

ScriptedAnswer scripted_answer(std::uint16_t status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

identity::NativeStarted native_started(const std::string& enrollment_base_url, const std::string& spki_digest) {
  identity::NativeStarted started;
  started.version = "1";
  started.transaction = std::string(43, 'A');
  // The link ends in the same transaction value the answer carries, so the two must agree.
  started.verification_uri = enrollment_base_url + std::string(identity::kVerificationPath) + started.transaction;
  started.short_code = "ABCD-EFGH";
  started.expires_in = identity::kEnrollmentExpiresIn;
  started.interval = identity::kEnrollmentPollInterval;
  started.spki_digest = spki_digest;
  return started;
}

}  // namespace lorq::testsupport
