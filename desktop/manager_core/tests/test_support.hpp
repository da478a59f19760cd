#pragma once
// Small helpers shared by the manager's tests.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/manager/transport.hpp>
#include <lorq/test_support/eventually.hpp>
#include <lorq/test_support/temp_dir.hpp>
#include <lorq/test_support/threads.hpp>

#include "session_state.hpp"

namespace lorq::manager::testing {

using contract::testing::TempDir;

// The isolated Agent services' homes in the runtime folder (the test's own, from CTest).
inline std::vector<std::string> stand_in_homes() {
  std::vector<std::string> found;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(runtime != nullptr ? runtime : "/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("lorq-manager-agent-")) found.push_back(name);
  }
  return found;
}

// The answer `manager.info` gives for request id `id`.
inline std::string manager_info_answer(const std::string& id) {
  const auto info = contract::manager_build_info();
  return R"({"id":")" + id + R"(","result":{"build_date":")" + info.build_date + R"(","commit":")" + info.commit +
         R"(","deployment_id":"vornelith-production","management_protocol_version":"4","target":"linux/amd64",)"
         R"("version":"0.6.1"})"
         "}";
}

// A setup without a router core, for sessions whose dispatch a test replaces. Its data
// folder is a scratch folder that lives as long as the setup: a session opens the Agent
// service there, and an empty path would put its state in the working directory.
inline std::shared_ptr<const ManagerSetup> bare_setup(ServeOptions options = {}) {
  struct Owned {
    TempDir data;
    ManagerSetup setup;
  };
  auto owned = std::make_shared<Owned>();
  owned->setup.paths.app_data_dir = owned->data.path();
  owned->setup.services = default_manager_services();
  owned->setup.services.serve_options = std::move(options);
  return std::shared_ptr<const ManagerSetup>(owned, &owned->setup);
}

using testsupport::count_threads_named;
using testsupport::eventually;
using testsupport::thread_names;

}  // namespace lorq::manager::testing
