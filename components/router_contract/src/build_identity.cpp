/*
 * Gathers the constants fixed at build time into one ManagerInfo, made on the first request and
 * shared from then on.
 */
#include <lorq/contract/build_identity.hpp>

#include "build_info_generated.hpp"

namespace lorq::contract {

ManagerInfo manager_build_info() {
  return ManagerInfo{
      .version = std::string(kVersion),
      .commit = LORQ_BUILD_COMMIT,
      .build_date = LORQ_BUILD_DATE,
      .target = std::string(kTarget),
      .deployment_id = std::string(kDeploymentId),
      .management_protocol_version = std::string(kManagementProtocolVersion),
  };
}

const ManagerInfo& build_identity() {
  // Initialised once even when threads race here; callers hold a reference, not a copy.
  static const ManagerInfo info = manager_build_info();
  return info;
}

}  // namespace lorq::contract
