/*
 * Maps the build settings onto the structures the program starts from: one for setup, with its
 * relay, identity and window facilities, and one for the updater. Both functions read the same
 * settings and return values that own their text.
 */
#include "program_config.hpp"

#include <cstdio>
#include <string>

#include <lorq/agent_engine/home_notice.hpp>
#include <lorq/desktop/workbench_commands.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/settings/settings.hpp>

namespace lorq::desktop {

SetupConfig program_setup_config() {
  const auto& settings = lorq::settings::build_settings();
  SetupConfig config;
  // The identity part below repeats these four values, so the two groups must stay in step.
  config.relay = lorq::manager::RelaySettings{
      std::string(settings.relay_base_url), std::string(settings.public_root_pem),
      std::string(settings.private_client_root_pem), std::string(settings.enrollment_base_url)};
  config.identity.private_client_root_pem = std::string(settings.private_client_root_pem);
  config.identity.public_root_pem = std::string(settings.public_root_pem);
  config.identity.urls.enrollment_base_url = std::string(settings.enrollment_base_url);
  config.identity.urls.relay_base_url = std::string(settings.relay_base_url);
  // Left untouched when empty, so the client settings keep their default instead of receiving an
  // empty trust text.
  if (!settings.enrollment_trust_pem.empty()) {
    config.identity.client_settings.shared_trust_pem = std::string(settings.enrollment_trust_pem);
  }
  config.release_page_url = std::string(settings.release_page_url);
  use_workbench_facilities(config.facilities);
#ifdef LORQ_TRIAL_PROGRAM
  // A trial run with HOME at a scratch folder still changes the account's Agent files.
  agent_engine::set_agent_files_notice_sink(
      [](std::string_view line) { std::fprintf(stderr, "lorq-router-trial: %s\n", std::string(line).c_str()); });
#endif
  return config;
}

ProgramUpdaterSettings program_updater_settings() {
  const auto& settings = lorq::settings::build_settings();
  // Filled by position, endpoint first and key second; both are strings, so swapping them would
  // still compile.
  return {std::string(settings.update_endpoint), std::string(settings.update_public_key)};
}

}  // namespace lorq::desktop
