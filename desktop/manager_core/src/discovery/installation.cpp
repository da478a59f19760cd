/*
 * Keeps the identity of this desktop installation in installation.json under the data directory.
 * Loading creates the record with a new UUID when the file is absent; otherwise it checks the
 * stored record, keeps its identity and takes the other fields from the running build. The file is
 * rewritten only when one of those fields differs. A damaged or unreadable file is an error and is
 * never replaced by a new identity. The ownership given to the manager is derived from the loaded
 * record.
 */
#include <lorq/manager/installation.hpp>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/platform/private_file.hpp>

#include "discovery/record_file.hpp"

namespace lorq::contract {
// Describes the stored keys to the JSON decoder; the names must match those written by
// record_json, or a saved file would not load again.
template <>
struct Record<manager::InstallationMetadata> {
  using M = manager::InstallationMetadata;
  static constexpr std::string_view kName = "InstallationOwnership";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("schema_version", &M::schema_version), field("installation_id", &M::installation_id),
                      field("package_generation", &M::package_generation), field("deployment_id", &M::deployment_id),
                      field("management_protocol_version", &M::management_protocol_version),
                      field("manager_sidecar_sha256", &M::manager_sidecar_sha256, FieldMode::kDefaulted),
                      field("router_sidecar_sha256", &M::router_sidecar_sha256, FieldMode::kDefaulted));
};
}  // namespace lorq::contract

namespace lorq::manager {
namespace {

using contract::CommandError;

CommandError installation_invalid(std::string_view message) {
  return contract::new_command_error(contract::CommandErrorCode::kInstallationInvalid, message);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// Empty counts as valid because a digest is optional. Otherwise it must be exactly 64 lowercase
// hexadecimal digits; an uppercase "A" is refused.
bool digest_ok(std::string_view digest) {
  if (digest.empty()) return true;
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The field rules in their order; the first that fails decides the message.
std::expected<void, CommandError> check_record(const InstallationMetadata& record) {
  // Comes first, so a record of another version is reported as incompatible even when its other
  // fields would fail too.
  if (record.schema_version != 1)
    return std::unexpected(installation_invalid("desktop installation metadata is incompatible"));
  if (!contract::parse_uuid(record.installation_id)) {
    return std::unexpected(installation_invalid("desktop installation identity is invalid"));
  }
  if (record.package_generation == 0 || blank(record.deployment_id) || blank(record.management_protocol_version) ||
      !digest_ok(record.manager_sidecar_sha256) || !digest_ok(record.router_sidecar_sha256)) {
    return std::unexpected(installation_invalid("desktop installation metadata is corrupt"));
  }
  return {};
}

// Both digests are left empty, so a record built here never carries one to disk.
InstallationMetadata current_record(std::string installation_id) {
  return InstallationMetadata{.schema_version = 1,
                              .installation_id = std::move(installation_id),
                              .package_generation = kPackageGeneration,
                              .deployment_id = std::string(contract::kDeploymentId),
                              .management_protocol_version = std::string(contract::kManagementProtocolVersion),
                              .manager_sidecar_sha256 = {},
                              .router_sidecar_sha256 = {}};
}

contract::Json record_json(const InstallationMetadata& record) {
  contract::Json out = contract::Json::object();
  out["schema_version"] = record.schema_version;
  out["installation_id"] = record.installation_id;
  out["package_generation"] = record.package_generation;
  out["deployment_id"] = record.deployment_id;
  out["management_protocol_version"] = record.management_protocol_version;
  // A digest is written only when it is set.
  if (!record.manager_sidecar_sha256.empty()) out["manager_sidecar_sha256"] = record.manager_sidecar_sha256;
  if (!record.router_sidecar_sha256.empty()) out["router_sidecar_sha256"] = record.router_sidecar_sha256;
  return out;
}

// Replaces the cause of a failed write with one installation error, so callers cannot tell a full
// disk from a denied one.
std::expected<void, CommandError> write_record(const std::filesystem::path& path, const InstallationMetadata& record,
                                               platform::FileOps& ops) {
  if (!write_record_file(path, "installation", record_json(record), ops)) {
    return std::unexpected(installation_invalid("cannot persist installation metadata"));
  }
  return {};
}

}  // namespace

std::expected<InstallationMetadata, CommandError> load_installation_metadata(const std::filesystem::path& data_dir,
                                                                             platform::FileOps& ops) {
  const auto path = data_dir / "installation.json";
  auto bytes = read_record_file(path, ops);
  if (!bytes) {
    // A file over the read limit is reported as corrupt, since its content is at fault; other read
    // failures are reported as unreadable.
    return std::unexpected(installation_invalid(bytes.error() == RecordReadFailure::kTooLarge
                                                    ? "desktop installation metadata is corrupt"
                                                    : "desktop installation metadata is unreadable"));
  }
  // The read succeeded but there is no file: this is the first start. The directory is created
  // only on this path, and the new identity is returned only once it has been written, so a caller
  // never holds an identity that the next start would not find.
  if (!*bytes) {
    const std::string id = contract::new_uuid_text();
    auto record = current_record(id);
    if (auto checked = check_record(record); !checked) return std::unexpected(checked.error());
    if (!platform::create_private_dir(data_dir, ops)) {
      return std::unexpected(installation_invalid("cannot create installation directory"));
    }
    if (auto written = write_record(path, record, ops); !written) return std::unexpected(written.error());
    return record;
  }

  auto stored = contract::decode_json_text<InstallationMetadata>(**bytes);
  if (!stored) return std::unexpected(installation_invalid("desktop installation metadata is corrupt"));
  // The stored record must pass before its identity is reused; a bad one stops here and the file
  // stays as it was.
  if (auto checked = check_record(*stored); !checked) return std::unexpected(checked.error());

  // The identity text stays exactly as written.
  auto record = current_record(stored->installation_id);
  // This time the check covers the build's own values, so a zero generation or a blank deployment
  // id cannot overwrite a good file.
  if (auto checked = check_record(record); !checked) return std::unexpected(checked.error());
  // Any difference counts, not just an older generation: a stored 5 is rewritten by a build at 4
  // as well as by one at 6. A stored digest also counts, because the current record has none, and
  // the rewrite removes it. The schema version needs no comparison, as check_record has already
  // required 1.
  const bool outdated = stored->package_generation != record.package_generation ||
                        stored->deployment_id != record.deployment_id ||
                        stored->management_protocol_version != record.management_protocol_version ||
                        !stored->manager_sidecar_sha256.empty() || !stored->router_sidecar_sha256.empty();
  if (outdated) {
    if (auto written = write_record(path, record, ops); !written) return std::unexpected(written.error());
  }
  return record;
}

// The cast keeps the low 32 bits, so generation 2147483648 becomes -2147483648.
InstallationOwnership installation_ownership(const InstallationMetadata& metadata) {
  // A generation above the signed range turns negative, which the manager refuses.
  return InstallationOwnership{.installation_id = metadata.installation_id,
                               .package_generation = static_cast<std::int32_t>(metadata.package_generation)};
}

}  // namespace lorq::manager
