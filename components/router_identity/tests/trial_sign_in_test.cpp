// The trial services stand in for the real enrollment service in `make demo` and in the
// end-to-end tests, so the identity client must accept everything they answer: the start,
// the approval at the first poll, and the device certificate it carries.
#include <regex>

#include <lorq/contract/time.hpp>
#include <lorq/identity/client.hpp>
#include <lorq/identity/maintenance.hpp>
#include <lorq/identity/sign_in.hpp>
#include <lorq/identity/status.hpp>
#include <lorq/test_support/trial_services.hpp>

#include "identity_fixture.hpp"

namespace lorq::identity {
namespace {

TEST(TrialServices, ApproveTheSignInAtTheFirstPoll) {
  const auto now = contract::unix_seconds(contract::now_utc());
  auto services = testsupport::TrialServices::start({.now = now});
  ASSERT_TRUE(services.has_value()) << services.error();
  testing::TempDir dir;

  IdentityServiceConfig config;
  config.private_client_root_pem = (*services)->pki().root_pem();
  config.public_root_pem = (*services)->pki().root_pem();
  config.urls = {(*services)->enrollment().base_url(), (*services)->relay().base_url()};
  config.client_settings.shared_trust_pem = (*services)->pki().root_pem();
  auto client = create_identity_service(dir.path(), config);
  ASSERT_TRUE(client.has_value()) << client.error().message;

  auto started = connect_identity(*client, kDesktopDeviceKind, kDesktopDeviceLabel);
  ASSERT_TRUE(started.has_value()) << identity_error_text(started.error());
  EXPECT_TRUE(std::regex_match(started->short_code, std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}"))) << started->short_code;
  auto waiting = read_identity_status(*client);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_NE(waiting->phase, "connected");

  auto pass = reconcile_identity(*client);
  ASSERT_TRUE(pass.has_value()) << identity_error_text(pass.error());
  auto status = read_identity_status(*client);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, "connected");

  // A second poll of the same transaction finds nothing to approve.
  EXPECT_EQ((*services)->enrollment().requests_to("/enroll/native/poll").size(), 1u);
}

}  // namespace
}  // namespace lorq::identity
