#pragma once
// The router the desktop owns: created once at initialisation, shared by every manager
// session, and alive as long as the process. Its router core runs on the thread
// "lorq-router-core" (router library); the manager reaches it only through the core handle.
//
// This holds the ownership, the listen address, the paths and the router's own identity;
// the start and stop operations, the session logs and the discovery platform build on it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <lorq/contract/listen_addr.hpp>
#include <lorq/router/config.hpp>
#include <lorq/router/core.hpp>

namespace lorq::manager {

// The values written into and compared with a router state record.
struct OwnershipRecord {
  std::string desktop_session_id;
  std::string installation_id;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string process_started_at;
  std::string executable;
  std::uint32_t pid = 0;
  std::int32_t package_generation = 0;

  bool operator==(const OwnershipRecord&) const = default;
};

// The manager's settings for the embedded router.
struct EmbeddedRouterSettings {
  OwnershipRecord ownership;
  contract::ListenEndpoint listen;
  // desktop-state.json in the data folder: this router's state record.
  std::filesystem::path state_record_path;
  // router-state.json in the state folder: the command-line router's record, only read.
  std::filesystem::path router_state_path;
  // lorq-router.log in the data folder; session logs are placed beside it.
  std::filesystem::path router_log_path;
  std::string manager_version;
};

struct EmbeddedRouter {
  EmbeddedRouterSettings settings;
  // What the router reports about itself.
  std::string router_version;
  std::string router_deployment_id;
  std::string router_protocol_version;
  router::RouterCoreHandle core;
};

// Makes the embedded router; its router core thread starts at once, with the router
// stopped. A thread that cannot be created stops the program (router library).
using EmbeddedRouterFactory =
    std::function<std::shared_ptr<EmbeddedRouter>(EmbeddedRouterSettings settings, router::RouterCoreConfig config)>;

std::shared_ptr<EmbeddedRouter> new_embedded_router(EmbeddedRouterSettings settings, router::RouterCoreConfig config);

}  // namespace lorq::manager
