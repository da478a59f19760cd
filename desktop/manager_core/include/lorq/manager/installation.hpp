#pragma once
// installation.json in the desktop data folder: the installation's stable identity and the
// package generation of the build that last ran.
//
// `load_installation_metadata` runs once on the start-up path, before the manager exists:
// it reads the record, creates it on the first run and brings it up to this build's values.
// It blocks on the file system; it keeps no state and takes no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <lorq/contract/command_error.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::manager {

struct InstallationMetadata {
  std::uint32_t schema_version = 1;
  std::string installation_id;
  std::uint32_t package_generation = 0;
  std::string deployment_id;
  std::string management_protocol_version;
  // Empty, or 64 lower-case hexadecimal digits; this build always leaves them empty.
  std::string manager_sidecar_sha256;
  std::string router_sidecar_sha256;

  bool operator==(const InstallationMetadata&) const = default;
};

// This build's package generation.
inline constexpr std::uint32_t kPackageGeneration = 3;

// Reads or creates "installation.json" in `data_dir`. Errors are INSTALLATION_INVALID with
// one of the fixed messages ("desktop installation metadata is unreadable", "... is corrupt",
// "desktop installation identity is invalid", "... is incompatible", "cannot create
// installation directory", "cannot encode installation metadata", "cannot persist
// installation metadata"). A failure never changes the existing file.
std::expected<InstallationMetadata, contract::CommandError> load_installation_metadata(
    const std::filesystem::path& data_dir, platform::FileOps& ops = platform::system_file_ops());

// What the manager takes of the record.
InstallationOwnership installation_ownership(const InstallationMetadata& metadata);

}  // namespace lorq::manager
