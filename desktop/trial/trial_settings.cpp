// The settings of the trial program: the same program as the shipped one, but its
// enrollment service, relay and private client root come from the trial services started
// beside it (scripts/demo, the end-to-end tests) through the environment. Only the trial
// program links this; the shipped program's settings stay compiled in.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <lorq/settings/settings.hpp>

namespace lorq::settings {
namespace {

[[noreturn]] void refuse(const char* what) {
  std::fprintf(stderr, "lorq-router-trial: %s\n", what);
  std::_Exit(2);
}

std::string required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "lorq-router-trial: %s is not set (start the program through scripts/demo)\n", name);
    std::_Exit(2);
  }
  return value;
}

// The root as the compiled-in settings hold it: one certificate with CR LF line ends.
std::string read_root(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse("cannot read the trial root");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string crlf;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (crlf.find("-----BEGIN CERTIFICATE-----") == std::string::npos) refuse("the trial root holds no certificate");
  return crlf;
}

struct TrialValues {
  std::string enrollment_base_url = required("LORQ_TRIAL_ENROLLMENT_BASE_URL");
  std::string relay_base_url = required("LORQ_TRIAL_RELAY_BASE_URL");
  std::string root_pem = read_root(required("LORQ_TRIAL_ROOT_PEM_FILE"));
};

}  // namespace

const BuildSettings& build_settings() {
  static const TrialValues values;
  static const BuildSettings settings{
      .relay_base_url = values.relay_base_url,
      .enrollment_base_url = values.enrollment_base_url,
      // The trial services' certificates and the device certificates chain to one root.
      .public_root_pem = values.root_pem,
      .private_client_root_pem = values.root_pem,
      .enrollment_trust_pem = values.root_pem,
      // The build's own update and release settings: a trial never updates itself.
      .update_endpoint = LORQ_TRIAL_UPDATE_ENDPOINT,
      .update_public_key = "",
      .release_page_url = LORQ_TRIAL_RELEASE_PAGE_URL,
  };
  return settings;
}

}  // namespace lorq::settings
