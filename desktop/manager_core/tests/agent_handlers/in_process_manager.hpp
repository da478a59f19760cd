#pragma once
// A manager of a data folder in this process, its Agent service opened with the options a
// test adjusts (its file operations, clock, home), and one connection to it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/manager/transport.hpp>
#include <lorq/test_support/trial_services.hpp>

#include "session_state.hpp"

namespace lorq::manager::testing {

// One in-process manager: its setup and its connection, one request at a time.
class Manager {
 public:
  Manager(const std::filesystem::path& data, const RelaySettings& relay, const std::string& listen,
          std::function<void(agent_engine::AgentServiceOptions&)> adjust) {
    auto services = default_manager_services();
    services.read_listen_override =
        [listen](const std::filesystem::path&) -> std::expected<std::string, contract::CommandError> { return listen; };
    services.agent_service_open = [adjust](const AgentServiceSettings& settings)
        -> std::expected<std::shared_ptr<AgentService>, contract::OperationError> {
      agent_engine::AgentServiceOptions options;
      options.preset = settings.model_preset;
      options.state_dir = settings.state_dir;
      options.simplify = settings.simplify;
      options.open_at_first_lock = true;
      adjust(options);
      auto opened = agent_engine::open_agent_service(std::move(options));
      if (!opened) return std::unexpected(contract::OperationError{opened.error().code, opened.error().message});
      return std::move(*opened);
    };
    auto setup = init_embedded_manager(contract::new_uuid_text(), {"inst-busy", 0}, data, relay, std::move(services));
    EXPECT_TRUE(setup.has_value()) << (setup ? "" : setup.error().message);
    if (!setup) return;
    setup_ = *setup;
    auto connection = spawn_manager_core(setup_);
    EXPECT_TRUE(connection.has_value());
    if (connection) connection_.emplace(std::move(*connection));
  }
  ~Manager() {
    if (connection_) connection_->transport.close();
  }

  contract::Json call(const std::string& method, const contract::Json& params) {
    if (!connection_) return contract::Json();
    const std::string line =
        contract::to_compact(contract::Json{{"id", "b"}, {"method", method}, {"params", params}}) + "\n";
    if (!connection_->transport.send(line)) return contract::Json();
    auto item = connection_->responses.receive();
    if (!item) return contract::Json();
    auto value = contract::read_json(item->response_line);
    return value ? *value : contract::Json();
  }

 private:
  std::shared_ptr<const ManagerSetup> setup_;
  std::optional<ManagerConnection> connection_;
};

// Declared before the managers: their threads (and the routers they run) end before the test
// does, since a thread still ending while the process exits would lose its OpenSSL thread
// state to the exit's clean-up.
struct JoinManagerThreads {
  JoinManagerThreads() = default;
  JoinManagerThreads(const JoinManagerThreads&) = delete;
  JoinManagerThreads& operator=(const JoinManagerThreads&) = delete;
  ~JoinManagerThreads() { EXPECT_TRUE(wait_for_manager_threads(std::chrono::seconds(10))); }
};

// Trial services with a device enrolled in `root/data`, and a home `root/home` (with an empty
// `.claude` folder) whose Agent files an Agent service finds through the Agents' own variables.
struct TrialAgentHome {
  std::filesystem::path data;
  std::filesystem::path home;
  std::unique_ptr<testsupport::TrialServices> services;
  RelaySettings relay;
  std::map<std::string, std::string> variables;

  // Points an Agent service's options at the home.
  void apply(agent_engine::AgentServiceOptions& options) const {
    options.environment.home = home;
    options.environment.get_env = [variables = variables](std::string_view name) {
      auto found = variables.find(std::string(name));
      return found == variables.end() ? std::string() : found->second;
    };
  }
};

// Call under ASSERT_NO_FATAL_FAILURE.
inline void start_trial_agent_home(const std::filesystem::path& root, TrialAgentHome& out) {
  out.data = root / "data";
  out.home = root / "home";
  testsupport::TrialServicesOptions trial;
  trial.now = contract::unix_seconds(contract::now_utc());
  auto services = testsupport::TrialServices::start(trial);
  ASSERT_TRUE(services.has_value()) << services.error();
  out.services = std::move(*services);
  std::filesystem::create_directories(out.data);
  ASSERT_TRUE(out.services->enroll_device(out.data).has_value());
  std::filesystem::create_directories(out.home / ".claude");
  out.variables = {{"HOME", out.home.string()},
                   {"CLAUDE_CONFIG_DIR", (out.home / ".claude").string()},
                   {"CODEX_HOME", (out.home / ".codex").string()},
                   {"OPENCODE_CONFIG", (out.home / ".config" / "opencode" / "opencode.json").string()}};
  const std::string root_pem = out.services->pki().root_pem();
  out.relay = RelaySettings{out.services->relay().base_url(), root_pem, root_pem, "https://enroll.vornelith.invalid"};
}

}  // namespace lorq::manager::testing
