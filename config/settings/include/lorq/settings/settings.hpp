#pragma once
// The build-time settings of the shipped program, compiled in from CMake cache variables
// (see config/README.md). Only the program links this library: libraries take these values
// as parameters, and tests give their own, so nothing can redirect the program at run time.

#include <string_view>

namespace lorq::settings {

struct BuildSettings {
  // Absolute https URLs without a trailing "/".
  std::string_view relay_base_url;
  std::string_view enrollment_base_url;
  // One certificate each, PEM with CR LF line ends.
  std::string_view public_root_pem;
  std::string_view private_client_root_pem;
  // Trust of the enrollment service's connections; empty for the system trust store, which
  // the shipped program uses.
  std::string_view enrollment_trust_pem;
  // Placeholders until the updater is configured.
  std::string_view update_endpoint;
  std::string_view update_public_key;
  // The application's release page, opened from the window.
  std::string_view release_page_url;
};

// The same values on every call; safe from any thread.
const BuildSettings& build_settings();

}  // namespace lorq::settings
