#pragma once
// The catalog a desktop of this release is given by its router (for model "m1" unless named):
// what the tests that need a catalog token before a preview or write ask the models step for.

#include <string>
#include <utility>
#include <vector>

#include <lorq/agent_engine/engine.hpp>

namespace lorq::agent_engine::testing {

inline CatalogClaims desktop_claims(std::vector<lorq::agent::Agent> agents, std::vector<std::string> models = {"m1"}) {
  CatalogClaims claims;
  claims.models = std::move(models);
  claims.agents = std::move(agents);
  claims.owner = "desktop";
  claims.router_base_url = "http://127.0.0.1:19099";
  claims.deployment_id = "vornelith-production";
  claims.protocol_version = "4";
  return claims;
}

}  // namespace lorq::agent_engine::testing
