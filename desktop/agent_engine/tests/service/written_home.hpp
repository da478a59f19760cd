#pragma once
// A scratch home with the three Agents' folders and the manager's state folder, driven
// through the whole Agent service as a session drives it: models, preview and write, then
// cleanup preview and cleanup.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_claims.hpp"
#include "service/cleanup_operations.hpp"
#include "service/service.hpp"
#include "service/service_operations.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine::testing {

inline constexpr std::string_view kHomeApiKey = "sk-live-1";

// The model configuration of a write of `agents`: a section for each, none for the others.
inline std::string home_config(const std::vector<lorq::agent::Agent>& agents) {
  std::string text = R"({"version":1)";
  for (const auto agent : agents) {
    switch (agent) {
      case lorq::agent::Agent::kClaude:
        text += R"(,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
                R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"}})";
        break;
      case lorq::agent::Agent::kOpencode:
        text += R"(,"opencode":{"default_model":"m1","models":{"m1":{}}})";
        break;
      case lorq::agent::Agent::kCodex:
        text += R"(,"codex":{"model":"m1"})";
        break;
    }
  }
  return text + "}";
}

// The Agent service of a scratch home, opened as a session opens it (a pending journal is
// recovered), with no environment of its own and the test's clock.
inline std::expected<std::shared_ptr<AgentService>, OperationError> open_home_service(
    const std::filesystem::path& state_dir, const std::filesystem::path& home, platform::FileOps& ops,
    contract::testing::SteppedClock& clock) {
  AgentServiceOptions options;
  options.state_dir = state_dir;
  options.environment.home = home;
  options.environment.get_env = [](std::string_view) { return std::string(); };
  options.lock_env = OperationLockEnv{&ops, &clock, clock.sleeper()};
  return AgentService::open(std::move(options));
}

struct WrittenHome {
  contract::testing::ScratchDir scratch;
  std::filesystem::path home = scratch / "home";
  std::filesystem::path data = scratch / "data";
  std::filesystem::path state_dir = data / "agent-transactions";
  std::filesystem::path claude = home / ".claude" / "settings.json";
  std::filesystem::path opencode_dir = home / ".config" / "opencode";
  std::filesystem::path opencode = opencode_dir / "opencode.json";
  std::filesystem::path codex_config = home / ".codex" / "config.toml";
  std::filesystem::path codex_auth = home / ".codex" / "auth.json";
  contract::testing::SteppedClock clock;

  WrittenHome() {
    for (const char* folder : {".claude", ".config/opencode", ".codex"}) {
      std::filesystem::create_directories(home / folder);
    }
  }

  // A service of this home, opened as a session opens it (a pending journal is recovered).
  std::shared_ptr<AgentService> open(platform::FileOps& ops = platform::system_file_ops()) {
    auto opened = open_home_service(state_dir, home, ops, clock);
    return opened ? *opened : nullptr;
  }

  // Models, preview and write of `agents`, every approval the preview asks for given.
  // `config` is the model configuration, home_config(agents) when empty; `catalog` the
  // router's catalog; `before_write` runs between the preview and the write.
  ::testing::AssertionResult write(std::vector<lorq::agent::Agent> agents = {lorq::agent::Agent::kClaude,
                                                                             lorq::agent::Agent::kOpencode,
                                                                             lorq::agent::Agent::kCodex},
                                   std::string config = {}, std::vector<std::string> catalog = {"m1"},
                                   platform::FileOps& ops = platform::system_file_ops(),
                                   const std::function<void()>& before_write = {}) {
    if (config.empty()) config = home_config(agents);
    auto service = open(ops);
    if (!service) return ::testing::AssertionFailure() << "open";
    const CatalogClaims claims = testing::desktop_claims(agents, std::move(catalog));
    auto models = agent_service_models(*service, claims.agents, claims.models, claims, std::nullopt);
    if (!models) return ::testing::AssertionFailure() << "models: " << models.error().message;
    AgentConfigRequest request{agents, {}, models->catalog_token, config};
    auto shown = agent_service_preview(*service, request, std::nullopt);
    if (!shown) return ::testing::AssertionFailure() << "preview: " << shown.error().message;
    AgentWriteRequest write;
    write.agents = agents;
    write.catalog_token = models->catalog_token;
    write.model_config = config;
    write.revision_token = shown->revision_token;
    write.approve_managed_overwrite = shown->managed_config_drift;
    write.approve_codex_auth_change = shown->requires_codex_auth_approval;
    write.api_key = contract::SecureBuffer(kHomeApiKey);
    if (before_write) before_write();
    if (auto written = agent_service_write(*service, write, std::nullopt); !written) {
      return ::testing::AssertionFailure() << "write: " << written.error().message;
    }
    return ::testing::AssertionSuccess();
  }

  // The preview of a write of `agents` with the model configuration `config`.
  std::expected<lorq::agent::AgentPreview, OperationError> write_preview(std::vector<lorq::agent::Agent> agents,
                                                                         const std::string& config) {
    auto service = open();
    if (!service) return std::unexpected(operation_error(contract::ErrorCode::kWriteFailed, "open"));
    const CatalogClaims claims = testing::desktop_claims(agents);
    auto models = agent_service_models(*service, claims.agents, claims.models, claims, std::nullopt);
    if (!models) return std::unexpected(models.error());
    AgentConfigRequest request{agents, {}, models->catalog_token, config};
    return agent_service_preview(*service, request, std::nullopt);
  }

  std::expected<lorq::agent::AgentCleanupPreview, OperationError> cleanup_preview(
      lorq::agent::Agent agent, platform::FileOps& ops = platform::system_file_ops()) {
    auto service = open(ops);
    if (!service) return std::unexpected(operation_error(contract::ErrorCode::kWriteFailed, "open"));
    return agent_service_cleanup_preview(*service, agent, std::nullopt);
  }

  // Preview and cleanup of `agent`, the drift approved when the preview shows it.
  ::testing::AssertionResult clean(lorq::agent::Agent agent, platform::FileOps& ops = platform::system_file_ops()) {
    auto service = open(ops);
    if (!service) return ::testing::AssertionFailure() << "open";
    auto shown = agent_service_cleanup_preview(*service, agent, std::nullopt);
    if (!shown) return ::testing::AssertionFailure() << "cleanup preview: " << shown.error().message;
    auto done =
        agent_service_cleanup_write(*service, agent, shown->revision_token, shown->managed_config_drift, std::nullopt);
    if (!done) return ::testing::AssertionFailure() << "cleanup: " << done.error().message;
    return ::testing::AssertionSuccess();
  }
};

}  // namespace lorq::agent_engine::testing
