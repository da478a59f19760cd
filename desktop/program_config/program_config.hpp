#pragma once
// The settings the shipped program starts with, built from the build's own configuration.
// Shared by the program and the developer harness so both run window commands alike.

#include <lorq/desktop/setup.hpp>

namespace lorq::desktop {

SetupConfig program_setup_config();

}  // namespace lorq::desktop
