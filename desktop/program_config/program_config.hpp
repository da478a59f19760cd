#pragma once
// The settings the shipped program starts with, built from the build's own configuration.
// Shared by the program and the developer harness so both run window commands alike.

#include <string>

#include <lorq/desktop/setup.hpp>

namespace lorq::desktop {

SetupConfig program_setup_config();

// The build's release host and the public key its packages are verified with.
struct ProgramUpdaterSettings {
  std::string endpoint;
  std::string public_key;
};
ProgramUpdaterSettings program_updater_settings();

}  // namespace lorq::desktop
