#pragma once
// Router discovery: who is on the router's port, judged from the two router state records,
// a knock on the port and the router's own "/version" (and, when asked, "/health") answer.
//
// Every contact with the system goes through `DiscoveryPlatform`, so the classification can
// be tested over a fake. Everything blocks on the calling thread; nothing is kept.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <lorq/contract/json.hpp>
#include <lorq/manager/protocol_errors.hpp>
#include <lorq/manager/router_state.hpp>
#include <lorq/platform/process_identity.hpp>

namespace lorq::manager {

using RouterOccupancy = RouterClassification;

struct ExpectedRouterIdentity {
  std::string desktop_session_id;
  std::string installation_id;
  std::string deployment_id;
  std::string management_protocol_version;
  std::int32_t package_generation = 0;
};

struct RouterProbeTarget {
  std::string listen_url;  // "http://127.0.0.1:19099"
  std::string probe_addr;  // "127.0.0.1:19099"
  std::filesystem::path desktop_state_path;
  std::filesystem::path cli_state_path;
  ExpectedRouterIdentity expected;
  std::chrono::milliseconds connect_timeout{250};
  std::chrono::milliseconds version_timeout{1000};
  std::chrono::milliseconds health_timeout{11000};
};

struct RemoteVersion {
  std::string version;
  std::int32_t pid = 0;
  std::string deployment_id;
  std::string management_protocol_version;
};

struct RemoteRouterProbe {
  std::string owner;
  std::string listen_url;
  RemoteVersion version;
  std::string health_status;
  std::optional<RouterState> recorded;
  RouterOccupancy occupancy = RouterOccupancy::kUnknownOccupant;
};

struct DiscoveryPlatform {
  std::function<std::expected<RouterState, RouterStateError>(const std::filesystem::path&)> read_router_state;
  std::function<std::expected<platform::ProcessIdentity, platform::ProcessControlError>(std::uint32_t)> inspect_process;
  std::function<std::expected<platform::ProcessMatch, platform::ProcessControlError>(const platform::ProcessIdentity&,
                                                                                     std::string_view)>
      process_matches_record;
  std::function<bool(std::string_view addr, std::chrono::milliseconds timeout)> tcp_connect_probe;
  // Whether a listening socket holds the address (or its port on a wildcard address),
  // accepting or not; absent: no.
  std::function<bool(std::string_view addr)> port_listening;
  std::function<std::expected<contract::Json, std::monostate>(std::string_view addr, std::string_view path,
                                                              std::chrono::milliseconds timeout)>
      http_get_json;
};

// The real files, processes and loopback client.
DiscoveryPlatform system_discovery_platform();

// From the system's TCP tables: true when a listening socket holds the address or its port
// on a wildcard address, whether or not it takes connections; nothing when the address is no
// numeric literal or the tables cannot be read.
std::optional<bool> tcp_listener_present(std::string_view addr);

// One GET over a fresh connection (no authorization, 64 KiB body); status 200 and JSON.
std::expected<contract::Json, std::monostate> http_get_json(std::string_view addr, std::string_view path,
                                                            std::chrono::milliseconds timeout);

RemoteRouterProbe probe_remote_router(const RouterProbeTarget& target, const DiscoveryPlatform& platform,
                                      bool check_health, bool tolerate_stale_cli);

// A desktop record of an older release whose desktop is gone while its router still runs.
bool verify_recorded_router(const ExpectedRouterIdentity& expected, const RouterState& record,
                            const DiscoveryPlatform& platform);

// The recorded router pid now names a process started at another instant.
bool recorded_pid_reused(const RouterState& record, platform::ProcessMatch router_match,
                         const DiscoveryPlatform& platform, bool port_silent);

platform::ProcessIdentity router_start_identity(const RouterState& record);

// The "/version" fields the probe reads; nothing when the answer is not such an object.
std::optional<RemoteVersion> read_remote_version(const contract::Json& answer);

struct TrustedRouterView {
  std::string owner;
  std::string listen_url;
  std::string deployment_id;
  std::string management_protocol_version;
  std::int32_t pid = 0;
  std::string recorded_owner;
  std::string recorded_listen_addr;
  std::string recorded_binary_path;
  std::string recorded_process_started_at;
  std::string recorded_process_executable;
  std::string recorded_deployment_id;
  std::string recorded_management_protocol_version;
  std::int32_t recorded_pid = 0;
  RouterOccupancy occupancy = RouterOccupancy::kUnknownOccupant;
};

TrustedRouterView trusted_router_view_from_probe(const RemoteRouterProbe& probe);

}  // namespace lorq::manager
