// lorq-dev agent ops of the cleanup of one Agent: preview (the plan and its token) and
// write (the token handed back), on a service opened for `state_dir` as a session opens it
// (its recovery of a pending journal included). Cleanup works from the last-applied
// record alone, so the service's home plays no part. Both take `api_key`, the stored key,
// where one is saved; a record of an earlier version is judged by it.
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include "service/cleanup_operations.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;

std::expected<lorq::agent::Agent, AgentOpError> agent_arg(const Json& args) {
  auto name = string_arg(args, "agent");
  if (!name) return std::unexpected(name.error());
  auto agent = lorq::agent::agent_from_name(*name);
  if (!agent) return std::unexpected(invalid_args("argument `agent` must be claude, opencode or codex"));
  return *agent;
}

std::expected<std::shared_ptr<engine::AgentService>, AgentOpError> cleanup_service(const Json& args) {
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  engine::AgentServiceOptions options;
  options.state_dir = *state_dir;
  // Only HOME, so that the notice can say when the account's own files are meant.
  options.environment.get_env = [](std::string_view name) {
    return name == "HOME" ? engine::process_environment()(name) : std::string();
  };
  auto service = engine::AgentService::open(std::move(options));
  if (!service) return std::unexpected(op_error(service.error()));
  return *service;
}

// The optional `api_key`; empty when not given.
std::expected<lorq::contract::SecureBuffer, AgentOpError> key_arg(const Json& args) {
  if (!args.contains("api_key")) return lorq::contract::SecureBuffer();
  auto key = string_arg(args, "api_key");
  if (!key) return std::unexpected(key.error());
  lorq::contract::SecureBuffer buffer(*key);
  lorq::contract::secure_wipe(*key);
  return buffer;
}

AgentOpResult op_cleanup_preview(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"state_dir", "agent", "api_key"})) return std::unexpected(*unknown);
  auto service = cleanup_service(args);
  if (!service) return std::unexpected(service.error());
  auto agent = agent_arg(args);
  if (!agent) return std::unexpected(agent.error());
  auto key = key_arg(args);
  if (!key) return std::unexpected(key.error());
  auto preview = engine::agent_service_cleanup_preview(**service, *agent, std::nullopt, key->view());
  if (!preview) return std::unexpected(op_error(preview.error()));
  return lorq::agent::cleanup_preview_value(*preview);
}

AgentOpResult op_cleanup_write(const Json& args) {
  if (auto unknown =
          refuse_unknown_args(args, {"state_dir", "agent", "revision_token", "approve_managed_overwrite", "api_key"})) {
    return std::unexpected(*unknown);
  }
  auto service = cleanup_service(args);
  if (!service) return std::unexpected(service.error());
  auto agent = agent_arg(args);
  if (!agent) return std::unexpected(agent.error());
  auto token = string_arg(args, "revision_token");
  if (!token) return std::unexpected(token.error());
  auto key = key_arg(args);
  if (!key) return std::unexpected(key.error());
  auto written = engine::agent_engine_cleanup_write(
      **service, *agent, *token, args.value("approve_managed_overwrite", false), std::nullopt, key->view());
  if (!written) return std::unexpected(op_error(written.error()));
  return lorq::agent::write_result_value(*written);
}

const AgentOpRegistrar kCleanupPreview("cleanup-preview", op_cleanup_preview);
const AgentOpRegistrar kCleanupWrite("cleanup-write", op_cleanup_write);

}  // namespace
}  // namespace lorq_dev
