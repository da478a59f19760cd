#include "embedded_router.hpp"

#include <utility>

#include <lorq/contract/build_identity.hpp>

namespace lorq::manager {

std::shared_ptr<EmbeddedRouter> new_embedded_router(EmbeddedRouterSettings settings, router::RouterCoreConfig config) {
  std::string version = config.build_identity.version;
  std::string deployment_id = config.build_identity.deployment_id;
  return std::make_shared<EmbeddedRouter>(std::move(settings), std::move(version), std::move(deployment_id),
                                          std::string(contract::kManagementProtocolVersion),
                                          router::spawn_router_thread(std::move(config)));
}

}  // namespace lorq::manager
