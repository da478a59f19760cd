#pragma once
// Router records as a desktop of this release writes them, for the tests that read records.

#include <cstdint>
#include <string>

#include <lorq/manager/router_state.hpp>

namespace lorq::manager::testing {

struct DesktopRecordFields {
  std::int32_t pid = 0;
  std::int32_t manager_pid = 0;
  std::string started_at;
  std::string listen_addr;
  std::string desktop_session_id;
  std::string installation_id;
};

// A router that a desktop of generation 3 started and recorded, with every field filled in.
inline RouterState desktop_router_record(const DesktopRecordFields& fields) {
  RouterState r;
  r.pid = fields.pid;
  r.listen_addr = fields.listen_addr;
  r.binary_path = "/opt/lorq/router";
  r.log_path = "/tmp/router.log";
  r.process_started_at = fields.started_at;
  r.process_executable = "/opt/lorq/router";
  r.owner = "desktop";
  r.desktop_session_id = fields.desktop_session_id;
  r.installation_id = fields.installation_id;
  r.package_generation = 3;
  r.manager_pid = fields.manager_pid;
  r.manager_process_started_at = "1970-01-01T00:00:30Z";
  r.manager_process_executable = "/opt/lorq/desktop";
  r.manager_version = "0.6.1";
  r.router_version = "0.6.1";
  r.deployment_id = "vornelith-production";
  r.management_protocol_version = "4";
  return r;
}

}  // namespace lorq::manager::testing
