/*
 * Stands in for a whole backend with two loopback services, one for enrollment and one as the
 * relay, both under a single test PKI. The start handler issues the device certificate at once and
 * parks it under a random transaction; the first poll collects it and a cancel discards it.
 * `enroll_device` gets a device to the same state without the network, by signing directly with
 * that PKI. The handlers point into the PKI held by this object, so the services are stopped
 * before it goes away.
 */
#include <lorq/test_support/trial_services.hpp>

#include <openssl/rand.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/identity/device_key.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/test_support/enrollment_services.hpp>

namespace lorq::testsupport {
namespace {

namespace identity = lorq::identity;

// The enrollment URL the store checks a started sign-in against; the direct enrollment
// never sends anything there.
constexpr std::string_view kDirectEnrollmentUrl = "https://enroll.trial.invalid";

// "XXXX-XXXX" from A-Z and 2-7, the alphabet the client accepts.
std::optional<std::string> random_short_code() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<std::uint8_t, 8> buffer{};
  // A failed random source gives no code, which the start handler turns into a 503.
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) return std::nullopt;
  std::string code;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (i == 4) code.push_back('-');
    // 256 is a multiple of 32, so the remainder favours no character. Byte 37 gives index 5, an F;
    // byte 250 gives index 26, the first digit, 2.
    code.push_back(kAlphabet[buffer[i] % kAlphabet.size()]);
  }
  return code;
}

ScriptedAnswer json_answer(std::uint16_t status, const contract::Json& body) {
  ScriptedAnswer answer = scripted_answer(status, contract::to_compact(body));
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

// The window runs from one day before `now` to 20 days after it, well inside the CA's own. It
// follows the caller's `now`, not the clock.
DeviceOptions device_options(std::string device_id, std::int64_t now) {
  DeviceOptions device;
  device.identity = sample_identity(std::move(device_id));
  device.not_before = now - kDay;
  device.not_after = now + 20 * kDay;
  return device;
}

// Sign-ins between their start and their first poll, by transaction.
struct Enrollments {
  // Held by the start, poll and cancel handlers around each access to `issued`, since requests on
  // different connections can overlap.
  std::mutex mutex;
  std::map<std::string, identity::IssuedCertificate> issued;
};

// The usage of the trial's key: a small canned figure for the asked period, so that the
// Usage section shows what a user of a real service sees. Two of the catalog's models.
ScriptedAnswer usage_answer(const LoggedRequest& request, const std::vector<std::string>& models) {
  // The period is echoed as asked, without a check, and is "7d" when absent. For
  // "/v1/usage?period=30d&x=1" the match is at 10 and the ampersand at 20, so three characters
  // from 17 are taken: "30d".
  std::string period = "7d";
  if (auto at = request.target.find("period="); at != std::string::npos) {
    auto end = request.target.find('&', at);
    period = request.target.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  }
  contract::Json rows = contract::Json::array();
  const std::array<std::array<std::int64_t, 3>, 2> figures = {{{18, 42'310, 9'876}, {6, 8'450, 2'113}}};
  double cost = 0;
  // Stops at the shorter list, so a catalog with a single model gives a single row.
  for (std::size_t i = 0; i < figures.size() && i < models.size(); ++i) {
    // Priced at 3 per million prompt tokens and 15 per million completion tokens. The first row
    // gives (126930 + 148140) / 1000000 = 0.27507, the second 0.057045.
    const double row_cost = static_cast<double>(figures[i][1] * 3 + figures[i][2] * 15) / 1'000'000.0;
    cost += row_cost;
    rows.push_back({{"model", models[i]},
                    {"requests", figures[i][0]},
                    {"prompt_tokens", figures[i][1]},
                    {"completion_tokens", figures[i][2]},
                    {"cost", row_cost}});
  }
  // The three counts are literals that equal the sums over both rows of `figures`, 18 + 6 = 24 for
  // the requests, so they must change together with the table. Only the cost is added up in the
  // loop.
  contract::Json summary = {{"requests", 24}, {"prompt_tokens", 50'760}, {"completion_tokens", 11'989}, {"cost", cost}};
  return json_answer(200, {{"period", period},
                           {"as_of", contract::format_rfc3339(contract::system_clock().now(), 0)},
                           {"summary", summary},
                           {"by_model", rows}});
}

}  // namespace

TrialServices::TrialServices(TestPki pki, std::int64_t now) : pki_(std::move(pki)), now_(now) {}

// Runs before the members are destroyed, while the PKI the handlers point to still exists.
TrialServices::~TrialServices() { stop(); }

std::expected<std::unique_ptr<TrialServices>, std::string> TrialServices::start(const TrialServicesOptions& options) {
  PkiOptions pki_options;
  // The validity periods nest: 3650 days for the root, 1825 for the CA and 20 for a device, with
  // the two authorities starting 30 days back so that the device's earlier start also falls
  // inside.
  pki_options.not_before = options.now - 30 * kDay;
  pki_options.ca_not_before = options.now - 30 * kDay;
  pki_options.root_not_after = options.now + 3650 * kDay;
  pki_options.ca_not_after = options.now + 1825 * kDay;
  auto pki = TestPki::create(pki_options);
  if (!pki) return std::unexpected("test PKI: " + pki.error());
  std::unique_ptr<TrialServices> services(new TrialServices(std::move(*pki), options.now));

  FakeServiceOptions service;
  service.server_root_pem = services->pki_.root_pem();
  service.server_root_key_pem = services->pki_.root_key_pem();
  // Started without asking for a client certificate, because a device has none until it has
  // enrolled.
  auto enrollment = FakeService::start(service);
  if (!enrollment) return std::unexpected("enrollment service: " + enrollment.error());
  services->enrollment_ = std::move(*enrollment);
  // The same options are reused for the relay, which keeps the server root and adds the demand for
  // a client certificate from this PKI.
  service.request_client_certificate = true;
  service.require_client_certificate = true;
  service.client_ca_pem = services->pki_.root_pem();
  auto relay = FakeService::start(service);
  // An early return destroys `services`, whose destructor stops the enrollment service already
  // running.
  if (!relay) return std::unexpected("relay: " + relay.error());
  services->relay_ = std::move(*relay);

  const std::string base_url = services->enrollment_->base_url();
  auto enrollments = std::make_shared<Enrollments>();
  // A plain pointer suffices: the object lives on the heap, so returning its `unique_ptr` does not
  // move the PKI.
  const TestPki* issuer = &services->pki_;
  const std::int64_t now = options.now;
  services->enrollment_->set_handler(
      "/enroll/native/start", [base_url, enrollments, issuer, now](const LoggedRequest& request) {
        auto start = contract::decode_json_text<identity::NativeStartRequest>(request.body);
        if (!start) return json_answer(400, {{"code", "ENROLL_INVALID_REQUEST"}});
        auto issued = issuer->issue(start->csr_pem, device_options(start->device_id, now));
        // A transaction has the shape of a verifier: 32 random bytes, unpadded base64url.
        auto transaction = identity::new_enrollment_verifier();
        auto short_code = random_short_code();
        // If any of the three steps fails, nothing is stored and the client is told the service is
        // unavailable.
        if (!issued || !transaction || !short_code) return json_answer(503, {{"code", "ENROLL_UNAVAILABLE"}});
        identity::NativeStarted started = native_started(base_url, issued->spki_digest);
        started.transaction = *transaction;
        started.short_code = *short_code;
        // The page address carries the transaction, so it has to be built from the new value and
        // not from the one `native_started` filled in.
        started.verification_uri = base_url + std::string(identity::kVerificationPath) + *transaction;
        {
          std::lock_guard lock(enrollments->mutex);
          // Stored before the answer goes out, so that even an immediate poll finds it.
          enrollments->issued.insert_or_assign(*transaction, std::move(*issued));
        }
        return json_answer(200, contract::encode_json(started));
      });
  services->enrollment_->set_handler("/enroll/native/poll", [enrollments](const LoggedRequest& request) {
    auto poll = contract::decode_json_text<identity::NativePollRequest>(request.body);
    if (!poll) return json_answer(400, {{"code", "ENROLL_INVALID_REQUEST"}});
    // Held from the lookup to the removal, so two polls for one transaction cannot both receive
    // the certificate.
    std::lock_guard lock(enrollments->mutex);
    auto found = enrollments->issued.find(poll->transaction);
    // Unknown, already collected and cancelled transactions all look the same here and get the
    // same code.
    if (found == enrollments->issued.end()) return json_answer(400, {{"code", "ENROLL_EXPIRED"}});
    contract::Json answer = {{"status", "issued"},
                             {"interval", identity::kEnrollmentPollInterval},
                             {"certificate", contract::encode_json(found->second)}};
    // Removed only after the certificate was encoded into `answer`, because erasing destroys it. A
    // second poll therefore gets ENROLL_EXPIRED.
    enrollments->issued.erase(found);
    return json_answer(200, answer);
  });
  services->enrollment_->set_handler("/enroll/native/cancel", [enrollments](const LoggedRequest& request) {
    if (auto poll = contract::decode_json_text<identity::NativePollRequest>(request.body)) {
      std::lock_guard lock(enrollments->mutex);
      // Erasing an unknown transaction does nothing, so a repeated cancel gets the same answer. A
      // body that cannot be decoded is answered alike.
      enrollments->issued.erase(poll->transaction);
    }
    return json_answer(200, {{"status", "cancelled"}, {"interval", identity::kEnrollmentPollInterval}});
  });
  // A fixed answer: nothing is looked up and nothing is recorded.
  services->enrollment_->set_handler("/enroll/device/revoke", [](const LoggedRequest&) {
    return json_answer(200, {{"status", "revoked"}});
  });
  // The page a browser opens for the sign-in: the trial approves at once.
  services->enrollment_->set_handler("/enroll/native/verify", [](const LoggedRequest&) {
    ScriptedAnswer page = scripted_answer(
        200,
        "<!doctype html><title>Trial sign-in</title><p>This trial sign-in is approved. Return to the program.</p>");
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return page;
  });
  add_model_answers(*services->relay_, options.models);
  // The handler keeps its own copy of the model names, since it outlives the caller's `options`.
  services->relay_->set_handler("/v1/usage", [models = options.models.models](const LoggedRequest& request) {
    return usage_answer(request, models);
  });
  return services;
}

// Goes through the store's usual begin and complete steps but signs the request locally. The same
// `now_` serves the store and the certificate, so the two agree on the time.
std::expected<void, std::string> TrialServices::enroll_device(const std::filesystem::path& data_dir) {
  auto describe = [](identity::IdentityErrorCode code) { return std::string(identity::identity_error_text(code)); };
  auto store = identity::open_identity_dir(data_dir, pki_.anchor(), std::string(kDirectEnrollmentUrl));
  if (!store) return std::unexpected("identity folder: " + describe(store.error()));
  auto begun = identity::begin_enrollment(*store, identity::kDesktopDeviceKind, "trial device", now_);
  if (!begun) return std::unexpected("begin enrollment: " + describe(begun.error()));
  auto issued = pki_.issue(begun->pending.key.csr_pem, device_options(begun->pending.device_id, now_));
  // Wiped only after the CSR and device id were used above, and before the error check, so a
  // failed issue also leaves no pending secrets in memory.
  identity::wipe_secrets(begun->pending);
  if (!issued) return std::unexpected("device certificate: " + issued.error());
  if (auto done = identity::complete_enrollment(*store, begun->generation, *issued, now_); !done) {
    return std::unexpected("complete enrollment: " + describe(done.error()));
  }
  return {};
}

void TrialServices::stop() {
  // Either pointer can be null when `start` gave up halfway and the destructor comes through here.
  if (enrollment_) enrollment_->stop();
  if (relay_) relay_->stop();
}

}  // namespace lorq::testsupport
