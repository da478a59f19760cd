// lorq-dev agent ops of the cleanup of one Agent: preview (the plan and its token) and
// write (the token handed back). Each run reads the signing key and the last-applied
// record of `state_dir` afresh, as the service does for every operation.
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/manager/agent/cleanup_operations.hpp>

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace agent = lorq::manager::agent;

// A missing or non-string `agent` gets string_arg's message and an unknown name gets the one
// below, both as INVALID_ARGS, so the ops can pass either error on unchanged.
std::expected<lorq::agent::Agent, AgentOpError> agent_arg(const Json& args) {
  auto name = string_arg(args, "agent");
  if (!name) return std::unexpected(name.error());
  auto agent = lorq::agent::agent_from_name(*name);
  if (!agent) return std::unexpected(invalid_args("argument `agent` must be claude, opencode or codex"));
  return *agent;
}

AgentOpResult op_cleanup_preview(const Json& args) {
  // Checked before anything is read, so a misspelt optional such as `write_disabled` is refused
  // rather than quietly taken as false.
  if (auto unknown = refuse_unknown_args(args, {"state_dir", "agent", "writes_disabled"})) {
    return std::unexpected(*unknown);
  }
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  auto agent = agent_arg(args);
  if (!agent) return std::unexpected(agent.error());
  // The state holds only a pointer to this object, so it must be declared first and live until the
  // operation returns. A new one per call means no trust carries over from one request to the
  // next.
  agent::ModelTrustState trust;
  agent::CleanupServiceState state{*state_dir, &trust, args.value("writes_disabled", false), {}, {}};
  auto preview = agent::cleanup_preview_operation(state, *agent, std::nullopt);
  if (!preview) return std::unexpected(op_error(preview.error()));
  return lorq::agent::cleanup_preview_value(*preview);
}

AgentOpResult op_cleanup_write(const Json& args) {
  if (auto unknown = refuse_unknown_args(
          args, {"state_dir", "agent", "revision_token", "approve_managed_overwrite", "writes_disabled"})) {
    return std::unexpected(*unknown);
  }
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  auto agent = agent_arg(args);
  if (!agent) return std::unexpected(agent.error());
  // Read before the state is built, so a request without a token never reaches the write
  // operation.
  auto token = string_arg(args, "revision_token");
  if (!token) return std::unexpected(token.error());
  agent::ModelTrustState trust;
  agent::CleanupServiceState state{*state_dir, &trust, args.value("writes_disabled", false), {}, {}};
  // Approval defaults to false: a caller that wants a managed overwrite approved has to say so in
  // each request.
  auto written = agent::cleanup_write_operation(state, *agent, *token, args.value("approve_managed_overwrite", false),
                                                std::nullopt);
  if (!written) return std::unexpected(op_error(written.error()));
  return lorq::agent::write_result_value(agent::agent_write_outcome(*written));
}

// Construction alone puts the op in the driver's table, so nothing else has to name these
// functions. The names must be unique, as a repeated one aborts at start.
const AgentOpRegistrar kCleanupPreview("cleanup-preview", op_cleanup_preview);
const AgentOpRegistrar kCleanupWrite("cleanup-write", op_cleanup_write);

}  // namespace
}  // namespace lorq_dev
