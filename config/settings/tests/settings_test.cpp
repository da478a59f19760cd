/*
 * Holds the settings compiled into this build to the form their header promises, so a bad CMake
 * cache value fails here.
 */
#include <lorq/settings/settings.hpp>

#include <lorq/identity/certificate.hpp>

#include <gtest/gtest.h>

namespace lorq::settings {
namespace {

// Every line of the compiled-in PEM text ends with CR LF.
bool crlf_only(std::string_view text) {
  // A line feed at position 0 has no character before it, so it is refused before `at - 1` could
  // wrap around.
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  // The loop passes text without any line feed; this refuses it, empty text included, and a last
  // line left unterminated.
  return text.ends_with("\r\n");
}

TEST(BuildSettings, AnchorsAreSingleCertificatesWithCrLf) {
  const BuildSettings& settings = build_settings();
  for (std::string_view pem : {settings.public_root_pem, settings.private_client_root_pem}) {
    EXPECT_TRUE(crlf_only(pem));
    EXPECT_TRUE(identity::read_trust_anchor(pem).has_value());
  }
}

TEST(BuildSettings, BaseUrlsAreHttpsWithoutTrailingSlash) {
  const BuildSettings& settings = build_settings();
  for (std::string_view url : {settings.enrollment_base_url, settings.relay_base_url}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_FALSE(url.ends_with("/")) << url;
  }
}

}  // namespace
}  // namespace lorq::settings
