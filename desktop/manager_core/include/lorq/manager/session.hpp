#pragma once
// Preparing the in-process manager.
//
// `init_embedded_manager` runs once, during the desktop's start-up: it checks and fixes
// every setting, creates the embedded router (whose router core thread starts at once,
// stopped) and gives the `ManagerSetup`, which lives as long as the process and is shared
// by every manager launch (transport.hpp). A failure creates no thread and leaves the
// desktop with the returned error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>

namespace lorq::manager {

// What the manager reads of the installation record.
struct InstallationOwnership {
  std::string installation_id;
  // Refused when negative.
  std::int32_t package_generation = 0;
};

// Settings fixed at build time; the program passes its own, tests and the harness theirs.
struct RelaySettings {
  // The relay base URL the router core forwards to (absolute https).
  std::string relay_base_url;
  // PEM trust anchor of the relay's server certificate.
  std::string trust_anchor_pem;
  // The identity store in the data folder that gives the router its device certificate:
  // opened with this private client root and enrollment base URL. Without a root the
  // router core gets no identity store.
  std::string private_client_root_pem;
  std::string enrollment_base_url;
};

// The shared, read-only result of initialisation (defined inside the library).
struct ManagerSetup;

// Initialises the manager for the desktop session `desktop_session_id` (a UUID text) with
// its data folder. Errors: MANAGER_INIT_FAILED with "desktop paths are unavailable",
// "desktop process identity is unavailable", "router listen address is invalid",
// "installation generation is invalid" or "embedded Agent model preset is invalid"; the
// listen override's and the identity store's own errors unchanged.
std::expected<std::shared_ptr<const ManagerSetup>, contract::CommandError> init_embedded_manager(
    std::string_view desktop_session_id, const InstallationOwnership& installation,
    const std::filesystem::path& data_dir, const RelaySettings& relay);

// For the test harness: the same initialisation with a listen address of its own (a free
// loopback port) in place of the listen override.
std::expected<std::shared_ptr<const ManagerSetup>, contract::CommandError> init_embedded_manager_listening(
    std::string_view desktop_session_id, const InstallationOwnership& installation,
    const std::filesystem::path& data_dir, const RelaySettings& relay, std::string listen_addr);

}  // namespace lorq::manager
