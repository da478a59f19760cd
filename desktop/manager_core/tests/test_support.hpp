#pragma once
// Small helpers shared by the manager's tests.

#include <chrono>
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

#include "session_state.hpp"

namespace lorq::manager::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorq-manager-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

inline int count_threads_named(const std::string& name) {
  int count = 0;
  for (const auto& n : thread_names()) count += n == name ? 1 : 0;
  return count;
}

// Waits up to `limit` for `condition`, looking every few milliseconds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    ::usleep(2000);
  }
  return condition();
}

}  // namespace lorq::manager::testing
