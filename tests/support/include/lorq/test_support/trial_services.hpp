#pragma once
// The services a trial run of the program talks to, all on 127.0.0.1 with ports the system
// chooses: an enrollment service that approves every sign-in at its first poll (issuing a
// device certificate from a fresh test PKI valid now), and a relay that requires that
// device certificate and answers the model roads with canned replies (model_answers.hpp).
// Test material only: every start makes new keys, and nothing of it is ever a real key.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <lorq/test_support/fake_service.hpp>
#include <lorq/test_support/model_answers.hpp>
#include <lorq/test_support/test_pki.hpp>

namespace lorq::testsupport {

// The trial relay's catalogs: the Agents' models and, as a real relay lists it, the model
// the Chat images section gives a new conversation (lorq::workbench::kDefaultChatModel; its
// image model is in the image catalog already). TrialRelayAnswers holds them together.
inline ModelAnswerOptions trial_model_answers() {
  ModelAnswerOptions options;
  options.models.emplace_back("gemini-3.8-flash");
  return options;
}

struct TrialServicesOptions {
  ModelAnswerOptions models = trial_model_answers();
  // Unix time the PKI and the issued certificates are valid around.
  std::int64_t now = 0;
};

class TrialServices {
 public:
  static std::expected<std::unique_ptr<TrialServices>, std::string> start(const TrialServicesOptions& options);
  ~TrialServices();
  TrialServices(const TrialServices&) = delete;
  TrialServices& operator=(const TrialServices&) = delete;

  // The root every certificate chains to: the private client root of device certificates
  // and the trust anchor of both services' "localhost" certificates.
  [[nodiscard]] const TestPki& pki() const { return pki_; }
  [[nodiscard]] FakeService& enrollment() { return *enrollment_; }
  [[nodiscard]] FakeService& relay() { return *relay_; }

  // Signs a device in to `data_dir` directly, through the identity store's own steps, as an
  // approved sign-in would; for runs of the router without the window.
  std::expected<void, std::string> enroll_device(const std::filesystem::path& data_dir);

  void stop();

 private:
  TrialServices(TestPki pki, std::int64_t now);
  TestPki pki_;
  std::int64_t now_;
  std::unique_ptr<FakeService> enrollment_;
  std::unique_ptr<FakeService> relay_;
};

}  // namespace lorq::testsupport
